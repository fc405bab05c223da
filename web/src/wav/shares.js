// How a render is shared out among workers so that they all finish at
// about the same time. A share is the notes struck in a stretch of the
// piece, rendered from the stretch's start until they and the effects have
// died away (render.js). What it costs: the effects run over every frame of
// it, and each of its notes while it sounds; measured with the trimmed
// SoundFont, a frame of the effects costs about as much as 4.5 notes
// sounding through it, and a struck note rings on about 2 s past its end.

import { QUANTUM, SAMPLE_RATE } from "./frames.js";

const COST_OF_A_FRAME = 4.5;  // in notes sounding
const RING_SECONDS = 2;
// A share renders at most this long after its last note ends: by then the
// loudest notes and the reverb's tail are below half a 16-bit step. Most
// fall quiet sooner and stop there (render.js), about this long after.
const FADE_SECONDS = 12;
const USUAL_FADE_SECONDS = 4;
// A stretch shorter than this is not worth a worker's start.
const SHORTEST_STRETCH_SECONDS = 2;
// Stretches start where no note starts or ends within this many frames,
// so that which share plays a note never hangs on a rounding.
const CLEARANCE = 2 * QUANTUM;

// [{ from, to, end, own }, ...]: the shares of a render of `frames`
// frames, at most `count` of them. A share plays the notes struck in frames
// [from, to) and renders frames [from, end); the stretches [from, to) cut
// frames 0 to `frames` on quantum boundaries. From `own` to `to` no other
// share sounds. notes: [{ start, length }] in seconds.
export function planShares(frames, count, notes = []) {
  return shareOut(frames, notes).plan(count);
}

// { plan(count), split(share, after, part) }: the shares of a render of
// `frames` frames, as planShares gives them, and a share cut in two while
// it renders (split).
export function shareOut(frames, notes = []) {
  const costs = noteCosts(frames, notes);
  const clear = clearOf(notes);
  return {
    plan: (count) => plan(frames, count, costs, clear),
    split: (share, after, part) => split(share, after, part, costs, clear),
  };
}

function plan(frames, count, costs, clear) {
  const most = Math.floor(frames / (SHORTEST_STRETCH_SECONDS * SAMPLE_RATE));
  const shares = Math.max(1, Math.min(count, most));
  // The least cost a share may have for `shares` of them to reach the end,
  // found by halving.
  let [low, high] = [0, costs.of(0, frames)];
  let best = cutAt(high, shares, frames, costs.of);
  for (let round = 0; round < 40 && high - low > 1e-6 * high; round++) {
    const middle = (low + high) / 2;
    const bounds = cutAt(middle, shares, frames, costs.of);
    if (bounds) {
      best = bounds;
      high = middle;
    } else {
      low = middle;
    }
  }
  const bounds = clearOfNotes(best, frames, clear);
  let reach = 0;  // how far the shares so far sound
  return bounds.slice(1).map((to, k) => {
    const [from, end] = [bounds[k], costs.end(to)];
    const own = Math.min(to, Math.max(from, reach));
    reach = Math.max(reach, end);
    return { from, to, end, own };
  });
}

// Where a share that has rendered up to frame `after` may stop striking so
// that it keeps about `part` of what is left of it, and another share takes
// the rest: { at, end }, the share's new `to` and `end`; the other plays the
// notes struck from `at` to the share's `to`, and ends where it did.
// Undefined where what is left is too short to be worth a worker's start.
function split({ to, own }, after, part, costs, clear) {
  const least = Math.max(after, own) + QUANTUM;
  const shortest = SHORTEST_STRETCH_SECONDS * SAMPLE_RATE;
  // Past the last note's start there is nothing to take over but the decay.
  const struck = Math.min(to, costs.lastStrike);
  if (struck - least < shortest) return undefined;
  // The first quantum boundary where the share keeps `part` of the cost.
  let [low, high] = [Math.ceil(least / QUANTUM), Math.floor(struck / QUANTUM)];
  const whole = costs.of(after, to);
  while (high - low > 1) {
    const middle = Math.floor((low + high) / 2);
    if (costs.of(after, middle * QUANTUM) < part * whole) low = middle;
    else high = middle;
  }
  const at = nearestClear(low * QUANTUM, least, struck - shortest, clear);
  return at === undefined ? undefined : { at, end: costs.end(at) };
}

// The bounds of stretches whose shares each cost at most `most`, or
// undefined where `count` of them cannot reach the end.
function cutAt(most, count, frames, costOf) {
  const bounds = [0];
  for (let k = 0; k < count; k++) {
    const from = bounds[k];
    if (k === count - 1 || costOf(from, frames) <= most) {
      bounds.push(frames);
      return costOf(from, frames) <= most ? bounds : undefined;
    }
    // The furthest quantum boundary within the cost.
    let [low, high] = [from / QUANTUM, Math.ceil(frames / QUANTUM)];
    while (high - low > 1) {
      const middle = Math.floor((low + high) / 2);
      if (costOf(from, middle * QUANTUM) <= most) low = middle;
      else high = middle;
    }
    if (low * QUANTUM <= from) return undefined;
    bounds.push(low * QUANTUM);
  }
  return undefined;
}

// { of(from, to), end(to), lastStrike }: what the share of the notes struck
// in frames [from, to) costs, where it ends at the latest, and the frame
// after the last note's start. For speed, a share is
// taken to end after the last of all the notes struck before `to`.
function noteCosts(frames, notes) {
  const byStart = [...notes].sort((a, b) => a.start - b.start);
  const starts = byStart.map(({ start }) => start * SAMPLE_RATE);
  // sounding[i], lastEnd[i]: of the first i notes, the frames they sound
  // and ring for, all told, and the furthest frame any of them sounds to.
  const sounding = [0];
  const lastEnd = [0];
  byStart.forEach(({ start, length }, i) => {
    sounding.push(sounding[i] + (length + RING_SECONDS) * SAMPLE_RATE);
    lastEnd.push(Math.max(lastEnd[i], (start + length) * SAMPLE_RATE));
  });
  const struckBefore = (frame) => {
    let [low, high] = [0, starts.length];
    while (low < high) {
      const middle = (low + high) >> 1;
      if (starts[middle] < frame) low = middle + 1;
      else high = middle;
    }
    return low;
  };
  // Past the last note's end nothing is struck, and the last share stops
  // once quiet there as the others do past their stretches.
  const pieceEnd = notes.length > 0 ? lastEnd.at(-1) : frames;
  const endAfter = (to, fade) => Math.min(frames,
    Math.ceil(Math.max(Math.min(to, pieceEnd), lastEnd[struckBefore(to)]) + fade * SAMPLE_RATE));
  const end = (to) => endAfter(to, FADE_SECONDS);
  const of = (from, to) => sounding[struckBefore(to)] - sounding[struckBefore(from)] +
    COST_OF_A_FRAME * (endAfter(to, USUAL_FADE_SECONDS) - from);
  return { of, end, lastStrike: notes.length > 0 ? Math.floor(starts.at(-1)) + 1 : 0 };
}

// Whether no note starts or ends within CLEARANCE of a frame.
function clearOf(notes) {
  const edges = notes.flatMap(({ start, length }) => [start * SAMPLE_RATE, (start + length) * SAMPLE_RATE]);
  return (frame) => edges.every((edge) => Math.abs(edge - frame) > CLEARANCE);
}

// The bounds moved, each to the nearest clear quantum boundary, and kept in
// order.
function clearOfNotes(bounds, frames, clear) {
  const moved = [0];
  for (const bound of bounds.slice(1, -1)) {
    const found = nearestClear(bound, moved.at(-1) + 1, frames - 1, clear);
    if (found !== undefined) moved.push(found);
  }
  moved.push(frames);
  return moved;
}

// The clear quantum boundary nearest `bound` in [low, high], if any.
function nearestClear(bound, low, high, clear) {
  for (let step = 0; bound + step <= high || bound - step >= low; step += QUANTUM) {
    const found = [bound + step, bound - step].find((frame) => frame >= low && frame <= high && clear(frame));
    if (found !== undefined) return found;
  }
  return undefined;
}
