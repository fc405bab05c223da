// Plays one piece at a time through a General MIDI synthesizer running in
// an audio worklet, with the SoundFont built into the page.

import { Sequencer, WorkletSynthesizer } from "spessasynth_lib";

const SOUND_BANK_ID = "tombrel";
// The sequencer takes a seek to its very end, or past it, for one to the
// start; a seek to the end stops just short of it and lets the piece end.
const LAST_SEEK_BEFORE_END_SECONDS = 0.05;

// A player that sets its synthesizer up at the first play (browsers let
// audio start only after a gesture) and calls onEnded when a piece has
// played to its end.
export function createPlayer({ soundFont, workletUrl, onEnded }) {
  let setUp;  // the promise of the parts below, from the first play on
  let parts;  // { context, synth, sequencer } once they are ready
  let playing;  // the piece last given to play
  let start = 0;  // where it starts
  return {
    // Starts the piece `from` seconds in. Its opening rests are played, not
    // skipped, so its clock starts at `from`.
    async play(piece, from = 0) {
      playing = piece;
      start = from;
      setUp ??= setUpSynthesizer(soundFont, workletUrl, onEnded);
      parts = await setUp;
      await parts.context.resume();
      // The synthesizer takes over the buffers it is given.
      parts.sequencer.loadNewSongList([{ binary: piece.bytes.slice().buffer, fileName: piece.name }]);
      place(parts.sequencer, piece, from);
      parts.sequencer.play();
    },
    stop() {
      parts?.sequencer.pause();
      parts?.synth.stopAll(true);
    },
    seek(seconds) {
      if (parts) place(parts.sequencer, playing, seconds);
    },
    // Seconds into the piece, smoothed for drawing; until the sequencer
    // has the piece, where it will start.
    position() {
      return parts?.sequencer.midiData ? parts.sequencer.currentHighResolutionTime : start;
    },
  };
}

function place(sequencer, piece, seconds) {
  sequencer.currentTime = Math.min(seconds, piece.duration - LAST_SEEK_BEFORE_END_SECONDS);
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
