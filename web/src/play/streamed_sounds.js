// The site's sounds as the player takes them. The SoundFont comes as its
// samples, each a file of its own, and the rest of it in one (the head);
// a piece's samples are asked for in the order its notes first play them,
// a few at a time, so that a phone on a slow link plays a piece once the
// samples it plays first are in, while the rest are still on their way.
// The synthesizer is given a SoundFont of the samples in so far, and given
// it again while the piece plays, ahead of the first notes of those that
// came since.

import { SoundBankLoader } from "spessasynth_core";
import { MELODIC_BANK } from "../piece/instruments.js";

// Samples asked for at once: enough to keep the link busy through each
// answer's wait, few enough that the first needed come first.
const IN_FLIGHT = 3;
// A piece starts only once every sample it plays will be in this long
// before its first note: those it plays sooner are in, and the rest will
// come in time at the rate the samples have come so far.
export const MARGIN_SECONDS = 0.5;
// While a piece plays, the samples that came are given to the synthesizer
// once one of them is this near its first note. Each new SoundFont makes
// the synthesizer read its samples afresh, so it is given as seldom as that.
export const AHEAD_SECONDS = 3;

// The SoundFont as the library reads it, from bytes in a Uint8Array or a
// node Buffer (whose slice() is a view, not a copy).
export function readBank(bytes) {
  // The library takes over the buffer it is given: its own copy.
  return SoundBankLoader.fromArrayBuffer(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
}

// The SoundFont put back together from its head and the data of the
// samples in `data` (index -> bytes). With `onlyThese`, an instrument's
// zones whose sample is not in are left out, so that the synthesizer,
// which reads a piece's samples as it is given the piece, meets none it
// lacks: a note whose sample is not in is silent.
export function soundFontWith(head, data, { onlyThese = false } = {}) {
  const bank = readBank(head);
  for (const [index, bytes] of data) bank.samples[index].setCompressedData(bytes);
  if (onlyThese) {
    const missing = new Set(bank.samples.filter((sample, index) => !data.has(index)));
    for (const instrument of bank.instruments) {
      for (let zone = instrument.zones.length - 1; zone >= 0; zone--) {
        if (missing.has(instrument.zones[zone].sample)) instrument.deleteZone(zone, true);
      }
    }
  }
  return new Uint8Array(bank.writeSF2());
}

// Each sample that a piece's notes play, { index, first }: its index in
// the SoundFont and when it is first played, in seconds; earliest first.
// `bank` is the SoundFont as the library reads it; `piece` as
// piece/facts.js reads it.
export function samplesByFirstUse(bank, piece) {
  const indexOf = new Map(bank.samples.map((sample, index) => [sample, index]));
  const first = new Map();  // index -> seconds
  for (const track of piece.tracks) {
    const preset = bank.presets.find((candidate) =>
      candidate.program === track.program && candidate.bankMSB === MELODIC_BANK && !candidate.isGMGSDrum);
    if (!preset) continue;
    const byNote = new Map();  // a key and velocity's samples, as the same note comes again and again
    for (const note of track.notes) {
      const key = `${note.pitch}/${note.velocity}`;
      if (!byNote.has(key)) byNote.set(key, samplesOf(preset, note));
      for (const sample of byNote.get(key)) {
        const index = indexOf.get(sample);
        if (!first.has(index) || note.start < first.get(index)) first.set(index, note.start);
      }
    }
  }
  return [...first].map(([index, seconds]) => ({ index, first: seconds }))
    .sort((a, b) => a.first - b.first || a.index - b.index);
}

// A voice for each zone the note falls in, a stereo sample's sides each a zone of its own.
function samplesOf(preset, note) {
  return preset.getVoiceParameters(note.pitch, note.velocity).map(({ sample }) => sample);
}

// Whether a piece whose samples are `plan` (samplesByFirstUse's) may start
// at `from` seconds in, with the samples of `isIn` in, the rest of `sizes`
// bytes, at `rate` bytes a second: every sample is in before it is first
// played, by the margin, if it comes after all those first played before it.
export function startsInTime(plan, from, { isIn, sizes, rate }) {
  let bytes = 0;
  for (const { index, first } of plan) {
    if (isIn(index)) continue;
    const due = Math.max(first - from, 0);
    bytes += sizes[index];
    if (!(bytes / rate <= due - MARGIN_SECONDS)) return false;
  }
  return true;
}

// The sounds, from `sounds`: { worklet, head, samples }, fetches of the
// worklet's and the head's bytes, and for each sample { bytes, fetch }, its
// size and a fetch of its data; each fetch a function giving a promise.
// The samples are asked for only once the worklet, which every sound needs
// first, has come, so that they never share the link with it; the rate
// they come at is the link's, measured over all of them while any is under
// way, by `now()`, in ms. Gives:
// - worklet(): a promise of the worklet's bytes;
// - forPiece(piece): starts fetching the piece's samples, and gives
//   { ready(from), startsNow(from), wanted(position, given), complete }: a
//   promise that the piece may play from `from` seconds in, and whether it
//   may now; whether the synthesizer, given the SoundFont with the first
//   `given` samples that came, should be given a new one now that the
//   piece is `position` seconds in; and a promise that all its samples
//   are in. Only the piece last given it is fetched for.
// - soundFont(): a promise of { bytes, count }, the SoundFont of every
//   sample in so far, the first `count` that came.
export function streamSounds({ worklet, head, samples }, { now = () => performance.now() } = {}) {
  const sizes = samples.map((sample) => sample.bytes);
  const data = new Map();  // index -> bytes, in the order they came
  const asking = new Set();  // indices under way
  const listeners = new Set();  // called as each sample comes, or one fails
  let queue = [];  // indices to ask for next, in turn
  let written;  // { count, bytes }: the last SoundFont written
  // The bytes that came, over the time the link was busy with them.
  const link = { bytes: 0, busyMs: 0, since: undefined, carrying: 0 };
  const rate = () => {
    const busy = link.busyMs + (link.since === undefined ? 0 : now() - link.since);
    return busy > 0 ? (1000 * link.bytes) / busy : 0;
  };
  // The fetch's promise, its bytes and time counted in the link's, once
  // however often it is handed back.
  const carried = new WeakSet();
  const carry = (fetching) => {
    if (carried.has(fetching)) return fetching;
    carried.add(fetching);
    if (link.carrying++ === 0) link.since = now();
    const done = () => {
      if (--link.carrying > 0) return;
      link.busyMs += now() - link.since;
      link.since = undefined;
    };
    fetching.then((bytes) => {
      link.bytes += bytes.length;
      done();
    }, done);
    return fetching;
  };
  const tell = (error) => {
    for (const listener of [...listeners]) listener(error);
  };
  const ask = (index) => {
    asking.add(index);
    carry(samples[index].fetch()).then((bytes) => {
      data.set(index, bytes);
    }, (error) => error).then((error) => {
      asking.delete(index);
      pump();
      tell(error);
    });
  };
  let workletComing;  // the worklet's fetch while under way: every sound needs it first, so the samples wait
  const pump = () => {
    if (workletComing) return;
    while (asking.size < IN_FLIGHT && queue.length > 0) {
      const index = queue.shift();
      if (!data.has(index) && !asking.has(index)) ask(index);
    }
  };
  // Resolves once `done()` holds, checked now and as each sample comes;
  // rejects when a sample the piece needs fails.
  const until = (done, needs) => new Promise((resolve, reject) => {
    const check = (error) => {
      if (error && needs.some((index) => !data.has(index) && !asking.has(index))) {
        listeners.delete(check);
        reject(error);
      } else if (done()) {
        listeners.delete(check);
        resolve();
      }
    };
    listeners.add(check);
    check();
  });
  let reading;  // the head as the library reads it, for the pieces' plans
  const read = () => {
    reading ??= carry(head()).then(readBank);
    reading.catch(() => {
      reading = undefined;  // the next piece, or Play, asks again
    });
    return reading;
  };

  // Every piece needs the head: it is fetched at once.
  read().catch(() => {});
  return {
    worklet() {
      const fetching = carry(worklet());
      workletComing = fetching;
      const gone = () => {
        if (workletComing === fetching) workletComing = undefined;
        pump();
      };
      fetching.then(gone, gone);
      return fetching;
    },
    forPiece(piece) {
      const plan = read().then((bank) => {
        const own = samplesByFirstUse(bank, piece);
        queue = own.map(({ index }) => index).filter((index) => !data.has(index));
        pump();
        return own;
      });
      let known;  // the plan, once made
      plan.then((own) => {
        known = own;
      }, () => {});
      const indices = (own) => own.map(({ index }) => index);
      const startsAt = (own, from) => startsInTime(own, from, { isIn: (index) => data.has(index), sizes, rate: rate() });
      return {
        ready: (from) => plan.then((own) => until(() => startsAt(own, from), indices(own))),
        startsNow: (from) => known !== undefined && startsAt(known, from),
        wanted(position, given) {
          if (!known) return false;
          const newer = new Set([...data.keys()].slice(given));
          return known.some(({ index, first }) => newer.has(index) && first <= position + AHEAD_SECONDS);
        },
        complete: plan.then((own) => until(() => own.every(({ index }) => data.has(index)), indices(own))),
      };
    },
    async soundFont() {
      const bytes = await head();
      if (written?.count !== data.size) {
        written = { count: data.size, bytes: soundFontWith(bytes, data, { onlyThese: true }) };
      }
      return written;
    },
  };
}
