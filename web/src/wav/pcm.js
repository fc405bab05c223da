// 16-bit PCM for a stereo WAV at 44.1 kHz, written as the synthesizer's
// own WAV writer rounds its samples.

import { SAMPLE_RATE } from "./frames.js";

const CHANNELS = 2;
const BYTES_PER_SAMPLE = 2;
export const WAV_HEADER_BYTES = 44;
// -60 dB of full scale: where a decay has died away.
const SILENCE = 0.001;

// The interleaved 16-bit samples of two channels, and the last frame at
// which either sounds (-1 for none).
export function toPcm(left, right) {
  const pcm = new Int16Array(CHANNELS * left.length);
  return { pcm, lastSound: writePcm(pcm, 0, left, right, 0, left.length) };
}

// Writes frames [begin, begin + count) of two channels into pcm as
// interleaved 16-bit samples from frame `at`, and returns the last of
// them, counted as pcm counts them, at which either sounds (-1 for none).
export function writePcm(pcm, at, left, right, begin, count) {
  let lastSound = -1;
  for (let i = 0; i < count; i++) {
    const l = left[begin + i];
    const r = right[begin + i];
    pcm[CHANNELS * (at + i)] = Math.min(32767, Math.max(-32768, l * 32767));
    pcm[CHANNELS * (at + i) + 1] = Math.min(32767, Math.max(-32768, r * 32767));
    if (Math.abs(l) >= SILENCE || Math.abs(r) >= SILENCE) lastSound = at + i;
  }
  return lastSound;
}

// The RIFF header of a WAV of `frames` frames of that PCM.
export function wavHeader(frames) {
  const dataBytes = frames * CHANNELS * BYTES_PER_SAMPLE;
  const view = new DataView(new ArrayBuffer(WAV_HEADER_BYTES));
  const tag = (at, text) => [...text].forEach((letter, i) => view.setUint8(at + i, letter.charCodeAt(0)));
  tag(0, "RIFF");
  view.setUint32(4, WAV_HEADER_BYTES - 8 + dataBytes, true);
  tag(8, "WAVE");
  tag(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);  // PCM
  view.setUint16(22, CHANNELS, true);
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * CHANNELS * BYTES_PER_SAMPLE, true);
  view.setUint16(32, CHANNELS * BYTES_PER_SAMPLE, true);
  view.setUint16(34, 8 * BYTES_PER_SAMPLE, true);
  tag(36, "data");
  view.setUint32(40, dataBytes, true);
  return view.buffer;
}
