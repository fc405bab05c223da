// Checks that the browser can run the page before any of it runs: the
// synthesizer's own decoder is WebAssembly too, and would fail as it loads.
// The same script starts the page's workers: its MIDI reader, and those
// that render the WAV.

const AUDIO_INTERFACES = ["AudioContext", "OfflineAudioContext", "AudioWorkletNode"];

function showProblem(message) {
  const problem = document.getElementById("problem");
  problem.textContent = message;
  problem.hidden = false;
}

if (typeof document === "undefined") {
  // Started as one of the page's own workers, named for what it does.
  if (self.name === "reader") {
    await import("./piece/reader_worker.js");
  } else {
    await import("./wav/wav_worker.js");
  }
} else if (typeof WebAssembly !== "object") {
  showProblem("This browser cannot run WebAssembly, which composes the pieces here, so the page cannot work in it. " +
    "A current Firefox, Chrome, Edge or Safari can.");
} else {
  const webAudio = AUDIO_INTERFACES.every((name) => typeof window[name] === "function");
  if (!webAudio) {
    showProblem("This browser has no Web Audio, so it cannot play the pieces or make WAVs here. " +
      "Compose and the .mid still work: any General MIDI player plays the file.");
  }
  const { start } = await import("./page/page.js");
  await start({ webAudio });
}
