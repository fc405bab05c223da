// The page's audio files as ffmpeg (Debian's, 5.1) reads them: an MP3's
// bitrate, title and length, and its sound decoded back and lined up
// against the WAV it was made from. Shared by the tests and tools/perf-web.

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { compareSteps } from "./one_pass.mjs";

const CHANNELS = 2;
// An MP3 decoder's delay and an encoder's padding, about 1,100 frames in
// all where the file does not say them: the decoded MP3 is lined up
// within this many frames either way.
const ALIGN_SEARCH_FRAMES = 2048;

function run(command, args) {
  const result = spawnSync(command, args, { maxBuffer: 1 << 30 });
  if (result.error) throw new Error(`${command}: ${result.error.message} (Debian: apt-get install ffmpeg)`);
  if (result.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${result.stderr}`);
  return result.stdout;
}

// What ffprobe and ffmpeg find in `mp3` (its bytes), against `wav`, the
// interleaved stereo 16-bit samples it was made from: { codec, bitrate (bit
// a second, as the file says), title, seconds (decoded), wavSeconds,
// shift (frames), correlation }.
export function measureMp3(mp3, wav) {
  const folder = mkdtempSync(join(tmpdir(), "tombrel-mp3-"));
  try {
    const file = join(folder, "piece.mp3");
    writeFileSync(file, mp3);
    const probe = JSON.parse(run("ffprobe", ["-v", "error", "-show_format", "-show_streams", "-of", "json", file]));
    const [stream] = probe.streams;
    const decoded = run("ffmpeg", ["-v", "error", "-i", file, "-f", "s16le", "-ac", String(CHANNELS),
      "-ar", String(SAMPLE_RATE), "-"]);
    const samples = new Int16Array(decoded.buffer, decoded.byteOffset, decoded.length / 2);
    const same = compareSteps(wav, samples, { search: ALIGN_SEARCH_FRAMES });
    return {
      codec: stream.codec_name,
      rate: Number(stream.sample_rate),
      channels: stream.channels,
      bitrate: Number(stream.bit_rate),
      title: probe.format.tags?.title,
      seconds: samples.length / CHANNELS / SAMPLE_RATE,
      wavSeconds: wav.length / CHANNELS / SAMPLE_RATE,
      shift: same.shift,
      correlation: same.correlation,
    };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
