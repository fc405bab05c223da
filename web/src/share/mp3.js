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

// Above the usual 128 kbit/s, which LAME encodes no faster (under node,
// 230 s of a piece in 3.0 to 3.5 s at either), and still a seventh of the
// WAV's size.
const MP3_BITRATE = 192000;
const CHANNELS = 2;
// The samples are handed to the encoder a second at a time, and the
// progress told as each is taken.
const FRAMES_PER_CHUNK = SAMPLE_RATE;

// A custom encoder registered is taken before the browser's own.
registerMp3Encoder();

// Resolves to the MP3 of `wav`, a Blob of the page's own WAV (stereo 16-bit
// at 44.1 kHz, the 44-byte header of pcm.js), titled `title` in its ID3
// tag. onProgress gets 0 to 1 as it encodes; the signal's abort stops the
// encoding once the encoder has taken the second of sound it was handed
// (stopped within one, it leaves samples of its own unclosed) and rejects
// with its reason.
export async function wavToMp3(wav, { title, onProgress = () => {}, signal }) {
  signal?.throwIfAborted();
  const pcm = new Int16Array(await wav.slice(WAV_HEADER_BYTES).arrayBuffer());
  signal?.throwIfAborted();
  return encode(pcm, { title, onProgress, signal });
}

async function encode(pcm, { title, onProgress, signal }) {
  const output = new Output({ format: new Mp3OutputFormat(), target: new BufferTarget() });
  const source = new AudioSampleSource({ codec: "mp3", bitrate: MP3_BITRATE });
  output.addAudioTrack(source);
  output.setMetadataTags({ title });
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
    if (signal?.aborted) {
      await output.cancel();
      signal.throwIfAborted();
    }
    onProgress(to / frames);
  }
  source.close();
  await output.finalize();
  return new Blob([output.target.buffer], { type: "audio/mpeg" });
}
