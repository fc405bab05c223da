// A worker that renders one share of a piece's WAV for the page: it is
// given { midi, soundFont, from, to, end, own } and answers with the
// share's frames [own, to), which it alone sounds in, as 16-bit samples,
// and its frames before and after those as they are, for the page to add
// to the other shares sounding there; it tells how far it has come as it
// goes.

import { toPcm } from "./pcm.js";
import { renderShare } from "./render.js";

async function render({ midi, soundFont, from, to, end, own }) {
  try {
    const onProgress = (frames) => postMessage({ type: "progress", frames });
    const { left, right } = await renderShare({ midi, soundFont, from, to, end, onProgress });
    const frames = (begin, until) => ({ left: left.slice(begin - from, until - from), right: right.slice(begin - from, until - from) });
    const { pcm, lastSound } = toPcm(left.subarray(own - from, to - from), right.subarray(own - from, to - from));
    const [head, tail] = [frames(from, own), frames(to, end)];
    const buffers = [pcm, head.left, head.right, tail.left, tail.right].map((samples) => samples.buffer);
    postMessage({ type: "done", pcm, lastSound, head, tail }, buffers);
  } catch (error) {
    postMessage({ type: "failed", message: error.message });
  }
}

addEventListener("message", ({ data }) => render(data), { once: true });
// Messages sent before a module worker has run are not all kept: the page
// sends the work once told that the worker listens.
postMessage({ type: "ready" });
