// The piece rendered offline, in the page, to a stereo WAV at 44.1 kHz
// that holds the whole piece and the decay of its last notes.
//
// The render is cut into stretches, one for each worker, that run at once
// (render.js makes each sound as the one pass over the whole piece would).
// The workers run the page's own script, so the page holds the synthesizer
// once: a worker of its own would carry a second copy.

import { wavHeader } from "./pcm.js";
import { SAMPLE_RATE, stretchBegin } from "./render.js";
import { planStretches } from "./stretches.js";

// The loudest endings take about 8 s to die away; rendering this much
// longer than the piece leaves room for them, and the silence after the
// decay is cut off.
const LONGEST_DECAY_SECONDS = 10;
// Past this many workers a render is no faster: each starts with its own
// warm-up, and the stretches get short (tools/perf-web measures it).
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
  const stretches = planStretches(frames, workers, piece.tracks.flatMap((track) => track.notes));
  const parts = await renderStretches(stretches, { midi: piece.bytes, soundFont, startWorker, onProgress, signal });
  onProgress(1);
  // The file ends where the decay has died away, and never before the piece.
  const lastSound = Math.max(...parts.map((part, k) => (part.lastSound < 0 ? -1 : stretches[k].from + part.lastSound)));
  const end = Math.max(Math.min(Math.ceil(piece.duration * SAMPLE_RATE), frames), lastSound + 1);
  const samples = parts.map((part, k) => part.pcm.subarray(0, 2 * Math.max(0, Math.min(stretches[k].to, end) - stretches[k].from)));
  return new Blob([wavHeader(end), ...samples], { type: "audio/wav" });
}

function renderStretches(stretches, { midi, soundFont, startWorker, onProgress, signal }) {
  const total = stretches.reduce((sum, { from, to }) => sum + (to - stretchBegin(from)), 0);
  const done = stretches.map(() => 0);
  const started = [];
  const stopAll = () => started.forEach((worker) => worker.terminate());
  return new Promise((resolve, reject) => {
    const fail = (error) => {
      stopAll();
      reject(error);
    };
    signal?.addEventListener("abort", () => fail(signal.reason), { once: true });
    const results = stretches.map(({ from, to }, k) => new Promise((finished) => {
      const worker = startWorker();
      started.push(worker);
      worker.addEventListener("error", (event) => fail(new Error(event.message || "a renderer stopped")));
      worker.addEventListener("message", ({ data }) => {
        if (data.type === "ready") {
          worker.postMessage({ midi, soundFont, from, to });
        } else if (data.type === "progress") {
          done[k] = data.frames;
          onProgress(done.reduce((sum, frames) => sum + frames, 0) / total);
        } else if (data.type === "done") {
          worker.terminate();
          done[k] = to - stretchBegin(from);
          onProgress(done.reduce((sum, frames) => sum + frames, 0) / total);
          finished(data);
        } else if (data.type === "failed") {
          fail(new Error(data.message));
        }
      });
    }));
    Promise.all(results).then(resolve);
  });
}
