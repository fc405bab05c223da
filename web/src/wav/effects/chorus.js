// Derived from the chorus of spessasynth_core 4.3.22
// (src/synthesizer/audio_engine/effects/chorus/chorus.ts), copyright
// spessasus, licensed under the Apache License, Version 2.0
// (http://www.apache.org/licenses/LICENSE-2.0; the page's licences hold its
// text). Changed from the library's as follows.
//
// The synthesizer's own chorus, with the same arithmetic in the same order
// as spessasynth_core's, so that it sounds bit for bit as the library's
// (but for the sign of a zero, which no WAV keeps). Two things set it
// apart, both for rendering a piece in slices:
// - skipTo(frame) puts its free-running parts, the modulation's phase and
//   the place in its delay lines, where a render from the first frame would
//   have them, the phase to within rounding;
// - while it holds nothing and is given nothing, as in a piece that sends
//   nothing to it, it only moves those parts on: it would add only zeros.
//
// The synthesizer takes it through its public chorusProcessor option. Its
// numbers and its parameter arithmetic are copied from the library version
// that web/package-lock.json pins; tests/web/render_test.mjs renders with
// both and fails on any difference.

const CHORUS_GAIN = 1.3;

export class FastChorus {
  constructor(sampleRate) {
    this.sampleRate = sampleRate;
    this.leftBuffer = new Float32Array(sampleRate);
    this.rightBuffer = new Float32Array(sampleRate);
    this.phase = 0;
    this.write = 0;
    // How many samples in a row it has written zeros: once that is the
    // whole buffer, it holds nothing.
    this.zerosWritten = sampleRate;
    this.gain = 0.5;
    this.reverbGain = 0;
    this.delayGain = 0;
    this.depthSamples = 0;
    this.delaySamples = 1;
    this.rateInc = 0;
    this.feedbackGain = 0;
    this.lowpassAlpha = 0;
    this.lowpassState = 0;
    this._sendLevelToReverb = 0;
    this._sendLevelToDelay = 0;
    this._preLowpass = 0;
    this._depth = 0;
    this._delay = 0;
    this._feedback = 0;
    this._rate = 0;
    this._level = 64;
    this.preLowpass = 0;
  }

  // Where a render from frame 0 would have the free-running parts after
  // `frame` frames, all rendered with the present settings.
  skipTo(frame) {
    this.write = frame % this.leftBuffer.length;
    // Running, the phase is a sum rounded at every step and wrapped at 1; a
    // product's fraction is the same to within 1e-9, and a sum over
    // millions of frames took a starting worker a tenth of a second.
    const turns = frame * this.rateInc;
    this.phase = turns - Math.floor(turns);
  }

  get sendLevelToReverb() {
    return this._sendLevelToReverb;
  }

  set sendLevelToReverb(value) {
    this._sendLevelToReverb = value;
    this.reverbGain = value / 127;
  }

  get sendLevelToDelay() {
    return this._sendLevelToDelay;
  }

  set sendLevelToDelay(value) {
    this._sendLevelToDelay = value;
    this.delayGain = value / 127;
  }

  get preLowpass() {
    return this._preLowpass;
  }

  set preLowpass(value) {
    this._preLowpass = value;
    const cutoff = 8e3 * 0.63 ** value;
    this.lowpassAlpha = 1 - Math.exp((-2 * Math.PI * cutoff) / this.sampleRate);
  }

  get depth() {
    return this._depth;
  }

  set depth(value) {
    this._depth = value;
    this.depthSamples = (value / 127) * 0.025 * this.sampleRate;
  }

  get delay() {
    return this._delay;
  }

  set delay(value) {
    this._delay = value;
    this.delaySamples = Math.max(1, (value / 127) * 0.025 * this.sampleRate);
  }

  get feedback() {
    return this._feedback;
  }

  set feedback(value) {
    this._feedback = value;
    this.feedbackGain = value * 0.00763;
  }

  get rate() {
    return this._rate;
  }

  set rate(value) {
    this._rate = value;
    this.rateInc = (value * 0.122) / this.sampleRate;
  }

  get level() {
    return this._level;
  }

  set level(value) {
    this.gain = (value / 127) * CHORUS_GAIN;
    this._level = value;
  }

  process(input, outputLeft, outputRight, outputReverb, outputDelay, startIndex, sampleCount) {
    const bufferL = this.leftBuffer;
    const bufferR = this.rightBuffer;
    const bufferLen = bufferL.length;
    const rateInc = this.rateInc;
    let phase = this.phase;
    let write = this.write;
    let z = this.lowpassState;
    if (this.zerosWritten >= bufferLen && z === 0 && silent(input, sampleCount)) {
      this.phase = advancePhase(phase, rateInc, sampleCount);
      this.write = (write + sampleCount) % bufferLen;
      return;
    }
    const depth = this.depthSamples;
    const delay = this.delaySamples;
    const gain = this.gain;
    const reverbGain = this.reverbGain;
    const delayGain = this.delayGain;
    const feedback = this.feedbackGain;
    const preLPF = this._preLowpass > 0;
    const a = this.lowpassAlpha;
    let zerosWritten = this.zerosWritten;
    for (let i = 0; i < sampleCount; i++) {
      let inputSample = input[i];
      if (preLPF) {
        z += a * (inputSample - z);
        inputSample = z;
      }
      const lfo = 2 * Math.abs(phase - 0.5);
      const outL = readDelayed(bufferL, write, Math.max(1, Math.min(delay + lfo * depth, bufferLen)));
      const writtenL = (bufferL[write] = inputSample + outL * feedback);
      const outR = readDelayed(bufferR, write, Math.max(1, Math.min(delay + (1 - lfo) * depth, bufferLen)));
      const o = i + startIndex;
      outputLeft[o] += outL * gain;
      outputRight[o] += outR * gain;
      const mono = (outL + outR) / 2;
      outputReverb[i] += mono * reverbGain;
      outputDelay[i] += mono * delayGain;
      const writtenR = (bufferR[write] = inputSample + outR * feedback);
      zerosWritten = writtenL === 0 && writtenR === 0 ? zerosWritten + 1 : 0;
      if (++write >= bufferLen) write = 0;
      if ((phase += rateInc) >= 1) phase -= 1;
    }
    this.write = write;
    this.phase = phase;
    this.lowpassState = z;
    this.zerosWritten = zerosWritten;
  }

  getSnapshot() {
    return {
      preLowpass: this._preLowpass,
      depth: this._depth,
      delay: this._delay,
      sendLevelToDelay: this._sendLevelToDelay,
      sendLevelToReverb: this._sendLevelToReverb,
      rate: this._rate,
      feedback: this._feedback,
      level: this._level,
    };
  }
}

function silent(input, count) {
  for (let i = 0; i < count; i++) if (input[i] !== 0) return false;
  return true;
}

// What a delay line held `delay` frames (not a whole number) before
// `write`, between its two nearest samples.
function readDelayed(buffer, write, delay) {
  const length = buffer.length;
  let at = write - delay;
  if (at < 0) at += length;
  const before = at | 0;
  let after = before + 1;
  if (after >= length) after -= length;
  const frac = at - before;
  return buffer[before] * (1 - frac) + buffer[after] * frac;
}

// The phase `frames` frames on, stepped as process() steps it, frame by
// frame: the same sum, so the same rounding.
function advancePhase(phase, step, frames) {
  let at = phase;
  for (let i = 0; i < frames; i++) if ((at += step) >= 1) at -= 1;
  return at;
}
