// Where a render is cut into stretches, one for each worker, so that they
// all finish at about the same time. A stretch costs its warm-up too, and
// what a second costs depends on how many notes sound in it: measured with
// the trimmed SoundFont, a second of render costs about as much as 4.5 notes
// sounding through it, and a struck note rings on about 2 s past its end.

import { QUANTUM, SAMPLE_RATE, stretchBegin } from "./render.js";

const COST_OF_A_FRAME = 4.5;  // in notes sounding
const RING_SECONDS = 2;
// A stretch shorter than this is not worth its warm-up.
const SHORTEST_STRETCH_SECONDS = 2;
// The cost is counted in bins of this many frames.
const BIN = 32 * QUANTUM;

// [{ from, to }, ...]: `frames` frames from 0 in at most `count` stretches,
// cut on quantum boundaries. notes: [{ start, length }] in seconds.
export function planStretches(frames, count, notes = []) {
  const cost = cumulativeCost(frames, notes);
  const costOf = (from, to) => cost(to) - cost(stretchBegin(from));
  const most = Math.floor(frames / (SHORTEST_STRETCH_SECONDS * SAMPLE_RATE));
  const stretches = Math.max(1, Math.min(count, most));
  // The least cost a stretch may have for `stretches` of them to reach the
  // end, found by halving.
  let [low, high] = [0, costOf(0, frames)];
  let best = cutAt(high, stretches, frames, costOf);
  for (let round = 0; round < 40 && high - low > 1e-6 * high; round++) {
    const middle = (low + high) / 2;
    const bounds = cutAt(middle, stretches, frames, costOf);
    if (bounds) {
      best = bounds;
      high = middle;
    } else {
      low = middle;
    }
  }
  return best.slice(1).map((to, k) => ({ from: best[k], to }));
}

// The bounds of stretches that each cost at most `most`, or undefined
// where `count` of them cannot reach the end.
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

// cost(frame): what rendering frames [0, frame) costs.
function cumulativeCost(frames, notes) {
  const bins = Math.ceil(frames / BIN) + 1;
  const change = new Float64Array(bins + 1);
  for (const { start, length } of notes) {
    const from = Math.min(bins, Math.max(0, Math.floor((start * SAMPLE_RATE) / BIN)));
    const to = Math.min(bins, Math.max(from, Math.ceil(((start + length + RING_SECONDS) * SAMPLE_RATE) / BIN)));
    change[from] += 1;
    change[to] -= 1;
  }
  const total = new Float64Array(bins + 1);
  let sounding = 0;
  for (let bin = 0; bin < bins; bin++) {
    sounding += change[bin];
    total[bin + 1] = total[bin] + (COST_OF_A_FRAME + sounding) * BIN;
  }
  return (frame) => {
    const bin = Math.min(bins - 1, Math.floor(frame / BIN));
    return total[bin] + ((frame - bin * BIN) / BIN) * (total[bin + 1] - total[bin]);
  };
}
