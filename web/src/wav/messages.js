// The messages between the page (wav.js, take_over.js) and a worker that
// renders shares of its WAV (wav_worker.js), by their `type`, and what
// each holds besides.
//
// From the worker:
// - READY: it listens; messages sent to a module worker before it has run
//   are not all kept, so the page sends the work only then.
// - PROGRESS { frames }: how far into its share it has come.
// - CUT { done }: its answer to CUT, whether it could stop striking sooner.
// - DONE { pcm, lastSound, head, tail }: its share's frames [own, to) as
//   16-bit samples, the last of them that sounds (-1 for none), and its
//   frames before and after those as they are ({ left, right }), for the
//   page to add to the other shares sounding there.
// - DROPPED: it has stopped its share, as told to, and thrown it away.
// - FAILED { message }: the share could not be rendered.
//
// From the page:
// - SHARE { midi, soundFont, from, to, end, own, listen }: a share to
//   render (shares.js says what the frames mean); where `listen`, it may be
//   told to cut the share as it renders.
// - CUT { at, end }: stop striking at frame `at`, and end at `end`.
// - DROP: stop the share, and throw it away.

export const MESSAGE = Object.freeze({
  READY: "ready",
  PROGRESS: "progress",
  CUT: "cut",
  DONE: "done",
  DROPPED: "dropped",
  FAILED: "failed",
  SHARE: "share",
  DROP: "drop",
});
