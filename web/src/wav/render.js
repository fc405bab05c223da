// Renders one share of a piece offline with spessasynth_core, so that the
// shares rendered apart, each in a worker of its own, add up to one pass of
// the synthesizer over the whole piece.
//
// A share is the notes struck in a stretch of the piece, from their first
// frame to where they and the effects they feed have died away. Every note
// is played by one share alone, and everything that sounds is the sum of
// what its notes make: each voice sounds on its own, and the reverb and the
// chorus are linear, so the shares' sum is the one pass, to within the
// rounding of the additions. A share starts with the synthesizer set as the
// events before it leave it (the sequencer's own skip), its clock where the
// one pass has it, and the effects' free-running parts (the reverb's
// modulation and the places in the effects' delay lines) where the one pass
// would have them, holding nothing.
//
// All through what the library exports and documents: the reverb and the
// chorus, our own copies of the library's (effects/), faster and able to
// start where the one pass would have them, go in through the
// synthesizer's reverbProcessor and chorusProcessor options; the sequencer
// hands its MIDI messages to its midiMessage event (externalMIDIPlayback),
// and the share passes on to the synthesizer all but the notes that are
// not its own.

import {
  BasicMIDI, MIDIMessageTypes, SoundBankLoader, SpessaLog, SpessaSynthProcessor, SpessaSynthSequencer,
} from "spessasynth_core";
import { FastChorus } from "./effects/chorus.js";
import { FastReverb } from "./effects/reverb.js";
import { FRAMES_PER_REPORT, QUANTUM, SAMPLE_RATE } from "./frames.js";

// The settings the page renders with, as the library renders offline:
// effects on, a voice for every note, the opening rests played.
const SYNTH_OPTIONS = { effectsEnabled: true, eventsEnabled: false, maxBufferSize: QUANTUM };
// After its stretch, or the piece's end, a share ends once its notes have
// all died away and it has stayed below a third of a 16-bit step for
// longer than any of the effects holds a sound: what it would add after
// that is less than the rounding.
const QUIET_LEVEL = 1e-5;
const QUIET_FRAMES = 1.5 * SAMPLE_RATE;
const BANK_ID = "tombrel";
// Keys on a MIDI channel.
const KEYS = 128;
// A channel message's status byte: its kind in the high four bits, its
// channel in the low.
const STATUS_KIND = 0xf0;
const STATUS_CHANNEL = 0x0f;
// The sequencer's event that carries a MIDI message, with externalMIDIPlayback.
const MIDI_MESSAGE = "midiMessage";

SpessaLog.setLogLevel(false, false, false);

// The SoundFont, read for the synthesizer: one for every share a worker
// renders, which keeps the samples it has decoded for the next.
export function loadBank(soundFont) {
  // The library takes over the buffer it is given: its own copy.
  return SoundBankLoader.fromArrayBuffer(soundFont.slice().buffer);
}

// The synthesizer's clock after `frame` frames: a running sum, rounded at
// every quantum, that the sequencer times its events by. Summed the same way,
// a share plays each event in the same quantum as the one pass.
export function clockAt(frame) {
  const step = QUANTUM * (1 / SAMPLE_RATE);
  let clock = 0;
  for (let at = 0; at < frame; at += QUANTUM) clock += step;
  return clock;
}

// The synthesizer and its sequencer, holding the piece, at frame `begin`
// (a whole number of quanta) of a render from the start.
async function startAt(begin, { midi, bank }) {
  const reverb = new FastReverb(SAMPLE_RATE, QUANTUM);
  const chorus = new FastChorus(SAMPLE_RATE);
  const clock = clockAt(begin);
  const synth = new SpessaSynthProcessor(SAMPLE_RATE, {
    ...SYNTH_OPTIONS, initialTime: clock, reverbProcessor: reverb, chorusProcessor: chorus,
  });
  await synth.processorInitialized;
  synth.soundBankManager.addSoundBank(bank, BANK_ID);
  synth.setSystemParameter("autoAllocateVoices", true);
  const piece = BasicMIDI.fromArrayBuffer(midi.slice().buffer);
  const sequencer = new SpessaSynthSequencer(synth);
  sequencer.loopCount = 0;
  sequencer.skipToFirstNoteOn = false;
  // Each share decodes the sounds of its own notes as they come, not the
  // whole piece's before it starts.
  sequencer.preload = false;
  sequencer.loadNewSongList([piece]);
  sequencer.play();
  if (begin > 0) {
    // Sets every channel as the events before `clock` leave it.
    sequencer.currentTime = clock;
    reverb.skipTo(begin);
    chorus.skipTo(begin);
  }
  // From here on, past the skip, which plays no notes.
  const gate = gateNotes(sequencer, synth, heldAt(piece, clock));
  return { synth, sequencer, gate };
}

// Has the sequencer send its MIDI messages to its midiMessage event, and
// passes them on to the synthesizer as the sequencer would, but for the
// notes struck while `gate.open` is false and their ends. The synthesizer
// ends a key's notes in the order they were struck, and so does this;
// `held` are the notes sounding when the share starts, which are other
// shares', as [channel, key] pairs.
function gateNotes(sequencer, synth, held) {
  const gate = { open: true };
  const struck = new Map();  // channel * 128 + key: for each note sounding, whether it was let through
  const notesOn = (channel, key) => {
    const id = channel * KEYS + key;
    if (!struck.has(id)) struck.set(id, []);
    return struck.get(id);
  };
  for (const [channel, key] of held) notesOn(channel, key).push(false);
  // Whether a message goes on to the synthesizer.
  const pass = ([status, key, velocity]) => {
    const [kind, channel] = [status & STATUS_KIND, status & STATUS_CHANNEL];
    if (kind === MIDIMessageTypes.noteOn && velocity > 0) {
      notesOn(channel, key).push(gate.open);
      return gate.open;
    }
    // A note-on of velocity 0 ends a note too.
    if (kind === MIDIMessageTypes.noteOn || kind === MIDIMessageTypes.noteOff) return notesOn(channel, key).shift() === true;
    return true;
  };
  sequencer.externalMIDIPlayback = true;
  sequencer.onEventCall = ({ type, data }) => {
    if (type !== MIDI_MESSAGE) return;
    const message = Array.from(data.message);
    if (pass(message)) synth.processMessage(message);
  };
  return gate;
}

// The notes sounding at `clock` seconds, as [channel, key] pairs. The
// shares start where no note starts or ends near, so the reader's times
// need be no closer than that to the sequencer's.
function heldAt(piece, clock) {
  return piece.getNoteTimes().flatMap((notes, channel) => notes
    .filter(({ start, length }) => start < clock && start + length > clock)
    .map(({ midiNote }) => [channel, midiNote]));
}

// Renders a share: from frame `from` (a whole number of quanta) to `end`,
// or to where it falls quiet after `to` or the piece's end, the notes
// struck in frames [from, to), a quantum at a time into the same two small
// buffers, so that a long render fills no more memory than its caller
// keeps. The share's `to` and `end` may be moved while it renders, as
// onProgress lets other work in, to a `to` it has not yet rendered to.
// take(left, right, frame, count) is given each quantum's `count` frames
// from `frame`; the frames it is not given are silent. onProgress gets the
// frames rendered so far, and the render waits for what it returns.
export async function renderShare({ midi, bank, share, take, onProgress }) {
  const { from } = share;
  const { synth, sequencer, gate } = await startAt(from, { midi, bank });
  const left = new Float32Array(QUANTUM);
  const right = new Float32Array(QUANTUM);
  let quiet = 0;  // frames since the share last sounded, once it strikes no more
  for (let frame = from; frame < share.end && quiet < QUIET_FRAMES; frame += QUANTUM) {
    const count = Math.min(QUANTUM, share.end - frame);
    left.fill(0);
    right.fill(0);
    gate.open = frame < share.to;
    sequencer.processTick();
    synth.process(left, right, 0, count);
    take(left, right, frame, count);
    // Once past its stretch, or past the piece's end, it strikes no more.
    const struckAll = frame >= share.to || sequencer.isFinished;
    if (struckAll) quiet = synth.voiceCount === 0 && loudest(left, right, count) < QUIET_LEVEL ? quiet + count : 0;
    if ((frame + QUANTUM - from) % FRAMES_PER_REPORT === 0) await onProgress?.(frame + QUANTUM - from);
  }
  // The bank is kept for the worker's next share.
  synth.soundBankManager.deleteSoundBank(BANK_ID);
  synth.destroySynthProcessor();
}

function loudest(left, right, count) {
  let most = 0;
  for (let i = 0; i < count; i++) most = Math.max(most, Math.abs(left[i]), Math.abs(right[i]));
  return most;
}
