// How the page counts its audio: frames at 44.1 kHz, rendered in quanta of
// 128 as Web Audio renders them. Apart from the renderer, so that the page
// can plan and write a WAV without loading the synthesizer.

export const SAMPLE_RATE = 44100;
// The synthesizer renders this many frames at a time, and the sequencer
// plays the events due at the start of each: shares start on these
// boundaries, the one pass's.
export const QUANTUM = 128;
// A share tells how far it has come every this many frames, and at every
// REPORTS_PER_LISTEN-th report hears whether it is to be cut short.
export const FRAMES_PER_REPORT = 256 * QUANTUM;
export const REPORTS_PER_LISTEN = 4;
