// The General MIDI programs Tombrel writes, counted from 0 as the file
// stores them, with their General MIDI names. The SoundFont is trimmed to
// these, so a program missing here would be heard as silence.
export const INSTRUMENTS = new Map([
  [9, "Glockenspiel"],
  [11, "Vibraphone"],
  [12, "Marimba"],
  [13, "Xylophone"],
  [14, "Tubular Bells"],
  [47, "Timpani"],
  [93, "Pad 6 (metallic)"],
  [114, "Steel Drums"],
  [115, "Woodblock"],
  [116, "Taiko Drum"],
  [117, "Melodic Tom"],
]);

// Tombrel selects them from bank 0's melodic presets, never a drum kit.
export const MELODIC_BANK = 0;

export function instrumentName(program) {
  return INSTRUMENTS.get(program) ?? `Program ${program}`;
}
