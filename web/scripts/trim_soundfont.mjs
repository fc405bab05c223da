// Trims a General MIDI SoundFont to the instruments Tombrel writes, keeping
// their samples as they are (an SF3's stay compressed).
//
// Usage: node trim_soundfont.mjs WHOLE.sf3 TRIMMED.sf3

import { readFileSync, writeFileSync } from "node:fs";
import { SoundBankLoader } from "spessasynth_core";
import { INSTRUMENTS } from "../src/piece/instruments.js";

// Tombrel selects bank 0's melodic presets, never a drum kit.
const MELODIC_BANK = 0;

function isKept(preset) {
  return INSTRUMENTS.has(preset.program) && preset.bankMSB === MELODIC_BANK && preset.bankLSB === MELODIC_BANK &&
    !preset.isGMGSDrum;
}

const [wholePath, trimmedPath] = process.argv.slice(2);
const whole = readFileSync(wholePath);
const bank = SoundBankLoader.fromArrayBuffer(whole.buffer.slice(whole.byteOffset, whole.byteOffset + whole.byteLength));
for (const preset of bank.presets.filter((preset) => !isKept(preset))) {
  bank.deletePreset(preset);
}
bank.removeUnusedElements();

const missing = [...INSTRUMENTS.keys()].filter((program) => !bank.presets.some((preset) => preset.program === program));
if (missing.length > 0) {
  console.error(`${wholePath} has no melodic preset for program ${missing.join(", ")}`);
  process.exit(1);
}
const trimmed = new Uint8Array(bank.writeSF2({ software: "Tombrel's page build (trimmed)" }));
writeFileSync(trimmedPath, trimmed);
console.log(`${trimmedPath}: ${bank.presets.length} presets, ${bank.samples.length} samples, ` +
  `${trimmed.length} bytes of ${whole.length}`);
