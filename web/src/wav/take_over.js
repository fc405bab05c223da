// How the WAV's workers share its render, one planned share each to start
// with. A worker whose share is done takes over the later part of the share
// that will take longest to finish, which is cut short for it: so the
// workers all finish at about the same time even where some run slower
// than others, as a phone's small cores do or a busy machine's. A share
// that has not yet told how fast it goes is let be, and the worker waits
// for it: a worker slow to start may be the slowest. The taker starts on
// the rest at once, while the share's worker is asked to stop short of it:
// it is seldom too far on to, and when it is, the taker drops the rest and
// looks again. A worker with nothing left to take over is retired.
//
// wav.js starts the workers and hands their messages (messages.js) to
// ready, progress, cutAnswered, done and dropped.

import { FRAMES_PER_REPORT, REPORTS_PER_LISTEN, SAMPLE_RATE } from "./frames.js";
import { MESSAGE } from "./messages.js";

// How far past its last report a share may have come by the time it hears
// that it is to be cut.
const CUT_MARGIN = (REPORTS_PER_LISTEN + 2) * FRAMES_PER_REPORT;
// What a worker that has rendered a share takes to start on another: a new
// synthesizer, the piece read again, the notes that follow decoded. And a
// cut share's notes fade for about this long past its new end.
const TAKE_OVER_MS = 150;
const USUAL_FADE_FRAMES = 4 * SAMPLE_RATE;
// A share is cut only where it keeps less than this part of what is left.
const LEAST_GAIN = 0.85;

// A worker's record in the take-over's state, from its start until it is
// retired:
// - first: the planned share it renders once it listens;
// - share: the share it renders, undefined between shares, and since: when
//   it was given it (ms);
// - rest: true while that share is the rest of another whose worker has
//   not yet agreed to cut it; rendered: its render, kept while `rest`;
// - uncut: true once its share has been found too far on to cut;
// - cut: while it is asked to cut its share, { at, end, share, taker,
//   rest }: the share's new `to` and `end`, the share, the worker given the
//   rest, and the rest;
// - speed: frames a millisecond over its last share, once it has one;
// - idle: true while it has nothing to take over yet, and some share has
//   still to tell how fast it goes.
function workerRecord(first) {
  return {
    first, share: undefined, since: 0, rest: false, rendered: undefined, uncut: false, cut: undefined,
    speed: undefined, idle: false,
  };
}

export class TakeOver {
  // planner: shareOut's for the piece; count: how many workers; work:
  // { midi, soundFont }, what each share renders from. onStart(share) is
  // told of every share as it is planned or cut off another, and
  // onShare(share, rendered) gets what its worker made; onProgress gets 0
  // to 1, and onEnd is called once every worker is retired.
  constructor(planner, count, { work, onStart, onShare, onProgress, onEnd }) {
    this.planner = planner;
    this.work = work;
    this.calls = { onStart, onShare, onProgress, onEnd };
    // The render's state, all of it.
    this.state = {
      shares: planner.plan(count),  // every share, as planned or cut off another
      progress: new Map(),  // share: frames rendered of it
      workers: new Map(),  // worker: its record (workerRecord)
      shown: 0,  // the part of the render last shown: the bar never goes back
    };
    this.state.shares.forEach(onStart);
  }

  // The planned shares, one for each worker to start.
  planned() {
    return [...this.state.shares];
  }

  // A worker started for a planned share, which it is given once READY.
  add(worker, share) {
    this.state.workers.set(worker, workerRecord(share));
  }

  // Stops every worker that is not yet retired.
  stop() {
    for (const worker of this.state.workers.keys()) worker.terminate();
  }

  ready(worker) {
    this.give(worker, this.state.workers.get(worker).first);
  }

  progress(worker, frames) {
    this.report(this.state.workers.get(worker).share, frames);
    this.lookAgain();
  }

  // The share's worker's answer: its share cut at `at`, and the rest is the
  // taker's; or too far on to cut, and the taker drops the rest. A share
  // done before it heard the word was taken as too far on.
  cutAnswered(worker, done) {
    const record = this.state.workers.get(worker);
    const { cut } = record;
    if (!cut) return;
    record.cut = undefined;
    if (!done) {
      record.uncut = true;
      cut.taker.postMessage({ type: MESSAGE.DROP });
      return;
    }
    Object.assign(cut.share, { to: cut.at, end: cut.end });
    this.state.shares.push(cut.rest);
    this.calls.onStart(cut.rest);
    const taker = this.state.workers.get(cut.taker);
    if (taker?.share === cut.rest) {
      taker.rest = false;
      if (taker.rendered) this.done(cut.taker, taker.rendered);
    }
  }

  // A share's render, taken in; the rest of a share that is not yet known
  // to be cut waits for the word.
  done(worker, rendered) {
    const record = this.state.workers.get(worker);
    if (record.rest) {
      record.rendered = rendered;
      return;
    }
    // Its answer comes after this, and it may have no share left to give it.
    this.cutAnswered(worker, false);
    const { share, since } = record;
    record.share = undefined;
    record.speed = (share.end - share.from) / (performance.now() - since);
    this.calls.onShare(share, rendered);
    this.report(share, share.end - share.from);
    this.takeOver(worker);
    this.lookAgain();
  }

  dropped(worker) {
    this.state.workers.get(worker).share = undefined;
    this.takeOver(worker);
  }

  give(worker, share, { rest = false } = {}) {
    Object.assign(this.state.workers.get(worker),
      { share, since: performance.now(), rest, rendered: undefined, uncut: false });
    // A lone worker is never cut, and need not listen for it.
    worker.postMessage({ type: MESSAGE.SHARE, ...this.work, ...share, listen: this.state.shares.length > 1 });
  }

  report(share, frames) {
    const { state } = this;
    state.progress.set(share, frames);
    const total = state.shares.reduce((sum, { from, end }) => sum + (end - from), 0);
    const done = state.shares.reduce((sum, each) => sum + (state.progress.get(each) ?? 0), 0);
    // The total grows a little as shares are cut.
    state.shown = Math.max(state.shown, Math.min(1, done / total));
    this.calls.onProgress(state.shown);
  }

  retire(worker) {
    worker.terminate();
    this.state.workers.delete(worker);
    if (this.state.workers.size === 0) this.calls.onEnd();
  }

  // The idle workers look again once a share has told its pace, or ended.
  lookAgain() {
    for (const [worker, { idle }] of [...this.state.workers]) if (idle) this.takeOver(worker);
  }

  // The shares under way that may be cut, each with its worker, its
  // record, how far it has come and its pace.
  going(now) {
    return [...this.state.workers]
      .map(([worker, record]) => ({ worker, record, done: this.state.progress.get(record.share) ?? 0 }))
      .filter(({ record, done }) => record.share && done > 0 && !record.cut && !record.uncut && !record.rest)
      .map((each) => ({ ...each, ...pace(each, now) }));
  }

  // Whether a share has yet to tell how fast it goes: its worker is still
  // starting, or has not yet reported.
  unpaced(taker) {
    return [...this.state.workers].some(([worker, record]) => worker !== taker && !record.idle &&
      (!record.share || (!this.state.progress.get(record.share) && !record.rest && !record.uncut && !record.cut)));
  }

  // An idle worker takes over the later part of the share that will take
  // longest to finish, waits, or is retired where cutting none would make
  // the render sooner.
  takeOver(taker) {
    const takerRecord = this.state.workers.get(taker);
    takerRecord.idle = false;
    const slowest = this.going(performance.now()).reduce((most, each) => (!most || each.ms > most.ms ? each : most), undefined);
    const part = slowest && keeps(slowest, takerRecord.speed);
    const share = slowest?.record.share;
    const cut = part && this.planner.split(share, share.from + slowest.done + CUT_MARGIN, part);
    if (!cut) {
      if (this.unpaced(taker)) takerRecord.idle = true;
      else this.retire(taker);
      return;
    }
    const rest = { from: cut.at, to: share.to, end: share.end };
    // No share that starts before the rest sounds past its own.
    const reach = Math.max(...this.state.shares.filter((other) => other.from < cut.at)
      .map((other) => (other === share ? cut.end : other.end)));
    rest.own = Math.min(rest.to, Math.max(cut.at, reach));
    slowest.record.cut = { ...cut, share, taker, rest };
    slowest.worker.postMessage({ type: MESSAGE.CUT, at: cut.at, end: cut.end });
    this.give(taker, rest, { rest: true });
  }
}

// How fast a share renders, in frames a millisecond, and how long it will
// take to finish at that pace: to the end of its stretch and the usual fade.
function pace({ record: { share, since }, done }, now) {
  const speed = done / (now - since);
  return { speed, ms: (share.to - share.from - done + USUAL_FADE_FRAMES) / speed };
}

// What part of what is left a share keeps when cut, so that it finishes
// with the worker that takes the rest, which has its start to make first;
// undefined where cutting would gain too little.
function keeps({ speed, ms }, takerSpeed = speed) {
  const takerMs = ms * speed / takerSpeed;
  const part = Math.max(0.25, (TAKE_OVER_MS + takerMs) / (ms + takerMs));
  return part < LEAST_GAIN ? part : undefined;
}
