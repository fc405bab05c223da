// A worker that renders one stretch of a piece's WAV for the page: it is
// given { midi, soundFont, from, to } and answers with that stretch's
// 16-bit samples, telling how far it has come as it goes.

import { toPcm } from "./pcm.js";
import { renderStretch } from "./render.js";

async function render({ midi, soundFont, from, to }) {
  try {
    const onProgress = (frames) => postMessage({ type: "progress", frames });
    const { left, right } = await renderStretch({ midi, soundFont, from, to, onProgress });
    const { pcm, lastSound } = toPcm(left, right);
    postMessage({ type: "done", pcm, lastSound }, [pcm.buffer]);
  } catch (error) {
    postMessage({ type: "failed", message: error.message });
  }
}

addEventListener("message", ({ data }) => render(data), { once: true });
// Messages sent before a module worker has run are not all kept: the page
// sends the work once told that the worker listens.
postMessage({ type: "ready" });
