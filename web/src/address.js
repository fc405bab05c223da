// The piece's address: the page's own URL with the clock in its fragment,
// tombrel.html#t=1086617002, so that a copied address brings back the piece.

const CLOCK_KEY = "t";
const WHOLE_SECONDS = /^-?\d{1,13}$/;
// Date's range, ±100,000,000 days from 1970.
const LAST_CLOCK = 8.64e12;

// { clock } from a fragment such as "#t=1086617002", { error } when it holds
// a clock that is not a whole number of seconds Date can place, or {} when
// it names none.
export function clockFromFragment(fragment) {
  const text = new URLSearchParams(fragment.replace(/^#/, "")).get(CLOCK_KEY);
  if (text === null) {
    return {};
  }
  if (!WHOLE_SECONDS.test(text) || Math.abs(Number(text)) > LAST_CLOCK) {
    return { error: `The address's clock "${text}" is not a whole number of seconds since 1970.` };
  }
  return { clock: Number(text) };
}

export function fragmentFor(clock) {
  return `#${CLOCK_KEY}=${clock}`;
}
