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
import { planShares } from "./shares.js";

// The loudest endings take about 8 s to die away; rendering this much
// longer than the piece leaves room for them, and the silence after the
// decay is cut off.
const LONGEST_DECAY_SECONDS = 10;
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
  const shares = planShares(frames, workers, piece.tracks.flatMap((track) => track.notes));
  const joined = joinShares(shares);
  await renderShares(shares, { midi: piece.bytes, soundFont, startWorker, onProgress, onShare: joined.add, signal });
  onProgress(1);
  const parts = joined.parts();
  // The file ends where the decay has died away, and never before the piece.
  const lastSound = Math.max(...parts.map(({ from, lastSound }) => (lastSound < 0 ? -1 : from + lastSound)));
  const end = Math.max(Math.min(Math.ceil(piece.duration * SAMPLE_RATE), frames), lastSound + 1);
  const samples = parts.map(({ from, pcm }) => pcm.subarray(0, 2 * Math.max(0, Math.min(end - from, pcm.length / 2))));
  return new Blob([wavHeader(end), ...samples], { type: "audio/wav" });
}

// The shares' samples joined, each share added in as it comes, so that
// once the last is in only what it sounds in is left to add up. add(k,
// rendered) takes share k's render; parts() gives the WAV's samples in
// order, as [{ from, pcm, lastSound }]: of each share, the frames [from,
// own) that earlier shares sound in too, added up, and then its own.
function joinShares(shares) {
  // Each share's frames [from, own), with how many renders must yet be
  // added in: its own head, and the tails of earlier shares that reach it.
  const overlaps = shares.map(({ from, own }, k) => ({
    from,
    own,
    left: new Float32Array(own - from),
    right: new Float32Array(own - from),
    waiting: 1 + shares.slice(0, k).filter((earlier) => tailReaches(earlier, { from, own })).length,
  }));
  const owned = [];
  const addInto = (overlap, samples, at) => {
    const [begin, end] = [Math.max(overlap.from, at), Math.min(overlap.own, at + samples.left.length)];
    for (let frame = begin; frame < end; frame++) {
      overlap.left[frame - overlap.from] += samples.left[frame - at];
      overlap.right[frame - overlap.from] += samples.right[frame - at];
    }
    if (--overlap.waiting === 0) Object.assign(overlap, toPcm(overlap.left, overlap.right), { left: null, right: null });
  };
  return {
    add(k, { head, tail, pcm, lastSound }) {
      const share = shares[k];
      owned[k] = { from: share.own, pcm, lastSound };
      addInto(overlaps[k], head, share.from);
      for (const overlap of overlaps.slice(k + 1)) {
        if (tailReaches(share, overlap)) addInto(overlap, tail, share.to);
      }
    },
    parts: () => overlaps.flatMap(({ from, pcm, lastSound }, k) => [{ from, pcm, lastSound }, owned[k]]),
  };
}

// Whether a share's tail, its frames [to, end), sounds in frames [from, own).
function tailReaches({ to, end }, { from, own }) {
  return to < own && end > from;
}

// Renders the shares in workers, one each, handing each render to onShare(k,
// rendered) as it comes; resolves once all are in.
function renderShares(shares, { midi, soundFont, startWorker, onProgress, onShare, signal }) {
  const total = shares.reduce((sum, { from, end }) => sum + (end - from), 0);
  const done = shares.map(() => 0);
  const report = (k, frames) => {
    done[k] = frames;
    onProgress(done.reduce((sum, each) => sum + each, 0) / total);
  };
  const started = [];
  const stopAll = () => started.forEach((worker) => worker.terminate());
  return new Promise((resolve, reject) => {
    const fail = (error) => {
      stopAll();
      reject(error);
    };
    signal?.addEventListener("abort", () => fail(signal.reason), { once: true });
    const results = shares.map(({ from, to, end, own }, k) => new Promise((finished) => {
      const worker = startWorker();
      started.push(worker);
      worker.addEventListener("error", (event) => fail(new Error(event.message || "a renderer stopped")));
      worker.addEventListener("message", ({ data }) => {
        if (data.type === "ready") {
          worker.postMessage({ midi, soundFont, from, to, end, own });
        } else if (data.type === "progress") {
          report(k, data.frames);
        } else if (data.type === "done") {
          worker.terminate();
          report(k, end - from);
          onShare(k, data);
          finished();
        } else if (data.type === "failed") {
          fail(new Error(data.message));
        }
      });
    }));
    Promise.all(results).then(resolve);
  });
}
