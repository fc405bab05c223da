// The pieces heard lately: those played or opened by a link, newest first,
// each once, at most RECENT_LIMIT of them, kept in the browser's storage
// (localStorage, or anything with its getItem, setItem and removeItem) so
// that they outlast the page. A storage that is missing, refused, full or
// holds something else leaves the list to this page alone: it still works,
// and says it is not kept.

import { LAST_CLOCK } from "./address.js";

export const RECENT_KEY = "tombrel.recent";
export const RECENT_LIMIT = 50;
// Longer than any name the program writes; a longer one was not written here.
const LONGEST_NAME = 64;

// The list, read from the storage openStorage() gives. openStorage may
// throw (a SecurityError where storage is refused) or give null (storage
// turned off).
export function openRecent(openStorage) {
  const storage = reach(openStorage);
  const stored = read(storage);
  let pieces = stored ?? [];
  let kept = stored !== undefined;
  const save = (list) => {
    pieces = list;
    kept = write(storage, list);
    return pieces;
  };
  return {
    pieces: () => pieces,
    // Whether the storage holds the list: it was read, and took the list
    // the last time it was given it.
    kept: () => kept,
    // The piece ({ clock, name, duration }) at the top, over what another
    // page of the site stored meanwhile; over this page's own list where
    // the storage did not take that.
    add(piece) {
      const entry = entryOf(piece);
      const earlier = (kept && read(storage)) || pieces;
      return save([entry, ...earlier.filter((each) => each.clock !== entry.clock)].slice(0, RECENT_LIMIT));
    },
    clear: () => save([]),
  };
}

function reach(openStorage) {
  try {
    return openStorage();
  } catch {
    return undefined;
  }
}

// The stored list, its pieces checked one by one; undefined when the
// storage cannot be read.
function read(storage) {
  let text;
  try {
    text = storage?.getItem(RECENT_KEY);
  } catch {
    return undefined;
  }
  if (text === undefined) return undefined;
  return checked(text);
}

function checked(text) {
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(stored)) return [];
  const seen = new Set();
  return stored.filter((entry) => {
    if (!isEntry(entry) || seen.has(entry.clock)) return false;
    seen.add(entry.clock);
    return true;
  }).map(entryOf).slice(0, RECENT_LIMIT);
}

function isEntry(entry) {
  return typeof entry === "object" && entry !== null &&
    Number.isSafeInteger(entry.clock) && Math.abs(entry.clock) <= LAST_CLOCK &&
    typeof entry.name === "string" && entry.name.length > 0 && entry.name.length <= LONGEST_NAME &&
    Number.isFinite(entry.duration) && entry.duration >= 0;
}

function entryOf({ clock, name, duration }) {
  return { clock, name, duration };
}

// True when the storage holds the list now; an empty list is no item.
function write(storage, list) {
  if (!storage) return false;
  try {
    if (list.length === 0) {
      storage.removeItem(RECENT_KEY);
    } else {
      storage.setItem(RECENT_KEY, JSON.stringify(list));
    }
    return true;
  } catch {
    return false;
  }
}
