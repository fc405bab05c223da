// The page's MIDI reader, in a worker of its own: given a piece's bytes it
// answers with what the page shows of it (facts.js), in the order asked.
// The reader is the synthesizer's library, whose start would hold the
// page's main thread as it loads.

import { readPiece } from "./facts.js";

addEventListener("message", ({ data: bytes }) => {
  try {
    postMessage({ type: "read", piece: readPiece(bytes) });
  } catch (error) {
    postMessage({ type: "failed", message: error.message });
  }
});
// As in the WAV's workers: the page sends its pieces once told that the
// worker listens.
postMessage({ type: "ready" });
