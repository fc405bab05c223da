// What a user of any browser expects of the page, in each engine: every
// control reached and worked from the keyboard, with its focus shown and
// (where the engine's accessibility tree can be read: Chromium) a name to
// be read out; a phone's width and a desktop's without sideways scrolling;
// a clear message where WebAssembly or Web Audio is missing; no errors.
//
// Reads what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { heldClock, waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";

const CLOCK = 1086617002;
const MIN_OUTLINE_PX = 2;
const MIN_TARGET_PX = 40;  // a fingertip
after(closeBrowsers);

// Tabs through the page once: each stop's id (or tag), and how its focus shows.
async function tabStops(page) {
  const stops = [];
  for (;;) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const element = document.activeElement;
      if (element === document.body) return undefined;
      const style = getComputedStyle(element);
      return { id: element.id || element.tagName.toLowerCase(), outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    if (!stop || stops.some((seen) => seen.id === stop.id)) return stops;
    stops.push(stop);
  }
}

const SCREENS = [
  { name: "a phone", viewport: { width: 360, height: 740, deviceScaleFactor: 2, isMobile: true, hasTouch: true } },
  { name: "a desktop", viewport: { width: 1280, height: 800 } },
];

const MISSING = [
  {
    what: "WebAssembly",
    hide: ["WebAssembly"],
    message: /cannot run WebAssembly/,
    enabled: { compose: false, play: false },
  },
  {
    what: "Web Audio",
    hide: ["AudioContext", "OfflineAudioContext", "AudioWorkletNode", "webkitAudioContext"],
    message: /has no Web Audio.*Compose and the \.mid still work/,
    enabled: { compose: true, play: false, wav: false },
  },
];

for (const engine of engines()) {
  for (const target of targets("engine")) defineUiTests(engine, target);
}

function defineUiTests(engine, target) {
  const named = (what) => `${engine}, ${target.name}: ${what}`;

  test(named("every control is reached by Tab in order, with its focus shown and a name"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: "UTC" }, async ({ page, errors }) => {
      await waitForPiece(page);
      const stops = await tabStops(page);
      assert.deepEqual(stops.map((stop) => stop.id), ["compose", "play", "keep", "roll", "midi", "wav", "copy", "summary"]);
      for (const stop of stops) {
        assert.ok(stop.outline !== "none" && stop.width >= MIN_OUTLINE_PX, `${stop.id}'s focus is not shown`);
      }
      if (engine === "chromium") await assertControlsNamed(page, stops.length);
      assert.deepEqual(errors, []);
    }));

  test(named("Compose, Play and Stop work from the keyboard"), () =>
    withPage(engine, target, "", { zone: "UTC", beforeLoad: heldClock(CLOCK * 1000) }, async ({ page, errors }) => {
      await page.waitForFunction(() => !document.getElementById("compose").disabled);
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await waitForPiece(page);
      assert.equal(await page.evaluate(() => location.hash), `#t=${CLOCK}`);
      await page.keyboard.press("Tab");
      await page.keyboard.press("Space");
      await page.waitForFunction(() => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= 1);
      assert.equal(await page.evaluate(() => document.activeElement.id), "stop");
      await page.keyboard.press("Enter");
      assert.equal(await page.evaluate(() => document.activeElement.id), "play");
      assert.equal(await page.$eval("#position", (output) => output.textContent), "0:00");
      assert.deepEqual(errors, []);
    }));

  for (const { name, viewport } of SCREENS) {
    test(named(`on ${name}'s width the page fits, with controls large enough to hit`), () =>
      withPage(engine, target, `#t=${CLOCK}`, { zone: "UTC" }, async ({ page, errors }) => {
        await page.setViewport(viewport);
        await waitForPiece(page);
        const layout = await page.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth,
          boxes: [...document.querySelectorAll("button, a.file, .keep, #roll")]
            .filter((element) => element.getClientRects().length > 0)
            .map((element) => ({ id: element.id || element.className, ...element.getBoundingClientRect().toJSON() })),
        }));
        assert.ok(layout.scrollWidth <= viewport.width, `${layout.scrollWidth} px wide on a ${viewport.width} px screen`);
        for (const box of layout.boxes) {
          assert.ok(box.left >= 0 && box.right <= viewport.width, `${box.id} runs off the screen`);
          assert.ok(box.height >= MIN_TARGET_PX, `${box.id} is ${box.height} px high`);
        }
        assert.deepEqual(errors, []);
      }));
  }

  for (const { what, hide, message, enabled } of MISSING) {
    test(named(`a browser without ${what} is told so`), () =>
      withPage(engine, target, `#t=${CLOCK}`, {
        zone: "UTC",
        beforeLoad: [(names) => names.forEach((name) => delete window[name]), hide],
      }, async ({ page, errors }) => {
        await page.waitForFunction(() => !document.getElementById("problem").hidden);
        assert.match(await page.$eval("#problem", (problem) => problem.textContent), message);
        if (enabled.compose) await waitForPiece(page);
        for (const [id, on] of Object.entries(enabled)) {
          assert.equal(await page.$eval(`#${id}`, (control) => !control.disabled), on, `#${id}`);
        }
        assert.deepEqual(errors, []);
      }));
  }
}

// Every control in Chromium's accessibility tree has a name.
async function assertControlsNamed(page, atLeast) {
  const tree = await page.accessibility.snapshot();
  const controls = [];
  const walk = (node) => {
    if (["button", "link", "checkbox", "slider", "DisclosureTriangle"].includes(node.role)) controls.push(node);
    node.children?.forEach(walk);
  };
  walk(tree);
  assert.ok(controls.length >= atLeast, `${controls.length} controls in the accessibility tree`);
  for (const control of controls) {
    assert.ok(control.name?.trim(), `a ${control.role} without a name`);
  }
}
