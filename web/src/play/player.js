// Plays one piece at a time through a General MIDI synthesizer running in
// an audio worklet, with the page's SoundFont.

import { measureLatest } from "../timing.js";

const SOUND_BANK_ID = "tombrel";
// The sequencer takes a seek to its very end, or past it, for one to the
// start; a seek to the end stops just short of it and lets the piece end.
const LAST_SEEK_BEFORE_END_SECONDS = 0.05;
// A browser with no sound output to give may leave resume() unsettled for
// ever (Firefox does): past this the audio is taken to be unavailable.
const RESUME_TIMEOUT_MS = 2000;
// Stop and Pause fade the output out this fast, and a new volume in: the
// synthesizer's reverb rings on after its voices are cut, and a Stop is
// meant to be heard at once.
const FADE_SECONDS = 0.01;
// The sequencer takes a new place on its audio thread, and reads out the
// old one until it has: for this long, a reading this far from the new
// place is taken for the old one.
const PLACE_SETTLE_MS = 500;
const PLACE_TOLERANCE_SECONDS = 0.25;
const NO_AUDIO = "The sound could not start: this browser has no sound output it can use, or it refused to " +
  "start one. Check that a speaker or headphones are connected and that sound is allowed for this page, " +
  "then press Play again. The .mid and the WAV work without it.";

// A player whose synthesizer is set up only when first wanted (a user's
// first gesture, or the first Play), since setting it up holds the
// page's main thread and may wait for the sounds to download. Its audio
// stays suspended until a user's first gesture, or Play, resumes it.
// loadSounds() gives { soundFont, workletUrl }; onEnded is called when a
// piece has played to its end.
export function createPlayer({ loadSounds, onEnded }) {
  let cuedAt;  // when the sequencer was given the last piece
  // For DevTools and tools/perf-web: how long a piece's sounds took to be ready.
  const onLoaded = () => measureLatest("tombrel:cue", cuedAt);
  // Opened at the first gesture or Play, not as the page loads: opening
  // one holds the main thread for a while, as long as composing the piece
  // and showing it. A browser that refused one is asked again at the next.
  let context;
  let ready;  // the setting up, once begun
  let parts;  // { synth, sequencer, output } once they are ready
  let cued;  // the piece the page shows
  let start = 0;  // where it last started, or is to start
  let sounding = false;  // whether the sequencer plays, not only asked to
  let volume = 1;  // the output's gain while it sounds
  let placed;  // { seconds, at }: the sequencer's last new place, and when
  const moveTo = (sequencer, seconds) => {
    placed = { seconds: place(sequencer, cued, seconds), at: performance.now() };
  };
  // Counts Plays and Stops, so that a Play whose awaits outlast a Stop, or
  // a later Play, gives way to it.
  let turn = 0;
  const load = (sequencer, piece) => {
    cuedAt = performance.now();
    // The synthesizer takes over the buffers it is given.
    sequencer.loadNewSongList([{ binary: piece.bytes.slice().buffer, fileName: piece.name }]);
  };
  const prepare = () => {
    context ??= openContext();
    if (!context) return Promise.reject(new Error(NO_AUDIO));
    ready ??= setUpSynthesizer(context, loadSounds, { onEnded, onLoaded }).then((readyParts) => {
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
    // True once the synthesizer is set up, so that Play starts at once.
    prepared: () => parts !== undefined,
    // Loads the piece, so that its sounds are ready before it is played.
    // A piece that was playing gives way to it.
    cue(piece) {
      cued = piece;
      if (parts) load(parts.sequencer, piece);
    },
    // Plays the cued piece from `from` seconds in. Its opening rests are
    // played, not skipped, so its clock starts at `from`. Resolves to
    // false when a Stop or another Play came first and nothing was
    // played; rejects when the audio cannot start.
    async play(from = 0) {
      const mine = ++turn;
      start = from;
      try {
        // Resumed before any await, while this is still the user's gesture.
        const setUp = prepare();
        const [{ sequencer, output }] = await Promise.all([setUp, resumeWithin(context, RESUME_TIMEOUT_MS)]);
        if (mine !== turn) return false;
        output.gain.cancelScheduledValues(context.currentTime);
        output.gain.setValueAtTime(volume, context.currentTime);
        moveTo(sequencer, start);
        sequencer.play();
        sounding = true;
        return true;
      } catch (error) {
        if (mine !== turn) return false;
        throw error;
      }
    },
    // Sets the synthesizer up now, so that Play starts at once.
    setUp() {
      prepare().catch(() => {
        // Play tries again, and says what went wrong.
      });
    },
    // Silences the piece at once; its place is the page's to keep.
    stop() {
      turn++;
      sounding = false;
      if (!parts) return;
      parts.sequencer.pause();
      parts.synth.stopAll(true);
      parts.output.gain.cancelScheduledValues(context.currentTime);
      parts.output.gain.setTargetAtTime(0, context.currentTime, FADE_SECONDS / 4);
    },
    // Moves the piece playing, or one on its way to play, to `seconds` in.
    seek(seconds) {
      start = seconds;
      if (sounding) moveTo(parts.sequencer, seconds);
    },
    // Seconds into the piece, smoothed for drawing; until the sequencer
    // plays it, where it will start.
    position() {
      if (!sounding || !parts.sequencer.midiData) return start;
      const reading = parts.sequencer.currentHighResolutionTime;
      const since = performance.now() - placed.at;
      const expected = placed.seconds + since / 1000;
      const settling = since < PLACE_SETTLE_MS && Math.abs(reading - expected) > PLACE_TOLERANCE_SECONDS;
      return settling ? expected : reading;
    },
    // The output's gain, 0 to 1, from now on; a change is heard at once,
    // without a click.
    setVolume(gain) {
      volume = gain;
      if (!sounding) return;
      parts.output.gain.cancelScheduledValues(context.currentTime);
      parts.output.gain.setTargetAtTime(gain, context.currentTime, FADE_SECONDS / 4);
    },
    // Called in a user's gesture: a browser lets audio start only in one,
    // and iOS only in the gesture itself, not after an await. Sets the
    // synthesizer up too, unless told not to. True once the audio runs,
    // when no more gestures are needed.
    unlock({ setUp = true } = {}) {
      if (setUp) this.setUp();
      context ??= openContext();
      if (!context || context.state === "running") return true;
      resume(context).catch(() => {});
      return false;
    },
  };
}

function openContext() {
  // iOS mutes "ambient" audio, the default, with the ring/silent switch;
  // a piece asked for is "playback".
  if (navigator.audioSession) navigator.audioSession.type = "playback";
  try {
    return new AudioContext({ latencyHint: "interactive" });
  } catch {
    return undefined;
  }
}

// One resume() at a time: where it never settles, gestures and Plays
// after it wait on the same one instead of piling up more.
const resuming = new WeakMap();

function resume(context) {
  if (!resuming.has(context)) {
    resuming.set(context, context.resume().finally(() => resuming.delete(context)));
  }
  return resuming.get(context);
}

function resumeWithin(context, milliseconds) {
  if (!context) return Promise.reject(new Error(NO_AUDIO));
  if (context.state === "running") return Promise.resolve();
  let timer;
  const timedOut = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(NO_AUDIO)), milliseconds);
  });
  const resumed = resume(context).catch(() => {
    throw new Error(NO_AUDIO);
  });
  return Promise.race([resumed, timedOut]).finally(() => clearTimeout(timer));
}

// Gives the sequencer its new place, and hands it back.
function place(sequencer, piece, seconds) {
  const at = Math.min(seconds, piece.duration - LAST_SEEK_BEFORE_END_SECONDS);
  sequencer.currentTime = at;
  return at;
}

async function setUpSynthesizer(context, loadSounds, { onEnded, onLoaded }) {
  const started = performance.now();
  const { soundFont, workletUrl } = await loadSounds();
  // The worklet loads on a thread of its own while the library starts on
  // this one. The library is started only now, not as the page loads: its
  // start holds the main thread for a while, a third of a second on a phone.
  const workletAdded = context.audioWorklet.addModule(workletUrl);
  const { Sequencer, WorkletSynthesizer } = await import("./synthesizer.js");
  await workletAdded;
  const synth = new WorkletSynthesizer(context);
  // The synthesizer's every output, through one volume that Stop can close.
  const output = new GainNode(context);
  output.connect(context.destination);
  synth.connect(output);
  await synth.soundBankManager.addSoundBank(soundFont.slice().buffer, SOUND_BANK_ID);
  await synth.isReady;
  const sequencer = new Sequencer(synth, { skipToFirstNoteOn: false });
  // Left alone, the sequencer plays a piece again and again.
  sequencer.loopCount = 0;
  sequencer.eventHandler.addEvent("songEnded", SOUND_BANK_ID, onEnded);
  sequencer.eventHandler.addEvent("songChange", SOUND_BANK_ID, onLoaded);
  // For DevTools and tools/perf-web: how long the sounds took to be ready.
  measureLatest("tombrel:synthesizer", started);
  return { synth, sequencer, output };
}
