// The page's side of its MIDI reader, which runs in a worker of its own
// (reader_worker.js): the synthesizer's library, which it is, takes a
// while to start, a third of a second on a phone, and the page's main
// thread is kept free of it as the page loads and until a piece is played.

// A function that resolves to what the page shows of a piece's bytes, or
// rejects with why it could not be read. startWorker starts the page's
// worker of the name it is given.
export function startReader(startWorker) {
  const worker = startWorker("reader");
  const waiting = [];  // the reads asked for, answered in the order asked
  let failed;  // why the worker stopped, once it has
  const ready = new Promise((resolve, reject) => {
    worker.addEventListener("message", ({ data }) => {
      if (data.type === "ready") {
        resolve();
      } else if (data.type === "read") {
        waiting.shift().resolve(data.piece);
      } else if (data.type === "failed") {
        waiting.shift().reject(new Error(data.message));
      }
    });
    worker.addEventListener("error", (event) => {
      event.preventDefault();
      failed = new Error(`the page's MIDI reader stopped: ${event.message || "it would not start"}`);
      waiting.splice(0).forEach((read) => read.reject(failed));
      reject(failed);
    });
  });
  // Each read says why, however early the worker failed.
  ready.catch(() => {});
  return async (bytes) => {
    await ready;
    if (failed) throw failed;
    return new Promise((resolve, reject) => {
      waiting.push({ resolve, reject });
      // The page keeps its own bytes: the worker is sent a copy.
      worker.postMessage(bytes);
    });
  };
}
