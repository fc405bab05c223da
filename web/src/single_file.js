// What differs in the single file, tombrel.html: its sounds are inside it,
// and it keeps no offline copy, since from disk it needs none.

import blocks from "tombrel:blocks";

let sounds;  // once read out of the page

// The synthesizer's parts: the SoundFont's bytes and the URL of its
// worklet. Both are in data blocks of the page's own, outside its script,
// which the page's workers run without them.
export async function loadSounds() {
  sounds ??= {
    soundFont: fromBase85(document.getElementById(blocks.soundFont).textContent),
    // From a file:// page a worklet loads from a data: URL, not from a blob:.
    workletUrl: `data:text/javascript;charset=utf-8,${encodeURIComponent(document.getElementById(blocks.worklet).textContent)}`,
  };
  return sounds;
}

// The SoundFont's bytes from its text, which the build wrote 4 bytes to 5
// digits, and a last group of n bytes as n + 1 (bundle.mjs).
function fromBase85(text) {
  const value = new Uint8Array(128);
  for (let i = 0; i < 85; i++) value[blocks.digits.charCodeAt(i)] = i;
  const [whole, last] = [Math.floor(text.length / 5), text.length % 5];
  const bytes = new Uint8Array(whole * 4 + Math.max(0, last - 1));
  const view = new DataView(bytes.buffer);
  const group = (at, count) => {
    let sum = 0;
    // Digits past the end count as the highest, so that the last group's
    // bytes come out whole.
    for (let i = 0; i < 5; i++) sum = sum * 85 + (i < count ? value[text.charCodeAt(at + i)] : 84);
    return sum;
  };
  for (let k = 0; k < whole; k++) view.setUint32(4 * k, group(5 * k, 5));
  const tail = group(5 * whole, last);
  for (let i = 0; i < last - 1; i++) bytes[4 * whole + i] = tail >>> (24 - 8 * i);
  return bytes;
}

export function keepOffline() {}

// One of the page's own workers, the MIDI reader or one for the WAV, by
// its name. The one HTML file holds its script, which a page opened from
// disk can start a worker with only from a data: URL, and its script is
// too long for one: a small worker from a data: URL is handed the script
// and runs it.
const SCRIPT_RUNNER = "data:text/javascript,addEventListener('message',({data})=>" +
  "{new(async()=>{}).constructor(data)()},{once:true})";

let ownScript;  // the page's script, as the runner takes it

export function startPageWorker(name) {
  ownScript ??= `"use strict";${document.querySelector('script[type="module"]').textContent}`;
  const worker = new Worker(SCRIPT_RUNNER, { name });
  worker.postMessage(ownScript);
  return worker;
}
