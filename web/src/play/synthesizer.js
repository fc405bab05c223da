// The parts of the synthesizer's library the player uses, for it to load
// when first wanted: a module of its own, so that the bundle keeps only
// these of the library, as it would for a static import.

export { Sequencer, WorkletSynthesizer } from "spessasynth_lib";
