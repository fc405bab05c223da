// The site's sounds under node, with the build's SoundFont split as the
// site serves it, and fetches that stand in for the network at the
// player's boundary (each sample's fetch(), answered when the test says):
// which samples a piece plays, first played when; when a piece may start,
// by what is in and the rate the rest comes at; the order and number of
// asks, none while the worklet comes; a failed sample; what the synthesizer is given, and when again;
// the SoundFont put back together whole.
//
// Reads TOMBREL_MODULE and TOMBREL_SOUNDFONT.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { splitBySample } from "../../web/scripts/trim_soundfont.mjs";
import { loadComposer } from "../../web/src/piece/composer.js";
import { readPiece } from "../../web/src/piece/facts.js";
import {
  AHEAD_SECONDS, MARGIN_SECONDS, readBank, samplesByFirstUse, soundFontWith, startsInTime, streamSounds,
} from "../../web/src/play/streamed_sounds.js";

const { default: createModule } = await import(process.env.TOMBREL_MODULE);
const compose = await loadComposer(createModule);
const whole = new Uint8Array(readFileSync(process.env.TOMBREL_SOUNDFONT));
const bank = readBank(whole);
const { head, samples } = splitBySample(whole);
const PAD = 93;
const CLOCKS = [1086617002, 1086618442, 4102446918];

// The samples one note plays, by the library's own choice, as indices.
function played(program, pitch, velocity) {
  const preset = bank.presets.find((candidate) => candidate.program === program && candidate.bankMSB === 0);
  return preset.getVoiceParameters(pitch, velocity).map(({ sample }) => bank.samples.indexOf(sample));
}

const note = (start, pitch, velocity = 100) => ({ start, length: 1, pitch, velocity });

test("a piece's plan holds every sample its notes play, each at its first note, earliest first", () => {
  for (const clock of CLOCKS) {
    const piece = readPiece(compose(clock).bytes);
    const plan = samplesByFirstUse(bank, piece);
    const first = new Map();
    for (const track of piece.tracks) {
      for (const { start, pitch, velocity } of track.notes) {
        for (const index of played(track.program, pitch, velocity)) first.set(index, Math.min(first.get(index) ?? Infinity, start));
      }
    }
    assert.deepEqual(new Map(plan.map(({ index, first: at }) => [index, at])), first, `${clock}`);
    const order = [...first].sort(([a, at], [b, bt]) => at - bt || a - b).map(([index, at]) => ({ index, first: at }));
    assert.deepEqual(plan, order, `${clock}: out of order`);
  }
});

test("a plan takes a sample again played earlier by another track at that earlier time, and skips a program the SoundFont lacks", () => {
  const [low] = played(PAD, 40, 100);
  const piece = { tracks: [
    { program: PAD, notes: [note(5, 40), note(9, 40)] },
    { program: PAD, notes: [note(2, 40)] },
    { program: 0, notes: [note(0, 60)] },
  ] };
  const plan = samplesByFirstUse(bank, piece);
  assert.ok(plan.length > 0);
  assert.ok(plan.every(({ first }) => first === 2), JSON.stringify(plan));
  assert.ok(plan.some(({ index }) => index === low));
});

test("a piece starts only with its first sounds in and the rest coming in time", () => {
  // Sizes and rates for a margin of up to a second.
  const plan = [{ index: 0, first: 0 }, { index: 1, first: 4 }, { index: 2, first: 10 }];
  const sizes = [100, 1000, 3000];
  const cases = [
    { what: "all in", isIn: [0, 1, 2], rate: 0, from: 0, starts: true },
    { what: "nothing in yet, nothing come", isIn: [], rate: 0, from: 0, starts: false },
    { what: "the first note's sample not in", isIn: [1, 2], rate: 1e9, from: 0, starts: false },
    { what: "a sample first played within the margin not in", isIn: [0, 2], rate: 1e9, from: 3.5, starts: false },
    { what: "a sample first played just past the margin, coming at once", isIn: [0, 2], rate: 1e9, from: 2.5, starts: true },
    { what: "the rest in time at the rate", isIn: [0], rate: 1000, from: 0, starts: true },
    { what: "the second sample coming too late", isIn: [0], rate: (0.9 * 1000) / (4 - MARGIN_SECONDS), from: 0, starts: false },
    { what: "the third in time only without the second before it", isIn: [0], rate: 400, from: 0, starts: false },
    { what: "the third in time after the second", isIn: [0], rate: 500, from: 0, starts: true },
    { what: "played from past a sample's first note, which may come again", isIn: [0, 2], rate: 1e9, from: 5, starts: false },
  ];
  for (const { what, isIn, rate, from, starts } of cases) {
    assert.equal(startsInTime(plan, from, { isIn: (index) => isIn.includes(index), sizes, rate }), starts, what);
  }
});

// Sample fetches that answer when the test says: each a promise, kept by
// index. `declared` gives sizes that differ from the samples' own, and
// `heads` the head's answers in turn, the last for good.
function standIn({ declared = {}, heads = [head] } = {}) {
  const asked = [];
  const answers = new Map();
  let headsAsked = 0;
  const parts = {
    worklet: async () => new Uint8Array(100),
    head: async () => {
      const answer = heads[Math.min(headsAsked++, heads.length - 1)];
      if (answer instanceof Error) throw answer;
      return answer;
    },
    samples: samples.map((bytes, index) => ({
      bytes: declared[index] ?? bytes.length,
      fetch: () => new Promise((resolve, reject) => {
        asked.push(index);
        answers.set(index, { answer: (given = bytes) => resolve(given), fail: () => reject(new Error(`no sample ${index}`)) });
      }),
    })),
  };
  const settle = () => new Promise((done) => setTimeout(done, 5));
  return { parts, asked, answers, settle };
}

// A piece that plays the pad low at once and high later, each sample its own.
function padPiece(later) {
  return { tracks: [{ program: PAD, notes: [note(0, 40), note(later, 96)] }] };
}

test("a piece's samples are asked for in the order it first plays them, three at a time, and once", async () => {
  const piece = readPiece(compose(CLOCKS[0]).bytes);
  const plan = samplesByFirstUse(bank, piece);
  const { parts, asked, answers, settle } = standIn();
  const sounds = streamSounds(parts);
  sounds.forPiece(piece);
  await settle();
  assert.deepEqual(asked, plan.slice(0, 3).map(({ index }) => index));
  answers.get(asked[1]).answer();
  await settle();
  assert.deepEqual(asked, plan.slice(0, 4).map(({ index }) => index));
  // Cued again, with samples in and under way, it asks only for those neither.
  sounds.forPiece(piece);
  await settle();
  answers.get(asked[0]).answer();
  answers.get(asked[2]).answer();
  await settle();
  assert.deepEqual(asked, plan.slice(0, 6).map(({ index }) => index), "asked again");
});

test("no sample is asked for while the worklet, which every sound needs first, is on its way", async () => {
  const { parts, asked, settle } = standIn();
  let workletCame;
  parts.worklet = () => new Promise((resolve) => {
    workletCame = () => resolve(new Uint8Array(1000));
  });
  const sounds = streamSounds(parts);
  sounds.worklet();
  sounds.forPiece(padPiece(1));
  await settle();
  assert.deepEqual(asked, []);
  workletCame();
  await settle();
  assert.equal(asked.length, 3);
});

test("Play waits for the first sounds, not for a sample first played long after, and the synthesizer is given the newer ones as the piece nears them", async () => {
  const piece = padPiece(600);
  const plan = samplesByFirstUse(bank, piece);
  const early = plan.filter(({ first }) => first === 0).map(({ index }) => index);
  const late = plan.filter(({ first }) => first === 600).map(({ index }) => index);
  assert.ok(early.length > 0 && late.length > 0 && !late.some((index) => early.includes(index)));
  const { parts, answers, settle } = standIn();
  const sounds = streamSounds(parts);
  const stream = sounds.forPiece(piece);
  assert.equal(stream.startsNow(0), false, "before its plan is made");
  assert.equal(stream.wanted(0, 0), false, "before its plan is made");
  let ready = false;
  stream.ready(0).then(() => {
    ready = true;
  });
  let complete = false;
  stream.complete.then(() => {
    complete = true;
  });
  await settle();
  assert.equal(ready, false);
  assert.equal(stream.startsNow(0), false);
  for (const index of early) answers.get(index).answer();
  await settle();
  assert.equal(ready, true);
  assert.equal(stream.startsNow(0), true);
  assert.equal(complete, false);
  const given = await sounds.soundFont();
  assert.equal(given.count, early.length);
  // The synthesizer's SoundFont holds no zone whose sample has not come.
  const partial = readBank(given.bytes);
  const zoneSamples = partial.instruments.flatMap((instrument) => instrument.zones.map((zone) => partial.samples.indexOf(zone.sample)));
  assert.deepEqual([...new Set(zoneSamples)].sort((a, b) => a - b), [...early].sort((a, b) => a - b));

  for (const index of late) answers.get(index).answer();
  await settle();
  const cases = [
    { position: 0, given: given.count, wanted: false },
    { position: 600 - AHEAD_SECONDS - 1, given: given.count, wanted: false },
    { position: 600 - AHEAD_SECONDS + 0.5, given: given.count, wanted: true },
    { position: 700, given: given.count, wanted: true },
    { position: 600, given: early.length + late.length, wanted: false },
  ];
  for (const { position, given: count, wanted } of cases) assert.equal(stream.wanted(position, count), wanted, `at ${position} s`);
  assert.equal((await sounds.soundFont()).count, early.length + late.length);
  await stream.complete;
});

test("a piece waits for a sample first played later, too, where it would not come in time at the rate the first came", async () => {
  const cases = [
    { what: "too big to come in time", late: 1e9, starts: false },
    { what: "small enough", late: 1000, starts: true },
  ];
  for (const { what, late: size, starts } of cases) {
    const piece = padPiece(600);
    const plan = samplesByFirstUse(bank, piece);
    const late = plan.filter(({ first }) => first === 600).map(({ index }) => index);
    const { parts, answers, settle } = standIn({ declared: Object.fromEntries(late.map((index) => [index, size])) });
    const stream = streamSounds(parts).forPiece(piece);
    let ready = false;
    stream.ready(0).then(() => {
      ready = true;
    });
    await settle();
    await new Promise((done) => setTimeout(done, 50));
    for (const { index, first } of plan) if (first === 0) answers.get(index).answer();
    await settle();
    assert.equal(ready, starts, what);
    for (const index of late) answers.get(index).answer();
    await settle();
    assert.equal(ready, true, what);
  }
});

test("a sample another piece asked for that fails leaves the piece cued alone, with some of its own in", async () => {
  const first = padPiece(1);
  // Two glockenspiel notes of samples of their own, both needed at once.
  const other = { tracks: [{ program: 9, notes: [note(0, 60), note(0.1, 100)] }] };
  const own = samplesByFirstUse(bank, other).map(({ index }) => index);
  assert.equal(own.length, 2);
  const { parts, asked, answers, settle } = standIn();
  const sounds = streamSounds(parts);
  sounds.forPiece(first).complete.catch(() => {});
  await settle();
  const [failing, ...others] = asked;
  const stream = sounds.forPiece(other);
  let outcome;
  stream.ready(0).then(() => {
    outcome = "ready";
  }, () => {
    outcome = "failed";
  });
  // The first piece's others come, the other piece's first too, and then one fails.
  for (const index of [...others, own[0]]) {
    await settle();
    answers.get(index).answer();
  }
  await settle();
  answers.get(failing).fail();
  await settle();
  assert.equal(outcome, undefined);
  answers.get(own[1]).answer();
  await settle();
  assert.equal(outcome, "ready");
});

test("the rate the rest will come at is the link's while busy, the worklet's and the head's bytes and time in it, once each, and not its idle time", async () => {
  // From 2 s in: the head (10 KB) at once and the worklet (10 KB) in 1 s;
  // 4 s idle; the first samples (1 KB) in 1 s: about 10 KB a second over the
  // 2 s busy, 3.5 KB over all 6 s, 15 KB with the worklet counted twice. The
  // samples first played 10 s in must come half a second early.
  const cases = [
    { what: "in time at the busy link's rate, not at the rate over all", late: 60000, starts: true },
    { what: "too late at the busy link's rate, in time with the worklet counted twice", late: 120000, starts: false },
  ];
  for (const { what, late: size, starts } of cases) {
    let clock = 2000;
    const piece = padPiece(10);
    const plan = samplesByFirstUse(bank, piece);
    const late = plan.filter(({ first }) => first === 10).map(({ index }) => index);
    const early = plan.filter(({ first }) => first === 0).map(({ index }) => index);
    const { parts, answers, settle } = standIn({ declared: Object.fromEntries(late.map((index) => [index, size / late.length])) });
    let workletCame;
    // One fetch, however often asked for, as the site's are.
    const worklet = new Promise((resolve) => {
      workletCame = () => resolve(new Uint8Array(10000));
    });
    parts.worklet = () => worklet;
    const sounds = streamSounds(parts, { now: () => clock });
    sounds.worklet();
    sounds.worklet();
    await settle();
    clock = 3000;
    workletCame();
    await settle();
    clock = 7000;
    const stream = sounds.forPiece(piece);
    let ready = false;
    stream.ready(0).then(() => {
      ready = true;
    });
    await settle();
    clock = 8000;
    for (const index of early) answers.get(index).answer(new Uint8Array(Math.round(1000 / early.length)));
    await settle();
    assert.equal(ready, starts, what);
  }
});

test("a head that failed is asked for again by the next piece", async () => {
  const { parts, answers, settle } = standIn({ heads: [new Error("no head"), head] });
  const sounds = streamSounds(parts);
  const piece = padPiece(1);
  const failed = sounds.forPiece(piece);
  failed.complete.catch(() => {});
  await assert.rejects(failed.ready(0), /no head/);
  const stream = sounds.forPiece(piece);
  for (const { index } of samplesByFirstUse(bank, piece)) {
    await settle();
    answers.get(index).answer();
  }
  await stream.ready(0);
});

test("a failed sample fails the Play that waits on it, and the next piece's asks fetch it again", async () => {
  // Its second note so soon that Play waits for every sample.
  const piece = padPiece(0.25);
  const { parts, asked, answers, settle } = standIn();
  const sounds = streamSounds(parts);
  const stream = sounds.forPiece(piece);
  const ready = stream.ready(0);
  ready.catch(() => {});
  stream.complete.catch(() => {});
  await settle();
  // Every sample asked for, then or since, comes but the last, which fails.
  const plan = samplesByFirstUse(bank, piece);
  for (let answered = 0; answered < plan.length - 1; answered++) {
    answers.get(asked[answered]).answer();
    await settle();
  }
  const failing = asked.at(-1);
  answers.get(failing).fail();
  await assert.rejects(ready, new RegExp(`no sample ${failing}`));
  await assert.rejects(stream.complete);
  const before = asked.length;
  const again = sounds.forPiece(piece);
  await settle();
  assert.deepEqual(asked.slice(before), [failing]);
  answers.get(failing).answer();
  await again.ready(0);
});

test("the SoundFont put back together with every sample holds what the whole one does", () => {
  const rebuilt = readBank(soundFontWith(head, new Map(samples.map((bytes, index) => [index, bytes]))));
  assert.deepEqual(rebuilt.samples.map((sample) => [sample.name, Buffer.from(sample.getRawData(true)).toString("base64")]),
    bank.samples.map((sample) => [sample.name, Buffer.from(sample.getRawData(true)).toString("base64")]));
  assert.deepEqual(rebuilt.presets.map((preset) => [preset.program, preset.zones.length]),
    bank.presets.map((preset) => [preset.program, preset.zones.length]));
  assert.deepEqual(rebuilt.instruments.map((instrument) => instrument.zones.map((zone) => rebuilt.samples.indexOf(zone.sample))),
    bank.instruments.map((instrument) => instrument.zones.map((zone) => bank.samples.indexOf(zone.sample))));
  assert.ok(head.length < 20000, `the head is ${head.length} bytes`);
  // Without onlyThese, a zone whose sample is not in stays.
  const some = readBank(soundFontWith(head, new Map([[0, samples[0]]])));
  assert.deepEqual(some.instruments.map((instrument) => instrument.zones.length), bank.instruments.map((instrument) => instrument.zones.length));
});
