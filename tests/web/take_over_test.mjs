// How the page's WAV shares its render out and takes shares over, against
// workers that answer on a script: a real worker seldom answers at the
// moment that goes wrong, and these make it answer so every time. They
// render silence of the right lengths; the sound itself is render_test's
// and wav_test's.

import assert from "node:assert/strict";
import { test } from "node:test";
import { SAMPLE_RATE } from "../../web/src/frames.js";
import { renderWav } from "../../web/src/wav.js";

// A minute of a note every half second, so that any share can be cut.
const PIECE = {
  bytes: new Uint8Array(0),
  duration: 60,
  tracks: [{ notes: Array.from({ length: 119 }, (_, k) => ({ start: 0.5 * k + 0.01, length: 0.3 })) }],
};

// Stands in for wav_worker.js: each share it is given reports once after
// `reportMs` and is done after `doneMs`. Told to cut, it answers as `cut`
// says: "yes" or "no" at once, or "after done": it is done before it hears
// the word, and then has no share left to cut. Told to drop its share, it
// says so at once. `heard` lists what the page told it.
function scriptedWorker({ reportMs, doneMs, cut = "yes" }) {
  const worker = new EventTarget();
  const timers = new Set();
  let stopped = false;
  let share;  // under way
  let answerAfterDone = false;
  const later = (ms, run) => {
    const timer = setTimeout(() => timers.delete(timer) && run(), ms);
    timers.add(timer);
  };
  const post = (data) => stopped || worker.dispatchEvent(new MessageEvent("message", { data }));
  const done = () => {
    const { from, to, end, own } = share;
    share = undefined;
    post({
      type: "done",
      pcm: new Int16Array(2 * (to - own)),
      lastSound: -1,
      head: { left: new Float32Array(own - from), right: new Float32Array(own - from) },
      tail: { left: new Float32Array(end - to), right: new Float32Array(end - to) },
    });
    if (answerAfterDone) post({ type: "cut", done: false });
    answerAfterDone = false;
  };
  const hear = {
    share({ from, to, end, own }) {
      share = { from, to, end, own, frame: from };
      later(reportMs, () => share && post({ type: "progress", frames: 8192 }));
      later(doneMs, () => share && done());
    },
    cut({ at, end }) {
      if (cut === "after done") answerAfterDone = true;
      else if (cut === "no" || !share) post({ type: "cut", done: false });
      else post({ type: "cut", done: Boolean(Object.assign(share, { to: at, end })) });
    },
    drop() {
      // The render thrown away: no "done" will come of it.
      share = undefined;
      post({ type: "dropped" });
    },
  };
  worker.heard = [];
  worker.postMessage = (message) => {
    worker.heard.push(message.type);
    later(0, () => hear[message.type](message));
  };
  worker.terminate = () => {
    stopped = true;
    timers.forEach(clearTimeout);
  };
  worker.stopped = () => stopped;
  later(0, () => post({ type: "ready" }));
  return worker;
}

// Two workers: the first is soon done, takes over the second's rest, and
// the second's word on its cut comes as the case has it.
const CASES = [
  { name: "the share is cut", cut: "yes" },
  { name: "the share is too far on to cut", cut: "no", dropped: true },
  { name: "the share is done before it hears the word to cut", cut: "after done", dropped: true },
];

for (const { name, cut, dropped = false } of CASES) {
  test(`a share taken over ends the render whole where ${name}`, { timeout: 10_000 }, async () => {
    const scripts = [{ reportMs: 5, doneMs: 20 }, { reportMs: 5, doneMs: 150, cut }];
    const workers = [];
    const startWorker = () => {
      const worker = scriptedWorker(scripts[workers.length]);
      workers.push(worker);
      return worker;
    };
    const progress = [];
    const onProgress = (shown) => progress.push(shown);
    const wav = await renderWav(PIECE, { soundFont: new Uint8Array(0), startWorker, workers: 2, onProgress });
    assert.equal(wav.size, 44 + 4 * PIECE.duration * SAMPLE_RATE);
    const [taker, slow] = workers;
    assert.ok(slow.heard.includes("cut"), `the slow worker heard ${slow.heard}`);
    assert.equal(taker.heard.includes("drop"), dropped, `the taker heard ${taker.heard}`);
    assert.ok(workers.every((worker) => worker.stopped()), "a worker was left running");
    assert.equal(progress.at(-1), 1);
    assert.ok(progress.every((shown, k) => k === 0 || shown >= progress[k - 1]), `the bar went back: ${progress}`);
  });
}
