// Base 85 as the single file carries its SoundFont: every 4 bytes as 5
// digits, a quarter again their size where base64 makes a third. A last
// group of n < 4 bytes is n + 1 digits: the group's first digits as though
// it were padded with zeros. The build writes it and the page reads it.

// The printable ASCII characters but those that could end or escape a
// script element or an attribute (< > & " ' \ `), and / and -.
export const DIGITS = [...Array(94)].map((_, i) => String.fromCharCode(33 + i))
  .filter((c) => !`<>&"'\\\`/-`.includes(c)).join("");
const BASE = 85;
const GROUP_BYTES = 4;
const GROUP_DIGITS = 5;

export function toBase85(bytes) {
  const digits = [];
  for (let at = 0; at < bytes.length; at += GROUP_BYTES) {
    const group = bytes.subarray(at, at + GROUP_BYTES);
    let value = 0;
    for (let i = 0; i < GROUP_BYTES; i++) value = value * 256 + (group[i] ?? 0);
    const five = [];
    for (let i = 0; i < GROUP_DIGITS; i++, value = Math.floor(value / BASE)) five.unshift(DIGITS[value % BASE]);
    digits.push(five.slice(0, group.length + 1).join(""));
  }
  return digits.join("");
}

export function fromBase85(text) {
  const value = new Uint8Array(128);
  for (let i = 0; i < BASE; i++) value[DIGITS.charCodeAt(i)] = i;
  const [whole, last] = [Math.floor(text.length / GROUP_DIGITS), text.length % GROUP_DIGITS];
  const bytes = new Uint8Array(whole * GROUP_BYTES + Math.max(0, last - 1));
  const view = new DataView(bytes.buffer);
  const group = (at, count) => {
    let sum = 0;
    // Digits past the end count as the highest, so that the last group's
    // bytes come out whole.
    for (let i = 0; i < GROUP_DIGITS; i++) sum = sum * BASE + (i < count ? value[text.charCodeAt(at + i)] : BASE - 1);
    return sum;
  };
  for (let k = 0; k < whole; k++) view.setUint32(GROUP_BYTES * k, group(GROUP_DIGITS * k, GROUP_DIGITS));
  const tail = group(GROUP_DIGITS * whole, last);
  for (let i = 0; i < last - 1; i++) bytes[GROUP_BYTES * whole + i] = tail >>> (24 - 8 * i);
  return bytes;
}
