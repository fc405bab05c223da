// The piece rendered offline, in the page, to a stereo WAV at 44.1 kHz
// holding the whole piece and the decay of its last notes.

import { BasicMIDI } from "spessasynth_core";
import { WorkletSynthesizer, audioBufferToWav } from "spessasynth_lib";

export const SAMPLE_RATE = 44100;
export const CHANNELS = 2;
// Long enough for tubular bells and a vibraphone to die away.
export const DECAY_SECONDS = 3;
const PROGRESS_STEPS = 50;

// Resolves to the WAV as a Blob; onProgress gets 0 to 1 as it renders.
export async function renderWav(piece, { soundFont, workletUrl, onProgress }) {
  const frames = Math.ceil((piece.duration + DECAY_SECONDS) * SAMPLE_RATE);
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
  return audioBufferToWav(audio, { normalizeAudio: false });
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
