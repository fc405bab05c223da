// Trims a General MIDI SoundFont to the instruments Tombrel writes, keeping
// their samples as they are (an SF3's stay compressed); and splits the
// trimmed one into its samples and a SoundFont of everything else, which
// the site fetches apart, so that a piece waits only for the samples its
// notes play, each as it first needs it.
//
// Usage: node trim_soundfont.mjs WHOLE.sf3 TRIMMED.sf3

import { readFileSync, writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { INSTRUMENTS, MELODIC_BANK } from "../src/piece/instruments.js";
import { readBank } from "../src/play/streamed_sounds.js";

const SOFTWARE = "Tombrel's page build (trimmed)";

function isKept(preset) {
  return INSTRUMENTS.has(preset.program) && preset.bankMSB === MELODIC_BANK && preset.bankLSB === MELODIC_BANK &&
    !preset.isGMGSDrum;
}

// The bank with only the presets `keep` says yes to, and what they use.
function keepOnly(bytes, keep) {
  const bank = readBank(bytes);
  for (const preset of bank.presets.filter((preset) => !keep(preset))) {
    bank.deletePreset(preset);
  }
  bank.removeUnusedElements();
  return bank;
}

function write(bank) {
  return new Uint8Array(bank.writeSF2({ software: SOFTWARE }));
}

// The trimmed SoundFont as { head, samples }: each sample's data (an SF3's
// an Ogg Vorbis stream), in the SoundFont's order, and the SoundFont with
// every sample's data left empty, which holds all else. The page puts them
// back together (play/streamed_sounds.js).
export function splitBySample(trimmed) {
  const bank = readBank(trimmed);
  const samples = bank.samples.map((sample) => sample.getRawData(true).slice());
  for (const sample of bank.samples) sample.setCompressedData(new Uint8Array(0));
  return { head: write(bank), samples };
}

function main([wholePath, trimmedPath]) {
  const whole = readFileSync(wholePath);
  const bank = keepOnly(whole, isKept);
  const missing = [...INSTRUMENTS.keys()].filter((program) => !bank.presets.some((preset) => preset.program === program));
  if (missing.length > 0) {
    console.error(`${wholePath} has no melodic preset for program ${missing.join(", ")}`);
    return 1;
  }
  const trimmed = write(bank);
  writeFileSync(trimmedPath, trimmed);
  console.log(`${trimmedPath}: ${bank.presets.length} presets, ${bank.samples.length} samples, ` +
    `${trimmed.length} bytes of ${whole.length}`);
  return 0;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) process.exitCode = main(process.argv.slice(2));
