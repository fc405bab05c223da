// One pass of the synthesizer over a whole piece under node, with
// spessasynth_core as it comes (its own reverb), at the page's settings:
// 44.1 kHz, effects on, a voice for every note, the opening rests played,
// no loop. What the page's WAV must sound like.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { QUANTUM, SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { pageFileBytes } from "./page_files.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
export const core = await import(pathToFileURL(require.resolve("spessasynth_core")).href);
core.SpessaLog.setLogLevel(false, false, false);

// The trimmed SoundFont that the page beside it was built with.
export function pageSoundFont(page) {
  return new Uint8Array(readFileSync(join(dirname(page), "tombrel.sf3")));
}

// One pass as 16-bit steps (toSteps), rendered once a process for each
// piece, SoundFont and length: the WAV's tests hold several of the page's
// renders of one piece up to the same pass. Read it, never write it.
const passes = new Map();
export function onePassSteps(midi, soundFont, frames) {
  const key = [frames, soundFont.length, Buffer.from(midi).toString("base64"), Buffer.from(soundFont).toString("base64")].join(" ");
  if (!passes.has(key)) {
    passes.set(key, onePass(midi, soundFont, frames).then(({ left, right }) => toSteps(left, right)));
  }
  return passes.get(key);
}

// { left, right, synth } for the first `frames` frames of the piece;
// `change`, where given, is called with the synthesizer before it plays.
export async function onePass(midi, soundFont, frames, change) {
  const synth = new core.SpessaSynthProcessor(SAMPLE_RATE, { effectsEnabled: true, eventsEnabled: false });
  await synth.processorInitialized;
  synth.soundBankManager.addSoundBank(core.SoundBankLoader.fromArrayBuffer(soundFont.slice().buffer), "reference");
  synth.setSystemParameter("autoAllocateVoices", true);
  const sequencer = new core.SpessaSynthSequencer(synth);
  sequencer.loopCount = 0;
  sequencer.skipToFirstNoteOn = false;
  sequencer.loadNewSongList([core.BasicMIDI.fromArrayBuffer(midi.slice().buffer)]);
  sequencer.play();
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let at = 0; at < frames; at += QUANTUM) {
    sequencer.processTick();
    synth.process(left, right, at, Math.min(QUANTUM, frames - at));
  }
  return { left, right, synth };
}

// Interleaved 16-bit samples, as a WAV holds them.
export function toSteps(left, right) {
  const steps = new Int16Array(2 * left.length);
  for (let frame = 0; frame < left.length; frame++) {
    steps[2 * frame] = Math.min(32767, Math.max(-32768, left[frame] * 32767));
    steps[2 * frame + 1] = Math.min(32767, Math.max(-32768, right[frame] * 32767));
  }
  return steps;
}

// How two interleaved stereo 16-bit recordings of the same sound compare
// once lined up: the shift of `b` in frames (within ±`search`) that matches
// `a` best, their correlation there, and the most any sample is off there.
export function compareSteps(a, b, { search = 1024 } = {}) {
  const shift = 2 * bestShift(a, b, search);
  const from = Math.max(0, -shift);
  const to = Math.min(a.length, b.length - shift);
  let sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, most = 0;
  for (let i = from; i < to; i++) {
    const x = a[i];
    const y = b[i + shift];
    sa += x; sb += y; saa += x * x; sbb += y * y; sab += x * y;
    most = Math.max(most, Math.abs(x - y));
  }
  const n = to - from;
  const correlation = (n * sab - sa * sb) / Math.sqrt((n * saa - sa * sa) * (n * sbb - sb * sb));
  return { shift: shift / 2, correlation, most, frames: n / 2 };
}

// Lined up on the loudest second of `a`'s left channel.
function bestShift(a, b, search) {
  const frames = a.length / 2;
  let loudest = 0;
  for (let frame = 0; frame < frames; frame++) if (Math.abs(a[2 * frame]) > Math.abs(a[2 * loudest])) loudest = frame;
  const from = Math.max(search, Math.min(loudest - SAMPLE_RATE / 2, frames - SAMPLE_RATE - search));
  let best = { shift: 0, score: -Infinity };
  for (let shift = -search; shift <= search; shift++) {
    let score = 0;
    for (let frame = from; frame < from + SAMPLE_RATE; frame++) score += a[2 * frame] * (b[2 * (frame + shift)] ?? 0);
    if (score > best.score) best = { shift, score };
  }
  return best.shift;
}

// The interleaved 16-bit samples of the WAV the page offers.
export async function pageWavSamples(page) {
  const bytes = await pageFileBytes(page, "wav-file");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  for (let at = 12; at + 8 <= bytes.length; at += 8 + view.getUint32(at + 4, true)) {
    if (bytes.toString("latin1", at, at + 4) === "data") {
      const size = view.getUint32(at + 4, true);
      // A copy, aligned for its 16-bit samples.
      return new Int16Array(bytes.buffer.slice(bytes.byteOffset + at + 8, bytes.byteOffset + at + 8 + size));
    }
  }
  return new Int16Array(0);
}
