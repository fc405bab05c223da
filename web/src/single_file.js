// What differs in the single file, tombrel.html: its sounds are inside it,
// and it keeps no offline copy, since from disk it needs none.

import soundFont from "tombrel:soundfont";
import workletSource from "tombrel:worklet";

// From a file:// page a worklet loads from a data: URL, not from a blob:.
const WORKLET_URL = `data:text/javascript;charset=utf-8,${encodeURIComponent(workletSource)}`;

// The synthesizer's parts: the SoundFont's bytes and the URL of its worklet.
export async function loadSounds() {
  return { soundFont, workletUrl: WORKLET_URL };
}

export function keepOffline() {}

// One of the page's own workers, the MIDI reader or one for the WAV, by
// its name. The one HTML file holds its
// script, which a page opened from disk can start a worker with only from a
// data: URL, and its script is too long for one: a small worker from a
// data: URL is handed the script and runs it.
const SCRIPT_RUNNER = "data:text/javascript,addEventListener('message',({data})=>" +
  "{new(async()=>{}).constructor(data)()},{once:true})";

let ownScript;  // the page's script, as the runner takes it

export function startPageWorker(name) {
  ownScript ??= `"use strict";${document.querySelector('script[type="module"]').textContent}`;
  const worker = new Worker(SCRIPT_RUNNER, { name });
  worker.postMessage(ownScript);
  return worker;
}
