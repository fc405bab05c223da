// The pieces heard, in each engine: every piece shown has its own entry in
// the browser's history, so Back and Forward walk the pieces and the
// address names the piece on screen; the recent pieces, played or opened
// by a link, outlast a reload, are cleared by Clear, and a storage that is
// refused, full or holds something else breaks nothing. And the address's
// problems, in the page's alert with what to do.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { PATIENCE_MS, heldClock, waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";
import { nativePiece, workedExample } from "./native.mjs";

const worked = workedExample();
const ZONE = "UTC";
// Seconds Compose is held at, one after another.
const LATER = [4102444800, 4102444801, 4102444802];
after(closeBrowsers);

const nameAt = (clock) => nativePiece(clock, ZONE).name;

// Where the page is: its address, its history's length and the piece shown.
function where(page) {
  return page.evaluate(() => ({ hash: location.hash, entries: history.length, name: document.getElementById("name").textContent }));
}

// The piece of `clock` shown, and named by the address.
async function waitForShown(page, clock) {
  await page.waitForFunction((name, hash) => document.getElementById("name").textContent === name && location.hash === hash,
    { timeout: PATIENCE_MS }, nameAt(clock), `#t=${clock}`);
}

async function composeAt(page, clock) {
  await page.evaluate((milliseconds) => window.setTestClock(milliseconds), clock * 1000);
  await page.click("#compose");
  await waitForShown(page, clock);
}

function recentList(page) {
  return page.evaluate(() => {
    const recent = document.getElementById("recent");
    return {
      shown: !recent.hidden,
      kept: document.getElementById("recent-unkept").hidden,
      pieces: [...recent.querySelectorAll("li")].map((item) => ({
        name: item.querySelector("a").textContent,
        href: item.querySelector("a").getAttribute("href"),
        text: item.textContent,
      })),
    };
  });
}

// Reloads the page, once a gesture on it has set up its sounds, and waits
// for the new document's piece. A reload while the sounds are fetched
// would cut the fetch short, which Firefox's service worker reports as an
// error. The driver reloads it, as a user's reload would, and waits for
// the new document.
async function reload(page, clock) {
  await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: PATIENCE_MS });
  await page.reload();
  await waitForShown(page, clock);
}

// What a page is given in place of its localStorage, before its scripts run.
const STORAGES = {
  refused: () => {
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() { throw new DOMException("The operation is insecure.", "SecurityError"); },
    });
  },
  turnedOff: () => {
    Object.defineProperty(window, "localStorage", { configurable: true, get: () => null });
  },
  full: () => {
    Storage.prototype.setItem = function () { throw new DOMException("The quota has been exceeded.", "QuotaExceededError"); };
  },
  corrupt: () => {
    localStorage.setItem("tombrel.recent", "{\"clock\": [not json");
  },
};

// The held clock and a storage's stand-in, in one script put first.
function before(clock, storage) {
  const [hold, milliseconds] = heldClock(clock * 1000);
  return [(holdSource, at, storageSource) => {
    (0, eval)(`(${holdSource})`)(at);
    (0, eval)(`(${storageSource})`)();
  }, String(hold), milliseconds, String(storage)];
}

for (const engine of engines()) {
  for (const target of targets("arrival")) {
    test(`${engine}, ${target.name}: each piece shown is an entry of the history, which Back and Forward walk`, () =>
      withPage(engine, target, `#t=${worked.CLOCK}`, { zone: ZONE, beforeLoad: heldClock(LATER[0] * 1000) }, async ({ page, errors }) => {
        await waitForShown(page, worked.CLOCK);
        // Opening the page on an address adds no entry of the page's own.
        const { entries } = await where(page);
        await page.click("#compose");
        await waitForShown(page, LATER[0]);
        await composeAt(page, LATER[1]);
        assert.equal((await where(page)).entries, entries + 2);
        // The same second composed again is the piece shown: no new entry.
        await composeAt(page, LATER[1]);
        assert.equal((await where(page)).entries, entries + 2);

        await page.evaluate(() => history.back());
        await waitForShown(page, LATER[0]);
        await page.evaluate(() => history.back());
        await waitForShown(page, worked.CLOCK);
        await page.evaluate(() => history.forward());
        await waitForShown(page, LATER[0]);
        assert.equal((await where(page)).entries, entries + 2, "walking the history added to it");
        // A piece composed here drops the pieces ahead, as any new page does.
        await composeAt(page, LATER[2]);
        assert.equal((await where(page)).entries, entries + 2);
        await page.evaluate(() => history.back());
        await waitForShown(page, LATER[0]);
        await page.evaluate(() => history.forward());
        await waitForShown(page, LATER[2]);

        // An address typed is an entry the browser makes; the page adds none.
        await page.evaluate((typed) => { location.hash = typed; }, `#t=${LATER[1]}`);
        await waitForShown(page, LATER[1]);
        assert.equal((await where(page)).entries, entries + 3);
        // Of two pieces asked for at once, only the latter is shown, and
        // has an entry: Back goes to the piece before both.
        await page.evaluate((first, second) => {
          window.setTestClock(first * 1000);
          document.getElementById("compose").click();
          window.setTestClock(second * 1000);
          document.getElementById("compose").click();
        }, worked.CLOCK + 1, worked.CLOCK + 2);
        await waitForShown(page, worked.CLOCK + 2);
        assert.equal((await where(page)).entries, entries + 4);
        await page.evaluate(() => history.back());
        await waitForShown(page, LATER[1]);
        assert.deepEqual(errors, []);
      }));
  }

  const [main] = targets("engine");
  const named = (what) => `${engine}, ${main.name}: ${what}`;

  test(named("the pieces opened by a link and played are listed, newest first, outlast a reload, and Clear empties the list"), () =>
    withPage(engine, main, `#t=${worked.CLOCK}`, { zone: ZONE, beforeLoad: heldClock(LATER[0] * 1000) }, async ({ page, errors }) => {
      await waitForShown(page, worked.CLOCK);
      const opened = { name: worked.NAME, href: `#t=${worked.CLOCK}`, text: `${worked.NAME} 3:32` };
      assert.deepEqual(await recentList(page), { shown: true, kept: true, pieces: [opened] });
      // Composed, shown, but neither played nor opened by a link.
      await page.click("#compose");
      await waitForShown(page, LATER[0]);
      assert.deepEqual((await recentList(page)).pieces, [opened]);
      await page.click("#play");
      await page.waitForFunction((name) => document.querySelector("#recent-list a")?.textContent === name,
        { timeout: PATIENCE_MS }, nameAt(LATER[0]));
      // A link in the list opens its piece as an address followed.
      await page.click("#recent-list li:nth-child(2) a");
      await waitForShown(page, worked.CLOCK);
      await reload(page, worked.CLOCK);
      const kept = await recentList(page);
      assert.deepEqual(kept.pieces.map((piece) => piece.name), [worked.NAME, nameAt(LATER[0])]);
      assert.equal(kept.pieces[1].href, `#t=${LATER[0]}`);

      await page.click("#recent-clear");
      assert.deepEqual(await recentList(page), { shown: false, kept: true, pieces: [] });
      await reload(page, worked.CLOCK);
      assert.deepEqual((await recentList(page)).pieces, [], "a reload brought back a cleared list");
      assert.deepEqual(errors, []);
    }));

  for (const [what, storage] of Object.entries(STORAGES)) {
    test(named(`a storage ${what === "turnedOff" ? "turned off" : what}: the piece shows, and the list works for the page`), () =>
      withPage(engine, main, `#t=${worked.CLOCK}`, { zone: ZONE, beforeLoad: before(LATER[0], storage) }, async ({ page, errors }) => {
        await waitForShown(page, worked.CLOCK);
        await page.evaluate((typed) => { location.hash = typed; }, `#t=${LATER[1]}`);
        await waitForShown(page, LATER[1]);
        const list = await recentList(page);
        assert.deepEqual(list.pieces.map((piece) => piece.name), [nameAt(LATER[1]), worked.NAME]);
        assert.equal(list.kept, what === "corrupt", "whether the list says it is not kept");
        await page.click("#recent-clear");
        assert.equal((await recentList(page)).shown, false);
        assert.deepEqual(errors, []);
      }));
  }

  // The page's alert says what is wrong with the address, quoting at most
  // 40 characters of it, and what to do: Compose, or follow its link.
  test(named("a clock beyond the range the page can name is said in the alert, with the range and a link to this second's piece"), () =>
    withPage(engine, main, `#t=${"9".repeat(5000)}`, { zone: ZONE, beforeLoad: heldClock(LATER[0] * 1000) }, async ({ page, errors }) => {
      await page.waitForFunction(() => !document.getElementById("problem").hidden, { timeout: PATIENCE_MS });
      const alert = await page.$eval("#problem", (problem) => ({
        role: problem.getAttribute("role"),
        text: problem.textContent,
        link: problem.querySelector("a")?.getAttribute("href"),
      }));
      assert.equal(alert.role, "alert");
      assert.match(alert.text, new RegExp(`^The address's clock "9{39}…" is outside the range the page can name: ` +
        "from -8,640,000,000,000 to 8,640,000,000,000 seconds since 1970, the years -271821 to 275760\\. " +
        "Press Compose, or open the piece of this second\\.$"));
      assert.equal(await page.$eval("#piece", (piece) => piece.hidden), true);
      // The first piece shown takes the entry of the address that named none.
      const { entries } = await where(page);
      await page.evaluate((milliseconds) => window.setTestClock(milliseconds), LATER[1] * 1000);
      await page.click("#compose");
      await waitForShown(page, LATER[1]);
      assert.equal(await page.$eval("#problem", (problem) => problem.hidden), true);
      assert.equal((await where(page)).entries, entries);

      // Typed while a piece is shown: said, and the address back to the piece.
      await page.evaluate(() => { location.hash = "#t=99999999999999"; });
      await page.waitForFunction(() => !document.getElementById("problem").hidden, { timeout: 5000 });
      assert.match(await page.$eval("#problem", (problem) => problem.textContent),
        new RegExp(`^The address's clock "99999999999999" is outside the range .* The address is back to the piece shown, ${nameAt(LATER[1])}\\. Press Compose`));
      assert.equal((await where(page)).hash, `#t=${LATER[1]}`);
      // Its link is to the piece of the second it is followed in.
      await page.evaluate((milliseconds) => window.setTestClock(milliseconds), LATER[2] * 1000);
      await page.click("#problem a");
      await waitForShown(page, LATER[2]);
      assert.equal(await page.$eval("#problem", (problem) => problem.hidden), true);
      assert.deepEqual(errors, []);
    }));
}
