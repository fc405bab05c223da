// The WAV's renderer under node, against spessasynth_core itself. The
// renderer relies on how the library behaves through what it exports, and
// these fail when an upgrade changes that:
// - our faster chorus is the library's own, bit for bit, in every setting,
//   and our faster reverb the same to within rounding;
// - skipped ahead, they are where running on silence would have left them;
// - the synthesizer's clock is the running sum the renderer starts a
//   share at;
// - no note in the page's SoundFont silences another (an exclusive class),
//   which the shares could not know of;
// - shares rendered apart add up to the one pass, the sequencer's messages
//   passed on through its midiMessage event, also where a key struck in one
//   is struck again in the next before its first note ends.
//
// Reads TOMBREL_PAGE (beside it, the SoundFont) and TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { test } from "node:test";
import { FastChorus } from "../../web/src/wav/effects/chorus.js";
import { FastReverb } from "../../web/src/wav/effects/reverb.js";
import { QUANTUM, SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { clockAt, loadBank, renderShare } from "../../web/src/wav/render.js";
import { planShares, shareOut } from "../../web/src/wav/shares.js";
import { readPiece } from "../../web/src/piece/facts.js";
import { nativePiece } from "./native.mjs";
import { compareSteps, core, onePass, pageSoundFont, toSteps } from "./one_pass.mjs";

const PAGE = process.env.TOMBREL_PAGE;

// A deterministic sound to feed an effect: bursts of noise between short
// silences, and a rest longer than any effect holds a sound.
function bursts(frames, seed = 1) {
  const sound = new Float32Array(frames);
  const rest = [0.6 * SAMPLE_RATE, 2.2 * SAMPLE_RATE];
  let state = seed;
  for (let i = 0; i < frames; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    const sounding = Math.floor(i / 5000) % 3 === 0 && (i < rest[0] || i >= rest[1]);
    sound[i] = sounding ? (state / 2 ** 32 - 0.5) * 0.8 : 0;
  }
  return sound;
}

// The library's own effects, as its synthesizer makes them.
function libraryEffects() {
  const synth = new core.SpessaSynthProcessor(SAMPLE_RATE, {});
  return { reverb: synth.reverbProcessor, chorus: synth.chorusProcessor };
}

// Sets an effect's parameters in the order given, as the synthesizer's
// macros and GS messages do.
function setUp(effect, settings) {
  for (const [parameter, value] of Object.entries(settings)) effect[parameter] = value;
}

// Runs the sound through an effect, a quantum at a time, into outputs that
// start at `offset` and hold something already, as the synthesizer's do.
function run(effect, sound, offset = 3) {
  const outputs = [0.25, -0.25, 0.125, -0.125].map((level) => new Float32Array(sound.length + offset).fill(level));
  const [left, right, reverb, delay] = outputs;
  const input = new Float32Array(QUANTUM);
  const sends = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  for (let at = 0; at < sound.length; at += QUANTUM) {
    const count = Math.min(QUANTUM, sound.length - at);
    input.fill(0).set(sound.subarray(at, at + count));
    if (effect.process.length === 5) {
      effect.process(input, left, right, offset + at, count);
    } else {
      sends.forEach((send) => send.fill(0));
      effect.process(input, left, right, sends[0], sends[1], offset + at, count);
      reverb.set(sends[0].subarray(0, count), offset + at);
      delay.set(sends[1].subarray(0, count), offset + at);
    }
  }
  return { left, right, reverb, delay };
}

// Bit for bit, or as near as a sign of a zero (which no WAV keeps); with
// `within`, no sample further off than that.
function assertSameSound(actual, expected, what, within = 0) {
  for (const [side, samples] of Object.entries(expected)) {
    const at = samples.findIndex((sample, i) => !(Math.abs(sample - actual[side][i]) <= within));
    assert.equal(at, -1, `${what}, ${side}: ${actual[side][at]} for ${samples[at]} at sample ${at}`);
  }
}

// How far our effects may be from where the library's would be: the
// reverb's modulation is stepped by rotation, not computed anew each
// sample, and skipping ahead puts a modulation's phase at a product, not a
// running sum. A 16-bit step is 3e-5.
const ROUNDING = 1e-6;

// Every character of the reverb, with settings from its macros and beyond.
const REVERBS = [
  { level: 64, preDelayTime: 0, character: 0, preLowpass: 3, time: 80, delayFeedback: 0 },
  { level: 64, preDelayTime: 0, character: 1, preLowpass: 4, time: 56, delayFeedback: 0 },
  { level: 90, preDelayTime: 20, character: 2, preLowpass: 0, time: 72, delayFeedback: 0 },
  { level: 64, preDelayTime: 0, character: 3, preLowpass: 4, time: 72, delayFeedback: 0 },
  { level: 64, preDelayTime: 0, character: 4, preLowpass: 0, time: 64, delayFeedback: 0 },
  { level: 127, preDelayTime: 127, character: 5, preLowpass: 7, time: 127, delayFeedback: 0 },
  { level: 64, preDelayTime: 0, character: 6, preLowpass: 5, time: 40, delayFeedback: 32 },
  { level: 64, preDelayTime: 0, character: 7, preLowpass: 0, time: 64, delayFeedback: 96 },
];
// The chorus's macros, and sends and a pre-lowpass besides.
const CHORUSES = [
  { level: 64, preLowpass: 0, delay: 112, feedback: 0, rate: 3, depth: 5 },
  { level: 64, preLowpass: 0, delay: 80, feedback: 8, rate: 3, depth: 19, sendLevelToReverb: 40 },
  { level: 100, preLowpass: 4, delay: 127, feedback: 64, rate: 2, depth: 24, sendLevelToDelay: 30 },
  { level: 64, preLowpass: 0, delay: 127, feedback: 112, rate: 1, depth: 5, sendLevelToReverb: 127 },
  { level: 64, preLowpass: 2, delay: 127, feedback: 80, rate: 0, depth: 127 },
];
const EFFECTS = [
  ...REVERBS.map((settings) => ({
    kind: "reverb", make: () => new FastReverb(SAMPLE_RATE, QUANTUM), settings, within: ROUNDING,
  })),
  ...CHORUSES.map((settings) => ({ kind: "chorus", make: () => new FastChorus(SAMPLE_RATE), settings, within: 0 })),
];

test("the faster reverb and chorus sound as the library's, in every setting", () => {
  const sound = bursts(3 * SAMPLE_RATE);
  for (const { kind, make, settings, within } of EFFECTS) {
    const what = `${kind} ${JSON.stringify(settings)}`;
    const [library, ours] = [libraryEffects()[kind], make()];
    setUp(library, settings);
    setUp(ours, settings);
    const expected = run(library, sound);
    assertSameSound(run(ours, sound), expected, what, within);
    assert.deepEqual(ours.getSnapshot(), library.getSnapshot(), what);
    assert.ok(expected.left.some((sample) => Math.abs(sample - 0.25) > 0.01), `${what} is silent`);
  }
});

test("the reverb and chorus skipped ahead are where running on silence would have left them", () => {
  const sound = bursts(SAMPLE_RATE, 7);
  // [effect, frames skipped]: the last two as far as a share of a long piece.
  const cases = [[0, 0], [4, 37 * QUANTUM], [4, 3 * SAMPLE_RATE + 5 * QUANTUM], [7, 11 * QUANTUM],
    [REVERBS.length + 1, 3 * SAMPLE_RATE + 5 * QUANTUM], [REVERBS.length + 3, 11 * QUANTUM],
    [4, 200 * SAMPLE_RATE + 7 * QUANTUM], [REVERBS.length + 1, 200 * SAMPLE_RATE + 7 * QUANTUM]];
  for (const [index, frames] of cases) {
    const { kind, make, settings } = EFFECTS[index];
    const [ran, skipped] = [make(), make()];
    setUp(ran, settings);
    setUp(skipped, settings);
    run(ran, new Float32Array(frames));
    skipped.skipTo(frames);
    assertSameSound(run(skipped, sound), run(ran, sound), `${kind} ${index} after ${frames} frames`, ROUNDING);
  }
});

test("the synthesizer's clock is the running sum a share starts at", () => {
  const synth = new core.SpessaSynthProcessor(SAMPLE_RATE, {});
  const [left, right] = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  for (let quanta = 1; quanta <= 20000; quanta++) {
    synth.process(left, right, 0, QUANTUM);
    if (quanta % 4999 === 0) assert.equal(synth.currentTime, clockAt(quanta * QUANTUM), `after ${quanta} quanta`);
  }
});

// A vibraphone's key struck at 0 s and again at 1 s, before the first
// note ends at 1.5 s; the second ends at 3 s. The synthesizer ends a key's
// notes in the order they were struck.
// prettier-ignore
const KEY_STRUCK_AGAIN = Uint8Array.from([
  0x4d, 0x54, 0x68, 0x64,  // "MThd"
  0x00, 0x00, 0x00, 0x06,  // header length
  0x00, 0x00,              // format 0
  0x00, 0x01,              // one track
  0x01, 0xe0,              // 480 ticks a quarter note: at 120 a minute, 960 a second
  0x4d, 0x54, 0x72, 0x6b,  // "MTrk"
  0x00, 0x00, 0x00, 0x1a,  // track length: 26 bytes
  0x00, 0xc0, 0x0b,        // at 0: vibraphone
  0x00, 0x90, 0x3c, 0x64,  // at 0: key 60 struck
  0x87, 0x40, 0x90, 0x3c, 0x64,  // 960 ticks on, 1 s: key 60 struck again
  0x83, 0x60, 0x80, 0x3c, 0x40,  // 480 on, 1.5 s: key 60 released (the first note)
  0x8b, 0x20, 0x80, 0x3c, 0x40,  // 1440 on, 3 s: key 60 released (the second)
  0x00, 0xff, 0x2f, 0x00,  // end of track
]);

test("no note in the page's SoundFont silences another", () => {
  const bank = core.SoundBankLoader.fromArrayBuffer(pageSoundFont(PAGE).slice().buffer);
  const exclusive = bank.instruments.filter((instrument) => [instrument.globalZone, ...instrument.zones]
    .some((zone) => zone.getGenerator(core.GeneratorTypes.exclusiveClass, 0) !== 0));
  assert.deepEqual(exclusive.map((instrument) => instrument.name), []);
});

// The shares' frames added up, as the page adds them, and the one pass. A
// share with `cut` is cut short as it renders, once it has come cut.after
// frames, to stop striking at cut.at and end at cut.end. One bank serves
// them all, as in a worker that renders one share after another.
async function sharesAndOnePass(midi, shares, frames) {
  const soundFont = pageSoundFont(PAGE);
  const bank = loadBank(soundFont);
  const [left, right] = [new Float32Array(frames), new Float32Array(frames)];
  const ends = [];  // where each share stopped
  for (const { from, to, end, cut } of shares) {
    const share = { from, to, end };
    let last = from;
    const take = (quantumLeft, quantumRight, frame, count) => {
      for (let i = 0; i < count; i++) {
        left[frame + i] += quantumLeft[i];
        right[frame + i] += quantumRight[i];
      }
      last = frame + count;
    };
    const onProgress = (done) => {
      if (cut && from + done >= cut.after && share.to !== cut.at) Object.assign(share, { to: cut.at, end: cut.end });
    };
    await renderShare({ midi, bank, share, take, onProgress });
    ends.push(last);
  }
  const whole = await onePass(midi, soundFont, frames);
  return { actual: toSteps(left, right), expected: toSteps(whole.left, whole.right), ends };
}

function assertAlike({ actual, expected }) {
  const { shift, correlation, most } = compareSteps(expected, actual);
  assert.equal(shift, 0);
  assert.ok(correlation > 0.99999, `correlation ${correlation}`);
  assert.ok(most <= 1, `a sample is ${most} steps off`);
}

test("shares rendered apart add up to the one pass", async () => {
  // The opening 40 s of a short piece, in three shares, the later two
  // each starting in the middle of notes and of the reverb's tail.
  const { bytes } = nativePiece(4102446918, "Asia/Kolkata");
  const frames = 40 * SAMPLE_RATE;
  const notes = readPiece(bytes).tracks.flatMap((track) => track.notes);
  const shares = planShares(frames, 3, notes);
  assert.equal(shares.length, 3);
  const sounding = (frame) => notes.some(({ start, length }) => start * SAMPLE_RATE < frame && (start + length) * SAMPLE_RATE > frame);
  assert.ok(sounding(shares[1].from) && sounding(shares[2].from), "no note sounds across a share's start");
  assertAlike(await sharesAndOnePass(bytes, shares, frames));
});

test("a share cut short as it renders, and the rest of it rendered apart, add up to the one pass", async () => {
  // The opening 40 s of a short piece in two shares; the first, once it
  // has come 4 s, is cut where it keeps about a third of what is left, and
  // the rest is a share of its own, as a worker that has finished takes it.
  const { bytes } = nativePiece(4102446918, "Asia/Kolkata");
  const frames = 40 * SAMPLE_RATE;
  const notes = readPiece(bytes).tracks.flatMap((track) => track.notes);
  const planner = shareOut(frames, notes);
  const [first, second] = planner.plan(2);
  const after = 4 * SAMPLE_RATE;
  const { at, end } = planner.split(first, after, 1 / 3);
  assert.ok(at > after && at < first.to, `cut at ${at / SAMPLE_RATE} s of a stretch to ${first.to / SAMPLE_RATE} s`);
  const shares = [{ ...first, cut: { after, at, end } }, { from: at, to: first.to, end: first.end }, second];
  assertAlike(await sharesAndOnePass(bytes, shares, frames));
  // Past the last note's start nothing is left to take over: a share
  // started there would find the sequencer past the piece's end.
  const lastStart = Math.max(...notes.map(({ start }) => start)) * SAMPLE_RATE;
  assert.equal(planner.split({ ...second, to: frames, own: second.from }, lastStart - SAMPLE_RATE, 1 / 2), undefined);
});

test("a key held into the next share and struck again there ends each note at its own time", async () => {
  const frames = 6 * SAMPLE_RATE;
  const boundary = 172 * QUANTUM;  // 0.5 s
  const shares = [{ from: 0, to: boundary, end: frames }, { from: boundary, to: frames, end: frames }];
  assertAlike(await sharesAndOnePass(KEY_STRUCK_AGAIN, shares, frames));
});

test("a share that has fallen quiet stops, after its stretch or the piece's end, with no more to add", async () => {
  // The first note's share may render to 14 s, and the second's stretch
  // runs to 14 s; the piece ends at 3 s, and the notes and the reverb die
  // away long before 14 s.
  const frames = 14 * SAMPLE_RATE;
  const boundary = 172 * QUANTUM;  // 0.5 s
  const shares = [{ from: 0, to: boundary, end: frames }, { from: boundary, to: frames, end: frames }];
  const result = await sharesAndOnePass(KEY_STRUCK_AGAIN, shares, frames);
  assertAlike(result);
  for (const [k, end] of result.ends.entries()) {
    assert.ok(end < frames - 2 * SAMPLE_RATE, `share ${k} stopped at ${end / SAMPLE_RATE} s`);
  }
});
