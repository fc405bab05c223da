// The WAV's samples and header under node: each sample as the
// synthesizer's own WAV writer makes it (scaled by 32767, cut toward zero,
// held within 16 bits), the last frame that sounds, and a header that
// ffmpeg (Debian's) reads back as the same stereo 16-bit sound at 44.1 kHz.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { WAV_HEADER_BYTES, toPcm, wavHeader, writePcm } from "../../web/src/wav/pcm.js";

// A sample and its 16 bits.
const SAMPLES = [
  [0, 0], [1, 32767], [-1, -32767], [0.5, 16383], [-0.5, -16383],
  // Past full scale, held at the ends of 16 bits.
  [1.5, 32767], [-1.5, -32768], [1e9, 32767], [-1e9, -32768],
  // Cut toward zero, as the library's writer does.
  [0.99999, 32766], [-0.99999, -32766], [1 / 32767 - 1e-9, 0], [-1 / 32767 + 1e-9, 0],
];

test("each sample scaled by 32767, cut toward zero and held within 16 bits, left before right", () => {
  // The right channel holds the table backwards.
  const left = Float32Array.from(SAMPLES, ([sample]) => sample);
  const { pcm } = toPcm(left, left.toReversed());
  const bits = SAMPLES.map(([, each]) => each);
  assert.deepEqual([...pcm], bits.flatMap((each, i) => [each, bits.at(-1 - i)]));
});

// The last frame at which either channel reaches -60 dB of full scale.
const LAST_SOUNDS = [
  { what: "silence", left: [0, 0, 0], right: [0, 0, 0], last: -1 },
  { what: "just under -60 dB", left: [0.000999, -0.000999], right: [0.0009, 0], last: -1 },
  { what: "-60 dB on the left", left: [0, 0.001, 0], right: [0, 0, 0], last: 1 },
  { what: "-60 dB below zero on the right", left: [0, 0, 0, 0], right: [0, 0, -0.001, 0], last: 2 },
  { what: "sound, then a quiet tail", left: [0.5, 0, 0.0001, 0.0001], right: [0, 0.2, 0, 0], last: 1 },
];

for (const { what, left, right, last } of LAST_SOUNDS) {
  test(`the last frame that sounds: ${what}`, () => {
    const lastSound = toPcm(Float32Array.from(left, Math.fround), Float32Array.from(right, Math.fround)).lastSound;
    assert.equal(lastSound, last);
  });
}

test("frames [begin, begin + count) written from frame `at`, the last sound counted from pcm's start", () => {
  const left = Float32Array.from([0.5, 0.25, 0.125, 0.0625, 0.5]);
  const right = Float32Array.from([-0.5, -0.25, -0.125, 0, -0.5]);
  const pcm = new Int16Array(2 * 6).fill(7);
  assert.equal(writePcm(pcm, 2, left, right, 1, 3), 4);
  assert.deepEqual([...pcm], [7, 7, 7, 7, 8191, -8191, 4095, -4095, 2047, 0, 7, 7]);
  assert.equal(writePcm(pcm, 0, new Float32Array(4), new Float32Array(4), 1, 3), -1);
});

// The header's fields, little-endian, for `frames` frames of stereo 16-bit.
function headerFields(frames) {
  return [
    ["RIFF", 0, "RIFF"], ["its size", 4, 36 + 4 * frames, 4], ["WAVE", 8, "WAVE"], ["fmt ", 12, "fmt "],
    ["fmt's size", 16, 16, 4], ["PCM", 20, 1, 2], ["channels", 22, 2, 2], ["sample rate", 24, 44100, 4],
    ["bytes a second", 28, 176400, 4], ["bytes a frame", 32, 4, 2], ["bits a sample", 34, 16, 2],
    ["data", 36, "data"], ["data's size", 40, 4 * frames, 4],
  ];
}

for (const frames of [0, 1, 44100 * 300 + 7]) {
  test(`the header of ${frames} frames`, () => {
    const header = new DataView(wavHeader(frames));
    assert.equal(header.byteLength, WAV_HEADER_BYTES);
    for (const [what, at, value, size] of headerFields(frames)) {
      const read = typeof value === "string" ? String.fromCharCode(...new Uint8Array(header.buffer, at, 4))
        : size === 4 ? header.getUint32(at, true) : header.getUint16(at, true);
      assert.equal(read, value, what);
    }
  });
}

test("ffmpeg reads the WAV back as its samples, stereo 16-bit at 44.1 kHz", () => {
  const frames = 3 * SAMPLE_RATE / 10;
  const left = Float32Array.from({ length: frames }, (_, i) => Math.sin(i / 20) * 0.7);
  const right = Float32Array.from({ length: frames }, (_, i) => ((i % 100) / 50 - 1) * 0.9);
  const { pcm } = toPcm(left, right);
  const folder = mkdtempSync(join(tmpdir(), "tombrel-pcm-"));
  try {
    const file = join(folder, "piece.wav");
    writeFileSync(file, Buffer.concat([Buffer.from(wavHeader(frames)), Buffer.from(pcm.buffer)]));
    const run = (command, args) => {
      const result = spawnSync(command, args, { maxBuffer: 1 << 26 });
      assert.equal(result.status, 0, `${command}: ${result.error?.message ?? result.stderr}`);
      return result.stdout;
    };
    const [stream] = JSON.parse(run("ffprobe", ["-v", "error", "-show_streams", "-of", "json", file])).streams;
    assert.deepEqual([stream.codec_name, Number(stream.sample_rate), stream.channels, stream.bits_per_sample,
      Number(stream.bit_rate), stream.duration_ts], ["pcm_s16le", SAMPLE_RATE, 2, 16, 1411200, frames]);
    const decoded = run("ffmpeg", ["-v", "error", "-i", file, "-f", "s16le", "-"]);
    assert.ok(decoded.equals(Buffer.from(pcm.buffer)), "ffmpeg decoded other samples");
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
