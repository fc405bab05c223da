// What differs in the site: its sounds are files of their own, the
// synthesizer's worklet and the SoundFont's samples and the rest of it,
// fetched only when a piece wants them, in the order it plays them, so
// that a phone on a slow network shows a piece long before they arrive
// and plays it as soon as the first it needs are in; and a service worker
// keeps the whole site for use offline, and says when a new build waits.

import mp3EncoderName from "tombrel:mp3-encoder-name";
import soundNames from "tombrel:sound-names";
import workletName from "tombrel:worklet-name";
import scoreViewName from "tombrel:score-view-name";
import { soundFontWith, streamSounds } from "../play/streamed_sounds.js";

const WORKER = "sw.js";
const SWITCH = "switch";  // the word that tells a waiting service worker to take over
const files = new Map();  // name -> its one fetch, kept once it has succeeded

// A file of the site's, fetched once. Left to the browser's HTTP cache as
// well, where the service worker finds it instead of asking the host again.
function fetchOnce(name) {
  if (!files.has(name)) {
    files.set(name, fetchFile(name).catch((error) => {
      files.delete(name);  // a later try may find the network back
      throw error;
    }));
  }
  return files.get(name);
}

async function fetchFile(name) {
  let response;
  try {
    response = await fetch(new URL(name, import.meta.url));
  } catch {
    throw new Error("the sounds could not be downloaded: the network seems to be down");
  }
  if (!response.ok) throw new Error(`the sounds could not be downloaded (HTTP ${response.status})`);
  return new Uint8Array(await response.arrayBuffer());
}

// What the synthesizer needs: worklet(), a promise of its worklet's URL;
// and the SoundFont, as play/streamed_sounds.js gives it. Made once: the
// samples that come stay for every piece after.
let sounds;

export function openSounds() {
  if (!sounds) {
    const stream = streamSounds(soundParts());
    sounds = { ...stream, worklet: () => stream.worklet().then(() => new URL(workletName, import.meta.url).href) };
  }
  return sounds;
}

function soundParts() {
  return {
    worklet: () => fetchOnce(workletName),
    head: () => fetchOnce(soundNames.head),
    samples: soundNames.samples.map(({ name, bytes }) => ({ bytes, fetch: () => fetchOnce(name) })),
  };
}

// Starts fetching what every piece needs, the worklet and the SoundFont's
// head, as the page starts: both are small beside its samples.
export function prefetchSounds() {
  openSounds().worklet().catch(() => {});
}

// The synthesizer's parts as the WAV takes them: the whole SoundFont's
// bytes, every sample in, and the URL of its worklet.
export async function loadSounds() {
  const { head, samples } = soundParts();
  const [workletUrl, headBytes, ...all] = await Promise.all([openSounds().worklet(), head(), ...samples.map(({ fetch }) => fetch())]);
  return { soundFont: soundFontWith(headBytes, new Map(all.map((bytes, index) => [index, bytes]))), workletUrl };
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

let registering;  // the service worker's registration, once asked for

// Registers the service worker, which then copies the whole build: called
// once nothing the page's first sound waits for is still on its way, so
// that the copying never shares the link with it. onNewBuild(switchNow)
// is called when a new build has been copied and waits: switchNow() has
// it take over at once, and every open page of this build then loads
// again, whole from the new one.
export function keepOffline({ onNewBuild }) {
  if (!("serviceWorker" in navigator) || registering) return;
  registering = navigator.serviceWorker.register(WORKER).then((registration) => {
    watchForNewBuild(registration, onNewBuild);
  }, () => {
    // Without a worker (a private window, an http:// host) the site still works online.
  });
}

// A worker that is installed while another controls this page is a new
// build's. When a new worker takes control of a page an old one had, the
// page loads again, so that no page goes on with the old build's script
// and the new build's files.
function watchForNewBuild(registration, onNewBuild) {
  const container = navigator.serviceWorker;
  let controller = container.controller;
  container.addEventListener("controllerchange", () => {
    if (controller) location.reload();
    controller = container.controller;
  });
  const offer = (worker) => {
    if (worker && container.controller) onNewBuild(() => worker.postMessage(SWITCH));
  };
  offer(registration.waiting);
  registration.addEventListener("updatefound", () => {
    const worker = registration.installing;
    worker?.addEventListener("statechange", () => {
      if (worker.state === "installed") offer(worker);
    });
  });
}
