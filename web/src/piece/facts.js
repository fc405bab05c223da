// What the page shows of a piece, read back from its bytes with the same
// MIDI reader the synthesizer plays them with, so that the roll, the
// playhead and the sound agree.

import { BasicMIDI } from "spessasynth_core";
import { instrumentName } from "./instruments.js";

const PROGRAM_CHANGE = 0xc0;
const CONTROL_CHANGE = 0xb0;
const STATUS_KIND = 0xf0;

// { tempo, duration, tracks: [{ name, channel, program, instrument, notes,
// controllers }] } for the instrument tracks in file order; a note is
// { start, length, pitch, velocity }, and a controller's change { start,
// controller, value }, their times in seconds. Only the file's bytes are
// read: the reader keeps a copy of its own.
export function readPiece(bytes) {
  const midi = BasicMIDI.fromArrayBuffer(bytes.slice().buffer);
  const notesByChannel = midi.getNoteTimes();
  const tracks = midi.tracks
    .filter((track) => track.channels.size > 0)
    .map((track) => describeTrack(midi, track, notesByChannel));
  return { tempo: firstTempo(midi), duration: midi.duration, tracks };
}

function describeTrack(midi, track, notesByChannel) {
  const [channel] = track.channels;
  const change = track.events.find((event) => (event.statusByte & STATUS_KIND) === PROGRAM_CHANGE);
  const program = change ? change.data[0] : 0;
  const notes = notesByChannel[channel].map((note) => ({
    start: note.start,
    length: note.length,
    pitch: note.midiNote,
    velocity: note.velocity,
  }));
  const controllers = track.events.filter((event) => (event.statusByte & STATUS_KIND) === CONTROL_CHANGE)
    .map((event) => ({ start: midi.midiTicksToSeconds(event.ticks), controller: event.data[0], value: event.data[1] }));
  return { name: track.name, channel, program, instrument: instrumentName(program), notes, controllers };
}

// Quarter notes a minute. The file stores microseconds a quarter note, so
// the whole number Tombrel chose comes back only to within a rounding.
function firstTempo(midi) {
  const atStart = midi.tempoChanges.filter((change) => change.ticks === 0);
  return Math.round(atStart[0].tempo);
}
