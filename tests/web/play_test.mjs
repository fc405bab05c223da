// Playing the page's piece in each engine, as the single file and as the
// site, from disk and over http: Play moves the playhead from where it
// stands and Stop brings it back; the roll seeks from the keyboard; at the
// end of a piece "Keep composing" goes on with the piece of the new second,
// or the page stops; a browser with no audio device says so.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { heldClock, waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";
import { nativePiece, workedExample } from "./native.mjs";

const worked = workedExample();
const ZONE = "UTC";
after(closeBrowsers);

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

// Opens the piece at `clock`, shown, for `body`.
function withPiece(engine, target, clock, options, body) {
  return withPage(engine, target, `#t=${clock}`, { zone: ZONE, ...options }, async (opened) => {
    await waitForPiece(opened.page);
    return body(opened);
  });
}

for (const engine of engines()) {
  for (const target of targets("arrival")) definePlayStop(engine, target);
  for (const target of targets("engine")) defineSeeking(engine, target);
}

function definePlayStop(engine, target) {
  test(`${engine}, ${target.name}: Play moves the playhead on and Stop brings it back to the start`, () =>
    withPiece(engine, target, worked.CLOCK, {}, async ({ page, errors }) => {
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
    }));
}

function defineSeeking(engine, target) {
  const named = (what) => `${engine}, ${target.name}: ${what}`;

  test(named("the roll seeks from the keyboard, and Play starts where it stands"), () =>
    withPiece(engine, target, worked.CLOCK, {}, async ({ page, errors }) => {
      await page.focus("#roll");
      const seeks = [["End", "3:32"], ["Home", "0:00"], ["ArrowRight", "0:05"], ["PageUp", "0:35"], ["ArrowLeft", "0:30"]];
      for (const [key, position] of seeks) {
        await page.keyboard.press(key);
        assert.equal(await page.$eval("#position", (output) => output.textContent), position, `after ${key}`);
      }
      await page.click("#play");
      await playheadPasses(page, 31);
      assert.deepEqual(errors, []);
    }));

  // At the end of a piece, with the box ticked and not.
  for (const keep of [true, false]) {
    const first = worked.CLOCK;
    const next = first + 4321;
    test(named(`at the end of a piece, ${keep ? "Keep composing plays the piece of the new second" : "the page stops"}`), () =>
      withPiece(engine, target, first, { beforeLoad: heldClock(first * 1000) }, async ({ page, errors }) => {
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
      }));
  }
}

// Firefox with no audio device at all: its AudioContext cannot start. The
// page must say so soon and be stopped again, with Play to be pressed anew.
const NO_AUDIO_MESSAGE_MS = 3000;
if (engines().includes("firefox")) {
  for (const target of targets("engine")) {
    test(`firefox with no audio device, ${target.name}: Play says the audio cannot start, and the page is stopped`,
      { todo: "the page waits for good on an AudioContext that cannot start; mended in the page, not here" }, () =>
        withPiece("firefox", target, worked.CLOCK, { audio: false }, async ({ page, errors }) => {
          await page.click("#play");
          const clicked = Date.now();
          await page.waitForFunction(() => !document.getElementById("play").disabled, { timeout: NO_AUDIO_MESSAGE_MS });
          assert.ok(Date.now() - clicked <= NO_AUDIO_MESSAGE_MS + 500, `${Date.now() - clicked} ms to say so`);
          // Said in the status line or as a problem of the page's.
          const said = await page.evaluate(() => ["status", "problem"]
            .map((id) => document.getElementById(id))
            .filter((element) => !element.hidden)
            .map((element) => element.textContent)
            .join(" "));
          assert.match(said, /audio|sound/i);
          assert.equal(await page.$eval("#stop", (button) => button.disabled), true);
          assert.equal(await page.$eval("#position", (output) => output.textContent), "0:00");
          assert.deepEqual(errors, []);
        }));
  }
}
