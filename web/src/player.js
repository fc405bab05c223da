// Plays one piece at a time through a General MIDI synthesizer running in
// an audio worklet, with the SoundFont built into the page.

import { Sequencer, WorkletSynthesizer } from "spessasynth_lib";

const SOUND_BANK_ID = "tombrel";
// The sequencer takes a seek to its very end, or past it, for one to the
// start; a seek to the end stops just short of it and lets the piece end.
const LAST_SEEK_BEFORE_END_SECONDS = 0.05;

// A player whose synthesizer is set up at once, while the page is read, so
// that Play starts at once. Its audio stays suspended until the first Play,
// a user's gesture, resumes it. onEnded is called when a piece has played
// to its end.
export function createPlayer({ soundFont, workletUrl, onEnded }) {
  let cuedAt;  // when the last piece was cued
  // For DevTools and tools/perf-web: how long a piece's sounds took to be ready.
  const onLoaded = () => performance.measure("tombrel:cue", { start: cuedAt, end: performance.now() });
  const ready = setUpSynthesizer(soundFont, workletUrl, { onEnded, onLoaded });
  let parts;  // { context, synth, sequencer } once they are ready
  ready.then((readyParts) => {
    parts = readyParts;
  });
  let cued;  // the piece the sequencer holds
  let start = 0;  // where it last started
  return {
    // Loads the piece, so that its sounds are ready before it is played.
    // A piece that was playing gives way to it.
    async cue(piece) {
      cued = piece;
      cuedAt = performance.now();
      const { sequencer } = await ready;
      // The synthesizer takes over the buffers it is given.
      sequencer.loadNewSongList([{ binary: piece.bytes.slice().buffer, fileName: piece.name }]);
    },
    // Plays the cued piece from `from` seconds in. Its opening rests are
    // played, not skipped, so its clock starts at `from`.
    async play(from = 0) {
      start = from;
      const { context, sequencer } = await ready;
      await context.resume();
      place(sequencer, cued, from);
      sequencer.play();
    },
    stop() {
      parts?.sequencer.pause();
      parts?.synth.stopAll(true);
    },
    seek(seconds) {
      if (parts) place(parts.sequencer, cued, seconds);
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

async function setUpSynthesizer(soundFont, workletUrl, { onEnded, onLoaded }) {
  const started = performance.now();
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
  sequencer.eventHandler.addEvent("songChange", SOUND_BANK_ID, onLoaded);
  // For DevTools and tools/perf-web: how long the sounds took to be ready.
  performance.measure("tombrel:synthesizer", { start: started, end: performance.now() });
  return { context, synth, sequencer };
}
