// A worker that renders one share of a piece's WAV for the page: it is
// given { midi, soundFont, from, to, end, own } and answers with the
// share's frames [own, to), which it alone sounds in, as 16-bit samples,
// and its frames before and after those as they are, for the page to add
// to the other shares sounding there; it tells how far it has come as it
// goes.

import { writePcm } from "./pcm.js";
import { renderShare } from "./render.js";

async function render({ midi, soundFont, from, to, end, own }) {
  try {
    const onProgress = (frames) => postMessage({ type: "progress", frames });
    const head = frames(own - from);
    const tail = frames(end - to);
    const pcm = new Int16Array(2 * (to - own));
    let lastSound = -1;
    // The stretch starts and ends on quantum boundaries, so a quantum is in
    // it or after it; one in it may begin before own.
    const take = (left, right, frame, count) => {
      if (frame >= to) {
        copy(left, right, count, tail, frame - to);
        return;
      }
      const before = Math.min(count, Math.max(0, own - frame));
      copy(left, right, before, head, frame - from);
      const sound = writePcm(pcm, frame + before - own, left, right, before, count - before);
      lastSound = Math.max(lastSound, sound);
    };
    await renderShare({ midi, soundFont, from, to, end, take, onProgress });
    const buffers = [pcm, head.left, head.right, tail.left, tail.right].map((samples) => samples.buffer);
    postMessage({ type: "done", pcm, lastSound, head, tail }, buffers);
  } catch (error) {
    postMessage({ type: "failed", message: error.message });
  }
}

// Room for `count` frames of two channels as they are.
function frames(count) {
  return { left: new Float32Array(count), right: new Float32Array(count) };
}

function copy(left, right, count, into, at) {
  for (let i = 0; i < count; i++) {
    into.left[at + i] = left[i];
    into.right[at + i] = right[i];
  }
}

addEventListener("message", ({ data }) => render(data), { once: true });
// Messages sent before a module worker has run are not all kept: the page
// sends the work once told that the worker listens.
postMessage({ type: "ready" });
