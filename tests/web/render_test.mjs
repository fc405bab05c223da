// The WAV's renderer under node, against spessasynth_core itself. The
// renderer leans on how the library works inside, and these fail when an
// upgrade changes it:
// - our faster reverb is the library's own, bit for bit, in every character;
// - a reverb skipped ahead is where running on silence would have left it;
// - the synthesizer's clock is the running sum the renderer starts a
//   stretch at;
// - stretches rendered apart join into the one pass.
//
// Reads TOMBREL_PAGE (beside it, the SoundFont) and TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { test } from "node:test";
import { FastReverb } from "../../web/src/reverb.js";
import { QUANTUM, SAMPLE_RATE, clockAt, renderStretch } from "../../web/src/render.js";
import { nativePiece } from "./native.mjs";
import { compareSteps, core, onePass, pageSoundFont, toSteps } from "./one_pass.mjs";

const PAGE = process.env.TOMBREL_PAGE;

// A deterministic sound to feed a reverb: bursts of noise between silences.
function bursts(frames, seed = 1) {
  const sound = new Float32Array(frames);
  let state = seed;
  for (let i = 0; i < frames; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    sound[i] = Math.floor(i / 5000) % 3 === 0 ? (state / 2 ** 32 - 0.5) * 0.8 : 0;
  }
  return sound;
}

// The library's own reverb, as its synthesizer makes it.
function libraryReverb() {
  return new core.SpessaSynthProcessor(SAMPLE_RATE, {}).reverbProcessor;
}

// Sets a reverb as the synthesizer's reverb macros and GS messages do.
function setUp(reverb, { character, level, time, preLowpass, delayFeedback, preDelayTime }) {
  reverb.level = level;
  reverb.preDelayTime = 0;
  reverb.character = character;
  reverb.preLowpass = preLowpass;
  reverb.time = time;
  reverb.delayFeedback = delayFeedback;
  reverb.preDelayTime = preDelayTime;
}

// Runs the sound through, a quantum at a time, into outputs that start at
// `offset` and hold something already, as the synthesizer's do.
function run(reverb, sound, offset = 3) {
  const left = new Float32Array(sound.length + offset).fill(0.25);
  const right = new Float32Array(sound.length + offset).fill(-0.25);
  for (let at = 0; at < sound.length; at += QUANTUM) {
    const count = Math.min(QUANTUM, sound.length - at);
    const input = new Float32Array(QUANTUM);
    input.set(sound.subarray(at, at + count));
    reverb.process(input, left, right, offset + at, count);
  }
  return { left, right };
}

// Every character, with settings from the reverb macros and beyond them.
const SETTINGS = [
  { character: 0, level: 64, time: 80, preLowpass: 3, delayFeedback: 0, preDelayTime: 0 },
  { character: 1, level: 64, time: 56, preLowpass: 4, delayFeedback: 0, preDelayTime: 0 },
  { character: 2, level: 90, time: 72, preLowpass: 0, delayFeedback: 0, preDelayTime: 20 },
  { character: 3, level: 64, time: 72, preLowpass: 4, delayFeedback: 0, preDelayTime: 0 },
  { character: 4, level: 64, time: 64, preLowpass: 0, delayFeedback: 0, preDelayTime: 0 },
  { character: 5, level: 127, time: 127, preLowpass: 7, delayFeedback: 0, preDelayTime: 127 },
  { character: 6, level: 64, time: 40, preLowpass: 5, delayFeedback: 32, preDelayTime: 0 },
  { character: 7, level: 64, time: 64, preLowpass: 0, delayFeedback: 96, preDelayTime: 0 },
];

test("the faster reverb sounds bit for bit as the library's, in every character", () => {
  const sound = bursts(2 * SAMPLE_RATE);
  for (const settings of SETTINGS) {
    const [library, ours] = [libraryReverb(), new FastReverb(SAMPLE_RATE, QUANTUM)];
    setUp(library, settings);
    setUp(ours, settings);
    const expected = run(library, sound);
    const actual = run(ours, sound);
    assert.deepEqual(ours.getSnapshot(), library.getSnapshot(), `character ${settings.character}`);
    for (const side of ["left", "right"]) {
      assert.ok(Buffer.from(actual[side].buffer).equals(Buffer.from(expected[side].buffer)),
        `character ${settings.character}, ${side}: the sound differs`);
    }
    assert.ok(expected.left.some((sample) => Math.abs(sample - 0.25) > 0.01), `character ${settings.character} is silent`);
  }
});

test("a reverb skipped ahead is where running on silence would have left it", () => {
  const sound = bursts(SAMPLE_RATE, 7);
  for (const [character, frames] of [[4, 0], [4, 37 * QUANTUM], [4, 3 * SAMPLE_RATE + 5 * QUANTUM], [7, 11 * QUANTUM]]) {
    const settings = SETTINGS[character];
    const [ran, skipped] = [new FastReverb(SAMPLE_RATE, QUANTUM), new FastReverb(SAMPLE_RATE, QUANTUM)];
    setUp(ran, settings);
    setUp(skipped, settings);
    run(ran, new Float32Array(frames));
    skipped.skipTo(frames);
    const expected = run(ran, sound);
    const actual = run(skipped, sound);
    for (const side of ["left", "right"]) {
      assert.ok(Buffer.from(actual[side].buffer).equals(Buffer.from(expected[side].buffer)),
        `character ${character} after ${frames} frames, ${side}: the sound differs`);
    }
  }
});

test("the synthesizer's clock is the running sum a stretch starts at", () => {
  const synth = new core.SpessaSynthProcessor(SAMPLE_RATE, {});
  const [left, right] = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  for (let quanta = 1; quanta <= 20000; quanta++) {
    synth.process(left, right, 0, QUANTUM);
    if (quanta % 4999 === 0) assert.equal(synth.currentTime, clockAt(quanta * QUANTUM), `after ${quanta} quanta`);
  }
});

test("stretches rendered apart join into the one pass", async () => {
  // The opening 40 s of a short piece, in three stretches, the later two
  // each starting in the middle of notes and of the reverb's tail.
  const midi = nativePiece(4102446918, "Asia/Kolkata").bytes;
  const soundFont = pageSoundFont(PAGE);
  const frames = 40 * SAMPLE_RATE;
  const bounds = [0, 5000 * QUANTUM, 9001 * QUANTUM, frames];
  const whole = await onePass(midi, soundFont, frames);
  const parts = [];
  for (let k = 0; k + 1 < bounds.length; k++) {
    parts.push(await renderStretch({ midi, soundFont, from: bounds[k], to: bounds[k + 1] }));
  }
  const join = (side) => {
    const joined = new Float32Array(frames);
    parts.forEach((part, k) => joined.set(part[side], bounds[k]));
    return joined;
  };
  const expected = toSteps(whole.left, whole.right);
  const actual = toSteps(join("left"), join("right"));
  const { shift, correlation, most } = compareSteps(expected, actual);
  assert.equal(shift, 0);
  assert.ok(correlation > 0.99999, `correlation ${correlation}`);
  assert.ok(most <= 1, `a sample is ${most} steps off`);
  // The first stretch starts where the one pass does, so it is the one pass.
  assert.ok(Buffer.from(parts[0].left.buffer, parts[0].left.byteOffset, parts[0].left.byteLength)
    .equals(Buffer.from(whole.left.buffer, 0, parts[0].left.byteLength)), "the first stretch differs from the one pass");
});
