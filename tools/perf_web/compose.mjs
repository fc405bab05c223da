// Composing: in the page, timed by its own User Timing measures; and under
// node with the module beside the page, for the pieces the other measures
// play.

import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { heldClock, openPage, pageUrl, waitForPiece } from "../../tests/web/browser.mjs";
import { loadComposer } from "../../web/src/piece/composer.js";
import { readPiece } from "../../web/src/piece/facts.js";
import { ZONE, fail, worked } from "./common.mjs";

// The longest of these seconds' pieces, found with the module under node.
export const LONGEST_SEARCH = { from: 1086617002, count: 5000 };

// The page's "tombrel:compose" and "tombrel:show" measures, in ms, over
// `count` seconds' pieces from the worked example's.
export async function composeTimes(browser, page, count) {
  const { page: tab, errors } = await openPage(browser, pageUrl(page), { zone: ZONE, beforeLoad: heldClock(0) });
  // The page opens on a piece of its own, measured before this counts.
  await waitForPiece(tab);
  // The page keeps only the latest measure of each name: every one is
  // observed as it is made.
  await tab.evaluate(() => {
    window.measured = {};
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) (window.measured[entry.name] ??= []).push(entry.duration);
    }).observe({ type: "measure" });
  });
  // Each piece is shown before the next is asked for: a click that comes
  // while one is still being shown brings only the later one to the screen.
  // Observers hear of entries a little after they are made.
  for (let i = 0; i < count; i++) {
    await tab.evaluate((milliseconds) => window.setTestClock(milliseconds), (worked.CLOCK + i) * 1000);
    await tab.click("#compose");
    await tab.waitForFunction((wanted) => window.measured["tombrel:show"]?.length === wanted, {}, i + 1);
  }
  const measures = await tab.evaluate(() => ["tombrel:compose", "tombrel:show"].map((name) => window.measured[name]));
  await tab.close();
  if (errors.length > 0) fail(errors.join("\n"));
  return { compose: measures[0], show: measures[1] };
}

// The page's composer under node: the module beside the page.
let composer;
export async function compose(page, clock) {
  if (!composer) {
    const createModule = createRequire(import.meta.url)(join(dirname(page), "tombrel_module.cjs"));
    composer = await loadComposer(createModule);
  }
  return composer(clock);
}

// The piece's .mid, in `folder`.
export async function midiFile(page, folder, clock) {
  const { name, bytes } = await compose(page, clock);
  const file = join(folder, name);
  writeFileSync(file, bytes);
  return { file, bytes };
}

export async function longestPiece(page) {
  let longest = { clock: LONGEST_SEARCH.from, duration: 0 };
  for (let clock = LONGEST_SEARCH.from; clock < LONGEST_SEARCH.from + LONGEST_SEARCH.count; clock++) {
    const { duration } = readPiece((await compose(page, clock)).bytes);
    if (duration > longest.duration) longest = { clock, duration };
  }
  return longest;
}
