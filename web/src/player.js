// Plays one piece at a time through a General MIDI synthesizer running in
// an audio worklet, with the page's SoundFont.

import { Sequencer, WorkletSynthesizer } from "spessasynth_lib";

const SOUND_BANK_ID = "tombrel";
// The sequencer takes a seek to its very end, or past it, for one to the
// start; a seek to the end stops just short of it and lets the piece end.
const LAST_SEEK_BEFORE_END_SECONDS = 0.05;

// A player whose synthesizer is set up only when first wanted (prepare(),
// or the first Play), since setting it up holds the page's main thread and
// may wait for the sounds to download. Its audio stays suspended until the
// first Play, a user's gesture, resumes it. loadSounds() gives
// { soundFont, workletUrl }; onEnded is called when a piece has played to
// its end.
export function createPlayer({ loadSounds, onEnded }) {
  let cuedAt;  // when the sequencer was given the last piece
  // For DevTools and tools/perf-web: how long a piece's sounds took to be ready.
  const onLoaded = () => performance.measure("tombrel:cue", { start: cuedAt, end: performance.now() });
  let ready;  // the setting up, once begun
  let parts;  // { context, synth, sequencer } once they are ready
  let cued;  // the piece the page shows
  let start = 0;  // where it last started
  const load = (sequencer, piece) => {
    cuedAt = performance.now();
    // The synthesizer takes over the buffers it is given.
    sequencer.loadNewSongList([{ binary: piece.bytes.slice().buffer, fileName: piece.name }]);
  };
  const prepare = () => {
    ready ??= setUpSynthesizer(loadSounds, { onEnded, onLoaded }).then((readyParts) => {
      parts = readyParts;
      if (cued) load(parts.sequencer, cued);
      return parts;
    }, (error) => {
      ready = undefined;  // the next Play tries again
      throw error;
    });
    return ready;
  };
  return {
    prepare,
    // True once the synthesizer is set up, so that Play starts at once.
    prepared: () => parts !== undefined,
    // Loads the piece, so that its sounds are ready before it is played.
    // A piece that was playing gives way to it.
    cue(piece) {
      cued = piece;
      if (parts) load(parts.sequencer, piece);
    },
    // Plays the cued piece from `from` seconds in. Its opening rests are
    // played, not skipped, so its clock starts at `from`.
    async play(from = 0) {
      start = from;
      const { context, sequencer } = await prepare();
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

// The audio context is made before anything is awaited, so that a
// gesture that asks for the sounds makes it.
async function setUpSynthesizer(loadSounds, { onEnded, onLoaded }) {
  const started = performance.now();
  const context = new AudioContext({ latencyHint: "interactive" });
  try {
    const { soundFont, workletUrl } = await loadSounds();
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
  } catch (error) {
    context.close();
    throw error;
  }
}
