// The piece rendered offline, in the page, to a stereo WAV at 44.1 kHz
// that holds the whole piece and the decay of its last notes.
//
// The render is shared out among workers that run at once: each plays the
// notes struck in a stretch of the piece until they have died away, and
// the shares add up to one pass over the whole piece (render.js). Where a
// share overlaps the next ones, as its last notes and the reverb fade, it
// hands back its samples as they are, to be added here; the rest it makes
// 16-bit itself. The workers run the page's own script, so the page holds
// the synthesizer once: a worker of its own would carry a second copy.

import { toPcm, wavHeader } from "./pcm.js";
import { FRAMES_PER_REPORT, REPORTS_PER_LISTEN, SAMPLE_RATE } from "./frames.js";
import { shareOut } from "./shares.js";

// The loudest endings take about 8 s to die away; rendering this much
// longer than the piece leaves room for them, and the silence after the
// decay is cut off.
const LONGEST_DECAY_SECONDS = 10;
// Past this many workers a render is no faster: each has its start to make
// and its last notes to fade, and the stretches get short (tools/perf-web
// measures it).
export const MOST_WORKERS = 8;
// How far past its last report a share may have come by the time it hears
// that it is to be cut.
const CUT_MARGIN = (REPORTS_PER_LISTEN + 2) * FRAMES_PER_REPORT;
// What a worker that has rendered a share takes to start on another: a new
// synthesizer, the piece read again, the notes that follow decoded. And a
// cut share's notes fade for about this long past its new end.
const TAKE_OVER_MS = 150;
const USUAL_FADE_FRAMES = 4 * SAMPLE_RATE;
// A share is cut only where it keeps less than this part of what is left.
const LEAST_GAIN = 0.85;

// How many workers this browser should render with.
export function workerCount() {
  return Math.max(1, Math.min(MOST_WORKERS, navigator.hardwareConcurrency || 1));
}

// Resolves to the WAV as a Blob. soundFont is its bytes; startWorker starts
// a worker that runs wav_worker.js (the page's own, from its build's
// startPageWorker); onProgress gets 0 to 1 as it renders. The signal's
// abort stops the workers, frees what they made and rejects with its reason.
export async function renderWav(piece, {
  soundFont, startWorker, onProgress = () => {}, signal, workers = workerCount(),
}) {
  signal?.throwIfAborted();
  const frames = Math.ceil((piece.duration + LONGEST_DECAY_SECONDS) * SAMPLE_RATE);
  const planner = shareOut(frames, piece.tracks.flatMap((track) => track.notes));
  const joined = joinShares();
  await renderShares(planner, workers, {
    midi: piece.bytes, soundFont, startWorker, onProgress, onStart: joined.start, onShare: joined.add, signal,
  });
  onProgress(1);
  const parts = joined.parts();
  // The file ends where the decay has died away, and never before the piece.
  const lastSound = Math.max(...parts.map(({ from, lastSound }) => (lastSound < 0 ? -1 : from + lastSound)));
  const end = Math.max(Math.min(Math.ceil(piece.duration * SAMPLE_RATE), frames), lastSound + 1);
  const samples = parts.map(({ from, pcm }) => pcm.subarray(0, 2 * Math.max(0, Math.min(end - from, pcm.length / 2))));
  return new Blob([wavHeader(end), ...samples], { type: "audio/wav" });
}

// The shares' samples joined, each added in as it comes. start(share) is
// told of every share as it is planned or cut off another, add(share,
// rendered) takes its render, and parts() gives the WAV's samples in order,
// as [{ from, pcm, lastSound }]: of each share, the frames [from, own) that
// earlier shares sound in too, added up, and then its own. Those frames are
// made 16-bit once the share and every share whose tail reaches them are
// in. A share that is cut has not come in, and the share that takes over
// its rest reaches as far as it did, so none is made 16-bit too soon.
function joinShares() {
  const overlaps = new Map();  // share: its frames [from, own), adding up
  const rendered = new Map();  // share: its render, once in
  const addInto = (overlap, { left: addLeft, right: addRight }, at) => {
    overlap.left ??= new Float32Array(overlap.own - overlap.from);
    overlap.right ??= new Float32Array(overlap.own - overlap.from);
    const { from, own, left, right } = overlap;
    const [begin, end] = [Math.max(from, at), Math.min(own, at + addLeft.length)];
    for (let frame = begin; frame < end; frame++) {
      left[frame - from] += addLeft[frame - at];
      right[frame - from] += addRight[frame - at];
    }
  };
  const settle = (share) => {
    const overlap = overlaps.get(share);
    const waiting = [share, ...overlaps.keys()].some((other) => !rendered.has(other) &&
      (other === share || tailReaches(other, share)));
    if (!overlap.pcm && !waiting) Object.assign(overlap, toPcm(overlap.left, overlap.right), { left: null, right: null });
  };
  return {
    start(share) {
      const overlap = { from: share.from, own: share.own };
      overlaps.set(share, overlap);
      for (const [other, { tail }] of rendered) if (tailReaches(other, share)) addInto(overlap, tail, other.to);
    },
    add(share, render) {
      rendered.set(share, render);
      const overlap = overlaps.get(share);
      // Where nothing is in yet, the share's own frames are taken as they are.
      if (overlap.left) addInto(overlap, render.head, share.from);
      else Object.assign(overlap, render.head);
      for (const [later, reached] of overlaps) if (later !== share && tailReaches(share, later)) addInto(reached, render.tail, share.to);
      [...overlaps.keys()].forEach(settle);
    },
    parts: () => [...overlaps].sort(([a], [b]) => a.from - b.from).flatMap(([share, { from, pcm, lastSound }]) => {
      const render = rendered.get(share);
      return [{ from, pcm, lastSound }, { from: share.own, pcm: render.pcm, lastSound: render.lastSound }];
    }),
  };
}

// Whether a share's tail, its frames [to, end), sounds in frames [from, own).
function tailReaches({ to, end }, { from, own }) {
  return to < own && end > from;
}

// Renders the planned shares in workers, one each to start with. A worker
// whose share is done takes over the later part of the share that has the
// most left, which is cut short for it: so the workers all finish at about
// the same time even where some run slower than others, as a phone's small
// cores do or a busy machine's. onStart(share) is told of every share as
// it is planned or cut off another, and onShare(share, rendered) gets what
// its worker made; resolves once all are in.
function renderShares(planner, workers, { midi, soundFont, startWorker, onProgress, onStart, onShare, signal }) {
  const shares = planner.plan(workers);
  shares.forEach(onStart);
  const progress = new Map();  // share: frames rendered of it
  // worker: { share, since, rest }, while it renders one; `rest` while the
  // share is the rest of one that its worker has not yet agreed to cut
  const under = new Map();
  const cuts = new Map();  // worker asked to cut its share: { state, at, end, taker, rest }
  const speeds = new Map();  // worker: frames a millisecond, over its last share
  const alive = new Set();
  // Workers with nothing to take over yet, while some share has to tell how fast it goes.
  const idle = new Set();
  let shown = 0;
  const report = (share, frames) => {
    progress.set(share, frames);
    const total = shares.reduce((sum, { from, end }) => sum + (end - from), 0);
    const done = shares.reduce((sum, each) => sum + (progress.get(each) ?? 0), 0);
    // The total grows a little as shares are cut: the bar never goes back.
    shown = Math.max(shown, Math.min(1, done / total));
    onProgress(shown);
  };
  return new Promise((resolve, reject) => {
    const fail = (error) => {
      alive.forEach((worker) => worker.terminate());
      reject(error);
    };
    signal?.addEventListener("abort", () => fail(signal.reason), { once: true });
    const give = (worker, share, { rest = false } = {}) => {
      under.set(worker, { share, since: performance.now(), rest });
      // A lone worker is never cut, and need not listen for it.
      worker.postMessage({ type: "share", midi, soundFont, ...share, listen: shares.length > 1 });
    };
    const retire = (worker) => {
      worker.terminate();
      alive.delete(worker);
      if (alive.size === 0) resolve();
    };
    // Whether a share has yet to tell how fast it goes: its worker is still
    // starting, or has not yet reported.
    const unpaced = (taker) => [...alive].some((worker) => {
      const state = under.get(worker);
      if (worker === taker || idle.has(worker)) return false;
      return !state || (!progress.get(state.share) && !state.rest && !state.uncut && !cuts.has(worker));
    });
    // An idle worker takes over the later part of the share that will take
    // longest to finish, or stops where cutting none would make the render
    // sooner. A share that has not yet told how fast it goes is let be, and
    // the worker waits for it: a worker slow to start may be the slowest.
    // The taker starts on the rest at once, while the share's worker is
    // asked to stop short of it: it is seldom too far on to, and when it
    // is, the taker drops the rest and looks again.
    const takeOver = (taker) => {
      idle.delete(taker);
      const now = performance.now();
      const going = [...under].map(([worker, state]) => ({ worker, state, done: progress.get(state.share) ?? 0 }))
        .filter(({ worker, state, done }) => done > 0 && !cuts.has(worker) && !state.uncut && !state.rest)
        .map((each) => ({ ...each, ...pace(each, now) }));
      const slowest = going.reduce((most, each) => (!most || each.ms > most.ms ? each : most), undefined);
      const part = slowest && keeps(slowest, speeds.get(taker));
      const share = slowest?.state.share;
      const cut = part && planner.split(share, share.from + slowest.done + CUT_MARGIN, part);
      if (!cut) {
        if (unpaced(taker)) idle.add(taker);
        else retire(taker);
        return;
      }
      const rest = { from: cut.at, to: share.to, end: share.end };
      // No share that starts before the rest sounds past its own.
      const reach = Math.max(...shares.filter((other) => other.from < cut.at)
        .map((other) => (other === share ? cut.end : other.end)));
      rest.own = Math.min(rest.to, Math.max(cut.at, reach));
      cuts.set(slowest.worker, { state: slowest.state, ...cut, taker, rest });
      slowest.worker.postMessage({ type: "cut", at: cut.at, end: cut.end });
      give(taker, rest, { rest: true });
    };
    // The share's worker's answer: its share cut at `at`, and the rest is
    // the taker's; or too far on to cut, and the taker drops the rest.
    const cutDone = (worker, done) => {
      // A share done before it heard the word was taken as too far on.
      if (!cuts.has(worker)) return;
      const { state, at, end, taker, rest } = cuts.get(worker);
      cuts.delete(worker);
      if (!done) {
        state.uncut = true;
        taker.postMessage({ type: "drop" });
        return;
      }
      Object.assign(state.share, { to: at, end });
      shares.push(rest);
      onStart(rest);
      const taking = under.get(taker);
      if (taking?.share === rest) {
        taking.rest = false;
        if (taking.rendered) finish(taker, taking, taking.rendered);
      }
    };
    // A share's render, taken in; the rest of a share that is not yet known
    // to be cut waits for the word.
    const finish = (worker, state, data) => {
      if (state.rest) {
        state.rendered = data;
        return;
      }
      // Its answer comes after this, and it may have no share left to give it.
      cutDone(worker, false);
      under.delete(worker);
      speeds.set(worker, (state.share.end - state.share.from) / (performance.now() - state.since));
      onShare(state.share, data);
      report(state.share, state.share.end - state.share.from);
      takeOver(worker);
      lookAgain();
    };
    // The idle workers look again once a share has told its pace, or ended.
    const lookAgain = () => [...idle].forEach(takeOver);
    for (const share of shares) {
      const worker = startWorker();
      alive.add(worker);
      worker.addEventListener("error", (event) => fail(new Error(event.message || "a renderer stopped")));
      worker.addEventListener("message", ({ data }) => {
        const state = under.get(worker);
        if (data.type === "ready") {
          give(worker, share);
        } else if (data.type === "progress") {
          report(state.share, data.frames);
          lookAgain();
        } else if (data.type === "cut") {
          cutDone(worker, data.done);
        } else if (data.type === "done") {
          finish(worker, state, data);
        } else if (data.type === "dropped") {
          under.delete(worker);
          takeOver(worker);
        } else if (data.type === "failed") {
          fail(new Error(data.message));
        }
      });
    }
  });
}

// How fast a share renders, in frames a millisecond, and how long it will
// take to finish at that pace: to the end of its stretch and the usual fade.
function pace({ state: { share, since }, done }, now) {
  const speed = done / (now - since);
  return { speed, ms: (share.to - share.from - done + USUAL_FADE_FRAMES) / speed };
}

// What part of what is left a share keeps when cut, so that it finishes
// with the worker that takes the rest, which has its start to make first;
// undefined where cutting would gain too little.
function keeps({ speed, ms }, takerSpeed = speed) {
  const takerMs = ms * speed / takerSpeed;
  const part = Math.max(0.25, (TAKE_OVER_MS + takerMs) / (ms + takerMs));
  return part < LEAST_GAIN ? part : undefined;
}
