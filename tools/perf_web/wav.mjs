// The WAV: the page's WAV button timed, beside the native synthesizers on
// the same cores, and against one pass of the synthesizer; and the render
// by how many workers share it.

import { dirname, join } from "node:path";
import { launchBrowser, openPage, pageUrl, waitForPiece } from "../../tests/web/browser.mjs";
import { compareSteps, onePass, pageSoundFont, pageWavSamples, toSteps } from "../../tests/web/one_pass.mjs";
import { readPiece } from "../../web/src/piece/facts.js";
import { OWN_SCRIPT_WORKER, ownScriptUrl } from "../../web/src/site/own_script.js";
import { SAMPLE_RATE } from "../../web/src/wav/frames.js";
import { MESSAGE } from "../../web/src/wav/messages.js";
import { WAV_HEADER_BYTES } from "../../web/src/wav/pcm.js";
import { planShares } from "../../web/src/wav/shares.js";
import { LONGEST_DECAY_SECONDS } from "../../web/src/wav/wav.js";
import { ZONE, fail, median } from "./common.mjs";
import { compose, midiFile } from "./compose.mjs";
import { allowedCores, chromiumOn, firstCore, timedRun } from "./cores.mjs";

export const WAV_RUNS = { full: 3, quick: 1 };
const WORKER_COUNTS = [1, 2, 3, 4, 6, 8, 10, 12, 16];
const RENDER_TIMEOUT_MS = 300000;

// Renders the piece's WAV in the page; its time, and its loudness per
// millisecond to match the page's playing against; with `samples`, its
// 16-bit samples; with `workers`, told it has that many cores.
async function renderWav(browser, page, clock, { samples = false, workers } = {}) {
  const { page: tab, errors } = await openPage(browser, pageUrl(page, `#t=${clock}`), { zone: ZONE });
  await waitForPiece(tab);
  if (workers) {
    await tab.evaluate((count) => Object.defineProperty(navigator, "hardwareConcurrency", { value: count }), workers);
  }
  await tab.click("#wav");
  await tab.waitForFunction(() => !document.getElementById("wav-file").hidden, { timeout: RENDER_TIMEOUT_MS });
  const result = await tab.evaluate(async (headerBytes, rate) => {
    const view = new DataView(await (await fetch(document.getElementById("wav-file").href)).arrayBuffer());
    const frames = (view.byteLength - headerBytes) / 4;
    const perMs = rate / 1000;
    const envelope = new Array(Math.ceil(frames / perMs)).fill(0);
    for (let frame = 0; frame < frames; frame++) {
      const at = headerBytes + 4 * frame;
      const level = Math.max(Math.abs(view.getInt16(at, true)), Math.abs(view.getInt16(at + 2, true)));
      const bin = Math.floor(frame / perMs);
      envelope[bin] = Math.max(envelope[bin], level / 32768);
    }
    return { seconds: performance.getEntriesByName("tombrel:wav")[0].duration / 1000, envelope };
  }, WAV_HEADER_BYTES, SAMPLE_RATE);
  if (samples) result.samples = await pageWavSamples(tab);
  await tab.close();
  if (errors.length > 0) fail(errors.join("\n"));
  return result;
}

// The WAV of each piece by the page on one core (the first of `cores`) and
// on `cores`, and by timidity and fluidsynth on `cores`, in turn, `runs`
// times over: every time, and the page's WAV of the first piece on `cores`
// against one pass of the synthesizer.
export async function wavTimes({ page, pieces, cores, runs, scratch }) {
  const soundFont = join(dirname(page), "tombrel.sf3");
  const oneCore = await launchBrowser({ executablePath: chromiumOn(scratch, firstCore(cores)) });
  const someCores = await launchBrowser({ executablePath: chromiumOn(scratch, cores) });
  const times = pieces.map(() => ({ oneCore: [], someCores: [], timidity: [], fluidsynth: [] }));
  const files = await Promise.all(pieces.map(({ clock }) => midiFile(page, scratch, clock)));
  const out = join(scratch, "native.wav");
  const rate = String(SAMPLE_RATE);
  let firstWav;
  for (let run = 0; run < runs; run++) {
    for (const [i, { clock }] of pieces.entries()) {
      const wav = await renderWav(someCores, page, clock, { samples: run === 0 && i === 0 });
      firstWav ??= wav;
      times[i].someCores.push(wav.seconds);
      times[i].timidity.push(timedRun(cores, "timidity", ["-Ow", "-s", rate, "-o", out, files[i].file]));
      times[i].fluidsynth.push(timedRun(cores, "fluidsynth", ["-ni", "-F", out, "-r", rate, soundFont, files[i].file]));
      times[i].oneCore.push((await renderWav(oneCore, page, clock)).seconds);
    }
  }
  await oneCore.close();
  await someCores.close();
  const frames = firstWav.samples.length / 2;
  const reference = await onePass(files[0].bytes, pageSoundFont(page), frames);
  const same = compareSteps(toSteps(reference.left, reference.right), firstWav.samples);
  return { times, same, envelope: firstWav.envelope };
}

// The worked example's render by how many workers share it, on every core
// this process may use: the page's own workers started in the page as it
// starts them, given the shares it would make, past the cap it keeps to.
export async function workerSweep({ page, clock, runs, scratch }) {
  const allowed = allowedCores();
  const cores = allowed.length;
  const browser = await launchBrowser({ executablePath: chromiumOn(scratch, allowed.join(",")) });
  const { bytes } = await compose(page, clock);
  const piece = readPiece(bytes);
  const soundFont = Array.from(pageSoundFont(page));
  const frames = Math.ceil((piece.duration + LONGEST_DECAY_SECONDS) * SAMPLE_RATE);
  const notes = piece.tracks.flatMap((track) => track.notes);
  const counts = WORKER_COUNTS.filter((count) => count <= cores);
  const times = counts.map(() => []);
  const { page: tab, errors } = await openPage(browser, pageUrl(page, `#t=${clock}`), { zone: ZONE });
  await waitForPiece(tab);
  const script = ownScriptUrl(await tab.evaluate(() => document.querySelector('script[type="module"]').textContent));
  for (let run = 0; run < runs; run++) {
    for (const [i, count] of counts.entries()) {
      const shares = planShares(frames, count, notes);
      times[i].push(await tab.evaluate(async ({ shares, midi, bank, script, options, message }) => {
        const started = performance.now();
        await Promise.all(shares.map((share) => new Promise((done) => {
          const worker = new Worker(script, options);
          worker.onmessage = ({ data }) => {
            if (data.type === message.READY) {
              worker.postMessage({ type: message.SHARE, midi: new Uint8Array(midi), soundFont: new Uint8Array(bank), ...share });
            }
            if (data.type === message.DONE) {
              worker.terminate();
              done();
            }
          };
        })));
        return (performance.now() - started) / 1000;
      }, { shares, midi: Array.from(bytes), bank: soundFont, script, options: OWN_SCRIPT_WORKER, message: MESSAGE }));
    }
  }
  await tab.close();
  await browser.close();
  if (errors.length > 0) fail(errors.join("\n"));
  return { cores, rows: counts.map((workers, i) => ({ workers, seconds: median(times[i]) })) };
}
