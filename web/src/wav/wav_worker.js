// A worker that renders shares of a piece's WAV for the page, one after
// another: it is given a SHARE and answers with the share's frames [own,
// to), which it alone sounds in, as 16-bit samples, and its frames before
// and after those as they are, for the page to add to the other shares
// sounding there (DONE); it tells how far it has come as it goes. Where it
// is to `listen`, told to stop striking sooner (CUT), it answers whether it
// could: whether it has not yet rendered past `at`; told to drop its share
// (DROP), it stops and says so. messages.js lists the messages.

import { FRAMES_PER_REPORT, REPORTS_PER_LISTEN } from "./frames.js";
import { MESSAGE } from "./messages.js";
import { writePcm } from "./pcm.js";
import { loadBank, renderShare } from "./render.js";

let bank;  // read from the first share's SoundFont, and kept
let rendering;  // the share under way, and where it has come to

async function render({ midi, soundFont, from, to, end, own, listen }) {
  try {
    bank ??= loadBank(soundFont);
    const share = { from, to, end };
    const head = frames(own - from);
    let tail = frames(end - to);
    const pcm = new Int16Array(2 * (to - own));
    let lastSound = -1;
    rendering = {
      frame: from,
      dropped: false,
      cut(at, newEnd) {
        if (at < this.frame || at < own) return false;
        Object.assign(share, { to: at, end: newEnd });
        tail = frames(newEnd - at);
        return true;
      },
      // Stops at the next quantum, its render thrown away.
      drop() {
        this.dropped = true;
        share.end = this.frame;
      },
    };
    let tailLength = 0;  // frames of the tail rendered: past them it is silent
    // The stretch starts and ends on quantum boundaries, so a quantum is in
    // it or after it; one in it may begin before own.
    const take = (left, right, frame, count) => {
      if (frame >= share.to) {
        copy(left, right, count, tail, frame - share.to);
        tailLength = frame + count - share.to;
        return;
      }
      const before = Math.min(count, Math.max(0, own - frame));
      copy(left, right, before, head, frame - from);
      const sound = writePcm(pcm, frame + before - own, left, right, before, count - before);
      lastSound = Math.max(lastSound, sound);
    };
    const onProgress = (done) => {
      rendering.frame = from + done;
      postMessage({ type: MESSAGE.PROGRESS, frames: done });
      // Where it may be cut, it looks for word of it now and then: a task's
      // turn costs a worker that shares its core more than a report does.
      return listen && (done / FRAMES_PER_REPORT) % REPORTS_PER_LISTEN === 0 ? letMessagesIn() : undefined;
    };
    await renderShare({ midi, bank, share, take, onProgress });
    const { dropped } = rendering;
    rendering = undefined;
    if (dropped) {
      postMessage({ type: MESSAGE.DROPPED });
      return;
    }
    const owned = pcm.subarray(0, 2 * (share.to - own));
    const buffers = [pcm, head.left, head.right, tail.left, tail.right].map((samples) => samples.buffer);
    const rendered = { left: tail.left.subarray(0, tailLength), right: tail.right.subarray(0, tailLength) };
    postMessage({ type: MESSAGE.DONE, pcm: owned, lastSound, head, tail: rendered }, buffers);
  } catch (error) {
    postMessage({ type: MESSAGE.FAILED, message: error.message });
  }
}

// A task's turn for the messages waiting: the page's word to cut the share.
const turns = new MessageChannel();
function letMessagesIn() {
  return new Promise((resolve) => {
    turns.port1.onmessage = resolve;
    turns.port2.postMessage(0);
  });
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

addEventListener("message", ({ data }) => {
  if (data.type === MESSAGE.CUT) {
    postMessage({ type: MESSAGE.CUT, done: rendering?.cut(data.at, data.end) ?? false });
  } else if (data.type === MESSAGE.DROP) {
    // Dropped once done, its render is the page's to throw away.
    if (rendering) rendering.drop();
    else postMessage({ type: MESSAGE.DROPPED });
  } else if (data.type === MESSAGE.SHARE) {
    render(data);
  }
});
// Messages sent before a module worker has run are not all kept: the page
// sends the work once told that the worker listens.
postMessage({ type: MESSAGE.READY });
