// What a user of any browser expects of the page, in each engine: every
// control reached and worked from the keyboard, with its focus shown and
// (where the engine's accessibility tree can be read: Chromium) a name to
// be read out, the licences' scrolling boxes too; a phone's width and a
// desktop's without sideways scrolling, with targets a finger can hit and
// no double-tap zoom; the roll worked by touch (Chromium's emulation); the
// audio started by the first tap or key; a clear message where WebAssembly
// or Web Audio is missing; no errors.
//
// Reads what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { heldClock, waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";

const CLOCK = 1086617002;
const MIN_OUTLINE_PX = 2;
const MIN_TARGET_PX = 44;  // a fingertip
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

const PHONE = { width: 360, height: 740, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const SCREENS = [
  { name: "a phone", viewport: PHONE },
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
    enabled: { compose: true, play: false, wav: false, mp3: false },
  },
];

// The page's audio contexts, as made, for a test to see their state.
const CONTEXTS_KEPT = [() => {
  const Real = AudioContext;
  window.audioContexts = [];
  window.AudioContext = class extends Real {
    constructor(...args) {
      super(...args);
      window.audioContexts.push(this);
      // As a browser has it before a user's gesture, whatever the tests' autoplay flag.
      this.suspend();
    }
  };
}];

// A browser lets audio start only in a user's gesture, and iOS only in the
// gesture's own handler: the first one, anywhere, starts it.
const FIRST_GESTURES = [
  { what: "a tap", make: (page) => page.click("h1") },
  { what: "a key", make: (page) => page.keyboard.press("Tab") },
];


// Chromium only: puppeteer's touch emulation. A tap on the roll seeks there;
// a finger dragged along it carries the playhead and does not scroll.
function defineTouchTest(named, target) {
  test(named("on a touch screen, a tap on the roll seeks there and a drag carries the playhead"), () =>
    withPage("chromium", target, `#t=${CLOCK}`, { zone: "UTC", viewport: PHONE }, async ({ page, errors }) => {
      await waitForPiece(page);
      const seconds = () => page.$eval("#roll", (roll) => Number(roll.getAttribute("aria-valuenow")));
      const roll = await page.evaluate(() => {
        const element = document.getElementById("roll");
        element.scrollIntoView({ block: "center" });
        const box = document.getElementById("roll-canvas").getBoundingClientRect();
        // The plot's margins, as the roll draws them.
        return { duration: Number(element.getAttribute("aria-valuemax")), left: box.left + 34, right: box.right - 6,
          y: box.top + box.height / 2 };
      });
      const x = (fraction) => roll.left + fraction * (roll.right - roll.left);
      // Pointer moves reach the page with its next frame.
      const assertAt = async (fraction, what) => {
        const wanted = fraction * roll.duration;
        await page.waitForFunction((near) => Math.abs(Number(document.getElementById("roll").getAttribute("aria-valuenow")) -
          near) <= 2, { timeout: 2000 }, wanted).catch(() => {});
        const at = await seconds();
        assert.ok(Math.abs(at - wanted) <= 2, `${what} went to ${at} s of ${roll.duration}`);
      };

      await page.touchscreen.tap(x(0.5), roll.y);
      await assertAt(0.5, "a tap at the middle");
      const scrolled = await page.evaluate(() => window.scrollY);
      await page.touchscreen.touchStart(x(0.2), roll.y);
      for (const fraction of [0.3, 0.5, 0.7, 0.8]) await page.touchscreen.touchMove(x(fraction), roll.y);
      await assertAt(0.8, "a drag to four fifths");
      await page.touchscreen.touchEnd();
      assert.equal(await page.evaluate(() => window.scrollY), scrolled);
      assert.deepEqual(errors, []);
    }));
}

for (const engine of engines()) {
  for (const target of targets("engine")) defineUiTests(engine, target);
}

function defineUiTests(engine, target) {
  const named = (what) => `${engine}, ${target.name}: ${what}`;

  test(named("every control is reached by Tab in order, with its focus shown and a name"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: "UTC" }, async ({ page, errors }) => {
      await waitForPiece(page);
      const stops = await tabStops(page);
      assert.deepEqual(stops.map((stop) => stop.id), ["compose", "play", "keep", "roll", "midi", "wav", "mp3", "copy", "summary"]);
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
      withPage(engine, target, `#t=${CLOCK}`, { zone: "UTC", viewport }, async ({ page, errors }) => {
        await waitForPiece(page);
        const layout = await page.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth,
          boxes: [...document.querySelectorAll("button, a, .keep, summary, #roll")]
            .filter((element) => element.getClientRects().length > 0)
            .map((element) => ({ id: element.id || element.className || element.tagName, ...element.getBoundingClientRect().toJSON() })),
          touchActions: [...document.querySelectorAll("button, a, label, input, summary")]
            .map((element) => [element.id || element.tagName, getComputedStyle(element).touchAction]),
        }));
        assert.ok(layout.scrollWidth <= viewport.width, `${layout.scrollWidth} px wide on a ${viewport.width} px screen`);
        for (const box of layout.boxes) {
          assert.ok(box.left >= 0 && box.right <= viewport.width, `${box.id} runs off the screen`);
          assert.ok(box.height >= MIN_TARGET_PX && box.width >= MIN_TARGET_PX, `${box.id} is ${box.width} × ${box.height} px`);
        }
        for (const [control, action] of layout.touchActions) {
          assert.equal(action, "manipulation", `a double tap on ${control} zooms`);
        }
        assert.deepEqual(errors, []);
      }));
  }

  test(named("the licences' scrolling boxes are reached by Tab, each named, and name what the page holds"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: "UTC" }, async ({ page, errors }) => {
      await waitForPiece(page);
      await page.click("summary");
      const boxes = await page.evaluate(() => document.querySelectorAll("footer pre").length);
      const reached = [];
      for (let i = 0; i < boxes; i++) {
        await page.keyboard.press("Tab");
        reached.push(await page.evaluate(() => {
          const element = document.activeElement;
          const label = document.getElementById(element.getAttribute("aria-labelledby"));
          return { tag: element.tagName, name: label?.textContent ?? "", outline: getComputedStyle(element).outlineStyle };
        }));
      }
      assert.deepEqual(reached.map((stop) => stop.tag), Array(boxes).fill("PRE"));
      for (const stop of reached) {
        assert.ok(stop.name.trim(), "a licence without a name");
        assert.notEqual(stop.outline, "none", `${stop.name}'s focus is not shown`);
      }
      const names = reached.map((stop) => stop.name).join("\n");
      for (const part of [/Tombrel/, /SoundFont/, /spessasynth/, /stb-vorbis/, /emscripten/, /musl/, /libc\+\+abi/, /compiler-rt/,
        /mediabunny/, /LAME/]) {
        assert.match(names, part);
      }
      assert.deepEqual(errors, []);
    }));

  for (const { what, make } of FIRST_GESTURES) {
    test(named(`${what} anywhere starts the audio, before Play`), () =>
      withPage(engine, target, `#t=${CLOCK}`, { zone: "UTC", beforeLoad: CONTEXTS_KEPT }, async ({ page, errors }) => {
        await waitForPiece(page);
        // None is opened as the page loads: opening one holds its main thread.
        assert.equal(await page.evaluate(() => window.audioContexts.length), 0);
        await make(page);
        await page.waitForFunction(() => window.audioContexts[0]?.state === "running", { timeout: 5000 });
        assert.equal(await page.evaluate(() => window.audioContexts.length), 1);
        assert.deepEqual(errors, []);
      }));
  }

  // Where the browser has an audio session (Safari), "playback" keeps the
  // piece sounding with iOS's silent switch on.
  test(named("the audio session, where there is one, is for playback"), () =>
    withPage(engine, target, `#t=${CLOCK}`, {
      zone: "UTC",
      beforeLoad: [() => {
        if (!navigator.audioSession) Object.defineProperty(navigator, "audioSession", { value: { type: "auto" } });
      }],
    }, async ({ page, errors }) => {
      await waitForPiece(page);
      await page.click("#play");
      await page.waitForFunction(() => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= 1);
      assert.equal(await page.evaluate(() => navigator.audioSession.type), "playback");
      assert.deepEqual(errors, []);
    }));

  if (engine === "chromium") defineTouchTest(named, target);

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
