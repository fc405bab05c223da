// The scores the WebAssembly module writes, read by Verovio (npm), which
// reads MusicXML and writes MIDI: at the clocks of
// tests/readers/score_clocks.txt its MIDI holds the module's own file's
// notes, track by track the same pitches and onsets in order, each length
// within one of Verovio's ticks and each velocity within 1, with each
// track's name and program. And a module that has no piece says why it
// has no score.
//
// Reads TOMBREL_MODULE (the built tombrel_module.cjs).

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { default: createVerovioModule } = await import(require.resolve("verovio/wasm"));
const { VerovioToolkit, enableLog, enableLogToBuffer, LOG_WARNING } = require("verovio/esm");
const { default: createModule } = await import(process.env.TOMBREL_MODULE);

const PIECE_COUNT = 65536;
const MILLISECONDS_PER_SECOND = 1000;

const CLOCKS = readFileSync(new URL("../readers/score_clocks.txt", import.meta.url), "utf8")
  .split("\n").filter((line) => /^\d/.test(line)).map((line) => Number(line.split(" ")[0]));

function cString(memory, at) {
  return new TextDecoder().decode(memory.subarray(at, memory.indexOf(0, at)));
}

// The piece of a clock, in UTC, as the module makes it: its file and its score.
function compose(module, clock) {
  const local = new Date(clock * MILLISECONDS_PER_SECOND);
  const size = module._tombrel_compose(clock % PIECE_COUNT, local.getUTCFullYear(), local.getUTCMonth(),
    local.getUTCDate(), local.getUTCHours(), local.getUTCMinutes(), local.getUTCSeconds(), local.getUTCDay());
  assert.ok(size > 0, `the piece of clock ${clock} was not made`);
  const file = module.HEAPU8.slice(module._tombrel_file_bytes(), module._tombrel_file_bytes() + size);
  const scoreSize = module._tombrel_score();
  assert.equal(cString(module.HEAPU8, module._tombrel_score_fault()), "");
  const at = module._tombrel_score_text();
  return { file, score: new TextDecoder().decode(module.HEAPU8.subarray(at, at + scoreSize)) };
}

// A Standard MIDI File's tracks that hold notes: { name, program, notes },
// each note { onset, pitch, length, velocity } in quarter notes, a strike
// of a sounding pitch ending it as a release does; and the file's tick in
// quarter notes.
function readMidi(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const ticksPerQuarter = view.getUint16(12);
  const tracks = [];
  for (let at = 14; at < bytes.length;) {
    const end = at + 8 + view.getUint32(at + 4);
    tracks.push(readTrack(bytes.subarray(at + 8, end), ticksPerQuarter));
    at = end;
  }
  return { tracks: tracks.filter((track) => track.notes.length > 0), tick: 1 / ticksPerQuarter };
}

function readTrack(bytes, ticksPerQuarter) {
  const track = { name: undefined, program: undefined, notes: [] };
  const sounding = new Map();
  let at = 0;
  let now = 0;
  let status = 0;
  const quantity = () => {
    let value = 0;
    let byte;
    do {
      byte = bytes[at++];
      value = value * 128 + (byte & 0x7f);
    } while (byte & 0x80);
    return value;
  };
  const release = (pitch) => {
    if (!sounding.has(pitch)) return;
    const { onset, velocity } = sounding.get(pitch);
    sounding.delete(pitch);
    track.notes.push({ onset: onset / ticksPerQuarter, pitch, length: (now - onset) / ticksPerQuarter, velocity });
  };
  while (at < bytes.length) {
    now += quantity();
    if (bytes[at] & 0x80) status = bytes[at++];  // else running status
    if (status === 0xff) {
      const type = bytes[at++];
      const length = quantity();
      if (type === 0x03) track.name = new TextDecoder().decode(bytes.subarray(at, at + length));
      at += length;
    } else if (status === 0xf0 || status === 0xf7) {
      at += quantity();
    } else {
      const message = status & 0xf0;
      const [first, second] = [bytes[at], bytes[at + 1]];
      at += message === 0xc0 || message === 0xd0 ? 1 : 2;
      if (message === 0xc0) track.program = first;
      if (message === 0x80 || message === 0x90) release(first);
      if (message === 0x90 && second > 0) sounding.set(first, { onset: now, velocity: second });
    }
  }
  track.notes.sort((a, b) => a.onset - b.onset || a.pitch - b.pitch);
  return track;
}

const verovio = await createVerovioModule();
enableLogToBuffer(1, verovio);
enableLog(LOG_WARNING, verovio);
const toolkit = new VerovioToolkit(verovio);
const tombrel = await createModule();

for (const clock of CLOCKS) {
  test(`clock ${clock}: Verovio's MIDI of the score holds the file's notes`, () => {
    const { file, score } = compose(tombrel, clock);
    assert.ok(toolkit.loadData(score), "Verovio did not load the score");
    assert.equal(toolkit.getLog(), "", "Verovio warned");
    const ours = readMidi(file);
    const theirs = readMidi(Buffer.from(toolkit.renderToMIDI(), "base64"));
    assert.equal(theirs.tracks.length, ours.tracks.length, "tracks with notes");
    ours.tracks.forEach((track, k) => {
      const their = theirs.tracks[k];
      assert.equal(their.name, track.name, `track ${k + 1}'s name`);
      assert.equal(their.program, track.program, `track ${k + 1}'s program`);
      assert.equal(their.notes.length, track.notes.length, `track ${k + 1}'s notes`);
      track.notes.forEach((note, n) => {
        const got = their.notes[n];
        const where = `track ${k + 1}, note ${n}: ${JSON.stringify(got)} for ${JSON.stringify(note)}`;
        assert.ok(got.onset === note.onset && got.pitch === note.pitch, where);
        // Like MuseScore, Verovio may end a note a tick early.
        assert.ok(Math.abs(got.length - note.length) <= theirs.tick + 1e-9, where);
        assert.ok(Math.abs(got.velocity - note.velocity) <= 1, where);
      });
    });
  });
}

test("a module with no piece has no score, and says why", async () => {
  const fresh = await createModule();
  assert.equal(fresh._tombrel_score(), 0);
  assert.equal(cString(fresh.HEAPU8, fresh._tombrel_score_fault()), "no piece has been composed");
  // And it composes and writes scores as ever after.
  assert.ok(compose(fresh, 1086617002).score.endsWith("</score-partwise>\n"));
});
