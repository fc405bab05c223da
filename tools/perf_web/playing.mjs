// The start of playing: what the page sends to its speakers, listened to
// beside it, matched against the same piece rendered offline; when the
// piece's start reached the output, the playhead's reading then, and how far
// from its time each window of notes came.

import { openPage, pageUrl, waitForPiece } from "../../tests/web/browser.mjs";
import { rollLayout } from "../../web/src/page/piano_roll.js";
import { readPiece } from "../../web/src/piece/facts.js";
import { ZONE, fail, median } from "./common.mjs";

const START_SEARCH_MS = 3000;  // how long after the click to look for the piece's start
const START_MATCH_MS = 2000;  // how much of the piece, from its first note, finds the start
export const WINDOW_MS = 500;
const WINDOW_SEARCH_MS = 60;
const QUIET_WINDOW = 0.01;  // windows quieter than this (peak) hold no note to time

// Listens to what the page's synthesizer sends to the speakers, through an
// audio worklet of its own beside it: the loudest sample of every
// millisecond of the audio context's clock. Notes the click on Play, the
// playhead's place at every frame after it, and the audio clock against
// the page's, both as rendered and as heard.
function audioTap() {
  const TAP = `registerProcessor("tombrel-tap", class extends AudioWorkletProcessor {
    process([input]) {
      if (input.length === 0) return true;
      const perMs = sampleRate / 1000;
      const first = Math.floor(currentFrame / perMs);
      const peaks = new Float32Array(Math.floor((currentFrame + input[0].length - 1) / perMs) - first + 1);
      for (const channel of input) {
        channel.forEach((sample, i) => {
          const bin = Math.floor((currentFrame + i) / perMs) - first;
          peaks[bin] = Math.max(peaks[bin], Math.abs(sample));
        });
      }
      this.port.postMessage({ first, peaks });
      return true;
    }
  });`;
  const connect = AudioNode.prototype.connect;
  const tap = { peaks: [], rendered: [], heard: [], positions: [], clicked: undefined, context: undefined };
  window.audioTap = tap;
  let listening;  // the listener, once its module is in
  // The synthesizer sends each channel and its effects to the speakers by
  // an output of their own; the listener hears them all, summed.
  AudioNode.prototype.connect = function (target, output = 0, ...rest) {
    const result = connect.call(this, target, output, ...rest);
    if (target instanceof AudioDestinationNode && target.context instanceof AudioContext) {
      const context = target.context;
      tap.context = context;
      listening ??= context.audioWorklet.addModule(`data:text/javascript,${encodeURIComponent(TAP)}`).then(() => {
        const listener = new AudioWorkletNode(context, "tombrel-tap");
        // Pulled by the destination, to which it sends silence.
        connect.call(listener, context.destination);
        listener.port.onmessage = ({ data }) => {
          data.peaks.forEach((peak, i) => {
            tap.peaks[data.first + i] = Math.max(tap.peaks[data.first + i] ?? 0, peak);
          });
        };
        return listener;
      });
      listening.then((listener) => connect.call(this, listener, output));
    }
    return result;
  };
  addEventListener("click", (event) => {
    if (event.target.id === "play") tap.clicked = performance.now();
  }, true);
  const follow = () => {
    if (tap.clicked !== undefined) {
      const now = performance.now();
      const heard = tap.context.getOutputTimestamp();
      tap.rendered.push(now - tap.context.currentTime * 1000);
      tap.heard.push(heard.performanceTime - heard.contextTime * 1000);
      tap.positions.push([now, document.getElementById("playhead").style.transform]);
    }
    requestAnimationFrame(follow);
  };
  requestAnimationFrame(follow);
}

export async function recordPlaying(browser, page, clock, seconds) {
  const { page: tab, errors } = await openPage(browser, pageUrl(page, `#t=${clock}`), { zone: ZONE, beforeLoad: [audioTap] });
  await waitForPiece(tab);
  // A user reads the page, and touches it, before pressing Play: the first
  // touch or key sets the synthesizer up and loads the piece's sounds.
  await tab.keyboard.press("Shift");
  await tab.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: 30000 });
  const { roll, bytes, readyMs, cueMs } = await tab.evaluate(async () => {
    const box = document.getElementById("roll-canvas").getBoundingClientRect();
    const midi = await (await fetch(document.getElementById("midi").href)).arrayBuffer();
    return {
      roll: { width: box.width, height: box.height },
      bytes: Array.from(new Uint8Array(midi)),
      readyMs: performance.getEntriesByName("tombrel:synthesizer")[0].duration,
      cueMs: performance.getEntriesByName("tombrel:cue")[0].duration,
    };
  });
  await tab.click("#play");
  await new Promise((done) => setTimeout(done, seconds * 1000));
  const tap = await tab.evaluate(() => {
    const { context, ...rest } = window.audioTap;
    return { ...rest, peaks: Array.from(rest.peaks, (peak) => peak ?? 0) };
  });
  await tab.click("#stop");
  await tab.close();
  if (errors.length > 0) fail(errors.join("\n"));
  return { tap: { ...tap, roll, readyMs, cueMs }, piece: readPiece(new Uint8Array(bytes)) };
}

// Pearson's correlation of two equal runs of numbers.
function correlation(a, b) {
  const n = a.length;
  let sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (let i = 0; i < n; i++) {
    sa += a[i]; sb += b[i]; saa += a[i] * a[i]; sbb += b[i] * b[i]; sab += a[i] * b[i];
  }
  const spread = Math.sqrt((n * saa - sa * sa) * (n * sbb - sb * sb));
  return spread === 0 ? 0 : (n * sab - sa * sb) / spread;
}

// The offset (ms of the played clock) at which `reference[from..to)` best
// matches `played`, searched over [low, high].
function bestOffset(played, reference, from, to, low, high) {
  let best = { offset: low, score: -Infinity };
  const piece = reference.slice(from, to);
  for (let offset = low; offset <= high; offset++) {
    if (offset + from < 0 || offset + to > played.length) continue;
    const score = correlation(played.slice(offset + from, offset + to), piece);
    if (score > best.score) best = { offset, score };
  }
  return best;
}

// When the piece's instant 0 reached the speakers, in the page's clock (ms),
// and how far from its time each window of notes came after that.
export function timePlaying(tap, reference, piece) {
  const renderedToPage = median(tap.rendered);
  const heardToPage = median(tap.heard);
  const clickedAt = tap.clicked - renderedToPage;  // on the audio context's clock, ms
  const firstNoteMs = Math.floor(1000 * Math.min(...piece.tracks.map((track) => track.notes[0].start)));
  // Where the first notes fall, then every window of notes against that.
  const start = bestOffset(tap.peaks, reference, firstNoteMs, firstNoteMs + START_MATCH_MS,
    Math.floor(clickedAt), Math.ceil(clickedAt + START_SEARCH_MS));
  const span = Math.min(tap.peaks.length - start.offset, reference.length) - firstNoteMs;
  if (span < 2 * WINDOW_MS) fail(`only ${span} ms of the piece were heard after its first note`);
  const lateness = [];
  for (let from = firstNoteMs; from + WINDOW_MS <= firstNoteMs + span; from += WINDOW_MS) {
    if (Math.max(...reference.slice(from, from + WINDOW_MS)) < QUIET_WINDOW) continue;
    const window = bestOffset(tap.peaks, reference, from, from + WINDOW_MS,
      start.offset - WINDOW_SEARCH_MS, start.offset + WINDOW_SEARCH_MS);
    lateness.push(window.offset - start.offset);
  }
  const notes = piece.tracks.flatMap((track) => track.notes)
    .filter((note) => note.start * 1000 >= firstNoteMs && note.start * 1000 < firstNoteMs + span).length;
  return {
    startMs: start.offset + heardToPage - tap.clicked,
    renderedAtPageMs: start.offset + renderedToPage,
    match: correlation(tap.peaks.slice(start.offset + firstNoteMs, start.offset + firstNoteMs + span),
      reference.slice(firstNoteMs, firstNoteMs + span)),
    worstNoteMs: Math.max(...lateness.map(Math.abs)),
    windows: lateness.length,
    notes,
    seconds: span / 1000,
  };
}

// The playhead's reading at the instant the piece's start was rendered: its
// place at later frames, run back to that instant along the piece's time.
export function playheadAtStart(tap, startAtPageMs, piece) {
  const { left, right } = rollLayout(tap.roll.width, tap.roll.height, piece);
  const readings = tap.positions
    .map(([at, transform]) => [at, Number(/translateX\(([\d.]+)px\)/.exec(transform)?.[1])])
    .filter(([at, x]) => at > startAtPageMs + 1000 && Number.isFinite(x))
    .map(([at, x]) => ((x - left) / (right - left)) * piece.duration * 1000 - (at - startAtPageMs));
  return median(readings);
}
