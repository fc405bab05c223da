// How the WAV's workers take shares over (take_over.js), step by step on a
// held clock, against workers that stand in for wav_worker.js at their
// messages: which share is cut, where, when a worker waits or is retired,
// and what the progress bar shows. take_over_test renders whole WAVs
// with workers on real timers.

import assert from "node:assert/strict";
import { test } from "node:test";
import { FRAMES_PER_REPORT, REPORTS_PER_LISTEN, SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { shareOut } from "../../web/src/wav/shares.js";

// The clock performance.now() gives, in ms, held by the test.
let now = 0;
Object.defineProperty(globalThis, "performance", { value: { now: () => now }, configurable: true });
const { TakeOver } = await import("../../web/src/wav/take_over.js");

// A minute of a note every half second, rendered with its decay: 70 s.
const NOTES = Array.from({ length: 119 }, (_, k) => ({ start: 0.5 * k + 0.01, length: 0.3 }));
const FRAMES = 70 * SAMPLE_RATE;
// What a worker takes to start on a share, a cut share's fade, how far past
// its last report a share may have come when it hears of a cut, and the
// least part of what is left that it keeps (take_over.js).
const TAKE_OVER_MS = 150;
const USUAL_FADE_FRAMES = 4 * SAMPLE_RATE;
const CUT_MARGIN = (REPORTS_PER_LISTEN + 2) * FRAMES_PER_REPORT;
const LEAST_PART = 0.25;

// The take-over of `count` workers, each given its planned share once it
// listens at `readyAt` ms (or each at its own): { takeOver, planner, workers, shares, log }, the
// log holding what it told the page (progress, rendered, started, ended).
// A worker lists what it is told in `heard` and says whether it was stopped.
function start(count, readyAt = 0) {
  const log = { progress: [], rendered: [], started: [], ended: 0 };
  const planner = shareOut(FRAMES, NOTES);
  const takeOver = new TakeOver(planner, count, {
    work: { midi: "midi", soundFont: "soundFont" },
    onStart: (share) => log.started.push(share),
    onShare: (share, rendered) => log.rendered.push([share, rendered]),
    onProgress: (shown) => log.progress.push(shown),
    onEnd: () => log.ended++,
  });
  const shares = takeOver.planned();
  const workers = shares.map((share) => {
    const worker = { heard: [], stopped: false, postMessage(message) { this.heard.push(message); }, terminate() { this.stopped = true; } };
    takeOver.add(worker, share);
    return worker;
  });
  workers.forEach((worker, k) => {
    now = [readyAt].flat()[k] ?? readyAt;
    takeOver.ready(worker);
  });
  return { takeOver, planner, workers, shares, log };
}

const lastHeard = (worker) => worker.heard.at(-1);
const done = (takeOver, worker, share) => takeOver.done(worker, { of: share });

test("each worker is given its planned share once it listens, and is told to listen for a cut only beside others", () => {
  for (const count of [1, 3]) {
    const { workers, shares } = start(count);
    assert.equal(shares.length, count);
    workers.forEach((worker, k) => assert.deepEqual(worker.heard,
      [{ type: "share", midi: "midi", soundFont: "soundFont", ...shares[k], listen: count > 1 }]));
  }
});

test("the bar shows the part of every share's frames rendered, and never goes back", () => {
  const { takeOver, workers, shares, log } = start(3);
  const total = shares.reduce((sum, { from, end }) => sum + end - from, 0);
  now = 100;
  takeOver.progress(workers[1], 1000);
  takeOver.progress(workers[2], 3000);
  assert.deepEqual(log.progress, [1000 / total, 4000 / total]);
  takeOver.progress(workers[2], 2000);
  assert.equal(log.progress.at(-1), 4000 / total);
  // Done, a share counts whole; the others too far on to be cut.
  takeOver.progress(workers[0], shares[0].end - shares[0].from - 100);
  done(takeOver, workers[1], shares[1]);
  assert.equal(log.progress.at(-1), (shares[0].end - shares[0].from - 100 + shares[1].end - shares[1].from + 2000) / total);
});

test("a worker done before any other share has told its pace waits, then takes over the later part of one", () => {
  const { takeOver, workers, shares, log } = start(2);
  now = 1000;
  done(takeOver, workers[0], shares[0]);
  assert.equal(workers[0].heard.length, 1, "the first worker was given more before it could choose");
  assert.equal(workers[0].stopped, false);
  takeOver.progress(workers[1], 100_000);
  assert.equal(lastHeard(workers[1]).type, "cut");
  const { at, end } = lastHeard(workers[1]);
  const rest = lastHeard(workers[0]);
  assert.deepEqual({ ...rest, own: undefined }, { type: "share", midi: "midi", soundFont: "soundFont", from: at,
    to: shares[1].to, end: shares[1].end, own: undefined, listen: true });
  // No share that starts before the rest sounds past its own frames.
  assert.equal(rest.own, Math.min(rest.to, Math.max(at, end, shares[0].end)));
  assert.ok(end > at && end <= shares[1].end);
  assert.deepEqual(log.rendered, [[shares[0], { of: shares[0] }]]);
});

// Three workers: the first done, the others at a pace each (frames in the
// first second; 0 for none told yet), and the one whose share is cut.
const SLOWEST = [
  { paces: [10_000, 100_000], cut: 1 },
  { paces: [100_000, 10_000], cut: 2 },
  // A share yet to tell its pace is let be.
  { paces: [100_000, 0], cut: 1 },
  { paces: [0, 100_000], cut: 2 },
];

for (const { paces, cut } of SLOWEST) {
  test(`of the shares under way at ${paces} frames a second, the one that will take longest is cut`, () => {
    const { takeOver, workers, shares } = start(3);
    now = 1000;
    paces.forEach((pace, k) => pace > 0 && takeOver.progress(workers[k + 1], pace));
    done(takeOver, workers[0], shares[0]);
    assert.deepEqual(workers.map((worker) => lastHeard(worker).type), ["share", ...[1, 2].map((k) => (k === cut ? "cut" : "share"))]);
    // The rest's own frames start past every earlier share's sound, the
    // cut one's new end included, and no later share counts.
    const { at, end } = lastHeard(workers[cut]);
    const earlier = shares.slice(0, cut).map((share, k) => (k === cut ? end : share.end));
    assert.equal(lastHeard(workers[0]).own, Math.min(shares[cut].to, Math.max(at, end, ...earlier)));
  });
}

// Where a share is cut: the share at its pace keeps the part of what is
// left, the taker at its own after its start takes the rest, so that the
// two finish together; the part is of what follows where the share may
// have come by the time it hears, and a quarter at the least.
const PACES = [
  { what: "a taker twice as fast", share: 150, taker: 300 },
  { what: "a taker four times as fast", share: 100, taker: 400 },
  { what: "a taker as fast", share: 400, taker: 400, takerDone: 0.5 },
  { what: "a taker ten times as fast", share: 40, taker: 400 },
  { what: "a taker twice as fast, of a later share", share: 150, taker: 300, cut: 1 },
  // So fast that the taker's start counts, and the share's fade.
  { what: "a fast share, and a taker four times as fast", share: 3000, taker: 12_000 },
  { what: "a fast later share, and a taker four times as fast", share: 2000, taker: 8000, cut: 1 },
  { what: "a fast later share, and a taker three times as fast", share: 3000, taker: 9000, cut: 1, takerDone: 0.8 },
];

for (const { what, share: pace, taker: takerPace, takerDone = 1, cut = 0 } of PACES) {
  test(`the cut shares what is left so that both finish together: ${what}`, () => {
    const readyAt = 1000;
    const { takeOver, planner, workers, shares } = start(2, readyAt);
    const [cutWorker, takerWorker] = cut === 0 ? workers : [workers[1], workers[0]];
    const [share, takerShare] = cut === 0 ? shares : [shares[1], shares[0]];
    // The taker is done with its share at its pace; the other has told its own.
    const taken = takerShare.end - takerShare.from;
    now = readyAt + taken / takerPace;
    const rendered = Math.round(pace * (now - readyAt) * takerDone);
    takeOver.progress(cutWorker, rendered);
    now += (1 - takerDone) * (now - readyAt);
    done(takeOver, takerWorker, takerShare);
    const speed = rendered / (now - readyAt);
    const ms = (share.to - share.from - rendered + USUAL_FADE_FRAMES) / speed;
    const takerMs = ms * speed / (taken / (now - readyAt));
    const part = Math.max(LEAST_PART, (TAKE_OVER_MS + takerMs) / (ms + takerMs));
    const expected = planner.split(share, share.from + rendered + CUT_MARGIN, part);
    assert.ok(expected, "no cut to expect");
    assert.deepEqual(lastHeard(cutWorker), { type: "cut", ...expected });
  });
}

test("a taker much slower than the share would gain too little: nothing is cut, and it is retired", () => {
  // The share at 400 frames a ms, the taker at 18.
  const { takeOver, workers, shares } = start(2, [9000, -90_000]);
  now = 10_000;
  takeOver.progress(workers[0], 400_000);
  done(takeOver, workers[1], shares[1]);
  assert.deepEqual([workers[0].heard.length, workers[1].stopped], [1, true]);
});

test("a share that would gain too little is not cut, and the worker with nothing to take over is retired", () => {
  const { takeOver, workers, shares, log } = start(2);
  // The second is nearly done, at a good pace.
  now = 1000;
  takeOver.progress(workers[1], shares[1].end - shares[1].from - 1000);
  done(takeOver, workers[0], shares[0]);
  assert.equal(workers[0].stopped, true);
  assert.equal(workers[1].heard.length, 1);
  assert.equal(log.ended, 0);
  done(takeOver, workers[1], shares[1]);
  assert.deepEqual([workers[1].stopped, log.ended], [true, 1]);
});

test("a rest rendered before its share's worker agreed to the cut is taken in once it does, and not before", () => {
  const { takeOver, workers, shares, log } = start(2);
  now = 1000;
  takeOver.progress(workers[1], 50_000);
  done(takeOver, workers[0], shares[0]);
  const { at, end } = lastHeard(workers[1]);
  const rest = lastHeard(workers[0]);
  done(takeOver, workers[0], "rest");
  assert.equal(log.rendered.length, 1, "the rest was taken in before the cut was agreed");
  takeOver.cutAnswered(workers[1], true);
  assert.deepEqual(shares[1], { ...shares[1], to: at, end });
  const { type, ...share } = rest;
  assert.equal(type, "share");
  assert.deepEqual(log.rendered.at(-1)[0], { from: share.from, to: share.to, end: share.end, own: share.own });
  assert.deepEqual(log.rendered.at(-1)[1], { of: "rest" });
  assert.ok(log.started.includes(log.rendered.at(-1)[0]), "the rest was not told of as a share");
});

test("a share too far on to cut: its taker drops the rest, and stop() stops every worker", () => {
  const { takeOver, workers, shares } = start(2);
  now = 1000;
  takeOver.progress(workers[1], 50_000);
  done(takeOver, workers[0], shares[0]);
  takeOver.cutAnswered(workers[1], false);
  assert.deepEqual(lastHeard(workers[0]), { type: "drop" });
  // Dropped, the taker finds nothing left to cut: it is not asked again.
  takeOver.dropped(workers[0]);
  assert.deepEqual([workers[0].stopped, workers[1].heard.filter(({ type }) => type === "cut").length], [true, 1]);
  takeOver.stop();
  assert.ok(workers.every((worker) => worker.stopped));
});
