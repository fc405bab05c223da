// The WAV's renderer under node, against spessasynth_core itself. The
// renderer leans on how the library works inside, and these fail when an
// upgrade changes it:
// - our faster reverb and chorus are the library's own, bit for bit, in
//   every setting;
// - skipped ahead, they are where running on silence would have left them;
// - the synthesizer's clock is the running sum the renderer starts a
//   stretch at;
// - stretches rendered apart join into the one pass.
//
// Reads TOMBREL_PAGE (beside it, the SoundFont) and TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { test } from "node:test";
import { FastChorus } from "../../web/src/chorus.js";
import { FastReverb } from "../../web/src/reverb.js";
import { QUANTUM, SAMPLE_RATE, clockAt, renderStretch } from "../../web/src/render.js";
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

// Bit for bit, or as near as a sign of a zero (which no WAV keeps).
function assertSameSound(actual, expected, what) {
  for (const [side, samples] of Object.entries(expected)) {
    const at = samples.findIndex((sample, i) => sample !== actual[side][i]);
    assert.equal(at, -1, `${what}, ${side}: ${actual[side][at]} for ${samples[at]} at sample ${at}`);
  }
}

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
  ...REVERBS.map((settings) => ({ kind: "reverb", make: () => new FastReverb(SAMPLE_RATE, QUANTUM), settings })),
  ...CHORUSES.map((settings) => ({ kind: "chorus", make: () => new FastChorus(SAMPLE_RATE), settings })),
];

test("the faster reverb and chorus sound bit for bit as the library's, in every setting", () => {
  const sound = bursts(3 * SAMPLE_RATE);
  for (const { kind, make, settings } of EFFECTS) {
    const what = `${kind} ${JSON.stringify(settings)}`;
    const [library, ours] = [libraryEffects()[kind], make()];
    setUp(library, settings);
    setUp(ours, settings);
    const expected = run(library, sound);
    assertSameSound(run(ours, sound), expected, what);
    assert.deepEqual(ours.getSnapshot(), library.getSnapshot(), what);
    assert.ok(expected.left.some((sample) => Math.abs(sample - 0.25) > 0.01), `${what} is silent`);
  }
});

test("the reverb and chorus skipped ahead are where running on silence would have left them", () => {
  const sound = bursts(SAMPLE_RATE, 7);
  const cases = [[0, 0], [4, 37 * QUANTUM], [4, 3 * SAMPLE_RATE + 5 * QUANTUM], [7, 11 * QUANTUM],
    [REVERBS.length + 1, 3 * SAMPLE_RATE + 5 * QUANTUM], [REVERBS.length + 3, 11 * QUANTUM]];
  for (const [index, frames] of cases) {
    const { kind, make, settings } = EFFECTS[index];
    const [ran, skipped] = [make(), make()];
    setUp(ran, settings);
    setUp(skipped, settings);
    run(ran, new Float32Array(frames));
    skipped.skipTo(frames);
    assertSameSound(run(skipped, sound), run(ran, sound), `${kind} ${index} after ${frames} frames`);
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
