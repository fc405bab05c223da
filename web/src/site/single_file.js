// What differs in the single file, tombrel.html: its sounds are inside it,
// and it keeps no offline copy, since from disk it needs none.

import blocks from "tombrel:blocks";
import { fromBase85 } from "./base85.js";

let sounds;  // once read out of the page

// The synthesizer's parts: the SoundFont's bytes and the URL of its
// worklet. Both are in data blocks of the page's own, outside its script,
// which the page's workers run without them; the SoundFont in base 85.
export async function loadSounds() {
  sounds ??= {
    soundFont: fromBase85(document.getElementById(blocks.soundFont).textContent),
    // From a file:// page a worklet loads from a data: URL, not from a blob:.
    workletUrl: `data:text/javascript;charset=utf-8,${encodeURIComponent(document.getElementById(blocks.worklet).textContent)}`,
  };
  return sounds;
}

// The synthesizer's parts as the player takes them: the one SoundFont holds
// every program.
export function fetchSounds() {
  const sounds = loadSounds();
  return {
    worklet: sounds.then(({ workletUrl }) => workletUrl),
    banks: [sounds.then(({ soundFont }) => ({ id: "tombrel", bytes: soundFont }))],
  };
}

// Nothing to fetch ahead: the sounds are in the page, read out when first wanted.
export function prefetchSounds() {
  return Promise.resolve();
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
