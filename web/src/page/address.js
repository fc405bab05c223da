// The piece's address: the page's own URL with the clock in its fragment,
// tombrel.html#t=1086617002, so that a copied address brings back the piece.

const CLOCK_KEY = "t";
const WHOLE_SECONDS = /^[+-]?\d{1,13}$/;
// Date's range, ±100,000,000 days from 1970.
const LAST_CLOCK = 8.64e12;
// What a message quotes of an address at most: anything longer is someone
// else's text, or a mistake, and would fill the screen.
const QUOTED_CHARACTERS = 40;

// { clock } from a fragment such as "#t=1086617002", { error } when it holds
// a clock that is not a whole number of seconds Date can place, or nothing
// that names a clock, or {} when it is empty.
export function clockFromFragment(fragment) {
  const query = fragment.replace(/^#/, "");
  if (query === "") {
    return {};
  }
  // A form's "+" means a space, but in a clock it is the sign someone typed.
  const text = new URLSearchParams(query.replaceAll("+", "%2B")).get(CLOCK_KEY);
  if (text === null) {
    return { error: `The address's "#${quoted(query)}" names no clock; a piece's address ends in #${CLOCK_KEY}= and its clock.` };
  }
  if (!WHOLE_SECONDS.test(text) || Math.abs(Number(text)) > LAST_CLOCK) {
    return { error: `The address's clock "${quoted(text)}" is not a whole number of seconds since 1970.` };
  }
  return { clock: Number(text) };
}

export function fragmentFor(clock) {
  return `#${CLOCK_KEY}=${clock}`;
}

function quoted(text) {
  const characters = [...text];
  return characters.length <= QUOTED_CHARACTERS ? text : `${characters.slice(0, QUOTED_CHARACTERS).join("")}…`;
}
