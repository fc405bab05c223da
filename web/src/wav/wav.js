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
import { SAMPLE_RATE } from "./frames.js";
import { MESSAGE } from "./messages.js";
import { shareOut } from "./shares.js";
import { TakeOver } from "./take_over.js";

// The loudest endings take about 8 s to die away; rendering this much
// longer than the piece leaves room for them, and the silence after the
// decay is cut off.
export const LONGEST_DECAY_SECONDS = 10;
// Past this many workers a render is no faster: each has its start to make
// and its last notes to fade, and the stretches get short (tools/perf-web
// measures it).
export const MOST_WORKERS = 8;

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

// Renders the planned shares in workers, one each to start with, which
// take shares over as they finish (take_over.js). onStart(share) is told
// of every share as it is planned or cut off another, and onShare(share,
// rendered) gets what its worker made; resolves once all are in.
function renderShares(planner, workers, { midi, soundFont, startWorker, onProgress, onStart, onShare, signal }) {
  return new Promise((resolve, reject) => {
    const takeOver = new TakeOver(planner, workers, {
      work: { midi, soundFont }, onStart, onShare, onProgress, onEnd: resolve,
    });
    const fail = (error) => {
      takeOver.stop();
      reject(error);
    };
    signal?.addEventListener("abort", () => fail(signal.reason), { once: true });
    const heard = {
      [MESSAGE.READY]: (worker) => takeOver.ready(worker),
      [MESSAGE.PROGRESS]: (worker, { frames }) => takeOver.progress(worker, frames),
      [MESSAGE.CUT]: (worker, { done }) => takeOver.cutAnswered(worker, done),
      [MESSAGE.DONE]: (worker, data) => takeOver.done(worker, data),
      [MESSAGE.DROPPED]: (worker) => takeOver.dropped(worker),
      [MESSAGE.FAILED]: (worker, { message }) => fail(new Error(message)),
    };
    for (const share of takeOver.planned()) {
      const worker = startWorker();
      takeOver.add(worker, share);
      worker.addEventListener("error", (event) => fail(new Error(event.message || "a renderer stopped")));
      worker.addEventListener("message", ({ data }) => heard[data.type](worker, data));
    }
  });
}
