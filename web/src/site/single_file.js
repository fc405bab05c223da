// What differs in the single file, tombrel.html: its sounds are inside it,
// and it keeps no offline copy, since from disk it needs none.

import blocks from "tombrel:blocks";
import { fromBase85 } from "./base85.js";
import { OWN_SCRIPT_WORKER, ownScriptUrl } from "./own_script.js";

let sounds;  // once read out of the page
let mp3Encoder;  // its module, once asked for

// The synthesizer's parts: the SoundFont's bytes and the URL of its
// worklet. Both are in data blocks of the page's own, outside its script,
// which the page's workers run without them; the SoundFont in base 85.
export async function loadSounds() {
  sounds ??= {
    soundFont: fromBase85(document.getElementById(blocks.soundFont).textContent),
    // From a file:// page a worklet loads from a data: URL, not from a blob:.
    workletUrl: ownScriptUrl(document.getElementById(blocks.worklet).textContent),
  };
  return sounds;
}

// The MP3 encoder (share/mp3.js), in a data block of its own that is run
// only when an MP3 is first wanted: as a module from a data: URL, which a
// page opened from disk may import.
export function loadMp3Encoder() {
  mp3Encoder ??= import(ownScriptUrl(document.getElementById(blocks.mp3Encoder).textContent))
    .catch((error) => {
      mp3Encoder = undefined;
      throw error;
    });
  return mp3Encoder;
}

// The synthesizer's parts as the player takes them (see
// play/streamed_sounds.js): the one SoundFont holds every sample, so a
// piece may play as soon as it is read out of the page.
const inPage = {
  forPiece: () => ({ ready: () => Promise.resolve(), startsNow: () => true, wanted: () => false, complete: Promise.resolve() }),
  soundFont: () => loadSounds().then(({ soundFont }) => ({ bytes: soundFont, count: 0 })),
};

export function openSounds() {
  return { ...inPage, worklet: () => loadSounds().then(({ workletUrl }) => workletUrl) };
}

// Nothing to fetch ahead: the sounds are in the page, read out when first wanted.
export function prefetchSounds() {}

export function keepOffline() {}

// The notation library would take the one file past its size: the page
// offers the score's MusicXML and says where the view is.
export async function loadScoreView() {
  return undefined;
}

// One of the page's own workers, the MIDI reader or one for the WAV, by
// its name: the one HTML file holds its script (own_script.js).
let ownScript;  // the page's script, as a data: URL

export function startPageWorker(name) {
  ownScript ??= ownScriptUrl(document.querySelector('script[type="module"]').textContent);
  return new Worker(ownScript, { ...OWN_SCRIPT_WORKER, name });
}
