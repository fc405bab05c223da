// Renders a stretch of a piece offline with spessasynth_core, as one pass of
// the synthesizer over the whole piece would render it, so that stretches
// rendered apart, each in a worker of its own, join into that one pass.
//
// A stretch starts some seconds early and throws that warm-up away: the
// notes, the reverb's tail and the chorus are sounding by the stretch's
// first frame as they would be in the one pass. What a warm-up cannot bring
// back is set outright: the synthesizer's clock, and the effects' parts that
// run on whatever sounds (the reverb's modulation and the places in the
// effects' delay lines), which are where the one pass would have them.
//
// Everything here goes through the library's public interface. The reverb
// and the chorus are our own copies of the library's (reverb.js, chorus.js),
// faster, and able to start where the one pass would have them.

import { BasicMIDI, SoundBankLoader, SpessaLog, SpessaSynthProcessor, SpessaSynthSequencer } from "spessasynth_core";
import { FastChorus } from "./chorus.js";
import { FastReverb } from "./reverb.js";

export const SAMPLE_RATE = 44100;
// The synthesizer renders this many frames at a time, and the sequencer
// plays the events due at the start of each: stretches start on these
// boundaries, the one pass's.
export const QUANTUM = 128;
// How long before its first frame a stretch starts. The loudest notes and
// the reverb's tail take about 8 s to die away.
export const WARM_UP_SECONDS = 10;
// The settings the page renders with, as the library renders offline:
// effects on, a voice for every note, the opening rests played.
const SYNTH_OPTIONS = { effectsEnabled: true, eventsEnabled: false, maxBufferSize: QUANTUM };
// Frames between reports of how far a stretch has come.
const FRAMES_PER_REPORT = 256 * QUANTUM;

SpessaLog.setLogLevel(false, false, false);

// The synthesizer's clock after `frame` frames: a running sum, rounded at
// every quantum, that the sequencer times its events by. Summed the same way,
// a stretch plays each event in the same quantum as the one pass.
export function clockAt(frame) {
  const step = QUANTUM * (1 / SAMPLE_RATE);
  let clock = 0;
  for (let at = 0; at < frame; at += QUANTUM) clock += step;
  return clock;
}

// The synthesizer and its sequencer, holding the piece, at frame `begin`
// (a whole number of quanta) of a render from the start.
async function startAt(begin, { midi, soundFont }) {
  const reverb = new FastReverb(SAMPLE_RATE, QUANTUM);
  const chorus = new FastChorus(SAMPLE_RATE);
  const clock = clockAt(begin);
  const synth = new SpessaSynthProcessor(SAMPLE_RATE, {
    ...SYNTH_OPTIONS, initialTime: clock, reverbProcessor: reverb, chorusProcessor: chorus,
  });
  await synth.processorInitialized;
  // The library takes over the buffers it is given: its own copies.
  synth.soundBankManager.addSoundBank(SoundBankLoader.fromArrayBuffer(soundFont.slice().buffer), "tombrel");
  synth.setSystemParameter("autoAllocateVoices", true);
  const sequencer = new SpessaSynthSequencer(synth);
  sequencer.loopCount = 0;
  sequencer.skipToFirstNoteOn = false;
  // Each stretch decodes the sounds of its own notes as they come, not the
  // whole piece's before it starts.
  sequencer.preload = false;
  sequencer.loadNewSongList([BasicMIDI.fromArrayBuffer(midi.slice().buffer)]);
  sequencer.play();
  if (begin > 0) {
    // Sets every channel as the events before `clock` leave it.
    sequencer.currentTime = clock;
    reverb.skipTo(begin);
    chorus.skipTo(begin);
  }
  return { synth, sequencer };
}

// Renders frames [from, to) of the piece (from a whole number of quanta),
// starting `warmUp` seconds early. Returns { left, right }; onProgress gets
// the frames rendered so far, warm-up included, counted from
// stretchBegin(from).
export async function renderStretch({ midi, soundFont, from, to, warmUp = WARM_UP_SECONDS, onProgress }) {
  const begin = stretchBegin(from, warmUp);
  const { synth, sequencer } = await startAt(begin, { midi, soundFont });
  const length = to - begin;
  const left = new Float32Array(length);
  const right = new Float32Array(length);
  for (let at = 0; at < length; at += QUANTUM) {
    sequencer.processTick();
    synth.process(left, right, at, Math.min(QUANTUM, length - at));
    if ((at + QUANTUM) % FRAMES_PER_REPORT === 0) onProgress?.(at + QUANTUM);
  }
  synth.destroySynthProcessor();
  const kept = from - begin;
  return { left: left.subarray(kept), right: right.subarray(kept) };
}

// Where the render of a stretch from `from` starts.
export function stretchBegin(from, warmUp = WARM_UP_SECONDS) {
  const early = Math.max(0, from - Math.round(warmUp * SAMPLE_RATE));
  return early - (early % QUANTUM);
}
