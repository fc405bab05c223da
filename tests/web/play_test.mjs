// Playing the page's piece in headless Chromium: Play moves the playhead
// from where it stands and Stop brings it back; the roll seeks from the
// keyboard; at the end of a piece "Keep composing" goes on with the piece
// of the new second, or the page stops.
//
// Reads TOMBREL_PAGE and TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { heldClock, launchBrowser, openPage, pageUrl, waitForPiece } from "./browser.mjs";
import { nativePiece, workedExample } from "./native.mjs";

const PAGE = process.env.TOMBREL_PAGE;
const worked = workedExample();
const ZONE = "UTC";
const browser = await launchBrowser();
after(() => browser.close());

// The playhead's place across the roll in pixels, and the seconds the
// roll's slider reports.
function playhead(page) {
  return page.evaluate(() => ({
    x: Number(/translateX\(([\d.]+)px\)/.exec(document.getElementById("playhead").style.transform)[1]),
    seconds: Number(document.getElementById("roll").getAttribute("aria-valuenow")),
  }));
}

async function playheadPasses(page, seconds) {
  await page.waitForFunction((wanted) => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= wanted,
    { timeout: 15000 }, seconds);
}

async function openPiece(clock, options = {}) {
  const opened = await openPage(browser, pageUrl(PAGE, `#t=${clock}`), { zone: ZONE, ...options });
  await waitForPiece(opened.page);
  return opened;
}

test("Play moves the playhead on and Stop brings it back to the start", async () => {
  const { page, errors } = await openPiece(worked.CLOCK);
  const still = await playhead(page);
  await page.click("#play");
  await playheadPasses(page, 2);
  const later = await playhead(page);
  assert.ok(later.x > still.x, `the playhead stayed at ${still.x}px`);
  assert.equal(await page.$eval("#play", (button) => button.disabled), true);

  await page.click("#stop");
  assert.deepEqual(await playhead(page), still);
  assert.equal(await page.$eval("#position", (output) => output.textContent), "0:00");
  assert.equal(await page.$eval("#play", (button) => button.disabled), false);
  assert.equal(await page.$eval("#stop", (button) => button.disabled), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the roll seeks from the keyboard, and Play starts where it stands", async () => {
  const { page, errors } = await openPiece(worked.CLOCK);
  await page.focus("#roll");
  const seeks = [["End", "3:32"], ["Home", "0:00"], ["ArrowRight", "0:05"], ["PageUp", "0:35"], ["ArrowLeft", "0:30"]];
  for (const [key, position] of seeks) {
    await page.keyboard.press(key);
    assert.equal(await page.$eval("#position", (output) => output.textContent), position, `after ${key}`);
  }
  await page.click("#play");
  await playheadPasses(page, 31);
  assert.deepEqual(errors, []);
  await page.close();
});

// At the end of a piece, with the box ticked and not.
for (const keep of [true, false]) {
  test(`at the end of a piece, ${keep ? "Keep composing plays the piece of the new second" : "the page stops"}`,
    async () => {
      const first = worked.CLOCK;
      const next = first + 4321;
      const { page, errors } = await openPiece(first, { beforeLoad: heldClock(first * 1000) });
      if (keep) await page.click("#keep");
      await page.click("#play");
      await playheadPasses(page, 1);
      await page.evaluate((milliseconds) => window.setTestClock(milliseconds), next * 1000);
      await page.focus("#roll");
      await page.keyboard.press("End");
      if (keep) {
        await waitForPiece(page, worked.NAME);
        assert.equal(await page.$eval("#name", (name) => name.textContent), nativePiece(next, ZONE).name);
        assert.equal(await page.evaluate(() => location.hash), `#t=${next}`);
        await playheadPasses(page, 1);
        assert.equal(await page.$eval("#stop", (button) => button.disabled), false);
      } else {
        await page.waitForFunction(() => !document.getElementById("play").disabled, { timeout: 15000 });
        assert.equal(await page.$eval("#name", (name) => name.textContent), worked.NAME);
        assert.match(await page.$eval("#status", (status) => status.textContent), /has played to its end/);
        assert.equal((await playhead(page)).seconds, 0);
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
}
