// The WebAssembly build under node, through the page's wrapper, against the
// console program at the same clocks and zones: the same name and bytes,
// after 2038 too, where this build's own time_t has run out. And the
// wrapper's own part: the piece a clock selects, the score of the piece
// asked for, and the module's failures handed back as errors.
//
// Reads TOMBREL_MODULE (the built tombrel_module.cjs) and
// TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { test } from "node:test";
import { loadComposer, loadPieceWriters, pieceNumber } from "../../web/src/piece/composer.js";
import { CLOCKS_AND_ZONES, nativePiece } from "./native.mjs";

const { default: createModule } = await import(process.env.TOMBREL_MODULE);
const writers = await loadPieceWriters(createModule);
const compose = await loadComposer(createModule);

// node reads TZ afresh whenever it is set.
function composeIn(zone, clock) {
  process.env.TZ = zone;
  return compose(clock);
}

for (const { clock, zone } of CLOCKS_AND_ZONES) {
  test(`clock ${clock} in ${zone}`, () => {
    const expected = nativePiece(clock, zone);
    const piece = composeIn(zone, clock);
    assert.equal(piece.name, expected.name);
    assert.equal(piece.number, pieceNumber(clock));
    assert.ok(Buffer.from(piece.bytes).equals(Buffer.from(expected.bytes)), "the bytes differ from the program's");
  });
}

test("the repeated hour: one name, two pieces", () => {
  const [first, second] = [1635640200, 1635643800].map((clock) => composeIn("Europe/London", clock));
  assert.equal(first.name, second.name);
  assert.notEqual(first.number, second.number);
});

test("a second's piece is the same whatever the zone; only the name moves", () => {
  const [here, there] = ["UTC", "Asia/Tokyo"].map((zone) => composeIn(zone, 1086617002));
  assert.notEqual(here.name, there.name);
  assert.ok(Buffer.from(here.bytes).equals(Buffer.from(there.bytes)));
});

// The program takes its clock's low 16 bits, two's complement.
const NUMBERS = [[0, 0], [1, 1], [65535, 65535], [65536, 0], [1086617002, 1086617002 & 0xffff],
  [-1, 65535], [-65536, 0], [-65537, 65535], [2 ** 40 + 3, 3], [-(2 ** 40) + 3, 3]];

test("the piece a clock selects: its low 16 bits", () => {
  for (const [clock, number] of NUMBERS) assert.equal(pieceNumber(clock), number, `clock ${clock}`);
});

test("the score is of the piece asked for, whatever was composed since", () => {
  const first = writers.score(1086617002);
  writers.compose(0);
  assert.equal(writers.score(1086617002), first);
  assert.notEqual(writers.score(0), first);
  assert.ok(first.startsWith("<?xml") && first.endsWith("</score-partwise>\n"), "no whole MusicXML");
});

// A module that stands in for the WebAssembly one at its boundary, and
// fails as the case says.
function failingModule({ compose = 4, score = 0 }) {
  const memory = new TextEncoder().encode("\0name.mid\0no piece has been composed\0");
  return async () => ({
    HEAPU8: memory,
    _tombrel_compose: () => compose,
    _tombrel_file_bytes: () => 1,
    _tombrel_file_name: () => 1,
    _tombrel_score: () => score,
    _tombrel_score_text: () => 1,
    _tombrel_score_fault: () => 10,
  });
}

test("a piece or score the module could not make is an error that says which, and why", async () => {
  const broken = await loadPieceWriters(failingModule({ compose: 0 }));
  assert.throws(() => broken.compose(5), { message: "the piece of clock 5 could not be made" });
  const scoreless = await loadPieceWriters(failingModule({ score: 0 }));
  assert.equal(scoreless.compose(5).name, "name.mid");
  assert.throws(() => scoreless.score(5), { message: "the score of clock 5 could not be written: no piece has been composed" });
});
