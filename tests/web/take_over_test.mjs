// How the page's WAV shares its render out and takes shares over, against
// workers that stand in for wav_worker.js: some answer on a script, at the
// moments a real worker seldom meets, and render silence; others render a
// sound known beforehand, at paces drawn at random, so that the WAV can be
// checked sample by sample however the shares were cut and joined. The
// synthesizer's own sound is render_test's and wav_test's.

import assert from "node:assert/strict";
import { test } from "node:test";
import { FRAMES_PER_REPORT, QUANTUM, REPORTS_PER_LISTEN, SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { WAV_HEADER_BYTES, toPcm, writePcm } from "../../web/src/wav/pcm.js";
import { MOST_WORKERS, renderWav, workerCount } from "../../web/src/wav/wav.js";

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
  const { worker, later, tell: post } = standIn((message) => later(0, () => hear[message.type](message)));
  let share;  // under way
  let answerAfterDone = false;
  const done = () => {
    const { from, to, end, own } = share;
    share = undefined;
    post({
      type: "done",
      pcm: new Int16Array(2 * (to - own)),
      lastSound: -1,
      head: silence(own - from),
      tail: silence(end - to),
    });
    if (answerAfterDone) post({ type: "cut", done: false });
    answerAfterDone = false;
  };
  const hear = {
    share({ from, to, end, own, midi, soundFont }) {
      worker.work = { midi, soundFont };
      share = { from, to, end, own };
      later(reportMs, () => share && post({ type: "progress", frames: 8192 }));
      later(doneMs, () => share && done());
    },
    cut({ at, end }) {
      if (cut === "after done") answerAfterDone = true;
      else if (cut === "no" || !share) post({ type: "cut", done: false });
      else {
        Object.assign(share, { to: at, end });
        post({ type: "cut", done: true });
      }
    },
    drop() {
      // The render thrown away: no "done" will come of it.
      share = undefined;
      post({ type: "dropped" });
    },
  };
  later(0, () => post({ type: "ready" }));
  return worker;
}

// What a stand-in for a worker has of one: { worker, later, tell }. The
// page's messages go to hear(message), and are listed in worker.heard;
// later(ms, run) runs unless the worker is stopped first; tell(data) hands
// the page a message at once, and worker.stopped() says whether the page
// has stopped it.
function standIn(hear) {
  const worker = new EventTarget();
  const timers = new Set();
  let stopped = false;
  const later = (ms, run) => {
    const timer = setTimeout(() => timers.delete(timer) && run(), ms);
    timers.add(timer);
  };
  worker.heard = [];
  worker.postMessage = (message) => {
    worker.heard.push(message.type);
    hear(message);
  };
  worker.terminate = () => {
    stopped = true;
    timers.forEach(clearTimeout);
  };
  worker.stopped = () => stopped;
  const tell = (data) => stopped || worker.dispatchEvent(new MessageEvent("message", { data }));
  return { worker, later, tell };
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
    const soundFont = new Uint8Array(3);
    const wav = await renderWav(PIECE, { soundFont, startWorker, workers: 2, onProgress });
    assert.equal(wav.size, 44 + 4 * PIECE.duration * SAMPLE_RATE);
    assert.equal(wav.type, "audio/wav");
    const [taker, slow] = workers;
    assert.ok(workers.every(({ work }) => work.midi === PIECE.bytes && work.soundFont === soundFont), "a share came without the piece");
    assert.ok(slow.heard.includes("cut"), `the slow worker heard ${slow.heard}`);
    assert.equal(taker.heard.includes("drop"), dropped, `the taker heard ${taker.heard}`);
    assert.ok(workers.every((worker) => worker.stopped()), "a worker was left running");
    assert.equal(progress.at(-1), 1);
    assert.ok(progress.every((shown, k) => k === 0 || shown >= progress[k - 1]), `the bar went back: ${progress}`);
  });
}

// A render that fails: a worker says its share could not be rendered, or
// stops with an error, or the page aborts. Every worker is stopped, and the
// WAV rejects with the reason.
const FAILURES = [
  { what: "a worker's share could not be rendered", fault: (tell) => tell({ type: "failed", message: "no memory" }), reason: "no memory" },
  { what: "a worker stops with an error", fault: (tell, worker) => worker.dispatchEvent(Object.assign(new Event("error"), { message: "broken" })), reason: "broken" },
  { what: "a worker stops with an error that says nothing", fault: (tell, worker) => worker.dispatchEvent(new Event("error")), reason: "a renderer stopped" },
  { what: "the page aborts", fault: (tell, worker, abort) => abort(new Error("cancelled")), reason: "cancelled" },
];

for (const { what, fault, reason } of FAILURES) {
  test(`the WAV rejects where ${what}, and every worker is stopped`, { timeout: 10_000 }, async () => {
    const controller = new AbortController();
    const workers = [];
    const startWorker = () => {
      const { worker, later, tell } = standIn(({ type }) => {
        if (type === "share" && workers[0] === worker) later(5, () => fault(tell, worker, (error) => controller.abort(error)));
      });
      later(0, () => tell({ type: "ready" }));
      workers.push(worker);
      return worker;
    };
    await assert.rejects(renderWav(PIECE, { soundFont: new Uint8Array(0), startWorker, workers: 3, signal: controller.signal }),
      { message: reason });
    assert.equal(workers.length, 3);
    assert.ok(workers.every((worker) => worker.stopped()), "a worker was left running");
  });
}

// The WAV ends where its last sound does, never before the piece: here a
// piece of no length, whose one worker says where the sound ends (-1: none).
for (const lastSound of [-1, 0, 1000]) {
  test(`the WAV ends after its last sound, at frame ${lastSound}`, async () => {
    const piece = { bytes: new Uint8Array(0), duration: 0, tracks: [] };
    const startWorker = () => {
      const { worker, later, tell } = standIn(({ type, from, to, end, own }) => type === "share" && later(0, () => tell({
        type: "done", pcm: new Int16Array(2 * (to - own)), lastSound, head: silence(own - from), tail: silence(end - to),
      })));
      later(0, () => tell({ type: "ready" }));
      return worker;
    };
    const wav = await renderWav(piece, { soundFont: new Uint8Array(0), startWorker, workers: 1 });
    assert.equal(wav.size, WAV_HEADER_BYTES + 4 * (lastSound + 1));
  });
}

// How many workers a browser renders with, by the cores it says it has
// (navigator.hardwareConcurrency, which node 20 lacks: the test stands in).
const CORES = [[undefined, 1], [0, 1], [1, 1], [3, 3], [MOST_WORKERS, MOST_WORKERS], [64, MOST_WORKERS]];

test(`a worker a core, at least one and at most ${MOST_WORKERS}`, () => {
  try {
    for (const [cores, count] of CORES) {
      globalThis.navigator = { hardwareConcurrency: cores };
      assert.equal(workerCount(), count, `${cores} cores`);
    }
  } finally {
    delete globalThis.navigator;
  }
});

// The sound a model worker renders: each note a level of its own from
// its start until a second past its end. Levels are whole 1024ths, so
// that they add up exactly in any order.
function modelNotes(piece) {
  return piece.tracks.flatMap((track) => track.notes).map(({ start, length }, k) => ({
    from: Math.round(start * SAMPLE_RATE),
    to: Math.round((start + length + 1) * SAMPLE_RATE),
    left: (2 + (k % 7)) / 1024,
    right: -(1 + (k % 5)) / 1024,
  }));
}

function silence(count) {
  return { left: new Float32Array(count), right: new Float32Array(count) };
}

// Frames [at, at + count) of the notes struck in frames [from, to): the
// level held between the places where a note starts or stops.
function modelSound(notes, { from, to }, at, count) {
  const { left, right } = silence(count);
  const edges = notes.filter((note) => note.from >= from && note.from < to && note.from < at + count && note.to > at)
    .flatMap((note) => [[Math.max(at, note.from), note], [note.to, { left: -note.left, right: -note.right }]])
    .sort(([a], [b]) => a - b);
  let [frame, levelLeft, levelRight] = [at, 0, 0];
  for (const [edge, change] of [...edges, [at + count, { left: 0, right: 0 }]]) {
    const until = Math.min(edge, at + count);
    left.fill(levelLeft, frame - at, Math.max(frame, until) - at);
    right.fill(levelRight, frame - at, Math.max(frame, until) - at);
    frame = Math.max(frame, until);
    levelLeft += change.left;
    levelRight += change.right;
  }
  return { left, right };
}

const PAGE_LATE_MS = 20;

// Stands in for wav_worker.js with the model's sound: it starts after
// `startMs`, renders framesPerMs(steps so far) frames a millisecond and
// tells how far it has come every FRAMES_PER_REPORT frames, a step; while
// it renders it hears the page only at every REPORTS_PER_LISTEN-th
// report, and it stops once its notes are struck and have died away.
function modelWorker(notes, { startMs, framesPerMs, pageLate }) {
  const inbox = [];
  const { worker, later, tell } = standIn((message) => later(0, () => {
    inbox.push(message);
    if (!rendering) hearAll();
  }));
  let rendering;
  let steps = 0;
  // The page hears it in order, now and then late, as a page busy adding
  // up a share does.
  const outbox = [];  // [when the page hears it, message]
  const deliver = () => later(outbox[0][0] - performance.now(), () => {
    tell(outbox.shift()[1]);
    if (outbox.length > 0) deliver();
  });
  const post = (data) => {
    outbox.push([Math.max(outbox.at(-1)?.[0] ?? 0, performance.now() + (pageLate() ? PAGE_LATE_MS : 0)), data]);
    if (outbox.length === 1) deliver();
  };
  const hearAll = () => inbox.splice(0).forEach((message) => hear[message.type](message));
  const hear = {
    share({ from, to, end, own, listen }) {
      const pcm = new Int16Array(2 * (to - own));
      rendering = { share: { from, to, end }, own, listen, frame: from, pcm, lastSound: -1, head: silence(own - from) };
      Object.assign(rendering, { tail: silence(end - to), tailLength: 0 });
      renderSome();
    },
    cut({ at, end }) {
      const done = Boolean(rendering) && at >= rendering.frame && at >= rendering.own;
      if (done) Object.assign(rendering, { share: { ...rendering.share, to: at, end }, tail: silence(end - at) });
      post({ type: "cut", done });
    },
    drop() {
      if (rendering) rendering.dropped = true;
      else post({ type: "dropped" });
    },
  };
  // As the worker's take: a quantum is before its stretch's end or after it.
  const take = ({ left, right }, frame, count) => {
    const { share, own, head, tail } = rendering;
    if (frame >= share.to) {
      tail.left.set(left, frame - share.to);
      tail.right.set(right, frame - share.to);
      rendering.tailLength = frame + count - share.to;
      return;
    }
    const before = Math.min(count, Math.max(0, own - frame));
    if (before > 0) {
      head.left.set(left.subarray(0, before), frame - share.from);
      head.right.set(right.subarray(0, before), frame - share.from);
    }
    const sound = writePcm(rendering.pcm, frame + before - own, left, right, before, count - before);
    rendering.lastSound = Math.max(rendering.lastSound, sound);
  };
  // Past its stretch, or past the piece's last note, once nothing it struck sounds.
  const lastStrike = Math.max(...notes.map((note) => note.from));
  const quiet = ({ from, to }, frame) => (frame >= to || frame > lastStrike) &&
    !notes.some((note) => note.from >= from && note.from < to && note.to > frame);
  // A report's frames, or up to where the share ends; false once it has.
  const step = () => {
    const { share } = rendering;
    const stop = Math.min(share.end, rendering.frame + FRAMES_PER_REPORT);
    const sound = modelSound(notes, share, rendering.frame, stop - rendering.frame);
    for (let at = 0; rendering.frame < stop; rendering.frame += QUANTUM, at += QUANTUM) {
      if (rendering.dropped || quiet(share, rendering.frame)) return finish();
      const count = Math.min(QUANTUM, stop - rendering.frame);
      take({ left: sound.left.subarray(at, at + count), right: sound.right.subarray(at, at + count) }, rendering.frame, count);
    }
    if (rendering.frame >= share.end) return finish();
    const done = rendering.frame - share.from;
    post({ type: "progress", frames: done });
    if (rendering.listen && (done / FRAMES_PER_REPORT) % REPORTS_PER_LISTEN === 0) hearAll();
    return true;
  };
  // Faster than a report a millisecond, it makes several before the page's
  // word can reach it, as a worker does while the page is busy.
  const renderSome = () => {
    const ms = FRAMES_PER_REPORT / framesPerMs(steps++);
    later(Math.max(1, Math.round(ms)), () => {
      for (let k = Math.max(1, Math.floor(1 / ms)); k > 0; k--) if (!step()) return;
      renderSome();
    });
  };
  const finish = () => {
    const { share, own, pcm, head, tail, tailLength, lastSound, dropped } = rendering;
    rendering = undefined;
    const rendered = { left: tail.left.subarray(0, tailLength), right: tail.right.subarray(0, tailLength) };
    if (dropped) post({ type: "dropped" });
    else post({ type: "done", pcm: pcm.subarray(0, 2 * (share.to - own)), lastSound, head, tail: rendered });
    hearAll();
    return false;
  };
  later(startMs, () => post({ type: "ready" }));
  return worker;
}

// A piece of 120 s whose notes are 0.2 to 2 s long, drawn from the seed.
function randomPiece(next) {
  const notes = [];
  for (let start = 0.01; start < 120; start += 0.1 + 0.8 * next()) notes.push({ start, length: 0.2 + 1.8 * next() });
  const duration = Math.max(...notes.map(({ start, length }) => start + length));
  return { bytes: new Uint8Array(0), duration, tracks: [{ notes }] };
}

function random(seed) {
  let state = seed;
  return () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 2 ** 32;
  };
}

// One pass of the model over the whole piece, as the WAV must hold it.
function modelWav(piece, notes) {
  const frames = Math.max(Math.ceil(piece.duration * SAMPLE_RATE), ...notes.map((note) => note.to));
  const { left, right } = modelSound(notes, { from: 0, to: Infinity }, 0, frames);
  return toPcm(left, right).pcm;
}

test("the WAV is one pass however its shares were cut, taken over and joined", { timeout: 60_000 }, async (t) => {
  const scenarios = Array.from({ length: 24 }, (_, seed) => seed + 1);
  const heard = await Promise.all(scenarios.map(async (seed) => {
    const next = random(seed);
    const piece = randomPiece(next);
    const notes = modelNotes(piece);
    const workers = [];
    const startWorker = () => {
      // Now and then a worker starts late, or runs twenty times slower, all
      // through or for a while.
      const startMs = next() < 0.2 ? 300 * next() : 5 * next();
      const [fast, slow, slowSteps] = [100_000 * (0.5 + next()), 4000 * (0.5 + next()), Math.floor(30 * next())];
      const kind = next();
      const framesPerMs = (step) => (kind < 0.25 || (kind < 0.5 && step < slowSteps) ? slow : fast);
      const worker = modelWorker(notes, { startMs, framesPerMs, pageLate: () => next() < 0.05 });
      workers.push(worker);
      return worker;
    };
    const wav = await renderWav(piece, { soundFont: new Uint8Array(0), startWorker, workers: 4 });
    const samples = new Int16Array((await wav.arrayBuffer()).slice(WAV_HEADER_BYTES));
    const expected = modelWav(piece, notes);
    assert.equal(samples.length, expected.length, `seed ${seed}: frames`);
    if (!Buffer.from(samples.buffer).equals(Buffer.from(expected.buffer))) {
      const at = samples.findIndex((sample, i) => sample !== expected[i]);
      assert.fail(`seed ${seed}: ${samples[at]} for ${expected[at]} at sample ${at}`);
    }
    return workers.flatMap((worker) => worker.heard);
  }));
  const count = (type) => heard.flat().filter((each) => each === type).length;
  t.diagnostic(`${count("share")} shares given, ${count("cut")} cuts asked for, ${count("drop")} rests dropped`);
  assert.ok(count("cut") > 0, "no share was cut");
});
