// The site's first sound on a phone's first visit: build-web/site/ served
// over a slow mobile link (1.6 Mbit/s shared by every answer, 150 ms before
// each starts, no compression; site_server.mjs's own) to headless Chromium
// with a fresh profile and its CPU slowed 4× (DevTools' CPU throttling), and
// Play tapped at once when the piece shows, or 3 s later. Timed from the tap
// to the piece's start reaching the audio output: the first sound the page
// sends to its speakers, less the piece's opening rest before its first
// note. Also counts what the host sent twice, and when the service worker
// first asked for a file against when the first sound was heard.
//
// For tools/perf-web: firstSound() gives its rows, with budgets, and a
// paragraph of what it saw.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { audioOutputTap, launchBrowser, recordErrors, waitForPiece } from "../../tests/web/browser.mjs";
import { serveSite } from "../../tests/web/site_server.mjs";
import { loadComposer } from "../../web/src/piece/composer.js";
import { readPiece } from "../../web/src/piece/facts.js";
import { readBank, samplesByFirstUse } from "../../web/src/play/streamed_sounds.js";

export const LINK = { bitsPerSecond: 1_600_000, delayMs: 150 };
export const CPU_SLOWDOWN = 4;
// Budgets and aims, ms from the tap, by how long after the piece showed it came.
export const CASES = [
  { what: "Play tapped as the piece shows", afterShowMs: 0, budgetMs: 6000, aimMs: 4000 },
  { what: "Play tapped 3 s after the piece shows", afterShowMs: 3000, budgetMs: 3000, aimMs: 2000 },
];
const RUNS = { full: 3, quick: 1 };
const WORKED_EXAMPLE = 1086617002;
// The pieces measured besides the worked example come from these seconds'.
const SEARCH = { from: WORKED_EXAMPLE, count: 3000 };
const LOUD = 1e-3;  // a peak above this is sound
const SHOW_WAIT_MS = 60000;
const SOUND_WAIT_MS = 60000;
const ZONE = "UTC";

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The pieces of these seconds by how many bytes of samples their notes
// play, and by how late their samples would come over the link in the
// order the site fetches them, against when each is first played: the
// Metal Pad (program 93) piece of median weight, the heaviest of them all,
// and the one whose samples would come latest.
const PAD = 93;
function piecesByWeight(composer, soundFont, count) {
  const bank = readBank(soundFont);
  const sizes = bank.samples.map((sample) => sample.getRawData(true).length);
  const pieces = [];
  for (let clock = SEARCH.from; clock < SEARCH.from + count; clock++) {
    const piece = readPiece(composer(clock).bytes);
    const programs = new Set(piece.tracks.map((track) => track.program));
    let bytes = 0;
    let late = -Infinity;
    for (const { index, first } of samplesByFirstUse(bank, piece)) {
      bytes += sizes[index];
      late = Math.max(late, (8 * bytes) / LINK.bitsPerSecond - first);
    }
    pieces.push({ clock, bytes, late, programs: programs.size, pad: programs.has(PAD) });
  }
  const pad = pieces.filter((piece) => piece.pad).sort((a, b) => a.bytes - b.bytes);
  const most = (key) => pieces.reduce((found, piece) => (piece[key] > found[key] ? piece : found));
  return { medianPad: pad[Math.floor(pad.length / 2)], heaviest: most("bytes"), latest: most("late"), padShare: pad.length / pieces.length };
}

const described = ({ programs, bytes }) => `${programs} programs, ${(bytes / 1e6).toFixed(2)} MB of samples played`;

// The page's clock (ms) at the click on Play, for beforeLoad.
function clickClock() {
  addEventListener("click", (event) => {
    if (event.target.id === "play") window.playClicked ??= performance.now();
  }, true);
}

// One first visit: ms from the tap to the piece's start at the output, and
// what the host was asked for, and when.
async function firstVisit(site, clock, afterShowMs) {
  const tap = audioOutputTap();
  const server = await serveSite(site, { caching: "host", link: LINK, files: tap.files });
  const browser = await launchBrowser();
  const asked = [];
  try {
    const page = await browser.newPage();
    const url = server.url(`index.html#t=${clock}`);
    const errors = recordErrors(page, url);
    await page.emulateTimezone(ZONE);
    await page.emulateCPUThrottling(CPU_SLOWDOWN);
    await page.evaluateOnNewDocument(...tap.beforeLoad);
    await page.evaluateOnNewDocument(clickClock);
    const opened = Date.now();
    const answered = server.requests.length;
    await page.goto(url, { waitUntil: "domcontentloaded" });
    await page.waitForFunction(() => performance.getEntriesByName("tombrel:show").length > 0, { timeout: SHOW_WAIT_MS });
    await waitForPiece(page);
    const shownMs = await page.evaluate(() => {
      const shown = performance.getEntriesByName("tombrel:show")[0];
      return shown.startTime + shown.duration;
    });
    await page.waitForFunction((at) => performance.now() >= at, { polling: 10 }, shownMs + afterShowMs);
    await page.click("#play");
    await page.waitForFunction((level) => window.heard.peaks.some((peak) => peak >= level),
      { timeout: SOUND_WAIT_MS, polling: 50 }, LOUD);
    const heard = await page.evaluate((level) => {
      const stamp = window.heard.context.getOutputTimestamp();
      return {
        firstLoudMs: window.heard.peaks.findIndex((peak) => peak >= level),
        audioToPageMs: stamp.performanceTime - stamp.contextTime * 1000,
        clickedMs: window.playClicked,
      };
    }, LOUD);
    const bytes = await page.evaluate(async () =>
      Array.from(new Uint8Array(await (await fetch(document.getElementById("midi").href)).arrayBuffer())));
    const piece = readPiece(new Uint8Array(bytes));
    const firstNoteMs = 1000 * Math.min(...piece.tracks.map((track) => track.notes[0].start));
    const soundAtPageMs = heard.firstLoudMs + heard.audioToPageMs;
    asked.push(...server.requests.slice(answered));
    if (errors.length > 0) throw new Error(errors.join("\n"));
    return {
      shownMs,
      startMs: soundAtPageMs - firstNoteMs - heard.clickedMs,
      firstSoundMs: soundAtPageMs - heard.clickedMs,
      pieceWallMs: Date.now() - opened,
      twice: [...new Set(server.served.filter((path, i) => server.served.indexOf(path) !== i))],
      workerFirstAsked: server.requests.slice(answered).findIndex((path) => path.endsWith("/sw.js")),
      asked,
    };
  } finally {
    await browser.close();
    await server.stop();
  }
}

function row(figure, measured, budget, within, quick) {
  return `| ${figure} | ${measured} | ${budget} | ${quick ? "-" : within ? "yes" : "NO"} |`;
}

// Rows for tools/perf-web's table, and a paragraph of what was seen.
export async function firstSound({ site, page, quick }) {
  const mode = quick ? "quick" : "full";
  const createModule = createRequire(import.meta.url)(join(page, "..", "tombrel_module.cjs"));
  const composer = await loadComposer(createModule);
  const soundFont = readFileSync(join(page, "..", "tombrel.sf3"));
  const pieces = [{ clock: WORKED_EXAMPLE, what: "the worked example" }];
  if (!quick) {
    const { medianPad, heaviest, latest, padShare } = piecesByWeight(composer, soundFont, SEARCH.count);
    const seconds = `${SEARCH.count.toLocaleString("en")} seconds' pieces`;
    pieces.push(
      { clock: medianPad.clock, what: `the median by weight of the ${(100 * padShare).toFixed(1)}% of ${seconds} ` +
        `with Metal Pad (${described(medianPad)})` },
      { clock: heaviest.clock, what: `the heaviest of ${seconds} (${described(heaviest)})` },
      { clock: latest.clock, what: `the one of ${seconds} whose samples come latest for their first notes (${described(latest)})` },
    );
  }
  const rows = [];
  const seen = [];
  for (const { clock, what } of pieces) {
    // Quick: only that it all runs, once.
    for (const { what: when, afterShowMs, budgetMs, aimMs } of quick ? CASES.slice(0, 1) : CASES) {
      const runs = [];
      for (let run = 0; run < RUNS[mode]; run++) runs.push(await firstVisit(site, clock, afterShowMs));
      const start = median(runs.map((one) => one.startMs));
      const low = Math.min(...runs.map((one) => one.startMs));
      const high = Math.max(...runs.map((one) => one.startMs));
      rows.push(row(`the site's first sound, ${when}: ${what}, ${clock}, median of ${runs.length} ` +
        `(${(low / 1000).toFixed(2)} to ${(high / 1000).toFixed(2)} s; aim ${(aimMs / 1000).toFixed(0)} s)`,
      `${(start / 1000).toFixed(2)} s`, `≤ ${(budgetMs / 1000).toFixed(0)} s`, start <= budgetMs, quick));
      const twice = [...new Set(runs.flatMap((one) => one.twice))];
      rows.push(row(`files the host sent twice, ${when}: ${what}`, twice.length === 0 ? "none" : twice.join(", "),
        "none", twice.length === 0, quick));
      seen.push({ clock, when, shownMs: median(runs.map((one) => one.shownMs)), asked: runs[0].asked });
    }
  }
  const shown = seen.map(({ clock, when, shownMs }) => `${(shownMs / 1000).toFixed(2)} s (${clock}, ${when})`).join(", ");
  const order = seen[0].asked.map((path) => path.replace(/^.*\//, "")).join(", ");
  const paragraph = `Over ${LINK.bitsPerSecond / 1e6} Mbit/s shared, ${LINK.delayMs} ms before each answer, ` +
    `CPU ${CPU_SLOWDOWN}× slower, a fresh profile: the piece showed ${shown} after the page was asked for. ` +
    `The host was asked, in turn, for: ${order}.`;
  return { rows, paragraph };
}
