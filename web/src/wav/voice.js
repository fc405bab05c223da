// The synthesizer's voice renderer with its last four loops made one: the
// same arithmetic in the same order as spessasynth_core's renderVoice, so
// that its output is bit for bit the library's, but one pass over a
// quantum's samples where the library makes four (filter and gain, the dry
// mix, the reverb's send, the chorus's). The voices take most of a render.
//
// This reaches into the library's insides: each channel's renderVoice, and
// the voices', channels' and synthesizer's fields that it reads, as the
// library version that web/package-lock.json pins has them. A voice whose
// sound goes where this does not follow (the insertion effect, the delay)
// is left to the library's own. tests/web/render_test.mjs renders pieces
// with both and fails on any difference, as an upgrade might bring.

import { GeneratorTypes as G, MIDIControllers } from "spessasynth_core";

// The library's tables, each entry made as the library makes it, when
// first wanted: a worker's start should not wait for tens of thousands of
// them, of which a piece reads a few hundred. NaN is an entry not yet made.
const MIN_ABSOLUTE_CENTS = -20000;
const MAX_ABSOLUTE_CENTS = 16500;
const MIN_CENTIBELS = -16600;
const MAX_CENTIBELS = 16000;
const PAN_STEPS = 1000;
let HERTZ, GAINS, PAN_LEFT, PAN_RIGHT;

function makeTables() {
  HERTZ = new Float32Array(MAX_ABSOLUTE_CENTS - MIN_ABSOLUTE_CENTS + 1).fill(NaN);
  GAINS = new Float32Array(MAX_CENTIBELS - MIN_CENTIBELS + 1).fill(NaN);
  PAN_LEFT = new Float32Array(PAN_STEPS + 1);
  PAN_RIGHT = new Float32Array(PAN_STEPS + 1);
  for (let i = 0; i <= PAN_STEPS; i++) {
    PAN_LEFT[i] = Math.cos((Math.PI / 2) * (i / PAN_STEPS));
    PAN_RIGHT[i] = Math.sin((Math.PI / 2) * (i / PAN_STEPS));
  }
}

// Where the filter is open and passes the sound untouched.
const OPEN_FILTER_CENTS = 13500;

function absoluteCentsToHertz(cents) {
  if (cents < MIN_ABSOLUTE_CENTS || cents > MAX_ABSOLUTE_CENTS) return 440 * Math.pow(2, (cents - 6900) / 1200);
  const i = (cents - MIN_ABSOLUTE_CENTS) | 0;
  if (Number.isNaN(HERTZ[i])) HERTZ[i] = 440 * Math.pow(2, (MIN_ABSOLUTE_CENTS + i - 6900) / 1200);
  return HERTZ[i];
}

function centibelsToGain(centibels) {
  const i = (centibels - MIN_CENTIBELS) | 0;
  if (Number.isNaN(GAINS[i])) GAINS[i] = Math.pow(10, -(MIN_CENTIBELS + i) / 200);
  return GAINS[i];
}

// Puts the one-pass renderer in place of the library's on every channel
// the synthesizer has.
export function fuseVoiceLoops(synth) {
  if (!HERTZ) makeTables();
  for (const channel of synth.synthCore.midiChannels) {
    const library = channel.renderVoice;
    channel.renderVoice = (voice, timeNow, outputLeft, outputRight, startIndex, sampleCount) => {
      if (leftToLibrary(channel, voice)) library(voice, timeNow, outputLeft, outputRight, startIndex, sampleCount);
      else renderVoice(channel, voice, timeNow, outputLeft, outputRight, startIndex, sampleCount);
    };
  }
}

function leftToLibrary(channel, voice) {
  const core = channel.synthCore;
  const { effectsEnabled } = core.systemParameters;
  const insertion = channel._midiParameters.efxAssign && effectsEnabled && core.insertionActive;
  const delay = effectsEnabled && core.delayActive &&
    channel._midiControllers[MIDIControllers.variationDepth] * voice.delaySend > 0;
  return insertion || delay;
}

// The library's renderVoice up to its loops, word for word.
function renderVoice(channel, voice, timeNow, outputLeft, outputRight, startIndex, sampleCount) {
  if (!voice.isInRelease && timeNow >= voice.releaseStartTime) {
    voice.isInRelease = true;
    voice.volEnv.startRelease(voice);
    voice.modEnv.startRelease(voice);
    if (voice.loopingMode === 3) voice.wavetable.isLooping = false;
  }
  voice.hasRendered = true;
  if (!voice.isActive) return;
  const core = channel.synthCore;
  const sampleRate = core.sampleRate;
  const modulated = voice.modulatedGenerators;
  let targetKey = voice.targetKey;
  let cents = voice.pitchOffset + modulated[G.fineTune] + channel.octaveTuning[targetKey] + channel.currentTuning;
  let semitones = modulated[G.coarseTune];
  const tuning = core.tunings[channel.preset.program * 128 + voice.midiNote];
  if (tuning !== -1) {
    targetKey = Math.trunc(tuning);
    semitones += tuning - targetKey;
  }
  if (voice.portamentoFromKey > -1) {
    const elapsed = Math.min((timeNow - voice.startTime) / voice.portamentoDuration, 1);
    semitones -= (targetKey - voice.portamentoFromKey) * (1 - elapsed);
  }
  cents += (targetKey - voice.rootKey) * modulated[G.scaleTuning];
  let lowpassExcursion = 0;
  let volumeExcursionCentibels = 0;
  let voiceGain = voice.gainModifier * (1 + modulated[G.amplitude] / 1e3);
  if (timeNow >= voice.vibLfoStartTime) {
    const pitchDepth = modulated[G.vibLfoToPitch];
    const filterDepth = modulated[G.vibLfoToFilterFc];
    const amplitudeDepth = modulated[G.vibLfoAmplitudeDepth];
    if (pitchDepth !== 0 || filterDepth !== 0 || amplitudeDepth !== 0) {
      const rateInc = Math.max(0, absoluteCentsToHertz(modulated[G.freqVibLFO]) + modulated[G.vibLfoRate] / 100) *
        sampleCount / sampleRate;
      const value = 1 - 4 * Math.abs(voice.vibLfoPhase - 0.5);
      if ((voice.vibLfoPhase += rateInc) >= 1) voice.vibLfoPhase -= 1;
      cents += value * pitchDepth;
      lowpassExcursion += value * filterDepth;
      voiceGain *= 1 - ((value + 1) / 2) * (amplitudeDepth / 1e3);
    }
  }
  if (timeNow >= voice.modLfoStartTime) {
    const pitchDepth = modulated[G.modLfoToPitch];
    const volumeDepth = modulated[G.modLfoToVolume];
    const filterDepth = modulated[G.modLfoToFilterFc];
    const amplitudeDepth = modulated[G.modLfoAmplitudeDepth];
    if (pitchDepth !== 0 || filterDepth !== 0 || volumeDepth !== 0 || amplitudeDepth !== 0) {
      const rateInc = Math.max(0, absoluteCentsToHertz(modulated[G.freqModLFO]) + modulated[G.modLfoRate] / 100) *
        sampleCount / sampleRate;
      const value = 1 - 4 * Math.abs(voice.modLfoPhase - 0.5);
      if ((voice.modLfoPhase += rateInc) >= 1) voice.modLfoPhase -= 1;
      cents += value * pitchDepth;
      volumeExcursionCentibels += -value * volumeDepth;
      lowpassExcursion += value * filterDepth;
      voiceGain *= 1 - ((value + 1) / 2) * (amplitudeDepth / 1e3);
    }
  }
  const modEnvPitchDepth = modulated[G.modEnvToPitch];
  const modEnvFilterDepth = modulated[G.modEnvToFilterFc];
  if (modEnvFilterDepth !== 0 || modEnvPitchDepth !== 0) {
    const modEnv = voice.modEnv.process(voice, timeNow);
    lowpassExcursion += modEnv * modEnvFilterDepth;
    cents += modEnv * modEnvPitchDepth;
  }
  volumeExcursionCentibels -= voice.resonanceOffset;
  const centsTotal = cents + semitones * 100;
  const centsRounded = centsTotal | 0;
  if (centsRounded !== voice.tuningCents) {
    voice.tuningCents = centsRounded;
    voice.tuningRatio = Math.pow(2, centsTotal / 1200);
  }
  const gainTarget = centibelsToGain(modulated[G.initialAttenuation]) * centibelsToGain(volumeExcursionCentibels);
  if (voice.loopingMode === 2 && !voice.isInRelease) {
    voice.isActive = voice.volEnv.process(sampleCount, gainTarget);
    return;
  }
  const buffer = core.voiceBuffer;
  voice.isActive = voice.wavetable.process(sampleCount, voice.tuningRatio, buffer);
  const gain = voice.volEnv.outputGain;
  const envActive = voice.volEnv.process(sampleCount, gainTarget);
  const gainInc = (voice.volEnv.outputGain - gain) / sampleCount;
  const filter = updateFilter(voice, modulated, lowpassExcursion);
  voice.isActive = voice.isActive && envActive;
  mix(channel, voice, buffer, gain, gainInc, filter, voiceGain, outputLeft, outputRight, startIndex, sampleCount);
}

// The filter's cutoff moved on, its coefficients made anew where it moved
// far enough; undefined where it is open.
function updateFilter(voice, modulated, lowpassExcursion) {
  const filter = voice.filter;
  const initialFc = modulated[G.initialFilterFc];
  if (filter.initialized) {
    filter.currentInitialFc += (initialFc - filter.currentInitialFc) * filter.constructor.smoothingConstant;
  } else {
    filter.initialized = true;
    filter.currentInitialFc = initialFc;
  }
  const targetCutoff = filter.currentInitialFc + lowpassExcursion;
  const resonance = modulated[G.initialFilterQ];
  if (filter.currentInitialFc > OPEN_FILTER_CENTS - 1 && targetCutoff > OPEN_FILTER_CENTS - 1 && resonance === 0) {
    filter.currentInitialFc = OPEN_FILTER_CENTS;
    return undefined;
  }
  if (Math.abs(filter.lastTargetCutoff - targetCutoff) > 1 || filter.resonanceCb !== resonance) {
    filter.lastTargetCutoff = targetCutoff;
    filter.resonanceCb = resonance;
    filter.calculateCoefficients(targetCutoff);
  }
  return filter;
}

// The library's four loops in one: each sample through the filter and the
// envelope's gain, as a 32-bit float, then panned into the dry mix and sent
// to the reverb and the chorus.
function mix(channel, voice, buffer, gain, gainInc, filter, voiceGain, outputLeft, outputRight, startIndex, sampleCount) {
  const core = channel.synthCore;
  const modulated = voice.modulatedGenerators;
  let pan;
  if (voice.overridePan) {
    pan = voice.overridePan;
  } else {
    voice.currentPan += (modulated[G.pan] - voice.currentPan) * core.panSmoothingFactor;
    pan = voice.currentPan;
  }
  const { systemParameters } = core;
  const outputGain = channel.currentGain * voiceGain;
  const index = (Math.min(Math.max(-PAN_STEPS / 2, pan + channel.currentPan), PAN_STEPS / 2) + PAN_STEPS / 2) | 0;
  const gainLeft = PAN_LEFT[index] * outputGain;
  const gainRight = PAN_RIGHT[index] * outputGain;
  const effects = systemParameters.effectsEnabled;
  const reverbSend = effects ? modulated[G.reverbEffectsSend] * voice.reverbSend : 0;
  const chorusSend = effects ? modulated[G.chorusEffectsSend] * voice.chorusSend : 0;
  const reverbGain = reverbSend > 0 ? systemParameters.reverbGain * outputGain * (reverbSend / 1e3) : 0;
  const chorusGain = chorusSend > 0 ? systemParameters.chorusGain * (chorusSend / 1e3) * outputGain : 0;
  const reverb = core.reverbInput;
  const chorus = core.chorusInput;
  const { a0, a1, a2, a3, a4 } = voice.filter;
  let { x1, x2, y1, y2 } = voice.filter;
  for (let i = 0; i < sampleCount; i++) {
    let sample;
    if (filter) {
      const input = buffer[i];
      const filtered = a0 * input + a1 * x1 + a2 * x2 - a3 * y1 - y2 * a4;
      x2 = x1;
      x1 = input;
      y2 = y1;
      y1 = filtered;
      sample = Math.fround(filtered * gain);
    } else {
      sample = Math.fround(buffer[i] * gain);
    }
    gain += gainInc;
    outputLeft[i + startIndex] += gainLeft * sample;
    outputRight[i + startIndex] += gainRight * sample;
    if (reverbGain > 0) reverb[i] += reverbGain * sample;
    if (chorusGain > 0) chorus[i] += chorusGain * sample;
  }
  if (filter) {
    filter.x1 = x1;
    filter.x2 = x2;
    filter.y1 = y1;
    filter.y2 = y2;
  }
}
