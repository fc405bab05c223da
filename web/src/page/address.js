// The piece's address: the page's own URL with the clock in its fragment,
// tombrel.html#t=1086617002, so that a copied address brings back the piece.

const CLOCK_KEY = "t";
const WHOLE_NUMBER = /^[+-]?\d+$/;
// Date's range, ±100,000,000 days from 1970 (8.64e15 ms): the clocks whose
// local time the page can name, from the year -271821 to 275760.
export const LAST_CLOCK = 8.64e12;
// What a message quotes of an address at most, its "…" included: anything
// longer is someone else's text, or a mistake, and would fill the screen.
export const QUOTED_CHARACTERS = 40;
// Controls, bidirectional overrides and line breaks, which would move or
// hide the message's own words around a quote.
const UNSHOWABLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu;
const REPLACEMENT = "\uFFFD";

const RANGE = `from ${(-LAST_CLOCK).toLocaleString("en")} to ${LAST_CLOCK.toLocaleString("en")} seconds ` +
  "since 1970, the years -271821 to 275760";

// { clock } from a fragment such as "#t=1086617002"; { error } when it
// names no clock, or one that is not a whole number of seconds, or one
// outside the range the page can name; {} when it is empty.
export function clockFromFragment(fragment) {
  const query = fragment.replace(/^#/, "");
  if (query === "") {
    return {};
  }
  // A form's "+" means a space, but in a clock it is the sign someone typed.
  const text = new URLSearchParams(query.replaceAll("+", "%2B")).get(CLOCK_KEY);
  if (text === null) {
    return { error: `The address's "${quoted(`#${query}`)}" names no clock; a piece's address ends in #${CLOCK_KEY}= and its clock.` };
  }
  if (!WHOLE_NUMBER.test(text)) {
    return { error: `The address's clock "${quoted(text)}" is not a whole number of seconds since 1970.` };
  }
  // Any clock of more than 15 significant digits is far outside the range,
  // so Number's rounding never moves one across its edge.
  const clock = Number(text);
  if (Math.abs(clock) > LAST_CLOCK) {
    return { error: `The address's clock "${quoted(text)}" is outside the range the page can name: ${RANGE}.` };
  }
  // "-0" is the clock 0.
  return { clock: clock + 0 };
}

export function fragmentFor(clock) {
  return `#${CLOCK_KEY}=${clock}`;
}

// At most QUOTED_CHARACTERS characters (code points) of the text, the last
// an ellipsis where it was cut.
function quoted(text) {
  const characters = [...text.replace(UNSHOWABLE, REPLACEMENT)];
  return characters.length <= QUOTED_CHARACTERS ? characters.join("")
    : `${characters.slice(0, QUOTED_CHARACTERS - 1).join("")}…`;
}
