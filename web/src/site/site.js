// What differs in the site: its sounds are files of their own, fetched
// only when first wanted, so that a phone on a slow network shows a piece
// long before they arrive; and a service worker keeps the whole site for
// use offline.

import mp3EncoderName from "tombrel:mp3-encoder-name";
import soundFontName from "tombrel:soundfont-name";
import workletName from "tombrel:worklet-name";
import scoreViewName from "tombrel:score-view-name";

const WORKER = "sw.js";
let loading;  // the sounds' one fetch, kept once it has succeeded

// The synthesizer's parts: the SoundFont's bytes and the URL of its worklet.
export function loadSounds() {
  loading ??= fetchSounds().catch((error) => {
    loading = undefined;  // a later try may find the network back
    throw error;
  });
  return loading;
}

async function fetchSounds() {
  let response;
  try {
    response = await fetch(new URL(soundFontName, import.meta.url));
  } catch {
    throw new Error("the sounds could not be downloaded: the network seems to be down");
  }
  if (!response.ok) throw new Error(`the sounds could not be downloaded (HTTP ${response.status})`);
  return {
    soundFont: new Uint8Array(await response.arrayBuffer()),
    workletUrl: new URL(workletName, import.meta.url).href,
  };
}

// The score view, a file of its own with its notation library, fetched
// only when the score is first opened.
export function loadScoreView() {
  return import(new URL(scoreViewName, import.meta.url).href);
}

// The MP3 encoder (share/mp3.js), a module file of its own that the page
// asks for only when an MP3 is first wanted, and the service worker keeps
// once it has come.
export function loadMp3Encoder() {
  return import(new URL(mp3EncoderName, import.meta.url).href);
}

// One of the page's own workers, the MIDI reader or one for the WAV, by
// its name: the page's script file, which starts a worker where it finds
// no document.
export function startPageWorker(name) {
  return new Worker(import.meta.url, { type: "module", name });
}

// Registered once the page has loaded, so that the worker's copying of the
// site never competes with the page's first paint.
export function keepOffline() {
  if (!("serviceWorker" in navigator)) return;
  const register = () => navigator.serviceWorker.register(WORKER).catch(() => {
    // Without a worker (a private window, an http:// host) the site still works online.
  });
  if (document.readyState === "complete") {
    register();
  } else {
    addEventListener("load", register, { once: true });
  }
}
