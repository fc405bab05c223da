// Stands in for stb-vorbis in the page's main script. The SoundFont's
// Ogg Vorbis samples are decoded only inside the synthesizer's worklet,
// which brings its own decoder; a second copy here would only be
// downloaded and instantiated for nothing.

export class StbVorbis {
  static ready = Promise.resolve();

  static decode() {
    throw new Error("Ogg Vorbis is decoded only in the synthesizer's worklet");
  }
}
