// The page itself: compose the piece of a second, show it, play it, share
// it. main.js starts it once the browser has what it needs.

import { keepOffline, loadMp3Encoder, loadScoreView, loadSounds, openSounds, prefetchSounds, startPageWorker } from "tombrel:build";
import createModule from "tombrel:module";
import { clockFromFragment, fragmentFor } from "./address.js";
import { openRecent } from "./recent.js";
import { loadPieceWriters } from "../piece/composer.js";
import { drawRoll, rollLayout, trackColour } from "./piano_roll.js";
import { createMediaSession } from "../play/media_session.js";
import { createPlayer } from "../play/player.js";
import { startReader } from "../piece/reader.js";
import { createScorePanel } from "./score_panel.js";
import { measureLatest, timed } from "../timing.js";
import { renderWav } from "../wav/wav.js";

const MILLISECONDS_PER_SECOND = 1000;
const SEEK_STEP_SECONDS = 5;
const SEEK_PAGE_SECONDS = 30;
const VOLUME_KEY = "tombrel:volume";
// Controls that Space presses, and fields it types into: there Space is
// theirs, everywhere else it plays and pauses.
const SPACE_IS_THEIRS = "input:not([type=range]), textarea, select, button, summary, [contenteditable], " +
  "[role=button], [role=checkbox], [role=switch], [role=textbox]";
// An MP3 pressed for first is rendered as the WAV and then encoded, under
// one progress bar: the render's part of it, as the two take on four cores.
const RENDER_PART_OF_MP3 = 0.4;

const ui = Object.fromEntries(
  ["compose", "play", "stop", "mute", "volume", "keep", "piece", "name", "number", "tempo", "length", "tracks", "roll",
    "roll-canvas", "playhead", "position", "duration", "midi", "wav", "wav-progress", "wav-cancel", "wav-file",
    "mp3", "mp3-file", "share", "copy", "link", "status", "problem", "recent", "recent-list", "recent-clear", "recent-unkept",
    "score-toggle", "score-box", "score-file", "score-note", "new-build", "switch-build",
  ].map((id) => [id.replace(/-(\w)/g, (_, letter) => letter.toUpperCase()), document.getElementById(id)]),
);

const app = {
  compose: undefined,
  score: undefined,  // the score's link and view
  read: undefined,  // what the page shows of a piece, from its bytes
  player: undefined,
  soundsIn: Promise.resolve(),  // settles once the piece shown has all its sounds, or failed to
  piece: undefined,
  playing: false,
  paused: false,  // stopped by Pause, not Stop: Play goes on from the place
  following: false,  // whether the playhead follows the sound, frame by frame
  position: 0,  // where Play starts, in seconds
  session: undefined,  // the browser's media controls
  volume: { level: 1, muted: false },
  wav: undefined,  // the audio file being made: { piece, kind, stop }
  files: {},  // the audio files made of the piece shown, by kind: { wav, mp3 }, each a Blob
  asked: 0,  // pieces asked for so far: only the latest is shown
  wanted: undefined,  // the clock of the piece shown or on its way
  recent: undefined,  // the pieces played or opened by a link
  browserProblem: "",  // what the alert says of the browser, before any of the address
};

// The audio files the page makes of a piece, each offered under the
// piece's name with its own extension.
const AUDIO_FILES = {
  wav: { extension: ".wav", button: "wav", link: "wavFile" },
  mp3: { extension: ".mp3", button: "mp3", link: "mp3File" },
};

// Without Web Audio the page still composes and offers the .mid.
export async function start({ webAudio }) {
  // The synthesizer's worklet, which every piece needs, is on its way while
  // the piece is composed and read (on the site; the single file holds it).
  if (webAudio) prefetchSounds();
  // Started first, to be ready by the time the composer is.
  app.read = startReader(startPageWorker);
  const writers = await loadPieceWriters(createModule);
  app.compose = writers.compose;
  app.score = createScorePanel({
    ui: { toggle: ui.scoreToggle, box: ui.scoreBox, file: ui.scoreFile, note: ui.scoreNote },
    writeScore: (piece) => writers.score(piece.clock),
    loadView: loadScoreView,
    offer,
    seek: seekTo,
    position: () => currentPosition(),
    say,
  });
  app.recent = openRecent(() => window.localStorage);
  if (!ui.problem.hidden) app.browserProblem = ui.problem.textContent;
  showRecent();
  if (webAudio) {
    app.player = createPlayer({ sounds: openSounds(), onEnded: pieceEnded, onFirstSound: keepOfflineOnceIn });
    app.session = createMediaSession(SESSION_ACTIONS);
    showVolume(storedVolume());
  }
  listen();
  ui.compose.disabled = false;
  // The page opens on a piece, as the console program writes one as it runs.
  if (!openFromAddress()) composeAndShow(nowClock());
}

// The site's service worker copies the whole build once nothing a first
// sound waits for is still on its way: once the first sound has started
// and the piece shown has all its sounds, or once it has them and no Play
// waits on them.
function keepSiteOffline() {
  keepOffline({ onNewBuild: offerNewBuild });
}

function keepOfflineOnceIn() {
  app.soundsIn.then(keepSiteOffline);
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
  ui.play.addEventListener("click", playOrPause);
  ui.stop.addEventListener("click", stop);
  ui.mute.addEventListener("click", () => changeVolume({ muted: ui.mute.getAttribute("aria-pressed") !== "true" }));
  ui.volume.addEventListener("input", () => changeVolume({ level: ui.volume.valueAsNumber / 100, muted: false }));
  document.addEventListener("keydown", playOrPauseBySpace);
  ui.wav.addEventListener("click", () => makeAudio("wav"));
  ui.mp3.addEventListener("click", () => makeAudio("mp3"));
  ui.wavCancel.addEventListener("click", cancelWav);
  ui.copy.addEventListener("click", copyLink);
  // Web Share is for phones, and Copy link stays beside it.
  if (typeof navigator.share === "function") {
    ui.share.hidden = false;
    ui.share.addEventListener("click", share);
  }
  ui.roll.addEventListener("pointerdown", startDragging);
  ui.roll.addEventListener("pointermove", drag);
  ui.roll.addEventListener("keydown", seekByKey);
  ui.recentClear.addEventListener("click", clearRecent);
  // Back and Forward, or an address typed or followed: a traversal fires
  // both, and the second finds its piece already asked for.
  window.addEventListener("popstate", openFromAddress);
  window.addEventListener("hashchange", openFromAddress);
  if (app.player) unlockAudioOnFirstGesture();
  new ResizeObserver(redraw).observe(ui.roll);
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", redraw);
}

function nowClock() {
  return Math.floor(Date.now() / MILLISECONDS_PER_SECOND);
}

// Composes the piece the address names, if it names one other than the
// piece shown or on its way; says in the alert what is wrong with an
// address that names no clock the page can show. While a piece is shown the address names no other: a bad one is
// put back to the piece's clock. False when it names none.
function openFromAddress() {
  const { clock, error } = clockFromFragment(location.hash);
  if (clock !== undefined && clock !== app.wanted) {
    // An entry of the page's own (Back, Forward, a reload) holds its clock;
    // an address typed or followed does not.
    composeAndShow(clock, { fromAddress: true, followed: history.state?.clock !== clock });
    return true;
  }
  if (app.wanted !== undefined && location.hash !== fragmentFor(app.wanted)) {
    // The clock as this page writes it, for a "+" or an address without one.
    history.replaceState(entryFor(app.wanted), "", fragmentFor(app.wanted));
  }
  if (error) {
    const shown = app.piece && app.piece.clock === app.wanted;
    alertAddress(shown ? `${error} The address is back to the piece shown, ${app.piece.name}.` : error);
  }
  return clock !== undefined || error !== undefined;
}

// Pieces come back from the reader in the order they were asked for; one
// asked for before another is not shown, so that the address and Back
// follow the latest ask.
async function composeAndShow(clock, { fromAddress = false, followed = false } = {}) {
  const ask = ++app.asked;
  app.wanted = clock;
  const composed = timed("tombrel:compose", () => app.compose(clock));
  const asked = performance.now();
  let facts;
  try {
    facts = await app.read(composed.bytes);
  } catch (error) {
    if (ask !== app.asked) return;
    app.wanted = app.piece?.clock;
    say(`${composed.name} could not be shown: ${error.message}`);
    return;
  }
  if (ask !== app.asked) return;
  const piece = { ...composed, ...facts };
  keepInHistory(piece, fromAddress);
  show(piece);
  if (followed) remember(piece);
  measureLatest("tombrel:show", asked);
  if (app.playing) {
    startPlaying(0);
  }
}

function show(piece) {
  // The audio files, made or being made, belong to the piece they were asked for.
  if (app.piece?.clock !== piece.clock) forgetAudio();
  app.piece = piece;
  app.position = 0;
  ui.problem.hidden = app.browserProblem === "";
  ui.problem.textContent = app.browserProblem;
  showBreakable(ui.name, piece.name);
  ui.number.textContent = piece.number.toLocaleString("en");
  ui.tempo.textContent = `${piece.tempo} quarter notes a minute`;
  ui.length.textContent = minutesAndSeconds(piece.duration);
  ui.duration.textContent = `of ${minutesAndSeconds(piece.duration)}`;
  ui.tracks.replaceChildren(...piece.tracks.map(trackItem));
  offer(ui.midi, new Blob([piece.bytes], { type: "audio/midi" }), piece.name);
  ui.link.hidden = true;
  ui.roll.setAttribute("aria-valuemax", String(Math.floor(piece.duration)));
  ui.piece.hidden = false;
  cueSounds(piece);
  app.score.show(piece);
  app.session?.show(piece);
  app.paused = false;
  redraw();
  updateControls();
  if (!app.playing) {
    tellSession();
    say(`Composed ${piece.name}.`);
  }
}

// Each piece shown has an entry of its own in the browser's history, so
// that Back and Forward walk the pieces. That holds while Keep composing
// goes on too: each piece it brings is one heard, and Back goes to the one
// heard before it. The browser caps how many entries a tab keeps; and a
// press on Play came first, so Chromium's back button, which skips the
// entries of a page no one has touched, walks them. A piece the address
// named (opened, or reached by Back and Forward) takes the entry that named
// it, as do the first piece the page shows and a piece shown again.
function keepInHistory(piece, fromAddress) {
  const address = fragmentFor(piece.clock);
  if (fromAddress || app.piece === undefined || app.piece.clock === piece.clock) {
    history.replaceState(entryFor(piece.clock), "", address);
  } else {
    history.pushState(entryFor(piece.clock), "", address);
  }
}

function entryFor(clock) {
  return { clock };
}

// The alert, for a problem with the address: what is wrong, then what to
// do. The link's clock is taken as it is followed.
function alertAddress(message) {
  const now = document.createElement("a");
  now.textContent = "the piece of this second";
  now.href = fragmentFor(nowClock());
  now.addEventListener("click", () => { now.href = fragmentFor(nowClock()); });
  ui.problem.replaceChildren(`${message} Press Compose, or open `, now, ".");
  if (app.browserProblem) ui.problem.append(` ${app.browserProblem}`);
  ui.problem.hidden = false;
}

// The recent list, below the piece: played or opened by a link, newest first.
function remember(piece) {
  app.recent.add(piece);
  showRecent();
}

function showRecent() {
  const pieces = app.recent.pieces();
  ui.recentList.replaceChildren(...pieces.map(recentItem));
  ui.recentUnkept.hidden = app.recent.kept();
  ui.recent.hidden = pieces.length === 0;
}

function recentItem({ clock, name, duration }) {
  const item = document.createElement("li");
  const link = document.createElement("a");
  link.href = fragmentFor(clock);
  link.append(...breakingAfterUnderscores(name));
  const length = document.createElement("span");
  length.className = "recent-length";
  length.textContent = minutesAndSeconds(duration);
  item.append(link, " ", length);
  return item;
}

// A name's text, with a place to break the line after each underscore,
// where a narrow screen would otherwise break it inside a word.
function breakingAfterUnderscores(name) {
  return name.split("_").flatMap((part, index, parts) =>
    (index < parts.length - 1 ? [`${part}_`, document.createElement("wbr")] : [part]));
}

function clearRecent() {
  app.recent.clear();
  showRecent();
  ui.compose.focus();
  say("Cleared the list of recent pieces.");
}

function cueSounds(piece) {
  if (!app.player) {
    keepSiteOffline();
    return;
  }
  app.soundsIn = app.player.cue(piece);
  app.soundsIn.then(() => {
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
  ui.play.disabled = !audio || !app.piece;
  ui.play.textContent = app.playing ? "Pause" : "Play";
  ui.stop.disabled = !app.playing && !app.paused;
  ui.mute.disabled = !audio;
  ui.volume.disabled = !audio;
  ui.keep.disabled = !audio;
  for (const { button } of Object.values(AUDIO_FILES)) ui[button].disabled = !audio || !app.piece || app.wav !== undefined;
}

function playOrPause() {
  if (app.playing) pause();
  else play();
}

function play() {
  if (!app.piece || app.playing) return;
  app.playing = true;
  app.paused = false;
  updateControls();
  app.session?.start();
  startPlaying(app.position);
}

// Stops the sound and keeps the place, for Play to go on from.
function pause() {
  if (!app.playing) return;
  app.position = Math.min(Math.max(app.player.position(), 0), app.piece.duration);
  app.playing = false;
  app.paused = true;
  app.player.stop();
  placePlayhead(app.position);
  updateControls();
  tellSession();
  say(`Paused at ${minutesAndSeconds(app.position)}.`);
}

// Space plays and pauses from anywhere but where it types or presses.
function playOrPauseBySpace(event) {
  if (event.key !== " " || event.ctrlKey || event.altKey || event.metaKey || event.defaultPrevented) return;
  if (event.target.closest?.(SPACE_IS_THEIRS) || ui.play.disabled) return;
  event.preventDefault();
  if (!event.repeat) playOrPause();
}

// What the browser's media controls do: a phone's lock screen, a
// keyboard's media keys. Next is a new piece, as Compose makes; Previous,
// the piece before it in the page's history.
const SESSION_ACTIONS = {
  play: () => play(),
  pause: () => pause(),
  stop: () => stop(),
  seekto: (details) => seekTo(details.seekTime),
  seekbackward: (details) => seekTo(currentPosition() - (details.seekOffset ?? SEEK_STEP_SECONDS)),
  seekforward: (details) => seekTo(currentPosition() + (details.seekOffset ?? SEEK_STEP_SECONDS)),
  nexttrack: () => composeAndShow(nowClock()),
  previoustrack: () => history.back(),
};

function tellSession() {
  if (!app.piece) return;
  app.session?.update(app.playing ? "playing" : app.paused ? "paused" : "none", currentPosition(), app.piece.duration);
}

function currentPosition() {
  return app.playing ? app.player.position() : app.position;
}

// The player gives way to a Stop that comes while it gets ready; audio that
// cannot start leaves the page stopped, saying why.
async function startPlaying(from) {
  if (!app.player.prepared(from)) say("Loading the sounds: the piece plays once they are here…");
  try {
    if (!await app.player.play(from)) return;
    remember(app.piece);
    tellSession();
    say(`Playing ${app.piece.name}.`);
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
    const forWav = app.wav !== undefined || event.target?.closest?.("#wav, #mp3") != null;
    if (!app.player.unlock({ setUp: !forWav })) return;
    gestures.forEach((type) => window.removeEventListener(type, unlock, true));
  };
  gestures.forEach((type) => window.addEventListener(type, unlock, true));
}

// Stops the sound, and the piece starts again from the beginning.
function stop() {
  if (!app.piece) return;
  const focused = document.activeElement === ui.stop;
  const was = app.playing || app.paused;
  app.playing = false;
  app.paused = false;
  app.player.stop();
  app.position = 0;
  placePlayhead(0);
  updateControls();
  tellSession();
  if (was) say(`Stopped. Play starts ${app.piece.name} from the beginning.`);
  if (focused) ui.play.focus();
}

// The volume as a user left it: { level, 0 to 1, and muted }. Kept in
// the browser's storage, which may be full or refused: then it is only
// this visit's.
function storedVolume() {
  try {
    const { level, muted } = JSON.parse(localStorage.getItem(VOLUME_KEY));
    if (level >= 0 && level <= 1) return { level, muted: muted === true };
  } catch {
    // Nothing kept, or no storage to read.
  }
  return { level: 1, muted: false };
}

function changeVolume(change) {
  const volume = { ...app.volume, ...change };
  showVolume(volume);
  try {
    localStorage.setItem(VOLUME_KEY, JSON.stringify(volume));
  } catch {
    // No storage for this page: the volume holds until it closes.
  }
}

// Shows the volume and gives it to the player. The slider's level is
// heard as its square: loudness goes roughly so, and the slider's middle
// sounds about half as loud as its end.
function showVolume(volume) {
  app.volume = volume;
  ui.volume.value = String(Math.round(volume.level * 100));
  ui.volume.setAttribute("aria-valuetext", volume.muted ? "muted" : `${ui.volume.value}%`);
  ui.mute.setAttribute("aria-pressed", String(volume.muted));
  app.player.setVolume(volume.muted ? 0 : volume.level ** 2);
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

// The playhead's place as last written. It is placed on every frame while
// a piece plays, but the page writes only what has changed: the playhead
// moves a device pixel at a time and its readings once a second, and
// writing them on every frame would have the browser lay out and paint
// the page each time, more than the sound itself costs.
const playheadStyle = { transform: "", top: "", height: "" };

function placePlayhead(seconds) {
  const piece = app.piece;
  const at = Math.min(Math.max(seconds, 0), piece.duration);
  const { width, height } = ui.rollCanvas.getBoundingClientRect();
  const layout = rollLayout(width, height, piece);
  const x = Math.round(layout.x(at) * devicePixelRatio) / devicePixelRatio;
  // Over the notes only, clear of the time axis's labels.
  setPlayheadStyle({ transform: `translateX(${x}px)`, top: `${layout.top}px`, height: `${layout.bottom - layout.top}px` });
  setText(ui.position, minutesAndSeconds(at));
  app.score.follow(at);
  setAttribute(ui.roll, "aria-valuenow", String(Math.floor(at)));
  setAttribute(ui.roll, "aria-valuetext", `${minutesAndSeconds(at)} of ${minutesAndSeconds(piece.duration)}`);
}

function setPlayheadStyle(style) {
  for (const [property, value] of Object.entries(style)) {
    if (playheadStyle[property] === value) continue;
    playheadStyle[property] = value;
    ui.playhead.style[property] = value;
  }
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function setAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

function seekTo(seconds) {
  if (!app.piece) return;
  const at = Math.min(Math.max(seconds, 0), app.piece.duration);
  if (app.playing) {
    app.player.seek(at);
  } else {
    app.position = at;
  }
  placePlayhead(at);
  tellSession();
  if (app.paused) say(`Paused at ${minutesAndSeconds(at)}.`);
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
  seekTo(move(currentPosition(), app.piece.duration));
}

// One audio file made at a time, of the piece shown, and each made once:
// its link takes its button's place until another piece is shown. Cancel,
// or another piece shown, stops it and lets go of all it made.
async function makeAudio(kind) {
  if (app.wav || !app.piece || app.files[kind]) return;
  const started = performance.now();
  const name = audioName(app.piece, kind);
  const stopping = new AbortController();
  const job = { piece: app.piece, kind, stop: () => stopping.abort() };
  app.wav = job;
  updateControls();
  ui.wavProgress.value = 0;
  ui.wavProgress.hidden = false;
  ui.wavCancel.hidden = false;
  ui.wavCancel.focus();
  say(`Rendering ${name}…`);
  try {
    await untilAborted(makeFiles(job, stopping.signal, started), stopping.signal);
    say(`${name} is ready.`);
  } catch (error) {
    if (app.wav === job) {
      say(stopping.signal.aborted ? `Stopped making ${name}.` : `${name} could not be made: ${error.message}`);
    }
  } finally {
    if (app.wav === job) endWav();
  }
}

// The job's file, and the WAV an MP3 is encoded from where it is not made
// yet, each offered as it is made, under one progress bar. Each step's end
// is checked against the signal, which may have been aborted as it ended.
async function makeFiles({ piece, kind }, signal, started) {
  const renderPart = kind === "wav" ? 1 : app.files.wav ? 0 : RENDER_PART_OF_MP3;
  const progress = (from, part) => (done) => {
    if (!signal.aborted) ui.wavProgress.value = from + part * done;
  };
  // The encoder's file is fetched while the WAV renders; its failure is said once awaited.
  const encoder = kind === "mp3" ? loadMp3Encoder() : undefined;
  encoder?.catch(() => {});
  if (!app.files.wav) {
    const wav = await renderPieceWav(piece, signal, progress(0, renderPart));
    signal.throwIfAborted();
    measureLatest("tombrel:wav", started);
    keepAudio("wav", wav);
  }
  if (kind === "mp3") {
    say(`Encoding ${audioName(piece, kind)}…`);
    const { wavToMp3 } = await encoder;
    const mp3 = await wavToMp3(app.files.wav, { title: title(piece), signal, onProgress: progress(renderPart, 1 - renderPart) });
    signal.throwIfAborted();
    measureLatest("tombrel:mp3", started);
    keepAudio("mp3", mp3);
  }
}

// Settles as `work` does, or rejects with the signal's reason as soon as it
// is aborted, whatever step the work is at.
function untilAborted(work, signal) {
  return new Promise((resolve, reject) => {
    signal.addEventListener("abort", () => reject(signal.reason), { once: true });
    work.then(resolve, reject);
  });
}

async function renderPieceWav(piece, signal, onProgress) {
  const { soundFont } = await loadSounds();
  return renderWav(piece, { soundFont, startWorker: startPageWorker, signal, onProgress });
}

// "Percussion_…" for the piece "Percussion_….mid": its audio files' title.
function title(piece) {
  return piece.name.replace(/\.mid$/, "");
}

// "Percussion_….mp3" for the piece "Percussion_….mid".
function audioName(piece, kind) {
  return piece.name.replace(/\.mid$/, AUDIO_FILES[kind].extension);
}

// A file made is offered in its button's place.
function keepAudio(kind, blob) {
  const { button, link } = AUDIO_FILES[kind];
  app.files[kind] = blob;
  offer(ui[link], blob, audioName(app.piece, kind));
  ui[button].hidden = true;
}

// Stops the file being made and lets go of those made, as another piece is shown.
function forgetAudio() {
  app.wav?.stop();
  if (app.wav) endWav();
  app.files = {};
  for (const { button, link } of Object.values(AUDIO_FILES)) {
    if (ui[link].href.startsWith("blob:")) URL.revokeObjectURL(ui[link].href);
    ui[link].removeAttribute("href");
    ui[link].hidden = true;
    ui[button].hidden = false;
  }
}

function cancelWav() {
  app.wav?.stop();
}

function endWav() {
  const focused = document.activeElement === ui.wavCancel;
  const { button, link } = AUDIO_FILES[app.wav.kind];
  app.wav = undefined;
  ui.wavProgress.hidden = true;
  ui.wavCancel.hidden = true;
  updateControls();
  if (focused) (ui[link].hidden ? ui[button] : ui[link]).focus();
  // The sounds a gesture on WAV left for later, now that its cores are free.
  app.player?.setUp();
}

// Shares the link, and the smallest audio file made of the piece where the
// browser shares files: a file made after the tap would come too late, as
// a browser lets a page share only within a user's gesture.
async function share() {
  const piece = app.piece;
  const data = { title: title(piece), url: location.href };
  const kind = ["mp3", "wav"].find((each) => app.files[each]);
  const files = kind ? [new File([app.files[kind]], audioName(piece, kind), { type: app.files[kind].type })] : [];
  if (files.length > 0 && navigator.canShare?.({ files })) data.files = files;
  try {
    await navigator.share(data);
    say(data.files ? `Shared ${files[0].name} and the link to it.` : `Shared the link to ${piece.name}.`);
  } catch (error) {
    // A user who closes the share sheet has not met a problem.
    if (error.name !== "AbortError") say(`Could not share: ${error.message}`);
  }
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

// "3:32" for 212.05 seconds.
function minutesAndSeconds(seconds) {
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

function say(message) {
  showBreakable(ui.status, message);
}

// Shows the text with a line break offered after each underscore, so that
// a piece's name, one long word, breaks only there.
function showBreakable(element, text) {
  const parts = text.split("_");
  element.replaceChildren(...parts.flatMap((part, index) =>
    (index < parts.length - 1 ? [`${part}_`, document.createElement("wbr")] : [part])));
}
