// Plays one piece at a time through a General MIDI synthesizer running in
// an audio worklet, with the SoundFont built into the page.

import { Sequencer, WorkletSynthesizer } from "spessasynth_lib";

const SOUND_BANK_ID = "tombrel";

// A player that sets its synthesizer up at the first play (browsers let
// audio start only after a gesture) and calls onEnded when a piece has
// played to its end.
export function createPlayer({ soundFont, workletUrl, onEnded }) {
  let setUp;  // the promise of the parts below, from the first play on
  let parts;  // { context, synth, sequencer } once they are ready
  let start = 0;  // where the piece being loaded will start
  return {
    // Starts the piece `from` seconds in. Its opening rests are played, not
    // skipped, so its clock starts at `from`.
    async play(piece, from = 0) {
      start = from;
      setUp ??= setUpSynthesizer(soundFont, workletUrl, onEnded);
      parts = await setUp;
      await parts.context.resume();
      // The synthesizer takes over the buffers it is given.
      parts.sequencer.loadNewSongList([{ binary: piece.bytes.slice().buffer, fileName: piece.name }]);
      parts.sequencer.currentTime = from;
      parts.sequencer.play();
    },
    stop() {
      parts?.sequencer.pause();
      parts?.synth.stopAll(true);
    },
    seek(seconds) {
      if (parts) parts.sequencer.currentTime = seconds;
    },
    // Seconds into the piece, smoothed for drawing; until the sequencer
    // has the piece, where it will start.
    position() {
      return parts?.sequencer.midiData ? parts.sequencer.currentHighResolutionTime : start;
    },
  };
}

async function setUpSynthesizer(soundFont, workletUrl, onEnded) {
  const context = new AudioContext({ latencyHint: "interactive" });
  await context.audioWorklet.addModule(workletUrl);
  const synth = new WorkletSynthesizer(context);
  synth.connect(context.destination);
  await synth.soundBankManager.addSoundBank(soundFont.slice().buffer, SOUND_BANK_ID);
  await synth.isReady;
  const sequencer = new Sequencer(synth, { skipToFirstNoteOn: false });
  // Left alone, the sequencer plays a piece again and again.
  sequencer.loopCount = 0;
  sequencer.eventHandler.addEvent("songEnded", SOUND_BANK_ID, onEnded);
  return { context, synth, sequencer };
}
