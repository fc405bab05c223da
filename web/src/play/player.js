// Plays one piece at a time through a General MIDI synthesizer running in
// an audio worklet, with the page's SoundFont, or as much of it as has come.

import { measureLatest } from "../timing.js";

const EVENTS_ID = "tombrel";  // the page's own listeners to the synthesizer
const SOUND_FONT_ID = "tombrel";  // the one SoundFont it is given, again as more of it comes
// While a piece plays, how often it is checked for samples it will soon want.
const WATCH_MS = 250;
// The sequencer takes a seek to its very end, or past it, for one to the
// start; a seek to the end stops just short of it and lets the piece end.
const LAST_SEEK_BEFORE_END_SECONDS = 0.05;
// A browser with no sound output to give may leave resume() unsettled for
// ever (Firefox does): past this, counted from when the worklet is on the
// audio thread, the audio is taken to be unavailable. Firefox settles a
// resume() only once it has added the worklet, which takes it a second
// or more on its own.
const RESUME_TIMEOUT_MS = 2000;
const RESUME_GRACE_MS = 250;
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
// `sounds` is the build's openSounds(): { worklet, forPiece, soundFont },
// worklet() a promise of the worklet's URL, and the SoundFont as
// play/streamed_sounds.js gives it. onEnded is called when a piece has
// played to its end, and onFirstSound when the first note of all has
// sounded.
export function createPlayer({ sounds, onEnded, onFirstSound = () => {} }) {
  let cuedAt;  // when the sequencer was given the last piece
  // For DevTools and tools/perf-web: how long a piece's sounds took to be ready.
  const onLoaded = () => measureLatest("tombrel:cue", cuedAt);
  // Opened at the first gesture or Play, not as the page loads: opening
  // one holds the main thread for a while, as long as composing the piece
  // and showing it. A browser that refused one is asked again at the next.
  let context;
  let workletAdded;  // settles once the worklet is on the audio thread, or failed to be
  let ready;  // the setting up, once begun
  let parts;  // { synth, sequencer, output } once they are ready
  let cued;  // the piece the page shows
  let stream;  // its sounds, sounds.forPiece(cued)
  let cueing;  // { piece, done }: the cued piece's sounds being added, then the piece given to the sequencer
  let loaded;  // the piece the sequencer holds, with its sounds
  let given;  // how many samples came before the SoundFont the synthesizer has
  let giving = Promise.resolve();  // the last SoundFont given, one at a time
  let watching;  // the interval that gives it more of the SoundFont as it plays
  let start = 0;  // where it last started, or is to start
  let sounding = false;  // whether the sequencer plays, not only asked to
  let volume = 1;  // the output's gain while it sounds
  let placed;  // { seconds, at, furthest }: the sequencer's last new place, when, and the furthest read since
  const moveTo = (sequencer, seconds) => {
    const at = place(sequencer, cued, seconds);
    placed = { seconds: at, at: performance.now(), furthest: at };
  };
  // Counts Plays and Stops, so that a Play whose awaits outlast a Stop, or
  // a later Play, gives way to it.
  let turn = 0;
  const load = (sequencer, piece) => {
    cuedAt = performance.now();
    loaded = piece;
    // The synthesizer takes over the buffers it is given.
    sequencer.loadNewSongList([{ binary: piece.bytes.slice().buffer, fileName: piece.name }]);
  };
  // Gives the synthesizer the SoundFont of every sample in, unless it has
  // it; resolves to whether it was given a new one. A new SoundFont resets
  // the synthesizer's channels, their programs and controllers, though not
  // the notes sounding: while the piece plays, each channel is set again
  // at once as the piece has it, before the piece's next note.
  const give = (synth) => {
    giving = giving.catch(() => {}).then(async () => {
      const { bytes, count } = await sounds.soundFont();
      if (given !== undefined && count <= given) return false;
      // The synthesizer takes over the buffers it is given.
      const adding = synth.soundBankManager.addSoundBank(bytes.slice().buffer, SOUND_FONT_ID);
      if (sounding) setChannels(synth, loaded, position());
      await adding;
      given = count;
      return true;
    });
    return giving;
  };
  // Resolves to the parts once the sounds the piece plays first are in the
  // synthesizer and the sequencer holds it (unless another piece was cued
  // meanwhile). The sequencer reads a piece's samples as it is given it.
  const cueOnto = (piece, from) => {
    const own = stream;
    const done = ready.then(async (readyParts) => {
      await own.ready(from);
      await give(readyParts.synth);
      if (cued === piece) load(readyParts.sequencer, piece);
      return readyParts;
    });
    cueing = { piece, done };
    done.catch(() => {
      if (cueing?.done === done) cueing = undefined;  // the next Play tries again
    });
    return done;
  };
  const prepare = () => {
    context ??= openContext();
    if (!context) return Promise.reject(new Error(NO_AUDIO));
    if (!ready) {
      workletAdded = addWorklet(context, sounds.worklet());
      workletAdded.catch(() => {});  // the setting up says what went wrong
      ready = setUpSynthesizer(context, workletAdded, { onEnded, onLoaded, onFirstSound }).then((readyParts) => {
        parts = readyParts;
        return parts;
      }, (error) => {
        ready = undefined;  // the next Play tries again
        throw error;
      });
    }
    if (!cued) return ready;
    return cueing?.piece === cued ? cueing.done : cueOnto(cued, start);
  };
  const position = () => {
    if (!sounding || !parts.sequencer.midiData) return start;
    const reading = parts.sequencer.currentHighResolutionTime;
    const since = performance.now() - placed.at;
    const expected = placed.seconds + since / 1000;
    const settling = since < PLACE_SETTLE_MS && Math.abs(reading - expected) > PLACE_TOLERANCE_SECONDS;
    // The reading steps back a little at times, as the library brings its
    // clock into line with the audio thread's: the place it gives never
    // does, so the playhead never shakes, until the piece is moved.
    placed.furthest = Math.max(placed.furthest, settling ? expected : reading);
    return placed.furthest;
  };
  // While it plays, the synthesizer is given the samples that came once
  // the piece nears one of them.
  const watch = () => {
    clearInterval(watching);
    watching = setInterval(() => {
      if (stream.wanted(position(), given ?? 0)) give(parts.synth).catch(() => {});
    }, WATCH_MS);
  };
  const stopWatching = () => clearInterval(watching);
  return {
    // True once the synthesizer is set up with the cued piece and the
    // sounds it plays first from `from` seconds in, so that Play starts at once.
    prepared: (from) => parts !== undefined && loaded === cued && stream.startsNow(from),
    // Loads the piece, so that its sounds are ready before it is played,
    // and starts fetching them at once. A piece that was playing gives way
    // to it. Resolves once all its sounds are fetched, or failed to be.
    cue(piece) {
      cued = piece;
      stream = sounds.forPiece(piece);
      if (ready) cueOnto(piece, 0).catch(() => {});
      return stream.complete.then(() => {}, () => {});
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
        const resumed = resumeWithin(context, workletAdded, RESUME_TIMEOUT_MS);
        const [{ sequencer, synth, output }] = await Promise.all([setUp, resumed]);
        if (mine !== turn) return false;
        // Played from elsewhere than it was cued for, it may want more first.
        await stream.ready(from);
        if (mine !== turn) return false;
        if (await give(synth)) load(sequencer, cued);
        if (mine !== turn) return false;
        output.gain.cancelScheduledValues(context.currentTime);
        output.gain.setValueAtTime(volume, context.currentTime);
        moveTo(sequencer, start);
        sequencer.play();
        sounding = true;
        watch();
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
      stopWatching();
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
    position,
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

// Sets each of the piece's channels as the piece has it `seconds` in: its
// program, and each controller's latest value.
function setChannels(synth, piece, seconds) {
  for (const { channel, program, controllers } of piece.tracks) {
    synth.programChange(channel, program);
    const latest = new Map();
    for (const { start, controller, value } of controllers) if (start <= seconds) latest.set(controller, value);
    for (const [controller, value] of latest) synth.controllerChange(channel, controller, value);
  }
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

// Rejects once `after` has settled and the time is up, and then
// RESUME_GRACE_MS more have passed: a page held up while setting up the
// synthesizer may find its timer due before the news that the audio
// started, though that came first, and the grace lets the news through.
function resumeWithin(context, after, milliseconds) {
  if (!context) return Promise.reject(new Error(NO_AUDIO));
  if (context.state === "running") return Promise.resolve();
  let settled = false;
  let timer;
  const timedOut = new Promise((_, reject) => {
    after.catch(() => {}).then(() => {
      if (settled) return;
      timer = setTimeout(() => {
        timer = setTimeout(() => reject(new Error(NO_AUDIO)), RESUME_GRACE_MS);
      }, milliseconds);
    });
  });
  const resumed = resume(context).catch(() => {
    throw new Error(NO_AUDIO);
  });
  return Promise.race([resumed, timedOut]).finally(() => {
    settled = true;
    clearTimeout(timer);
  });
}

// Gives the sequencer its new place, and hands it back.
function place(sequencer, piece, seconds) {
  const at = Math.min(seconds, piece.duration - LAST_SEEK_BEFORE_END_SECONDS);
  sequencer.currentTime = at;
  return at;
}

async function addWorklet(context, worklet) {
  return context.audioWorklet.addModule(await worklet);
}

async function setUpSynthesizer(context, workletAdded, { onEnded, onLoaded, onFirstSound }) {
  const started = performance.now();
  // The worklet loads on a thread of its own while the library starts on
  // this one. The library is started only now, not as the page loads: its
  // start holds the main thread for a while, a third of a second on a phone.
  const { Sequencer, WorkletSynthesizer } = await import("./synthesizer.js");
  await workletAdded;
  const synth = new WorkletSynthesizer(context);
  // The synthesizer's every output, through one volume that Stop can close.
  const output = new GainNode(context);
  output.connect(context.destination);
  synth.connect(output);
  await synth.isReady;
  synth.eventHandler.addEvent("noteOn", EVENTS_ID, () => {
    synth.eventHandler.removeEvent("noteOn", EVENTS_ID);
    onFirstSound();
  });
  const sequencer = new Sequencer(synth, { skipToFirstNoteOn: false });
  // Left alone, the sequencer plays a piece again and again.
  sequencer.loopCount = 0;
  sequencer.eventHandler.addEvent("songEnded", EVENTS_ID, onEnded);
  sequencer.eventHandler.addEvent("songChange", EVENTS_ID, onLoaded);
  // For DevTools and tools/perf-web: how long the synthesizer took to be ready.
  measureLatest("tombrel:synthesizer", started);
  return { synth, sequencer, output };
}
