// The page's address under node: the clock a fragment names, or what is
// wrong with it, quoting at most 40 characters of it.

import assert from "node:assert/strict";
import { test } from "node:test";
import { clockFromFragment, fragmentFor, LAST_CLOCK, QUOTED_CHARACTERS } from "../../web/src/page/address.js";

const RANGE = /outside the range the page can name: from -8,640,000,000,000 to 8,640,000,000,000 seconds since 1970, the years -271821 to 275760\.$/;
const NOT_WHOLE = /is not a whole number of seconds since 1970\.$/;
const NO_CLOCK = /names no clock; a piece's address ends in #t= and its clock\.$/;

// fragment: what it gives, a clock or a message and what the message quotes.
const CASES = [
  { fragment: "", gives: {} },
  { fragment: "#", gives: {} },
  { fragment: "#t=1086617002", gives: { clock: 1086617002 } },
  { fragment: "t=1086617002", gives: { clock: 1086617002 } },
  { fragment: "#t=+1086617002", gives: { clock: 1086617002 } },
  { fragment: "#t=%2B1086617002", gives: { clock: 1086617002 } },
  { fragment: "#t=-1", gives: { clock: -1 } },
  { fragment: "#t=-0", gives: { clock: 0 } },
  { fragment: "#x=1&t=5", gives: { clock: 5 } },
  // Leading zeros make no clock larger.
  { fragment: `#t=${"0".repeat(30)}1086617002`, gives: { clock: 1086617002 } },
  // The edges of Date's range, and one past each.
  { fragment: `#t=${LAST_CLOCK}`, gives: { clock: 8640000000000 } },
  { fragment: `#t=-${LAST_CLOCK}`, gives: { clock: -8640000000000 } },
  { fragment: "#t=8640000000001", says: RANGE, quotes: "8640000000001" },
  { fragment: "#t=-8640000000001", says: RANGE, quotes: "-8640000000001" },
  { fragment: "#t=99999999999999", says: RANGE, quotes: "99999999999999" },
  { fragment: "#t=9007199254740993", says: RANGE, quotes: "9007199254740993" },
  { fragment: `#t=${"9".repeat(5000)}`, says: RANGE, quotes: `${"9".repeat(39)}…` },
  { fragment: `#t=-${"1".repeat(400)}`, says: RANGE, quotes: `-${"1".repeat(38)}…` },
  { fragment: "#t=soon", says: NOT_WHOLE, quotes: "soon" },
  { fragment: "#t=", says: NOT_WHOLE, quotes: "" },
  { fragment: "#t=1.5", says: NOT_WHOLE, quotes: "1.5" },
  { fragment: "#t=1e5", says: NOT_WHOLE, quotes: "1e5" },
  { fragment: "#t=0x10", says: NOT_WHOLE, quotes: "0x10" },
  { fragment: "#t=%201", says: NOT_WHOLE, quotes: " 1" },
  { fragment: "#t=--1", says: NOT_WHOLE, quotes: "--1" },
  // A "+" or a "#" inside the clock is kept, not read away.
  { fragment: "#t=1+2", says: NOT_WHOLE, quotes: "1+2" },
  { fragment: "t=1#2", says: NOT_WHOLE, quotes: "1#2" },
  { fragment: `#t=${"7".repeat(39)}x`, says: NOT_WHOLE, quotes: `${"7".repeat(39)}x` },
  { fragment: `#t=${"7".repeat(40)}x`, says: NOT_WHOLE, quotes: `${"7".repeat(39)}…` },
  // Characters, not UTF-16 units: an emoji is one.
  { fragment: `#t=${"🎵".repeat(45)}`, says: NOT_WHOLE, quotes: `${"🎵".repeat(39)}…` },
  // A bidirectional override or a line break would move the message's own words.
  { fragment: "#t=%E2%80%AE9%0A1%E2%80%A82", says: NOT_WHOLE, quotes: "\uFFFD9\uFFFD1\uFFFD2" },
  { fragment: "#nothing", says: NO_CLOCK, quotes: "#nothing" },
  { fragment: "#T=5", says: NO_CLOCK, quotes: "#T=5" },
  { fragment: `#${"n".repeat(100)}`, says: NO_CLOCK, quotes: `#${"n".repeat(38)}…` },
];

for (const { fragment, gives, says, quotes } of CASES) {
  test(`${JSON.stringify(fragment.slice(0, 30))}${fragment.length > 30 ? ` (${fragment.length} characters)` : ""}`, () => {
    const result = clockFromFragment(fragment);
    if (gives) {
      assert.deepEqual(result, gives);
      if (gives.clock !== undefined) assert.ok(Object.is(gives.clock, result.clock), "-0 is written 0");
      return;
    }
    assert.deepEqual(Object.keys(result), ["error"]);
    assert.match(result.error, says);
    const quote = /"(.*?)"/su.exec(result.error)[1];
    assert.equal(quote, quotes);
    assert.ok([...quote].length <= QUOTED_CHARACTERS, `quotes ${[...quote].length} characters`);
  });
}

test("the fragment written for a clock is read back as that clock", () => {
  for (const clock of [0, 1, -1, 1086617002, LAST_CLOCK, -LAST_CLOCK]) {
    assert.deepEqual(clockFromFragment(fragmentFor(clock)), { clock });
  }
});
