// The page itself: compose the piece of a second, show it, play it, share
// it. main.js starts it once the browser has what it needs.

import { fetchSounds, keepOffline, loadSounds, prefetchSounds, startPageWorker } from "tombrel:build";
import createModule from "tombrel:module";
import { clockFromFragment, fragmentFor } from "./address.js";
import { loadComposer } from "../piece/composer.js";
import { drawRoll, rollLayout, trackColour } from "./piano_roll.js";
import { createPlayer } from "../play/player.js";
import { startReader } from "../piece/reader.js";
import { measureLatest } from "../timing.js";
import { renderWav } from "../wav/wav.js";

const MILLISECONDS_PER_SECOND = 1000;
const SEEK_STEP_SECONDS = 5;
const SEEK_PAGE_SECONDS = 30;

const ui = Object.fromEntries(
  ["compose", "play", "stop", "keep", "piece", "name", "number", "tempo", "length", "tracks", "roll",
    "roll-canvas", "playhead", "position", "duration", "midi", "wav", "wav-progress", "wav-cancel", "wav-file",
    "copy", "link", "status", "new-build", "switch-build"].map((id) => [id.replace(/-(\w)/g, (_, letter) => letter.toUpperCase()), document.getElementById(id)]),
);

const app = {
  compose: undefined,
  read: undefined,  // what the page shows of a piece, from its bytes
  player: undefined,
  piece: undefined,
  playing: false,
  following: false,  // whether the playhead follows the sound, frame by frame
  position: 0,  // where Play starts, in seconds
  wav: undefined,  // the WAV being made: { piece, stop }
};

// Without Web Audio the page still composes and offers the .mid.
export async function start({ webAudio }) {
  // The synthesizer's worklet, which every piece needs, is on its way while
  // the piece is composed and read (on the site; the single file holds it).
  if (webAudio) prefetchSounds([]);
  // Started first, to be ready by the time the composer is.
  app.read = startReader(startPageWorker);
  app.compose = await loadComposer(createModule);
  if (webAudio) {
    app.player = createPlayer({ fetchSounds, prefetchSounds, onEnded: pieceEnded, onFirstSound: keepSiteOffline });
  }
  listen();
  ui.compose.disabled = false;
  if (!openFromAddress()) {
    say("Press Compose for the piece of this second.");
    keepSiteOffline();
  }
}

// The site's service worker copies the whole build once nothing a first
// sound waits for is still on its way: once the first sound has started,
// or once the piece shown has its sounds and no Play waits on them.
function keepSiteOffline() {
  keepOffline({ onNewBuild: offerNewBuild });
}

// A new build of the site is in and waits: the button switches to it at
// once, and every open page of this build loads again from it.
function offerNewBuild(switchNow) {
  ui.newBuild.hidden = false;
  ui.switchBuild.onclick = () => {
    ui.switchBuild.disabled = true;
    switchNow();
  };
}

function listen() {
  ui.compose.addEventListener("click", () => composeAndShow(nowClock()));
  ui.play.addEventListener("click", play);
  ui.stop.addEventListener("click", stop);
  ui.wav.addEventListener("click", makeWav);
  ui.wavCancel.addEventListener("click", cancelWav);
  ui.copy.addEventListener("click", copyLink);
  ui.roll.addEventListener("pointerdown", startDragging);
  ui.roll.addEventListener("pointermove", drag);
  ui.roll.addEventListener("keydown", seekByKey);
  window.addEventListener("hashchange", openFromAddress);
  if (app.player) unlockAudioOnFirstGesture();
  new ResizeObserver(redraw).observe(ui.roll);
}

function nowClock() {
  return Math.floor(Date.now() / MILLISECONDS_PER_SECOND);
}

// Composes the piece the address names, if it names one; says so if what
// it holds is no clock. While a piece is shown the address names no other:
// a bad one is put back to the piece's clock. False when it names none.
function openFromAddress() {
  const { clock, error } = clockFromFragment(location.hash);
  if (clock !== undefined && clock !== app.piece?.clock) {
    composeAndShow(clock);
    return true;
  }
  if (app.piece) {
    // The clock as this page writes it, for a "+" or an address without one.
    history.replaceState(null, "", fragmentFor(app.piece.clock));
  }
  if (error) {
    say(app.piece ? `${error} The address is back to the piece shown, ${app.piece.name}.` : error);
  }
  return clock !== undefined || error !== undefined;
}

// Pieces are shown in the order they were composed, as the reader answers
// in turn.
async function composeAndShow(clock) {
  const composed = timed("tombrel:compose", () => app.compose(clock));
  const asked = performance.now();
  let facts;
  try {
    facts = await app.read(composed.bytes);
  } catch (error) {
    say(`${composed.name} could not be shown: ${error.message}`);
    return;
  }
  show({ ...composed, ...facts });
  measureLatest("tombrel:show", asked);
  if (app.playing) {
    startPlaying(0);
  }
}

function show(piece) {
  // A WAV being made belongs to the piece it was asked for.
  if (app.wav && app.wav.piece.clock !== piece.clock) {
    app.wav.stop();
    endWav();
  }
  app.piece = piece;
  app.position = 0;
  history.replaceState(null, "", fragmentFor(piece.clock));
  ui.name.textContent = piece.name;
  ui.number.textContent = piece.number.toLocaleString("en");
  ui.tempo.textContent = `${piece.tempo} quarter notes a minute`;
  ui.length.textContent = minutesAndSeconds(piece.duration);
  ui.duration.textContent = `of ${minutesAndSeconds(piece.duration)}`;
  ui.tracks.replaceChildren(...piece.tracks.map(trackItem));
  offer(ui.midi, new Blob([piece.bytes], { type: "audio/midi" }), piece.name);
  ui.wavFile.hidden = true;
  ui.link.hidden = true;
  ui.roll.setAttribute("aria-valuemax", String(Math.floor(piece.duration)));
  ui.piece.hidden = false;
  cueSounds(piece);
  redraw();
  updateControls();
  say(`Composed ${piece.name}.`);
}

function cueSounds(piece) {
  if (!app.player) {
    keepSiteOffline();
    return;
  }
  app.player.cue(piece).then(() => {
    if (!app.playing) keepSiteOffline();
  });
}

function trackItem(track, index) {
  const item = document.createElement("li");
  const swatch = document.createElement("span");
  swatch.className = "swatch";
  swatch.style.background = trackColour(index);
  item.append(swatch, `${track.name}: ${track.instrument} (program ${track.program})`);
  return item;
}

// Points a download link at the bytes, under the file's own name.
function offer(link, blob, name) {
  if (link.href.startsWith("blob:")) {
    URL.revokeObjectURL(link.href);
  }
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.textContent = `Download ${name.slice(name.lastIndexOf("."))}`;
  link.title = name;
  link.hidden = false;
}

function updateControls() {
  const audio = app.player !== undefined;
  ui.play.disabled = !audio || !app.piece || app.playing;
  ui.stop.disabled = !app.playing;
  ui.keep.disabled = !audio;
  ui.wav.disabled = !audio || !app.piece || app.wav !== undefined;
}

function play() {
  app.playing = true;
  updateControls();
  ui.stop.focus();
  startPlaying(app.position);
}

// The player gives way to a Stop that comes while it gets ready; audio that
// cannot start leaves the page stopped, saying why.
async function startPlaying(from) {
  const waiting = !app.player.prepared();
  if (waiting) say("Loading the sounds: the piece plays once they are here…");
  try {
    if (!await app.player.play(from)) return;
    if (waiting) say(`Playing ${app.piece.name}.`);
    if (!app.following) {
      app.following = true;
      requestAnimationFrame(followPlayhead);
    }
  } catch (error) {
    if (!app.playing) return;
    stop();
    say(error.message);
  }
}

// A browser lets audio start only in a user's gesture (iOS only within the
// gesture's own handler), so the first tap or key anywhere starts it; it
// also means a user is here, who will soon want the sounds. They are not
// set up as the page loads: that holds the main thread for a while, and on
// the site they are a download of their own, which a piece need not wait for.
// A gesture on WAV, or while a WAV is made, leaves them until the WAV is
// done: setting them up takes a core from its render.
function unlockAudioOnFirstGesture() {
  const gestures = ["pointerdown", "pointerup", "touchend", "keydown"];
  const unlock = (event) => {
    const forWav = app.wav !== undefined || event.target?.closest?.("#wav") != null;
    if (!app.player.unlock({ setUp: !forWav })) return;
    gestures.forEach((type) => window.removeEventListener(type, unlock, true));
  };
  gestures.forEach((type) => window.addEventListener(type, unlock, true));
}

function stop() {
  app.playing = false;
  app.player.stop();
  app.position = 0;
  placePlayhead(0);
  updateControls();
  ui.play.focus();
}

// "Keep composing" goes on with the piece of the second the last one ended in.
function pieceEnded() {
  if (!app.playing) return;
  if (ui.keep.checked) {
    composeAndShow(nowClock());
    return;
  }
  stop();
  say(`${app.piece.name} has played to its end.`);
}

function followPlayhead() {
  app.following = app.playing;
  if (!app.playing) return;
  placePlayhead(app.player.position());
  requestAnimationFrame(followPlayhead);
}

function redraw() {
  if (!app.piece) return;
  drawRoll(ui.rollCanvas, app.piece);
  placePlayhead(app.playing ? app.player.position() : app.position);
}

function placePlayhead(seconds) {
  const piece = app.piece;
  const at = Math.min(Math.max(seconds, 0), piece.duration);
  const { width, height } = ui.rollCanvas.getBoundingClientRect();
  ui.playhead.style.transform = `translateX(${rollLayout(width, height, piece).x(at)}px)`;
  ui.position.textContent = minutesAndSeconds(at);
  ui.roll.setAttribute("aria-valuenow", String(Math.floor(at)));
  ui.roll.setAttribute("aria-valuetext", `${minutesAndSeconds(at)} of ${minutesAndSeconds(piece.duration)}`);
}

function seekTo(seconds) {
  const at = Math.min(Math.max(seconds, 0), app.piece.duration);
  if (app.playing) {
    app.player.seek(at);
  } else {
    app.position = at;
  }
  placePlayhead(at);
}

// A press on the roll seeks there, and dragging holds on to the playhead,
// with a finger as with a mouse.
function startDragging(event) {
  if (!app.piece || !event.isPrimary) return;
  ui.roll.setPointerCapture(event.pointerId);
  seekToPointer(event);
}

function drag(event) {
  if (ui.roll.hasPointerCapture(event.pointerId)) seekToPointer(event);
}

function seekToPointer(event) {
  const box = ui.rollCanvas.getBoundingClientRect();
  const layout = rollLayout(box.width, box.height, app.piece);
  const fraction = (event.clientX - box.left - layout.left) / (layout.right - layout.left);
  seekTo(fraction * app.piece.duration);
}

const SEEK_KEYS = {
  ArrowLeft: (now) => now - SEEK_STEP_SECONDS,
  ArrowDown: (now) => now - SEEK_STEP_SECONDS,
  ArrowRight: (now) => now + SEEK_STEP_SECONDS,
  ArrowUp: (now) => now + SEEK_STEP_SECONDS,
  PageDown: (now) => now - SEEK_PAGE_SECONDS,
  PageUp: (now) => now + SEEK_PAGE_SECONDS,
  Home: () => 0,
  End: (_, duration) => duration,
};

function seekByKey(event) {
  const move = SEEK_KEYS[event.key];
  if (!move || !app.piece) return;
  event.preventDefault();
  const now = app.playing ? app.player.position() : app.position;
  seekTo(move(now, app.piece.duration));
}

// One WAV at a time, of the piece shown; Cancel, or another piece shown,
// stops it and lets go of all it made.
async function makeWav() {
  if (app.wav || !app.piece) return;
  const started = performance.now();
  const piece = app.piece;
  const name = piece.name.replace(/\.mid$/, ".wav");
  const stopping = new AbortController();
  const wav = { piece, stop: () => stopping.abort() };
  app.wav = wav;
  updateControls();
  ui.wavFile.hidden = true;
  ui.wavProgress.value = 0;
  ui.wavProgress.hidden = false;
  ui.wavCancel.hidden = false;
  ui.wavCancel.focus();
  say(`Rendering ${name}…`);
  try {
    const { soundFont } = await loadSounds();
    const file = await renderWav(piece, {
      soundFont,
      startWorker: startPageWorker,
      signal: stopping.signal,
      onProgress: (done) => {
        if (app.wav === wav) ui.wavProgress.value = done;
      },
    });
    measureLatest("tombrel:wav", started);
    if (app.wav === wav) {
      offer(ui.wavFile, file, name);
      say(`${name} is ready.`);
    }
  } catch (error) {
    if (app.wav === wav) {
      say(stopping.signal.aborted ? `Stopped making ${name}.` : `The WAV could not be made: ${error.message}`);
    }
  } finally {
    if (app.wav === wav) endWav();
  }
}

function cancelWav() {
  app.wav?.stop();
}

function endWav() {
  const focused = document.activeElement === ui.wavCancel;
  app.wav = undefined;
  ui.wavProgress.hidden = true;
  ui.wavCancel.hidden = true;
  updateControls();
  if (focused) (ui.wavFile.hidden ? ui.wav : ui.wavFile).focus();
  // The sounds a gesture on WAV left for later, now that its cores are free.
  app.player?.setUp();
}

async function copyLink() {
  const link = location.href;
  try {
    await navigator.clipboard.writeText(link);
    ui.link.hidden = true;
    say(`Copied the link to this piece: ${link}`);
  } catch {
    // No clipboard for this page (an older browser, or one that asks
    // first): the link is left selected for the user to copy.
    ui.link.value = link;
    ui.link.hidden = false;
    ui.link.focus();
    ui.link.select();
    say("Copy the link from the box beside the button.");
  }
}

// Runs the work and records its time as a User Timing measure, which
// DevTools shows and tools/perf-web reads.
function timed(name, work) {
  const start = performance.now();
  const result = work();
  measureLatest(name, start);
  return result;
}

// "3:32" for 212.05 seconds.
function minutesAndSeconds(seconds) {
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

function say(message) {
  ui.status.textContent = message;
}
