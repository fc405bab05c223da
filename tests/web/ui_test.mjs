// What a user of any browser expects of the page, in each engine: every
// control reached and worked from the keyboard, with its focus shown and
// (where the engine's accessibility tree can be read: Chromium) a name to
// be read out, the licences' scrolling boxes too; a phone's width and a
// desktop's without sideways scrolling, with targets a finger can hit and
// no double-tap zoom; on a phone's first screen the name, Play and the
// whole roll of a piece of 8 tracks, the files on the next, and the name
// and status broken only after an underscore; the roll's labels whole and
// clear of the playhead; a light and a dark theme, each with every text
// (the roll's too) in contrast enough to read; the roll worked by touch
// (Chromium's emulation); the audio started by the first tap or key; a
// clear message where WebAssembly or Web Audio is missing; no errors.
//
// Reads what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { heldClock, waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";

const CLOCK = 1086617002;
const EIGHT_TRACKS = 1086617009;  // a piece of 8 tracks, the most a piece has
const THREE_MINUTES = 1798872567;  // a piece of exactly 3:00, its last minute line at its end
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
    enabled: { compose: true, play: false, wav: false, mp3: false, mute: false, volume: false },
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


// Where each line of an element's text starts: the character before each
// break, as laid out.
function lineBreaks(id) {
  const element = document.getElementById(id);
  const characters = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const box = range.getClientRects()[0];
      if (box) characters.push({ character: node.data[i], top: box.top, height: box.height });
    }
  }
  const breaks = [];
  for (let i = 1; i < characters.length; i++) {
    if (characters[i].top >= characters[i - 1].top + characters[i - 1].height / 2) {
      breaks.push(`${characters[i - 1].character}|${characters[i].character}`);
    }
  }
  return breaks;
}

// Every text shown whose contrast with what lies behind it is below what
// WCAG's AA (and axe, and Lighthouse) asks: 4.5, or 3 for large text.
// Disabled controls are left out, as they are there. Then the roll's
// labels, drawn on the roll's background, and how light the page is.
function contrasts(labels) {
  const channels = (colour) => {
    const [r, g, b, a = 1] = /rgba?\(([^)]*)\)/.exec(colour)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a), b: top.b * top.a + below.b * (1 - top.a), a: 1,
  });
  const background = (element) => {
    const layers = [];
    for (let at = element; at; at = at.parentElement) {
      const layer = channels(getComputedStyle(at).backgroundColor);
      if (layer.a > 0) layers.push(layer);
      if (layer.a === 1) break;
    }
    return layers.reduceRight((below, top) => over(top, below), { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const linear = (value) => {
      const c = value / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const failures = [];
  for (const element of document.querySelectorAll("body *")) {
    const text = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.data).join("").trim();
    if (!text || element.getClientRects().length === 0 || element.closest(":disabled")) continue;
    const style = getComputedStyle(element);
    if (style.visibility !== "visible") continue;
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const backdrop = background(element);
    const seen = ratio(over(channels(style.color), backdrop), backdrop);
    if (seen < (large ? 3 : 4.5)) failures.push(`"${text.slice(0, 30)}" at ${seen.toFixed(2)}`);
  }
  const roll = background(document.getElementById("roll"));
  const toRgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(",")})`;
  for (const label of labels) {
    const seen = ratio(channels(label.fill.startsWith("#") ? toRgb(label.fill) : label.fill), roll);
    if (seen < 4.5) failures.push(`the roll's "${label.text}" at ${seen.toFixed(2)}`);
  }
  return { failures, paper: luminance(background(document.body)) };
}

// Both themes, each with every text readable; the roll's labels, of a
// piece whose last minute line is at its very end, whole inside it and
// clear of the playhead at its start.
const SCHEMES = [
  { scheme: "light", paper: (luminance) => luminance > 0.8 },
  { scheme: "dark", paper: (luminance) => luminance < 0.05 },
];

function defineThemes(engine, target) {
  for (const { scheme, paper } of SCHEMES) {
    test(`${engine}, ${target.name}: in the ${scheme} theme every text is readable, the roll's too, and its labels are ` +
      "whole and clear of the playhead", () =>
      withPage(engine, target, `#t=${THREE_MINUTES}`, { zone: "UTC", scheme, beforeLoad: LABELS_KEPT }, async ({ page, errors }) => {
        await waitForPiece(page);
        assert.equal(await page.$eval("#length", (length) => length.textContent), "3:00");
        const roll = await page.evaluate(drawnRoll);
        assert.deepEqual(roll.labels.filter((label) => /:/.test(label.text)).map((label) => label.text),
          ["0:00", "1:00", "2:00", "3:00"]);
        for (const label of roll.labels) {
          assert.ok(label.left >= 0 && label.right <= label.width && label.top >= 0 && label.bottom <= label.height,
            `"${label.text}" is cut at ${JSON.stringify(label)}`);
        }
        const start = roll.labels.find((label) => label.text === "0:00");
        const { playhead } = roll;
        const covered = playhead.left < start.right && playhead.right > start.left && playhead.top < start.bottom &&
          playhead.bottom > start.top;
        assert.ok(!covered, `the playhead ${JSON.stringify(playhead)} runs through "0:00" ${JSON.stringify(start)}`);
        const seen = await page.evaluate(contrasts, roll.labels);
        assert.ok(paper(seen.paper), `the ${scheme} page's paper has a luminance of ${seen.paper.toFixed(3)}`);
        assert.deepEqual(seen.failures, []);
        assert.deepEqual(errors, []);
      }));
  }
}

// A phone's first screen, 360 × 740: the page scrolled to its top.
function defineFirstScreen(engine, target) {
  test(`${engine}, ${target.name}: on a phone's first screen, a piece of 8 tracks shows its name, Play and its whole roll, ` +
    "the files on the next screen, and the name and status break only after an underscore", () =>
    withPage(engine, target, `#t=${EIGHT_TRACKS}`, { zone: "UTC", viewport: PHONE }, async ({ page, errors }) => {
      await waitForPiece(page);
      const layout = await page.evaluate(() => {
        const bottom = (selector) => document.querySelector(selector).getBoundingClientRect().bottom + window.scrollY;
        return {
          tracks: document.querySelectorAll("#tracks li").length,
          first: Object.fromEntries(["#name", "#play", "#roll"].map((selector) => [selector, bottom(selector)])),
          next: Object.fromEntries(["#midi", "#wav", "#copy"].map((selector) => [selector, bottom(selector)])),
        };
      });
      assert.equal(layout.tracks, 8);
      for (const [what, at] of Object.entries(layout.first)) {
        assert.ok(at <= PHONE.height, `${what} ends at ${at} px, below the first ${PHONE.height}`);
      }
      for (const [what, at] of Object.entries(layout.next)) {
        assert.ok(at <= 2 * PHONE.height, `${what} ends at ${at} px, below the second screen`);
      }
      for (const id of ["name", "status"]) {
        const breaks = await page.evaluate(lineBreaks, id);
        assert.ok(breaks.length > 0 || id === "status", `the name fits one line at ${PHONE.width} px: no break to see`);
        for (const at of breaks) assert.match(at, /^[_ ]\|/, `#${id} breaks inside a word: ${at}`);
      }
      assert.deepEqual(errors, []);
    }));
}

// Every label of the roll's last drawing, as drawn: its text, its box in
// the canvas's CSS pixels, its colour, and the canvas's size. A drawing
// starts by sizing the canvas. For beforeLoad.
const LABELS_KEPT = [() => {
  window.rollLabels = [];
  const width = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, "width");
  Object.defineProperty(HTMLCanvasElement.prototype, "width", {
    ...width,
    set(value) {
      window.rollLabels = [];
      width.set.call(this, value);
    },
  });
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
    const size = this.measureText(text).width;
    const height = Number(/(\d+(?:\.\d+)?)px/.exec(this.font)[1]);
    const left = this.textAlign === "center" ? x - size / 2 : ["right", "end"].includes(this.textAlign) ? x - size : x;
    const top = this.textBaseline === "middle" ? y - height / 2 : this.textBaseline === "top" ? y : y - height;
    const box = this.canvas.getBoundingClientRect();
    window.rollLabels.push({ text, left, right: left + size, top, bottom: top + height, fill: this.fillStyle,
      width: box.width, height: box.height });
    return fillText.call(this, text, x, y, ...rest);
  };
}];

// The roll's labels, and the playhead's box in the canvas's CSS pixels.
function drawnRoll() {
  const canvas = document.getElementById("roll-canvas").getBoundingClientRect();
  const playhead = document.getElementById("playhead").getBoundingClientRect();
  return {
    labels: window.rollLabels,
    playhead: { left: playhead.left - canvas.left, right: playhead.right - canvas.left,
      top: playhead.top - canvas.top, bottom: playhead.bottom - canvas.top },
  };
}


function defineUiTests(engine, target) {
  const named = (what) => `${engine}, ${target.name}: ${what}`;

  test(named("every control is reached by Tab in order, with its focus shown and a name"), () =>
    withPage(engine, target, `#t=${CLOCK}`, { zone: "UTC" }, async ({ page, errors }) => {
      await waitForPiece(page);
      const stops = await tabStops(page);
      assert.deepEqual(stops.map((stop) => stop.id), ["compose", "play", "keep", "roll", "mute", "volume", "midi", "wav", "mp3", "score-toggle", "score-file", "copy", "a", "recent-clear", "summary"]);
      for (const stop of stops) {
        assert.ok(stop.outline !== "none" && stop.width >= MIN_OUTLINE_PX, `${stop.id}'s focus is not shown`);
      }
      if (engine === "chromium") await assertControlsNamed(page, stops.length);
      assert.deepEqual(errors, []);
    }));

  // The page opens on the piece of this second; Compose makes the next.
  test(named("Compose, Play, Pause and Stop work from the keyboard"), () =>
    withPage(engine, target, "", { zone: "UTC", beforeLoad: heldClock(CLOCK * 1000) }, async ({ page, errors }) => {
      await waitForPiece(page);
      assert.equal(await page.evaluate(() => location.hash), `#t=${CLOCK}`);
      const first = await page.$eval("#name", (name) => name.textContent);
      await page.evaluate((milliseconds) => window.setTestClock(milliseconds), (CLOCK + 1) * 1000);
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await waitForPiece(page, first);
      assert.equal(await page.evaluate(() => location.hash), `#t=${CLOCK + 1}`);
      await page.keyboard.press("Tab");
      await page.keyboard.press("Space");
      await page.waitForFunction(() => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= 1);
      assert.equal(await page.evaluate(() => document.activeElement.id), "play");
      assert.equal(await page.$eval("#play", (button) => button.textContent), "Pause");
      await page.keyboard.press("Enter");
      assert.equal(await page.$eval("#play", (button) => button.textContent), "Play");
      assert.notEqual(await page.$eval("#position", (output) => output.textContent), "0:00");
      await page.keyboard.press("Tab");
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
          boxes: [...document.querySelectorAll("button, a, .keep, summary, #roll, #volume")]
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
      for (const part of [/Tombrel/, /SoundFont/, /spessasynth/, /reverb and chorus/, /stb-vorbis/, /emscripten/, /musl/, /libc\+\+abi/, /compiler-rt/,
        /mediabunny/, /LAME/, /OpenSheetMusicDisplay/]) {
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

for (const engine of engines()) {
  for (const target of targets("engine")) {
    defineUiTests(engine, target);
    defineFirstScreen(engine, target);
    defineThemes(engine, target);
  }
}
