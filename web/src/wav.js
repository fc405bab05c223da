// The piece rendered offline, in the page, to a stereo WAV at 44.1 kHz
// that holds the whole piece and the decay of its last notes.

import { BasicMIDI, audioToWav } from "spessasynth_core";
import { WorkletSynthesizer } from "spessasynth_lib";

const SAMPLE_RATE = 44100;
const CHANNELS = 2;
// The loudest endings take about 8 s to die away; rendering this much
// longer than the piece leaves room for them, and the silence after the
// decay is cut off.
const LONGEST_DECAY_SECONDS = 10;
// -60 dB of full scale: where a decay has died away.
const SILENCE = 0.001;
const PROGRESS_STEPS = 50;

// Resolves to the WAV as a Blob; onProgress gets 0 to 1 as it renders.
export async function renderWav(piece, { soundFont, workletUrl, onProgress }) {
  const frames = Math.ceil((piece.duration + LONGEST_DECAY_SECONDS) * SAMPLE_RATE);
  const context = new OfflineAudioContext({ numberOfChannels: CHANNELS, length: frames, sampleRate: SAMPLE_RATE });
  await context.audioWorklet.addModule(workletUrl);
  const synth = new WorkletSynthesizer(context);
  synth.connect(context.destination);
  await synth.startOfflineRender({
    // The synthesizer takes over the buffers it is given: its own copies.
    midiSequence: BasicMIDI.fromArrayBuffer(piece.bytes.slice().buffer),
    soundBankList: [{ bankOffset: 0, soundBankBuffer: soundFont.slice().buffer }],
    loopCount: 0,
    sequencerOptions: { skipToFirstNoteOn: false },
  });
  reportProgress(context, onProgress);
  const audio = await context.startRendering();
  synth.destroy();
  onProgress(1);
  const channels = Array.from({ length: CHANNELS }, (_, channel) => audio.getChannelData(channel));
  const end = Math.max(Math.ceil(piece.duration * SAMPLE_RATE), lastSoundingFrame(channels) + 1);
  const wav = audioToWav(channels.map((samples) => samples.subarray(0, end)), SAMPLE_RATE, { normalizeAudio: false });
  return new Blob([wav], { type: "audio/wav" });
}

function lastSoundingFrame(channels) {
  for (let frame = channels[0].length - 1; frame >= 0; frame--) {
    if (channels.some((samples) => Math.abs(samples[frame]) >= SILENCE)) return frame;
  }
  return -1;
}

// An offline context says nothing while it renders; it pauses at each step
// to tell how far it has come.
function reportProgress(context, onProgress) {
  const seconds = context.length / context.sampleRate;
  for (let step = 1; step < PROGRESS_STEPS; step++) {
    context.suspend((seconds * step) / PROGRESS_STEPS).then(() => {
      onProgress(step / PROGRESS_STEPS);
      context.resume();
    });
  }
}
