// tools/perf-web's figures for the score, in the site (the single file has
// no score view): its MusicXML as the page writes it; each of the pieces
// whose scores are longest, largest and densest drawn from a press of
// Score on one core, to its first systems shown and to the whole score;
// and the longest task of the page's thread while the score follows the
// sound.

import { openPage, waitForPiece } from "../../tests/web/browser.mjs";
import { servePlainly } from "../../tests/web/lighthouse.mjs";

const MUSICXML_MS_BUDGET = 20;
const DRAWN_SECONDS_BUDGET = 2;
const LONG_TASK_MS_BUDGET = 200;
const FOLLOW_SECONDS = { full: 15, quick: 4 };
const DRAW_TIMEOUT_MS = 60000;
// From tests/readers/score_clocks.txt.
export const SCORE_PIECES = [
  { clock: 1086617002, what: "the worked example" },
  { clock: 1063, what: "the longest piece (221.8 s)" },
  { clock: 37074, what: "the piece of most notes (3,635)" },
  { clock: 50494, what: "the largest score (1,066,693 bytes)" },
];

// { pieces: [{ what, musicXmlMs, drawnSeconds }], longestTaskMs } for the
// site in `folder`, in `browser` (Chromium on one core).
export async function scoreRuns({ browser, folder, zone, mode }) {
  const server = await servePlainly(folder);
  try {
    const pieces = [];
    for (const { clock, what } of mode === "quick" ? SCORE_PIECES.slice(0, 1) : SCORE_PIECES) {
      const { page: tab, errors } = await openPage(browser, `${server.origin}/index.html#t=${clock}`, { zone });
      await waitForPiece(tab);
      await tab.waitForFunction(() => performance.getEntriesByName("tombrel:musicxml").length > 0);
      await tab.click("#score-toggle");
      await tab.waitForFunction(() => performance.getEntriesByName("tombrel:score-whole").length > 0,
        { timeout: DRAW_TIMEOUT_MS });
      const [musicXmlMs, shownMs, wholeMs] = await tab.evaluate(() => ["tombrel:musicxml", "tombrel:score",
        "tombrel:score-whole"].map((name) => performance.getEntriesByName(name)[0].duration));
      pieces.push({ what, musicXmlMs, shownSeconds: shownMs / 1000, wholeSeconds: wholeMs / 1000 });
      if (pieces.length === 1) pieces.longestTaskMs = await longestTaskFollowing(tab, FOLLOW_SECONDS[mode]);
      await tab.close();
      if (errors.length > 0) throw new Error(errors.join("\n"));
    }
    return { pieces, longestTaskMs: pieces.longestTaskMs };
  } finally {
    await server.stop();
  }
}

// Plays the piece with its score open, and gives the longest task the
// page's thread ran meanwhile.
async function longestTaskFollowing(tab, seconds) {
  await tab.evaluate(() => {
    window.longestTask = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longestTask = Math.max(window.longestTask, entry.duration);
    }).observe({ type: "longtask" });
  });
  await tab.click("#play");
  await new Promise((done) => setTimeout(done, seconds * 1000));
  const longest = await tab.evaluate(() => window.longestTask);
  await tab.click("#stop");
  return longest;
}

// The table's rows; row(figure, measured, budget, within) as tools/perf-web writes them.
export function scoreRows({ pieces, longestTaskMs }, { row }) {
  const slowestXml = Math.max(...pieces.map((piece) => piece.musicXmlMs));
  return [
    row(`the MusicXML written in the page, the slowest of ${pieces.length} pieces`, `${slowestXml.toFixed(1)} ms`,
      `≤ ${MUSICXML_MS_BUDGET} ms`, slowestXml <= MUSICXML_MS_BUDGET),
    ...pieces.map(({ what, shownSeconds, wholeSeconds }) => row(`the score of ${what} drawn, from the press of ` +
      `Score, on one core: its first systems shown (the whole score drawn)`,
    `${shownSeconds.toFixed(2)} s (${wholeSeconds.toFixed(2)} s)`, `≤ ${DRAWN_SECONDS_BUDGET} s`,
    shownSeconds <= DRAWN_SECONDS_BUDGET)),
    row("the longest task while the score follows the sound, on one core", `${longestTaskMs.toFixed(0)} ms`,
      `≤ ${LONG_TASK_MS_BUDGET} ms`, longestTaskMs <= LONG_TASK_MS_BUDGET),
  ];
}
