// The score in each engine: Score engraves the piece shown, at a phone's
// width as at a desktop's, with each staff at its full size; the bar at
// the playhead is marked and kept in view, while the piece plays too; a
// tap or click on a bar seeks to its start; Download the score offers the
// piece's MusicXML, the very text the module writes; the site fetches the
// notation library only when Score is first pressed, and its service
// worker keeps it from then on; the single file, which leaves the view
// out, offers the MusicXML and says where the view is.
//
// Reads TOMBREL_MODULE and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { PATIENCE_MS, waitForPiece } from "./browser.mjs";
import { at, closeBrowsers, engines, targets, withPage } from "./engines.mjs";
import { serveSite } from "./site_server.mjs";
import { workedExample } from "./native.mjs";
import { loadPieceWriters } from "../../web/src/piece/composer.js";

const worked = workedExample();
const ZONE = "UTC";
const SECONDS_PER_BAR = (4 * 60) / worked.TEMPO;
const BARS = 65;  // the worked example's, as MuseScore counts them too
// A staff is four spaces of 10 px at the notation library's own size.
const LEAST_STAFF_PX = 40;
const PHONE = { width: 360, height: 740, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const DESKTOP = { width: 1280, height: 800 };
const SITE = targets("every").find((each) => each.kind === "site")?.folder;
const SCORE_FILE = /\/score-[0-9a-f]+\.js$/;
after(closeBrowsers);

process.env.TZ = ZONE;
const { default: createModule } = await import(process.env.TOMBREL_MODULE);
const writers = await loadPieceWriters(createModule);
const workedScore = writers.score(worked.CLOCK);

async function openScore(page) {
  await waitForPiece(page);
  await page.waitForFunction(() => !document.getElementById("score-toggle").disabled);
  await page.click("#score-toggle");
  await page.waitForFunction(() => document.querySelector("#score-box svg") !== null, { timeout: PATIENCE_MS });
}

// The marked bar: its number, its middle in the score's own coordinates
// (the box's content, however far it has scrolled), its height, and
// whether it shows in the box.
function marked(page) {
  return page.evaluate(() => {
    const marker = document.querySelector("#score-box .score-bar");
    const box = document.getElementById("score-box");
    if (!marker || marker.hidden) return undefined;
    const rect = marker.getBoundingClientRect();
    const view = box.getBoundingClientRect();
    return {
      bar: Number(marker.dataset.bar),
      spot: { x: rect.left - view.left + box.scrollLeft + rect.width / 2, y: rect.top - view.top + box.scrollTop + rect.height / 2 },
      height: rect.height,
      inView: rect.top >= view.top - 1 && rect.bottom <= view.bottom + 1,
    };
  });
}

async function markedBar(page, bar) {
  await page.waitForFunction((wanted) => Number(document.querySelector("#score-box .score-bar")?.dataset.bar) === wanted,
    { timeout: 5000 }, bar).catch(() => {});
  return marked(page);
}

// Scrolls the score's box to a spot of the score, and gives where it then is on the screen.
function onScreen(page, spot) {
  return page.evaluate(({ x, y }) => {
    const box = document.getElementById("score-box");
    box.scrollIntoView({ block: "nearest" });
    box.scrollTop = Math.max(0, y - box.clientHeight / 2);
    const view = box.getBoundingClientRect();
    return { x: view.left + x - box.scrollLeft, y: view.top + y - box.scrollTop };
  }, spot);
}

const seconds = (page) => page.$eval("#roll", (roll) => Number(roll.getAttribute("aria-valuenow")));

// A tap where a user's finger would land (Chromium's touch emulation), or
// a click at that point (the other engines' drivers click only elements).
async function tapAt(engine, page, { x, y }) {
  if (engine === "chromium") {
    await page.touchscreen.tap(x, y);
    return;
  }
  await page.evaluate((atX, atY) => {
    document.elementFromPoint(atX, atY).dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: atX, clientY: atY }));
  }, x, y);
}

// The score file the page offers: its name and text.
function scoreFile(page) {
  return page.evaluate(async () => {
    await new Promise((resolve) => {
      const wait = () => (document.getElementById("score-file").href.startsWith("blob:") ? resolve() : setTimeout(wait, 20));
      wait();
    });
    const link = document.getElementById("score-file");
    return { name: link.download, text: await (await fetch(link.href)).text(), shown: !link.hidden };
  });
}

// In the page: whether a cache of its origin's holds a file whose address
// matches `pattern` (a regular expression's source).
async function keptInCaches(pattern) {
  const names = await caches.keys();
  const found = await Promise.all(names.map(async (name) =>
    (await (await caches.open(name)).keys()).some((request) => new RegExp(pattern).test(request.url))));
  return found.includes(true);
}

const barOf = (at) => Math.floor(at / SECONDS_PER_BAR);

for (const engine of engines()) {
  for (const target of targets("engine")) {
    for (const [screen, viewport] of [["a phone", PHONE], ["a desktop", DESKTOP]]) {
      test(`${engine}, ${target.name}, ${screen}: Score engraves the piece to the screen's width, marks the bar played and seeks on a tap`, () =>
        withPage(engine, target, `#t=${worked.CLOCK}`, { zone: ZONE, viewport }, async ({ page, errors }) => {
          await openScore(page);
          const sheet = await page.evaluate(() => ({
            width: document.querySelector("#score-box svg").getBoundingClientRect().width,
            box: document.getElementById("score-box").clientWidth,
            page: document.documentElement.scrollWidth,
            screen: innerWidth,
          }));
          assert.ok(sheet.width <= sheet.box + 1, `the score is ${sheet.width} px wide in a box of ${sheet.box}`);
          assert.ok(sheet.page <= sheet.screen, `the page scrolls sideways: ${sheet.page} px on a screen of ${sheet.screen}`);
          // Its first systems show before the whole score is drawn.
          await page.waitForFunction(() => performance.getEntriesByName("tombrel:score-whole").length > 0, { timeout: PATIENCE_MS });
          const [shown, whole] = await page.evaluate(() => ["tombrel:score", "tombrel:score-whole"]
            .map((name) => performance.getEntriesByName(name)[0].duration));
          assert.ok(shown < whole, `the first systems at ${shown} ms, the whole score at ${whole} ms`);

          const first = await markedBar(page, 0);
          assert.equal(first?.bar, 0, "the first bar is marked at rest");
          assert.ok(first.height >= worked.TRACKS * LEAST_STAFF_PX, `${worked.TRACKS} staves in ${first.height} px`);
          await page.focus("#roll");
          await page.keyboard.press("PageUp");
          const ninth = await markedBar(page, barOf(30));
          assert.equal(ninth?.bar, barOf(30), "a seek marks the bar it goes to");
          assert.ok(ninth.inView, "and the score shows it");
          await page.keyboard.press("End");
          const last = await markedBar(page, BARS - 1);
          assert.equal(last?.bar, BARS - 1, "the last bar is marked at the end");
          assert.ok(last.inView, "the last bar is scrolled into view");

          await page.keyboard.press("Home");
          await markedBar(page, 0);
          await tapAt(engine, page, await onScreen(page, ninth.spot));
          await page.waitForFunction((wanted) => Number(document.getElementById("roll").getAttribute("aria-valuenow")) === wanted,
            { timeout: 5000 }, Math.floor(ninth.bar * SECONDS_PER_BAR)).catch(() => {});
          assert.equal(await seconds(page), Math.floor(ninth.bar * SECONDS_PER_BAR), "a tap on a bar seeks to its start");

          // While the piece plays, the mark moves on with it.
          await page.click("#play");
          const from = ninth.bar * SECONDS_PER_BAR;
          await page.waitForFunction((wanted) => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= wanted,
            { timeout: PATIENCE_MS }, Math.ceil(from + 1.5 * SECONDS_PER_BAR));
          const playing = await marked(page);
          const now = await seconds(page);
          assert.ok(Math.abs(playing.bar - barOf(now)) <= 1, `bar ${playing.bar} marked at ${now} s`);
          assert.ok(playing.bar > ninth.bar, "the mark follows the sound");
          assert.ok(playing.inView);

          const file = await scoreFile(page);
          assert.equal(file.name, worked.NAME.replace(/\.mid$/, ".musicxml"));
          assert.ok(file.text === workedScore, "the score offered is the module's MusicXML");
          assert.deepEqual(errors, []);
        }));
    }
  }

  if (SITE) {
    test(`${engine}, the site on a host of its own: the notation library is fetched only at the first Score, and kept offline from then on`, async () => {
      const server = await serveSite(SITE);
      try {
        await withPage(engine, at(server.url(`index.html#t=${worked.CLOCK}`)), "", { zone: ZONE }, async ({ page, errors }) => {
          await waitForPiece(page);
          await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: PATIENCE_MS });
          const asked = () => server.requests.filter((path) => SCORE_FILE.test(path)).length;
          const kept = () => page.evaluate(keptInCaches, SCORE_FILE.source);
          assert.equal(asked(), 0, "the notation library was fetched before Score was pressed");
          assert.equal(await kept(), false, "the notation library was kept before Score was pressed");
          await openScore(page);
          await page.waitForFunction(keptInCaches, { timeout: 10000 }, SCORE_FILE.source).catch(() => {});
          assert.equal(asked(), 1, "the notation library is fetched once");
          assert.equal(await kept(), true, "the service worker keeps the notation library once used");
          assert.deepEqual(errors, []);
        });
      } finally {
        await server.stop();
      }
    });
  }

  const file = targets("every").find((each) => each.kind === "file" && each.transport === "disk");
  test(`${engine}, ${file.name}: the single file offers the piece's MusicXML and says where its score is shown`, () =>
    withPage(engine, file, `#t=${worked.CLOCK}`, { zone: ZONE }, async ({ page, errors }) => {
      await waitForPiece(page);
      await page.waitForFunction(() => !document.getElementById("score-toggle").disabled);
      await page.click("#score-toggle");
      await page.waitForFunction(() => !document.getElementById("score-note").hidden);
      assert.match(await page.$eval("#score-note", (note) => note.textContent), /leaves the score view out.*site/);
      const offered = await scoreFile(page);
      assert.ok(offered.shown);
      assert.ok(offered.text === workedScore, "the score offered is the module's MusicXML");
      assert.deepEqual(errors, []);
    }));
}
