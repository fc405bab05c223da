// The list of recent pieces under node, on storages that stand in for the
// browser's localStorage at its boundary (getItem, setItem, removeItem):
// one that keeps what it is given, up to a quota as browsers have; one
// whose reads or writes throw; none at all.

import assert from "node:assert/strict";
import { test } from "node:test";
import { LAST_CLOCK } from "../../web/src/page/address.js";
import { openRecent, RECENT_KEY, RECENT_LIMIT } from "../../web/src/page/recent.js";

// A storage as localStorage behaves: strings in and out, null for no item,
// a QuotaExceededError past `quota` characters.
function storage(items = {}, { quota = Infinity, refuse = {} } = {}) {
  const held = new Map(Object.entries(items));
  const refused = (what) => {
    if (refuse[what]) throw new DOMException("The operation is insecure.", "SecurityError");
  };
  return {
    held,
    getItem(key) {
      refused("read");
      return held.has(key) ? held.get(key) : null;
    },
    setItem(key, value) {
      refused("write");
      const text = String(value);
      if (key.length + text.length > quota) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      held.set(key, text);
    },
    removeItem(key) {
      refused("write");
      held.delete(key);
    },
  };
}

const piece = (clock) => ({ clock, name: `Percussion_${clock}.mid`, duration: 100 + (clock % 100), bytes: [1, 2, 3] });
const clocks = (list) => list.pieces().map((entry) => entry.clock);
const stored = (place) => JSON.parse(place.held.get(RECENT_KEY));

test("newest first, each piece once, with its name and length, and nothing else of it kept", () => {
  const place = storage();
  const recent = openRecent(() => place);
  for (const clock of [1, 2, 3, 2]) recent.add(piece(clock));
  assert.deepEqual(clocks(recent), [2, 3, 1]);
  assert.deepEqual(stored(place), [2, 3, 1].map((clock) => ({ clock, name: `Percussion_${clock}.mid`, duration: 100 + clock })));
  assert.equal(recent.kept(), true);
});

test(`at most ${RECENT_LIMIT} pieces: the oldest go`, () => {
  const place = storage();
  const recent = openRecent(() => place);
  for (let clock = 1; clock <= RECENT_LIMIT + 30; clock++) recent.add(piece(clock));
  assert.equal(recent.pieces().length, RECENT_LIMIT);
  assert.equal(recent.pieces()[0].clock, RECENT_LIMIT + 30);
  assert.equal(recent.pieces().at(-1).clock, 31);
  assert.equal(stored(place).length, RECENT_LIMIT);
  // A piece heard again comes back to the top without pushing any out.
  recent.add(piece(40));
  assert.deepEqual(clocks(recent).slice(0, 3), [40, RECENT_LIMIT + 30, RECENT_LIMIT + 29]);
  assert.equal(recent.pieces().length, RECENT_LIMIT);
});

test("the list outlasts the page: a page opened later reads it, and Clear empties the storage", () => {
  const place = storage();
  openRecent(() => place).add(piece(7));
  // Under the key every deployment of the page reads.
  assert.deepEqual(JSON.parse(place.held.get("tombrel.recent")).map((entry) => entry.clock), [7]);
  const later = openRecent(() => place);
  assert.deepEqual(clocks(later), [7]);
  later.clear();
  assert.deepEqual(later.pieces(), []);
  assert.equal(place.held.has(RECENT_KEY), false);
  assert.deepEqual(openRecent(() => place).pieces(), []);
});

test("another page's pieces, stored meanwhile, stay below the one added", () => {
  const place = storage();
  const one = openRecent(() => place);
  const other = openRecent(() => place);
  one.add(piece(1));
  other.add(piece(2));
  one.add(piece(3));
  assert.deepEqual(clocks(one), [3, 2, 1]);
});

// What a storage may hold that this page did not write, or no longer can read.
const CORRUPT = [
  { what: "no JSON", text: "{not json", pieces: [] },
  { what: "JSON that is no list", text: '{"clock":1}', pieces: [] },
  { what: "null", text: "null", pieces: [] },
  {
    what: "entries with a wrong field, repeated, or no object",
    text: JSON.stringify([
      { clock: 5, name: "five.mid", duration: 3 },
      { clock: 5, name: "again.mid", duration: 4 },
      { clock: 1.5, name: "x.mid", duration: 1 },
      { clock: 9e15, name: "x.mid", duration: 1 },
      { clock: "6", name: "x.mid", duration: 1 },
      { clock: 7, name: "", duration: 1 },
      { clock: 8, name: "x".repeat(1000), duration: 1 },
      { clock: 11, name: "x".repeat(65), duration: 1 },
      { clock: 12, name: ["x.mid"], duration: 1 },
      { clock: LAST_CLOCK + 1, name: "x.mid", duration: 1 },
      { clock: 9, name: "x.mid", duration: -1 },
      { clock: 10, name: "x.mid" },
      null, 3, "x", [],
      { clock: -4, name: "minus.mid", duration: 0, extra: "<img>" },
      // The edges: the last clock the page can name, and the longest name.
      { clock: -LAST_CLOCK, name: "x".repeat(64), duration: 1 },
    ]),
    pieces: [{ clock: 5, name: "five.mid", duration: 3 }, { clock: -4, name: "minus.mid", duration: 0 },
      { clock: -LAST_CLOCK, name: "x".repeat(64), duration: 1 }],
  },
  {
    what: "more pieces than the limit",
    text: JSON.stringify(Array.from({ length: RECENT_LIMIT + 5 }, (_, clock) => ({ clock, name: "p.mid", duration: 1 }))),
    pieces: Array.from({ length: RECENT_LIMIT }, (_, clock) => ({ clock, name: "p.mid", duration: 1 })),
  },
];

for (const { what, text, pieces } of CORRUPT) {
  test(`a storage holding ${what} gives a list that works`, () => {
    const place = storage({ [RECENT_KEY]: text });
    const recent = openRecent(() => place);
    assert.deepEqual(recent.pieces(), pieces);
    recent.add(piece(100));
    assert.deepEqual(clocks(recent), [100, ...pieces.map((entry) => entry.clock)].slice(0, RECENT_LIMIT));
    assert.deepEqual(stored(place), recent.pieces());
  });
}

// Where the list cannot be kept, it still works for this page, and says so.
const REFUSED = [
  { what: "no storage (storage turned off)", open: () => null },
  { what: "a SecurityError on reaching the storage", open: () => { throw new DOMException("The operation is insecure.", "SecurityError"); } },
  { what: "a storage that refuses reads and writes", open: () => storage({}, { refuse: { read: true, write: true } }) },
  { what: "a storage that refuses writes", open: () => storage({}, { refuse: { write: true } }) },
  { what: "a full storage", open: () => storage({}, { quota: 0 }) },
];

for (const { what, open } of REFUSED) {
  test(`${what}: the list works for the page, and is not kept`, () => {
    const recent = openRecent(open);
    assert.deepEqual(recent.pieces(), []);
    assert.equal(recent.kept(), what === "a full storage" || what === "a storage that refuses writes",
      "kept before anything was asked of the storage but a read");
    for (const clock of [1, 2, 1]) recent.add(piece(clock));
    assert.deepEqual(clocks(recent), [1, 2]);
    assert.equal(recent.kept(), false);
    recent.clear();
    assert.deepEqual(recent.pieces(), []);
  });
}

test("a storage that fills up keeps the list it last took, and takes it again once there is room", () => {
  const one = JSON.stringify([{ clock: 1, name: "Percussion_1.mid", duration: 101 }]);
  const place = storage({}, { quota: RECENT_KEY.length + one.length });
  const recent = openRecent(() => place);
  recent.add(piece(1));
  assert.equal(recent.kept(), true);
  recent.add(piece(2));
  assert.equal(recent.kept(), false);
  assert.deepEqual(clocks(recent), [2, 1]);
  assert.deepEqual(stored(place).map((entry) => entry.clock), [1]);
  recent.clear();
  assert.equal(recent.kept(), true);
  recent.add(piece(3));
  assert.equal(recent.kept(), true);
  assert.deepEqual(stored(place).map((entry) => entry.clock), [3]);
});
