// stb-vorbis as the synthesizer's engine in the page's script sees it. The
// page decodes the SoundFont's Ogg Vorbis samples only in its WAV workers,
// which run this same script, and in its worklet, which brings a decoder of
// its own: the main thread never loads or instantiates this one.

const inWorker = typeof document === "undefined";
let decoder;

export class StbVorbis {
  static ready = inWorker
    ? import("stb-vorbis").then(async ({ StbVorbis: real }) => {
      await real.ready;
      decoder = real;
    })
    : Promise.resolve();

  static decode(data) {
    if (!decoder) throw new Error("Ogg Vorbis is decoded only in the page's workers and its worklet");
    return decoder.decode(data);
  }
}
