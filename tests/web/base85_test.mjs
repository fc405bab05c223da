// Base 85 as the single file carries its SoundFont: what the build writes,
// the page reads back byte for byte, at every length of a last group, and
// the text holds nothing that could end or escape a script element.

import assert from "node:assert/strict";
import { test } from "node:test";
import { DIGITS, fromBase85, toBase85 } from "../../web/src/site/base85.js";

const UNSAFE_IN_A_SCRIPT = `<>&"'\\\`/-`;

test("85 distinct printable digits, none of them unsafe in a script element", () => {
  assert.equal(DIGITS.length, 85);
  assert.equal(new Set(DIGITS).size, 85);
  for (const digit of DIGITS) {
    assert.ok(digit >= "!" && digit <= "~", `${digit} is not printable ASCII`);
    assert.ok(!UNSAFE_IN_A_SCRIPT.includes(digit), `${digit} could end or escape a script element`);
  }
});

const CASES = [
  { what: "nothing", bytes: [], text: "" },
  { what: "a zero group", bytes: [0, 0, 0, 0], text: DIGITS[0].repeat(5) },
  { what: "the highest group", bytes: [255, 255, 255, 255] },
  { what: "one byte over a group", bytes: [1, 2, 3, 4, 5] },
  { what: "two bytes over", bytes: [1, 2, 3, 4, 250, 251] },
  { what: "three bytes over", bytes: [255, 255, 255, 255, 255, 255, 255] },
  { what: "a last group of one high byte", bytes: [255] },
];

for (const { what, bytes, text } of CASES) {
  test(`${what}, ${bytes.length} bytes: 5 digits a group of 4, n + 1 for a last group of n, and back`, () => {
    const written = toBase85(Uint8Array.from(bytes));
    const last = bytes.length % 4;
    assert.equal(written.length, Math.floor(bytes.length / 4) * 5 + (last === 0 ? 0 : last + 1));
    if (text !== undefined) assert.equal(written, text);
    assert.deepEqual([...fromBase85(written)], bytes);
  });
}

test("every byte value at every place of a group, and a megabyte of noise", () => {
  const every = Uint8Array.from({ length: 256 * 4 + 3 }, (_, i) => (i * 37 + (i >> 8)) & 0xff);
  assert.deepEqual(fromBase85(toBase85(every)), every);
  let seed = 12345;
  const noise = Uint8Array.from({ length: 1 << 20 }, () => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return seed >>> 24;
  });
  assert.deepEqual(fromBase85(toBase85(noise)), noise);
});

test("a group's digits are its value in base 85, highest first", () => {
  const value = 0x01020304;
  const expected = [4, 3, 2, 1, 0].map((place) => DIGITS[Math.floor(value / 85 ** place) % 85]).join("");
  assert.equal(toBase85(Uint8Array.from([1, 2, 3, 4])), expected);
});
