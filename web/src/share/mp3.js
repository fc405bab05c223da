// The piece's WAV made an MP3, with mediabunny (MPL-2.0) and its
// @mediabunny/mp3-encoder, LAME in WebAssembly (MPL-2.0, LAME itself
// LGPL-2.0), which encodes in a worker of its own: the same encoder, at a
// constant rate, in every browser. WebCodecs has no MP3 encoder in
// Chromium or Firefox; WebKitGTK's (GStreamer's) says it has one, but
// mediabunny's use of it brings the page's process down, and it encodes
// at a variable rate that falls far below this one in quiet passages.
// This module is the page's encoder file: loaded only when an MP3 is first
// asked for, since it is about as large as the rest of the page's script.

import { registerMp3Encoder } from "@mediabunny/mp3-encoder";
import { AudioSample, AudioSampleSource, BufferTarget, Mp3OutputFormat, Output } from "mediabunny";
import { SAMPLE_RATE } from "../wav/frames.js";
import { WAV_HEADER_BYTES } from "../wav/pcm.js";

// Twice the usual 128 kbit/s, still a seventh of the WAV: the reverb's
// long tails and the pad's soft attacks are where a lower rate is heard.
export const MP3_BITRATE = 192000;
const CHANNELS = 2;
// The samples are handed to the encoder a second at a time, and the
// progress told as each is taken.
const FRAMES_PER_CHUNK = SAMPLE_RATE;

// A custom encoder registered is taken before the browser's own.
registerMp3Encoder();

// Resolves to the MP3 of `wav`, a Blob of the page's own WAV (stereo 16-bit
// at 44.1 kHz, the 44-byte header of pcm.js), titled `title` in its ID3
// tag. onProgress gets 0 to 1 as it encodes; the signal's abort stops the
// encoding and rejects with its reason.
export async function wavToMp3(wav, { title, onProgress = () => {}, signal }) {
  signal?.throwIfAborted();
  const pcm = new Int16Array(await wav.slice(WAV_HEADER_BYTES).arrayBuffer());
  const output = new Output({ format: new Mp3OutputFormat(), target: new BufferTarget() });
  const source = new AudioSampleSource({ codec: "mp3", bitrate: MP3_BITRATE });
  output.addAudioTrack(source);
  output.setMetadataTags({ title });
  const stop = () => output.cancel();
  signal?.addEventListener("abort", stop, { once: true });
  try {
    await output.start();
    const frames = pcm.length / CHANNELS;
    for (let from = 0; from < frames; from += FRAMES_PER_CHUNK) {
      const to = Math.min(frames, from + FRAMES_PER_CHUNK);
      const sample = new AudioSample({
        data: pcm.subarray(CHANNELS * from, CHANNELS * to),
        format: "s16",
        numberOfChannels: CHANNELS,
        sampleRate: SAMPLE_RATE,
        timestamp: from / SAMPLE_RATE,
      });
      await source.add(sample);
      sample.close();
      signal?.throwIfAborted();
      onProgress(to / frames);
    }
    source.close();
    await output.finalize();
  } finally {
    signal?.removeEventListener("abort", stop);
  }
  return new Blob([output.target.buffer], { type: "audio/mpeg" });
}

