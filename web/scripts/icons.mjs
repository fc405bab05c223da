// The page's icon, drawn at build time: a few notes of a piano roll, in the
// tracks' first colours, on a rounded square of the page's accent colour.
// The same drawing comes out as SVG for browsers' tabs and as PNG at the
// sizes a phone's home screen asks for, so nothing but node makes them.

import { deflateSync } from "node:zlib";

export const THEME_COLOUR = "#1f5fbf";
const PAPER = [0xfa, 0xfa, 0xf7];
const BACKGROUND = hexColour(THEME_COLOUR);
// On a grid of 16 by 16: each note is [column, row, length], a track's colour each.
const GRID = 16;
const NOTES = [
  [3, 4, 5, "#ff7f0e"],
  [9, 6, 4, "#2ca02c"],
  [4, 8, 3, "#fafaf7"],
  [8, 10, 5, "#ff7f0e"],
  [3, 12, 4, "#2ca02c"],
];
const NOTE_HEIGHT = 1.3;
const CORNER = 3;  // the square's rounding, in grid steps

function hexColour(hex) {
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
}

export function iconSvg() {
  const notes = NOTES.map(([x, y, length, colour]) =>
    `<rect x="${x}" y="${y}" width="${length}" height="${NOTE_HEIGHT}" rx="0.3" fill="${colour}"/>`).join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${GRID} ${GRID}">` +
    `<rect width="${GRID}" height="${GRID}" rx="${CORNER}" fill="${THEME_COLOUR}"/>${notes}</svg>`;
}

// The colour of one pixel's centre: the notes over the square, and outside
// the rounded corners the page's paper.
function pixelColour(x, y) {
  for (const [left, top, length, colour] of NOTES) {
    if (x >= left && x < left + length && y >= top && y < top + NOTE_HEIGHT) return hexColour(colour);
  }
  const cornerX = Math.min(Math.max(x, CORNER), GRID - CORNER);
  const cornerY = Math.min(Math.max(y, CORNER), GRID - CORNER);
  return Math.hypot(x - cornerX, y - cornerY) > CORNER ? PAPER : BACKGROUND;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const BIT_DEPTH = 8;
const TRUE_COLOUR = 2;
const NO_FILTER = 0;

// An opaque RGB PNG of the icon, size by size pixels.
export function iconPng(size) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([BIT_DEPTH, TRUE_COLOUR, 0, 0, 0], 8);
  const rowBytes = 1 + 3 * size;
  const pixels = Buffer.alloc(rowBytes * size);
  for (let y = 0; y < size; y++) {
    pixels[y * rowBytes] = NO_FILTER;
    for (let x = 0; x < size; x++) {
      const colour = pixelColour(((x + 0.5) * GRID) / size, ((y + 0.5) * GRID) / size);
      pixels.set(colour, y * rowBytes + 1 + 3 * x);
    }
  }
  return Buffer.concat([
    PNG_SIGNATURE,
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(pixels, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
