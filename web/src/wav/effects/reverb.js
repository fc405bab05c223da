// Derived from the reverb of spessasynth_core 4.3.22
// (src/synthesizer/audio_engine/effects/: reverb/reverb.ts,
// reverb/dattorro.ts and delay_line.ts), copyright spessasus, licensed
// under the Apache License, Version 2.0
// (http://www.apache.org/licenses/LICENSE-2.0; the page's licences hold its
// text). Its hall is the plate reverberator of Jon Dattorro's "Effect
// Design, Part 1: Reverberator and Other Filters" (J. Audio Eng. Soc.
// 45(9), 1997), as the library adapts it from khoin's DattorroReverbNode
// (public domain). Changed from the library's as follows.
//
// The synthesizer's own reverb, rewritten to run faster: the same
// arithmetic in the same order as spessasynth_core's, but on locals and
// typed arrays instead of helper calls on mixed arrays, and with its
// modulation stepped by rotation instead of two trigonometric calls a
// sample, so that its output is the library's to within rounding. The
// reverb runs over every sample of a render, sounding or not, and the
// library's takes nearly half of it.
//
// The synthesizer takes it through its public reverbProcessor option. Its
// numbers and its parameter arithmetic are copied from the library version
// that web/package-lock.json pins; tests/web/render_test.mjs renders with
// both and fails on a difference of more than a 30th of a 16-bit step, as
// an upgrade might bring.
//
// A render in shares needs one more thing the library's reverb cannot do:
// skipTo(frame) puts its free-running parts (the modulation's phase and the
// positions in its delay lines) where a render from the first frame would
// have them, holding nothing.

const HALL_DELAY_SECONDS = [
  0.004771345, 0.003595309, 0.012734787, 0.009307483, 0.022579886, 0.149625349,
  0.060481839, 0.1249958, 0.030509727, 0.141695508, 0.089244313, 0.106280031,
];
const HALL_TAP_SECONDS = [
  0.008937872, 0.099929438, 0.064278754, 0.067067639, 0.066866033, 0.006283391, 0.035818689,
  0.011861161, 0.121870905, 0.041262054, 0.08981553, 0.070931756, 0.011256342, 0.004065724,
];
// Characters 6 and 7 are echoes, not reverbs.
const DELAY_CHARACTER = 6;
const PANNING_DELAY_CHARACTER = 7;
const DELAY_GAIN = 1.5;
// The hall's modulation runs at these multiples of its phase.
const MODULATION_1 = 6.28;
const MODULATION_2 = 6.2847;

// Per character 0 to 5: the hall's damping, and how its time, gain and
// pre-lowpass are scaled.
const CHARACTERS = [
  { damping: 0.85, time: 0.9, gain: 0.9, lowpass: 0.2 },
  { damping: 0.2, time: 1, gain: 0.7, lowpass: 0.2, diffusion1: 0.6, diffusion2: 0.64 },
  { damping: 0.56, time: 1, gain: 0.75, lowpass: 0.1, diffusion1: 0.6, diffusion2: 0.64 },
  { damping: 0.3, time: 1.3, gain: 1.25, lowpass: 0, diffusion1: 0.66, diffusion2: 0.7 },
  { damping: 0.1, time: 1.2, gain: 1, lowpass: 0.1, diffusion1: 0.67, diffusion2: 0.69 },
  { damping: 0.65, time: 0.5, gain: 0.75, lowpass: 0 },
];
const DEFAULT_CHARACTER = { damping: 0.005, time: 1, gain: 1, lowpass: 0, diffusion1: 0.7, diffusion2: 0.5 };

// A plain delay line: it overwrites its output.
class Echo {
  constructor(length) {
    this.buffer = new Float32Array(length);
    this.length = length;
    this.samples = length - 5;
    this.feedback = 0;
    this.gain = 1;
    this.write = 0;
  }

  setTime(samples) {
    this.samples = Math.min(this.length, samples) | 0;
  }

  process(input, output, count) {
    const { buffer, length, samples: delay, feedback, gain } = this;
    let write = this.write;
    for (let i = 0; i < count; i++) {
      let read = write - delay;
      if (read < 0) read += length;
      const delayed = buffer[read];
      output[i] = delayed * gain;
      buffer[write] = input[i] + delayed * feedback;
      if (++write >= length) write = 0;
    }
    this.write = write;
  }
}

// Dattorro's plate, as the library adapts it: its state and its loop.
class Hall {
  constructor(sampleRate) {
    this.sampleRate = sampleRate;
    this.preDelay = 0;
    this.preLPF = 0.5;
    this.inputDiffusion1 = 0.75;
    this.inputDiffusion2 = 0.625;
    this.decay = 0.5;
    this.decayDiffusion1 = 0.7;
    this.decayDiffusion2 = 0.5;
    this.damping = 0.005;
    this.excursionRate = 0.1;
    this.excursionDepth = 0.2;
    this.gain = 1;
    this.lp1 = 0;
    this.lp2 = 0;
    this.lp3 = 0;
    this.phase = 0;
    this.preDelayWrite = 0;
    this.preDelayLength = sampleRate;
    this.preDelayLine = new Float32Array(sampleRate);
    this.lines = HALL_DELAY_SECONDS.map((seconds) => {
      const length = Math.round(seconds * sampleRate);
      const size = 2 ** Math.ceil(Math.log2(length));
      return { buffer: new Float32Array(size), length, mask: size - 1 };
    });
    // Every line's reading place moves one sample a sample, and its writing
    // place runs length - 1 ahead: one count, wrapped at the longest size,
    // gives both.
    this.count = 0;
    this.countMask = Math.max(...this.lines.map((line) => line.mask));
    this.taps = Int16Array.from(HALL_TAP_SECONDS, (seconds) => Math.round(seconds * sampleRate));
  }

  skipTo(frame, phaseStep) {
    this.count = frame & this.countMask;
    this.preDelayWrite = frame % this.preDelayLength;
    // Running, the phase is a sum rounded at every step; a product is the
    // same to within 1e-8, and a sum over millions of frames took a
    // starting worker a tenth of a second.
    this.phase = frame * phaseStep;
  }

  process(input, outputLeft, outputRight, startIndex, sampleCount) {
    const pd = this.preDelay | 0;
    const fi = this.inputDiffusion1;
    const si = this.inputDiffusion2;
    const dc = this.decay;
    const ft = this.decayDiffusion1;
    const st = this.decayDiffusion2;
    const dp = 1 - this.damping;
    const ex = this.excursionRate / this.sampleRate;
    const ed = (this.excursionDepth * this.sampleRate) / 1e3;
    const preLPF = this.preLPF;
    const gain = this.gain;
    const preDelay = this.preDelayLine;
    const preLength = this.preDelayLength;
    const blockStart = this.preDelayWrite;
    for (let j = 0, at = blockStart; j < sampleCount; j++) {
      preDelay[at] = input[j];
      if (++at === preLength) at = 0;
    }
    let preRead = (preLength + blockStart - pd) % preLength;

    const [l0, l1, l2, l3, l4, l5, l6, l7, l8, l9, l10, l11] = this.lines;
    const b0 = l0.buffer, b1 = l1.buffer, b2 = l2.buffer, b3 = l3.buffer, b4 = l4.buffer, b5 = l5.buffer;
    const b6 = l6.buffer, b7 = l7.buffer, b8 = l8.buffer, b9 = l9.buffer, b10 = l10.buffer, b11 = l11.buffer;
    const m0 = l0.mask, m1 = l1.mask, m2 = l2.mask, m3 = l3.mask, m4 = l4.mask, m5 = l5.mask;
    const m6 = l6.mask, m7 = l7.mask, m8 = l8.mask, m9 = l9.mask, m10 = l10.mask, m11 = l11.mask;
    const o0 = l0.length - 1, o1 = l1.length - 1, o2 = l2.length - 1, o3 = l3.length - 1;
    const o4 = l4.length - 1, o5 = l5.length - 1, o6 = l6.length - 1, o7 = l7.length - 1;
    const o8 = l8.length - 1, o9 = l9.length - 1, o10 = l10.length - 1, o11 = l11.length - 1;
    const taps = this.taps;
    const t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4], t5 = taps[5], t6 = taps[6];
    const t7 = taps[7], t8 = taps[8], t9 = taps[9], t10 = taps[10], t11 = taps[11], t12 = taps[12], t13 = taps[13];
    const countMask = this.countMask;
    let count = this.count;
    let lp1 = this.lp1, lp2 = this.lp2, lp3 = this.lp3;
    let phase = this.phase;
    // The modulation's two sinusoids, cos(6.28 phase) and sin(6.2847 phase),
    // stepped by rotation from their values at the block's start: the same
    // to within 1e-13, without two calls to Math.cos and Math.sin a sample,
    // which took half the reverb's time.
    const [step1, step2] = [ex * MODULATION_1, ex * MODULATION_2];
    const [cosStep1, sinStep1, cosStep2, sinStep2] = [Math.cos(step1), Math.sin(step1), Math.cos(step2), Math.sin(step2)];
    let cos1 = Math.cos(phase * MODULATION_1), sin1 = Math.sin(phase * MODULATION_1);
    let cos2 = Math.cos(phase * MODULATION_2), sin2 = Math.sin(phase * MODULATION_2);

    for (let i = 0; i < sampleCount; i++) {
      const r0 = count & m0, r1 = count & m1, r2 = count & m2, r3 = count & m3;
      const r4 = count & m4, r5 = count & m5, r6 = count & m6, r7 = count & m7;
      const r8 = count & m8, r9 = count & m9, r10 = count & m10, r11 = count & m11;

      lp1 += preLPF * (preDelay[preRead] - lp1);
      if (++preRead === preLength) preRead = 0;
      let pre = (b0[(count + o0) & m0] = lp1 - fi * b0[r0]);
      pre = b1[(count + o1) & m1] = fi * (pre - b1[r1]) + b0[r0];
      pre = b2[(count + o2) & m2] = fi * pre + b1[r1] - si * b2[r2];
      pre = b3[(count + o3) & m3] = si * (pre - b3[r3]) + b2[r2];
      const split = si * pre + b3[r3];
      const exc = ed * (1 + cos1);
      const exc2 = ed * (1 + sin2);
      const nextCos1 = cos1 * cosStep1 - sin1 * sinStep1;
      sin1 = sin1 * cosStep1 + cos1 * sinStep1;
      cos1 = nextCos1;
      const nextCos2 = cos2 * cosStep2 - sin2 * sinStep2;
      sin2 = sin2 * cosStep2 + cos2 * sinStep2;
      cos2 = nextCos2;

      // The modulated reads: a cubic between four samples. Each is read
      // twice in the library, with nothing written between that it reads.
      let whole = ~~exc;
      let frac = exc - whole;
      let at = whole + r4 - 1;
      let x0 = b4[at++ & m4], x1 = b4[at++ & m4], x2 = b4[at++ & m4], x3 = b4[at & m4];
      let a = (3 * (x1 - x2) - x0 + x3) / 2, b = 2 * x2 + x0 - (5 * x1 + x3) / 2, c = (x2 - x0) / 2;
      const mod4 = ((a * frac + b) * frac + c) * frac + x1;

      let temp = (b4[(count + o4) & m4] = split + dc * b11[r11] + ft * mod4);
      b5[(count + o5) & m5] = mod4 - ft * temp;
      lp2 += dp * (b5[r5] - lp2);
      temp = b6[(count + o6) & m6] = dc * lp2 - st * b6[r6];
      b7[(count + o7) & m7] = b6[r6] + st * temp;

      whole = ~~exc2;
      frac = exc2 - whole;
      at = whole + r8 - 1;
      x0 = b8[at++ & m8]; x1 = b8[at++ & m8]; x2 = b8[at++ & m8]; x3 = b8[at & m8];
      a = (3 * (x1 - x2) - x0 + x3) / 2; b = 2 * x2 + x0 - (5 * x1 + x3) / 2; c = (x2 - x0) / 2;
      const mod8 = ((a * frac + b) * frac + c) * frac + x1;

      temp = b8[(count + o8) & m8] = split + dc * b7[r7] + ft * mod8;
      b9[(count + o9) & m9] = mod8 - ft * temp;
      lp3 += dp * (b9[r9] - lp3);
      temp = b10[(count + o10) & m10] = dc * lp3 - st * b10[r10];
      b11[(count + o11) & m11] = b10[r10] + st * temp;

      const left = b9[(r9 + t0) & m9] + b9[(r9 + t1) & m9] - b10[(r10 + t2) & m10] + b11[(r11 + t3) & m11] -
        b5[(r5 + t4) & m5] - b6[(r6 + t5) & m6] - b7[(r7 + t6) & m7];
      const out = i + startIndex;
      outputLeft[out] += left * gain;
      const right = b5[(r5 + t7) & m5] + b5[(r5 + t8) & m5] - b6[(r6 + t9) & m6] + b7[(r7 + t10) & m7] -
        b9[(r9 + t11) & m9] - b10[(r10 + t12) & m10] - b11[(r11 + t13) & m11];
      outputRight[out] += right * gain;
      phase += ex;
      count = (count + 1) & countMask;
    }
    this.count = count;
    this.lp1 = lp1;
    this.lp2 = lp2;
    this.lp3 = lp3;
    this.phase = phase;
    this.preDelayWrite = (blockStart + sampleCount) % preLength;
  }
}

// A reverb processor for spessasynth_core's SynthProcessorOptions.
export class FastReverb {
  constructor(sampleRate, maxBufferSize) {
    this.sampleRate = sampleRate;
    this.hall = new Hall(sampleRate);
    this.echoLeft = new Echo(sampleRate);
    this.echoRight = new Echo(sampleRate);
    this.echoLeftOutput = new Float32Array(maxBufferSize);
    this.echoRightOutput = new Float32Array(maxBufferSize);
    this.echoLeftInput = new Float32Array(maxBufferSize);
    this.echoLowpassed = new Float32Array(maxBufferSize);
    this.lowpassAlpha = 0;
    this.lowpassState = 0;
    this.timeScale = 1;
    this.gainScale = 1;
    this.lowpassShift = 0;
    this.echoGain = 1;
    this.panningFeedback = 0;
    this._delayFeedback = 0;
    this._character = 0;
    this._time = 0;
    this._preDelayTime = 0;
    this._level = 0;
    this._preLowpass = 0;
  }

  // Where a render from frame 0 would have the free-running parts after
  // `frame` frames, all rendered with the present settings.
  skipTo(frame) {
    this.hall.skipTo(frame, this.hall.excursionRate / this.sampleRate);
    this.echoLeft.write = frame % this.echoLeft.length;
    this.echoRight.write = frame % this.echoRight.length;
  }

  get delayFeedback() {
    return this._delayFeedback;
  }

  set delayFeedback(value) {
    this._delayFeedback = value;
    this.updateFeedback();
  }

  get character() {
    return this._character;
  }

  set character(value) {
    this._character = value;
    const { damping, time, gain, lowpass, diffusion1, diffusion2 } =
      CHARACTERS[value] ? { ...DEFAULT_CHARACTER, ...CHARACTERS[value] } : DEFAULT_CHARACTER;
    const hall = this.hall;
    hall.damping = damping;
    this.timeScale = time;
    this.gainScale = gain;
    this.lowpassShift = lowpass;
    hall.inputDiffusion1 = 0.75;
    hall.inputDiffusion2 = 0.625;
    hall.decayDiffusion1 = diffusion1;
    hall.decayDiffusion2 = diffusion2;
    hall.excursionRate = 0.5;
    hall.excursionDepth = 0.7;
    this.updateTime();
    this.updateGain();
    this.updateLowpass();
    this.updateFeedback();
    this.echoLeft.buffer.fill(0);
    this.echoRight.buffer.fill(0);
  }

  get time() {
    return this._time;
  }

  set time(value) {
    this._time = value;
    this.updateTime();
  }

  get preDelayTime() {
    return this._preDelayTime;
  }

  set preDelayTime(value) {
    this._preDelayTime = value;
    this.hall.preDelay = (value / 1e3) * this.sampleRate;
  }

  get level() {
    return this._level;
  }

  set level(value) {
    this._level = value;
    this.updateGain();
  }

  get preLowpass() {
    return this._preLowpass;
  }

  set preLowpass(value) {
    this._preLowpass = value;
    const cutoff = 8e3 * 0.63 ** value;
    this.lowpassAlpha = 1 - Math.exp((-2 * Math.PI * cutoff) / this.sampleRate);
    this.updateLowpass();
  }

  process(input, outputLeft, outputRight, startIndex, sampleCount) {
    if (this._character === DELAY_CHARACTER) {
      const echoIn = this.lowpassed(input, sampleCount);
      this.echoLeft.process(echoIn, this.echoLeftOutput, sampleCount);
      const gain = this.echoGain;
      const echo = this.echoLeftOutput;
      for (let i = 0, out = startIndex; i < sampleCount; i++, out++) {
        const sample = echo[i] * gain;
        outputRight[out] += sample;
        outputLeft[out] += sample;
      }
    } else if (this._character === PANNING_DELAY_CHARACTER) {
      const echoIn = this.lowpassed(input, sampleCount);
      const feedback = this.panningFeedback;
      const { echoLeftInput, echoLeftOutput, echoRightOutput } = this;
      for (let i = 0; i < sampleCount; i++) echoLeftInput[i] = echoIn[i] + echoRightOutput[i] * feedback;
      this.echoLeft.process(echoLeftInput, echoLeftOutput, sampleCount);
      this.echoRight.process(echoLeftOutput, echoRightOutput, sampleCount);
      const gain = this.echoGain;
      for (let i = 0, out = startIndex; i < sampleCount; i++, out++) {
        outputLeft[out] += echoLeftOutput[i] * gain;
        outputRight[out] += echoRightOutput[i] * gain;
      }
    } else {
      this.hall.process(input, outputLeft, outputRight, startIndex, sampleCount);
    }
  }

  lowpassed(input, sampleCount) {
    if (this._preLowpass <= 0) return input;
    const output = this.echoLowpassed;
    const a = this.lowpassAlpha;
    let z = this.lowpassState;
    for (let i = 0; i < sampleCount; i++) {
      z += a * (input[i] - z);
      output[i] = z;
    }
    this.lowpassState = z;
    return output;
  }

  getSnapshot() {
    return {
      level: this._level,
      preLowpass: this._preLowpass,
      character: this._character,
      time: this._time,
      delayFeedback: this._delayFeedback,
      preDelayTime: this._preDelayTime,
    };
  }

  updateFeedback() {
    const feedback = 1 - (1 - this._delayFeedback / 127) ** 1.9;
    if (this._character === DELAY_CHARACTER) {
      this.echoLeft.feedback = feedback * 0.73;
    } else {
      this.echoLeft.feedback = this.echoRight.feedback = 0;
      this.panningFeedback = feedback * 0.73;
    }
  }

  updateLowpass() {
    this.hall.preLPF = Math.min(1, 0.1 + (7 - this._preLowpass) / 14 + this.lowpassShift);
  }

  updateGain() {
    this.hall.gain = (this._level / 345) * this.gainScale;
    this.echoGain = (this._level / 127) * DELAY_GAIN;
  }

  updateTime() {
    const t = this._time / 127;
    this.hall.decay = this.timeScale * (0.05 + 0.65 * t);
    const samples = Math.max(21, (t * this.sampleRate * 0.4468) | 0);
    if (this._character === PANNING_DELAY_CHARACTER) {
      this.echoLeft.setTime(Math.floor(samples / 2));
      this.echoRight.setTime(Math.floor(samples / 2));
    } else {
      this.echoLeft.setTime(samples);
    }
  }
}
