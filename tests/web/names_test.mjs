// The WebAssembly build under node, through the page's wrapper, against the
// console program at the same clocks and zones: the same name and bytes,
// after 2038 too, where this build's own time_t has run out.
//
// Reads TOMBREL_MODULE (the built tombrel_module.cjs) and
// TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { test } from "node:test";
import { loadComposer, pieceNumber } from "../../web/src/piece/composer.js";
import { CLOCKS_AND_ZONES, nativePiece } from "./native.mjs";

const { default: createModule } = await import(process.env.TOMBREL_MODULE);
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
