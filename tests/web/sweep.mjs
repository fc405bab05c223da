// Every piece from the WebAssembly build, through the page's own wrapper,
// against the record of what the console program writes: the size and the
// FNV-1a hash of all 65,536 files.
//
// Usage: node sweep.mjs MODULE.cjs PIECES.digest

import { readFileSync } from "node:fs";
import { loadComposer, PIECE_COUNT } from "../../web/src/piece/composer.js";

const FNV_OFFSET_BASIS = 2166136261;
const FNV_PRIME = 16777619;
const SHOWN_DIFFERENCES = 10;

function fnv1a(bytes) {
  let hash = FNV_OFFSET_BASIS;
  for (let i = 0; i < bytes.length; i++) {
    hash = Math.imul(hash ^ bytes[i], FNV_PRIME);
  }
  return hash >>> 0;
}

// "seed size hash" lines after a heading; the seed is the line's place.
function readRecord(path) {
  const lines = readFileSync(path, "utf8").split("\n").filter((line) => /^\d/.test(line));
  return lines.map((line) => {
    const [seed, size, hash] = line.split(" ");
    return { seed: Number(seed), size: Number(size), hash: parseInt(hash, 16) };
  });
}

const [modulePath, digestPath] = process.argv.slice(2);
const { default: createModule } = await import(modulePath);
const compose = await loadComposer(createModule);
const record = readRecord(digestPath);
if (record.length !== PIECE_COUNT || record.some((entry, seed) => entry.seed !== seed)) {
  console.error(`${digestPath} does not hold seeds 0 to ${PIECE_COUNT - 1} in order`);
  process.exit(1);
}

const started = performance.now();
const differing = [];
for (const expected of record) {
  // The clock at the seed's second of 1 January 1970 selects that seed.
  const { bytes } = compose(expected.seed);
  const hash = fnv1a(bytes);
  if (bytes.length !== expected.size || hash !== expected.hash) {
    differing.push(`seed ${expected.seed}: ${bytes.length} bytes, hash ${hash.toString(16).padStart(8, "0")}; ` +
      `recorded ${expected.size} bytes, hash ${expected.hash.toString(16).padStart(8, "0")}`);
  }
}
const seconds = (performance.now() - started) / 1000;

for (const line of differing.slice(0, SHOWN_DIFFERENCES)) console.log(line);
console.log(`${PIECE_COUNT} pieces in ${seconds.toFixed(1)} s, ${differing.length} differ from the record`);
console.log(differing.length === 0 ? "1 passed, 0 failed" : "0 passed, 1 failed");
process.exit(differing.length === 0 ? 0 : 1);
