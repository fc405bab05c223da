// How the WAV's render is shared out (shares.js), under node, on pieces
// made up for it: the stretches cut the render in order on quantum
// boundaries clear of every note's start and end, as many as asked for
// where each is worth a worker's start, about as costly as each other;
// each share renders until its notes and their decay are done, and owns
// the frames no earlier share sounds in. A share cut as it renders keeps
// about the part asked for. That the shares add up to one pass is
// render_test's.

import assert from "node:assert/strict";
import { test } from "node:test";
import { QUANTUM, SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { planShares, shareOut } from "../../web/src/wav/shares.js";

// What shares.js promises: no bound within this of a note's edge, no
// stretch shorter than this where there is a choice, and the decay a
// share renders past its last note at the most.
const CLEARANCE = 2 * QUANTUM;
const SHORTEST_STRETCH = 2 * SAMPLE_RATE;
const FADE = 12 * SAMPLE_RATE;

function random(seed) {
  let state = seed;
  return () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 2 ** 32;
  };
}

// Notes ({ start, length } in s) every `every` s from `from` for `count`, each `length` long.
const evenly = (count, every, length, from = 0.01) => Array.from({ length: count }, (_, k) => ({ start: from + every * k, length }));
const drawn = (seed) => {
  const next = random(seed);
  const notes = [];
  for (let start = 0.01; start < 100; start += 0.05 + 0.9 * next()) notes.push({ start, length: 0.1 + 3 * next() });
  return notes;
};

// The render of each piece: its notes and its decay, 10 s.
const PIECES = [
  { what: "a note every half second", notes: evenly(119, 0.5, 0.3) },
  { what: "notes of many lengths at random", notes: drawn(7) },
  { what: "other notes at random", notes: drawn(99) },
  { what: "long notes overlapping", notes: evenly(30, 2, 5) },
  { what: "a silence of 20 s between notes", notes: [...evenly(20, 0.5, 0.3), ...evenly(20, 0.5, 0.3, 30)] },
].map((piece) => ({ ...piece, frames: Math.ceil((Math.max(...piece.notes.map(({ start, length }) => start + length)) + 10) * SAMPLE_RATE) }));

const edges = (notes) => notes.flatMap(({ start, length }) => [start * SAMPLE_RATE, (start + length) * SAMPLE_RATE]);
const clear = (notes, frame) => edges(notes).every((edge) => Math.abs(edge - frame) > CLEARANCE);
const struckIn = (notes, { from, to }) => notes.filter(({ start }) => start * SAMPLE_RATE >= from && start * SAMPLE_RATE < to);

function assertPlan(shares, { frames, notes }, count) {
  assert.equal(shares[0].from, 0);
  assert.equal(shares.at(-1).to, frames);
  let reach = 0;
  for (const [k, share] of shares.entries()) {
    const { from, to, end, own } = share;
    if (k > 0) {
      assert.equal(from, shares[k - 1].to, `share ${k} does not start where the one before ends`);
      assert.equal(from % QUANTUM, 0, `share ${k} starts off a quantum`);
      assert.ok(clear(notes, from), `share ${k} starts at ${from}, by a note's edge`);
    }
    assert.ok(to > from, `share ${k} is empty`);
    assert.ok(end >= to, `share ${k} ends at ${end}, before its stretch does at ${to}`);
    const lastEnd = Math.max(0, ...struckIn(notes, share).map(({ start, length }) => (start + length) * SAMPLE_RATE));
    assert.ok(end <= frames && end >= Math.min(frames, lastEnd + 4 * SAMPLE_RATE) && end <= Math.max(to, lastEnd) + FADE + 1,
      `share ${k} ends at ${end}, its last note at ${lastEnd}`);
    assert.equal(own, Math.min(to, Math.max(from, reach)), `share ${k}'s own frames`);
    reach = Math.max(reach, end);
  }
  assert.equal(shares.length, Math.min(count, Math.floor(frames / SHORTEST_STRETCH)));
}

for (const piece of PIECES) {
  test(`${piece.what}: the stretches cut the render on clear quantum boundaries, about as costly as each other`, () => {
    for (const count of [1, 2, 3, 5, 8]) {
      const shares = planShares(piece.frames, count, piece.notes);
      assertPlan(shares, piece, count);
      // About as costly: as many notes, and as long, within a note or
      // two and a few seconds of each other.
      const notes = shares.map((share) => struckIn(piece.notes, share).length);
      const seconds = shares.map((share) => (Math.min(share.to, piece.frames - 10 * SAMPLE_RATE) - share.from) / SAMPLE_RATE);
      const spread = (list) => Math.max(...list) - Math.min(...list);
      if (count > 1 && !piece.what.includes("silence")) {
        assert.ok(spread(notes) <= 0.25 * Math.max(...notes) + 2, `${count} shares of ${notes} notes`);
      }
      assert.ok(seconds.every((each) => each > 0), `${count} shares of ${seconds} s`);
    }
  });
}

test("a render too short for a worker's start is one share; without notes, the stretches are as long", () => {
  assertPlan(planShares(3 * SAMPLE_RATE, 8, evenly(2, 1, 0.5)), { frames: 3 * SAMPLE_RATE, notes: evenly(2, 1, 0.5) }, 8);
  assert.equal(planShares(3 * SAMPLE_RATE, 8).length, 1);
  const frames = 40 * SAMPLE_RATE;
  const shares = planShares(frames, 4);
  assertPlan(shares, { frames, notes: [] }, 4);
  // The last longer by about the usual decay, which the others' cost counts past their stretches.
  const usual = (frames - 4 * SAMPLE_RATE) / 4;
  for (const [k, { from, to }] of shares.entries()) {
    assert.ok(Math.abs(to - from - (k < 3 ? usual : frames - 3 * usual)) <= QUANTUM, `a stretch of ${to - from} frames`);
  }
});

// A share cut as it renders, from where it may have come.
test("a share cut as it renders keeps about the part asked for, from a clear quantum boundary past it", () => {
  for (const piece of PIECES) {
    const planner = shareOut(piece.frames, piece.notes);
    const [first] = planner.plan(2);
    for (const part of [0.25, 0.5, 0.75]) {
      const after = 4 * SAMPLE_RATE;
      const cut = planner.split(first, after, part);
      assert.ok(cut, `${piece.what}: no cut keeping ${part}`);
      const { at, end } = cut;
      assert.ok(at % QUANTUM === 0 && clear(piece.notes, at), `${piece.what}: cut at ${at}`);
      assert.ok(at > after && at <= first.to - SHORTEST_STRETCH, `${piece.what}: cut at ${at} of [${after}, ${first.to})`);
      const kept = struckIn(piece.notes, { from: after, to: at }).length / struckIn(piece.notes, { from: after, to: first.to }).length;
      // Less the decay past the cut that the share renders too.
      // (The silence costs the effects alone.)
      if (!piece.what.includes("silence")) assert.ok(kept <= part && kept > part - 0.2, `${piece.what}: kept ${kept} of the notes for ${part}`);
      const lastEnd = Math.max(...struckIn(piece.notes, { from: 0, to: at }).map(({ start, length }) => (start + length) * SAMPLE_RATE));
      assert.ok(end >= lastEnd && end <= Math.max(at, lastEnd) + FADE + 1 && end <= first.end, `${piece.what}: the cut share ends at ${end}`);
    }
    // Too little left to be worth a worker's start, or nothing struck past it.
    const lastStart = Math.max(...piece.notes.map(({ start }) => start)) * SAMPLE_RATE;
    const whole = { ...first, to: piece.frames, own: 0 };
    assert.equal(planner.split(whole, lastStart - SHORTEST_STRETCH + QUANTUM, 0.5), undefined, piece.what);
    assert.equal(planner.split({ ...first, own: first.to - SHORTEST_STRETCH }, 0, 0.5), undefined, piece.what);
    assert.ok(planner.split(whole, lastStart - 3 * SHORTEST_STRETCH, 0.5), `${piece.what}: no cut well before the last note`);
  }
});

test("the notes in any order give the same shares, and are left in theirs", () => {
  const notes = drawn(7);
  const frames = 110 * SAMPLE_RATE;
  const backwards = notes.toReversed();
  const given = [...backwards];
  assert.deepEqual(planShares(frames, 5, backwards), planShares(frames, 5, notes));
  assert.deepEqual(backwards, given);
  assert.deepEqual(shareOut(frames).plan(3), planShares(frames, 3));
});

test("the notes cost: where they are dense, the stretches are shorter", () => {
  const notes = [...evenly(100, 0.2, 0.3), ...evenly(20, 2, 0.3, 20.5)];
  const [first, second] = planShares(70 * SAMPLE_RATE, 2, notes);
  assert.ok(first.to - first.from < 0.5 * (second.to - second.from), `stretches of ${first.to} and ${second.to - second.from} frames`);
});

test("with no clear boundary between the notes, or none to strike, nothing is cut", () => {
  // A note starts or ends every 100 frames.
  const frames = 30 * SAMPLE_RATE;
  const dense = Array.from({ length: frames / 200 + 1 }, (_, k) => ({ start: (200 * k + 50) / SAMPLE_RATE, length: 100 / SAMPLE_RATE }));
  assert.deepEqual(planShares(frames, 4, dense).map(({ from, to }) => [from, to]), [[0, frames]]);
  const [share] = shareOut(frames, dense).plan(1);
  assert.equal(shareOut(frames, dense).split(share, 0, 0.5), undefined);
  const [silent] = planShares(frames, 1);
  assert.equal(shareOut(frames).split(silent, 0, 0.5), undefined);
});

// A note's edge every 100 frames over [from, to) frames, each note 50 long:
// no quantum boundary there is clear of them.
const edgesEvery100 = (from, to) => Array.from({ length: Math.floor((to - from) / 100) }, (_, k) =>
  ({ start: (from + 100 * k) / SAMPLE_RATE, length: 50 / SAMPLE_RATE }));

test("a render clear of notes only at its very start or its very end is not cut there", () => {
  const frames = 10336 * QUANTUM;
  // Clear at frame 0 alone: the first edge is 300 frames in.
  const clearAtStart = edgesEvery100(300, frames + 1000);
  assert.deepEqual(planShares(frames, 3, clearAtStart).map(({ from, to }) => [from, to]), [[0, frames]]);
  // Clear at the last frame alone: the last edge is 300 frames before it.
  const clearAtEnd = [...edgesEvery100(-1000, frames - 400), { start: (frames - 350) / SAMPLE_RATE, length: 50 / SAMPLE_RATE }];
  assert.deepEqual(planShares(frames, 3, clearAtEnd).map(({ from, to }) => [from, to]), [[0, frames]]);
});

test("a share is cut at the one clear boundary left, however far, at either end of what it may keep", () => {
  const frames = 40 * SAMPLE_RATE;
  const shortest = 2 * SAMPLE_RATE;
  // Clear only at the first quantum past where the share has rendered to.
  const after = 10 * QUANTUM;
  const least = after + QUANTUM;
  const nearStart = [...edgesEvery100(0, least - 300 + 1), ...edgesEvery100(least + 300, 30 * SAMPLE_RATE)];
  const planner = shareOut(frames, nearStart);
  assert.equal(planner.split({ to: frames, own: 0 }, after, 0.5)?.at, least);
  // Clear only at the last boundary it may keep: the last strike's frame
  // less a stretch worth a worker's start, on a quantum.
  const high = 200 * QUANTUM;
  const lastStart = high + shortest - 1;
  const nearEnd = [...edgesEvery100(0, high - 300 + 1), ...edgesEvery100(high + 300, lastStart),
    { start: lastStart / SAMPLE_RATE, length: 50 / SAMPLE_RATE }];
  assert.equal(shareOut(frames, nearEnd).split({ to: frames, own: 0 }, 0, 0.001)?.at, high);
});
