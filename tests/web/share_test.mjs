// The sound shared, in each engine: MP3 beside WAV, one press making its
// file (and the WAV it is encoded from) under one progress bar and
// offering each at once under the piece's name, kept until another piece
// is shown, a second press throwing nothing away, Cancel keeping the WAV
// made for it; Share where the browser
// has Web Share, handing over the link, and the file made where the
// browser says it can share files; no Share button where it has none.
//
// No headless engine has Web Share: the tests put a navigator.share and a
// navigator.canShare of their own in the page before its script runs, and
// check what the page hands them. ffmpeg's reading of the MP3 is in
// wav_test.mjs, once.
//
// Reads what tests/web/engines.mjs reads, and TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";
import { nativePiece } from "./native.mjs";

// A short piece from 2100, as the WAV test renders, and another.
const CLOCK = 4102446918;
const OTHER_CLOCK = 4102447558;
const ZONE = "UTC";
const RENDER_TIMEOUT_MS = 120000;
// A progress bar that moves steadily never leaps more than this at once.
const LONGEST_PROGRESS_STEP = 0.2;
after(closeBrowsers);

// Web Share as a phone has it, standing in at the API's boundary: what the
// page shares is kept in window.shared (the files themselves in
// window.sharedFiles), what it asks canShare in window.canShareAsked;
// window.canShareFiles says whether files can be shared, and
// window.shareRefusal names the error navigator.share rejects with, if any.
const WEB_SHARE = [() => {
  window.shared = [];
  window.sharedFiles = [];
  window.canShareAsked = [];
  window.canShareFiles = true;
  window.shareRefusal = undefined;
  const describe = (data) => ({
    ...data, files: (data.files ?? []).map((file) => ({ name: file.name, type: file.type, size: file.size })),
  });
  Object.defineProperty(navigator, "canShare", {
    configurable: true,
    value: (data) => {
      window.canShareAsked.push(describe(data));
      return !data.files || window.canShareFiles;
    },
  });
  Object.defineProperty(navigator, "share", {
    configurable: true,
    value: async (data) => {
      window.shared.push(describe(data));
      window.sharedFiles.push(...(data.files ?? []));
      if (window.shareRefusal) throw new DOMException("The share was not made.", window.shareRefusal);
    },
  });
  // The bar's every value, as it shows them.
  addEventListener("DOMContentLoaded", () => {
    const bar = document.getElementById("wav-progress");
    window.progressSeen = [];
    new MutationObserver(() => window.progressSeen.push(bar.value))
      .observe(bar, { attributes: true, attributeFilter: ["value"] });
  });
}];

const NO_WEB_SHARE = [() => {
  delete Navigator.prototype.share;
  delete Navigator.prototype.canShare;
}];

const mp3Shown = () => !document.getElementById("mp3-file").hidden;

function files(page) {
  return page.evaluate(() => Object.fromEntries(["wav", "mp3"].map((kind) => {
    const link = document.getElementById(`${kind}-file`);
    return [kind, {
      button: !document.getElementById(kind).hidden, offered: !link.hidden, name: link.download, href: link.href,
    }];
  })));
}

async function shareOnce(page) {
  const before = await page.evaluate(() => window.shared.length);
  await page.click("#share");
  await page.waitForFunction((count) => window.shared.length > count, {}, before);
  // The status follows the share's answer.
  await new Promise((done) => setTimeout(done, 100));
  return page.evaluate(() => ({ data: window.shared.at(-1), status: document.getElementById("status").textContent }));
}

function defineShareTests(engine, target) {
  const named = (what) => `${engine}, ${target.name}: ${what}`;

  test(named("Share hands over the piece's link, says so, and takes a closed share sheet quietly"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: ZONE, beforeLoad: WEB_SHARE }, async ({ page, errors }) => {
      await waitForPiece(page);
      const name = nativePiece(CLOCK, ZONE).name;
      const url = await page.evaluate(() => location.href);
      assert.equal(await page.$eval("#share", (button) => button.hidden), false);
      const { data, status } = await shareOnce(page);
      assert.deepEqual(data, { title: name.replace(/\.mid$/, ""), url, files: [] });
      assert.equal(status, `Shared the link to ${name}.`);

      await page.evaluate(() => {
        window.shareRefusal = "AbortError";
      });
      assert.equal((await shareOnce(page)).status, `Shared the link to ${name}.`, "a closed sheet is no news");
      await page.evaluate(() => {
        window.shareRefusal = "NotAllowedError";
      });
      assert.equal((await shareOnce(page)).status, "Could not share: The share was not made.");
      assert.deepEqual(errors, []);
    }));

  test(named("no Share button where the browser has no Web Share; Copy link stays"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: ZONE, beforeLoad: NO_WEB_SHARE }, async ({ page, errors }) => {
      await waitForPiece(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById("share").hidden, document.getElementById("copy").hidden]),
        [true, false]);
      assert.deepEqual(errors, []);
    }));

  test(named("MP3 makes the MP3 and its WAV under one bar, offers both under the piece's name until another piece, and Share hands the MP3 over"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: ZONE, beforeLoad: WEB_SHARE }, async ({ page, errors }) => {
      await waitForPiece(page);
      const piece = nativePiece(CLOCK, ZONE);
      const wavName = piece.name.replace(/\.mid$/, ".wav");
      const mp3Name = piece.name.replace(/\.mid$/, ".mp3");
      await page.click("#mp3");
      await page.waitForFunction((name) => document.getElementById("status").textContent === `Encoding ${name}…`,
        { timeout: RENDER_TIMEOUT_MS }, mp3Name);
      await page.waitForFunction(mp3Shown, { timeout: RENDER_TIMEOUT_MS });
      const made = await files(page);
      assert.deepEqual([made.wav.button, made.wav.offered, made.wav.name], [false, true, wavName]);
      assert.deepEqual([made.mp3.button, made.mp3.offered, made.mp3.name], [false, true, mp3Name]);
      assert.equal(await page.$eval("#status", (status) => status.textContent), `${mp3Name} is ready.`);
      const progress = await page.evaluate(() => window.progressSeen);
      assert.deepEqual(progress, [...progress].sort((a, b) => a - b), "the progress bar went back");
      const leaps = progress.map((value, i) => value - (progress[i - 1] ?? 0));
      assert.ok(Math.max(...leaps) <= LONGEST_PROGRESS_STEP, `the progress bar leapt by ${Math.max(...leaps)}`);
      assert.equal(progress.at(-1), 1);
      assert.equal(await page.$eval("#wav-progress", (bar) => bar.hidden), true);

      // A second press, of either, makes nothing again and throws nothing away.
      await page.evaluate(() => ["mp3", "wav"].forEach((id) => document.getElementById(id).click()));
      assert.deepEqual(await files(page), made);
      assert.equal(await page.$eval("#wav-progress", (bar) => bar.hidden), true);
      const type = await page.evaluate(async () => (await fetch(document.getElementById("mp3-file").href)).headers.get("Content-Type"));
      assert.equal(type, "audio/mpeg");

      const url = await page.evaluate(() => location.href);
      const shared = await shareOnce(page);
      const size = await page.evaluate(async () => (await (await fetch(document.getElementById("mp3-file").href)).blob()).size);
      assert.deepEqual(shared.data, {
        title: piece.name.replace(/\.mid$/, ""), url, files: [{ name: mp3Name, type: "audio/mpeg", size }],
      });
      assert.equal(shared.status, `Shared ${mp3Name} and the link to it.`);
      assert.deepEqual((await page.evaluate(() => window.canShareAsked.at(-1))).files, shared.data.files);
      assert.equal(await page.evaluate(async () => {
        const [a, b] = await Promise.all([window.sharedFiles.at(-1).arrayBuffer(),
          (await fetch(document.getElementById("mp3-file").href)).arrayBuffer()]);
        return a.byteLength === b.byteLength && new Uint8Array(a).every((byte, i) => byte === new Uint8Array(b)[i]);
      }), true, "the file shared is not the MP3 offered");

      // Where files cannot be shared, the link still is.
      await page.evaluate(() => {
        window.canShareFiles = false;
      });
      assert.deepEqual((await shareOnce(page)).data.files, []);

      await page.evaluate((clock) => {
        location.hash = `#t=${clock}`;
      }, OTHER_CLOCK);
      await waitForPiece(page, piece.name);
      const after = await files(page);
      for (const kind of ["wav", "mp3"]) {
        assert.deepEqual([after[kind].button, after[kind].offered], [true, false], `${kind} after another piece`);
        assert.equal(await page.$eval(`#${kind}`, (button) => button.disabled), false);
      }
      await page.evaluate(() => {
        window.canShareFiles = true;
      });
      assert.deepEqual((await shareOnce(page)).data.files, [], "the first piece's file shared with the second");
      assert.deepEqual(errors, []);
    }));

  test(named("Cancel while the MP3 encodes keeps its WAV, and MP3 again encodes that WAV"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: ZONE, beforeLoad: WEB_SHARE }, async ({ page, errors }) => {
      await waitForPiece(page);
      const mp3Name = nativePiece(CLOCK, ZONE).name.replace(/\.mid$/, ".mp3");
      await page.click("#mp3");
      await page.waitForFunction((name) => document.getElementById("status").textContent === `Encoding ${name}…`,
        { timeout: RENDER_TIMEOUT_MS }, mp3Name);
      await page.click("#wav-cancel");
      assert.equal(await page.$eval("#status", (status) => status.textContent), `Stopped making ${mp3Name}.`);
      const stopped = await files(page);
      assert.deepEqual([stopped.wav.button, stopped.wav.offered], [false, true]);
      assert.deepEqual([stopped.mp3.button, stopped.mp3.offered], [true, false]);
      assert.equal(await page.$eval("#mp3", (button) => button.disabled), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), "mp3");

      await page.evaluate(() => {
        window.progressSeen = [];
      });
      await page.click("#mp3");
      await page.waitForFunction(mp3Shown, { timeout: RENDER_TIMEOUT_MS });
      const made = await files(page);
      assert.equal(made.wav.href, stopped.wav.href, "the WAV was made again");
      assert.equal(made.mp3.name, mp3Name);
      // The bar is the encoding's alone: it starts at the start.
      const progress = await page.evaluate(() => window.progressSeen);
      assert.ok(progress.find((value) => value > 0) <= LONGEST_PROGRESS_STEP, `the bar started at ${progress}`);
      assert.deepEqual(errors, []);
    }));
}

for (const engine of engines()) {
  for (const target of targets("engine")) defineShareTests(engine, target);
}
