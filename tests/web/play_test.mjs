// Playing the page's piece in each engine, as the single file and as the
// site, from disk and over http: Play moves the playhead from where it
// stands, Pause keeps the place and Play goes on from it, Stop brings it
// back, and the status says which; Stop and Pause silence the output at
// once, however soon they follow Play, and after a Pause the sound goes on
// from the place, wherever it was moved; the volume and Mute are heard at
// the output and kept for the next visit, and a storage refused or full
// breaks nothing; Space plays and pauses from anywhere but a text field or
// a control it presses; the browser's media controls (a stand-in for the
// Media Session API) are handed the piece and its place, and work it;
// audio that cannot start is said and leaves the page stopped, and audio
// that waits for a worklet slow to be added is not taken for it; the roll
// seeks from the keyboard; at the end of a piece "Keep composing" goes on
// with the piece of the new second, or the page stops; a browser with no
// audio device says so.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { PATIENCE_MS, audioOutputTap, heldClock, loudness, waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";
import { nativePiece, workedExample } from "./native.mjs";

const worked = workedExample();
const ZONE = "UTC";
// -40 dB of full scale: the piece sounding; below -60 dB, silence.
const SOUND = 0.01;
const SILENCE = 0.001;
const SILENT_AFTER_STOP_MS = 100;
// Long enough after a Stop for the worked example's first note, at 1.64 s,
// to have been heard had the piece gone on from its start.
const LISTEN_AFTER_STOP_MS = 2500;
// From Play, or from the worklet's being added where that came later: the
// page's 2 s and a quarter of a second's grace, with room for a busy
// machine, whose timers fire late while the page sets its synthesizer up.
const NO_AUDIO_MESSAGE_MS = 5000;
after(closeBrowsers);

// The playhead's place across the roll in pixels, and the seconds the
// roll's slider reports.
function playhead(page) {
  return page.evaluate(() => ({
    x: Number(/translateX\(([\d.]+)px\)/.exec(document.getElementById("playhead").style.transform)[1]),
    seconds: Number(document.getElementById("roll").getAttribute("aria-valuenow")),
  }));
}

// From now on, window.lowestPlayhead is the lowest the playhead has read,
// frame by frame.
function watchLowestPlayhead(page) {
  return page.evaluate(() => {
    window.lowestPlayhead = Infinity;
    const look = () => {
      window.lowestPlayhead = Math.min(window.lowestPlayhead,
        Number(document.getElementById("roll").getAttribute("aria-valuenow")));
      requestAnimationFrame(look);
    };
    look();
  });
}

async function playheadPasses(page, seconds) {
  await page.waitForFunction((wanted) => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= wanted,
    { timeout: PATIENCE_MS }, seconds);
}

// From now on, window.writes counts what the page writes of the playhead
// and its readings: the playhead's moves (its style's changes of place;
// its top and height change only with the roll's layout), the position
// shown, and the roll's slider values.
function watchPlayheadWrites(page) {
  return page.evaluate(() => {
    window.writes = { moves: 0, position: 0, valuenow: 0, valuetext: 0 };
    const count = (what) => new MutationObserver((records) => {
      window.writes[what] += records.length;
    });
    const playhead = document.getElementById("playhead");
    const placeIn = (style) => {
      const probe = document.createElement("div");
      probe.style.cssText = style ?? "";
      return probe.style.transform;
    };
    new MutationObserver((records) => {
      const places = [...records.map((record) => placeIn(record.oldValue)), playhead.style.transform];
      window.writes.moves += places.filter((place, k) => k > 0 && place !== places[k - 1]).length;
    }).observe(playhead, { attributeFilter: ["style"], attributeOldValue: true });
    count("position").observe(document.getElementById("position"), { childList: true, characterData: true, subtree: true });
    const roll = document.getElementById("roll");
    count("valuenow").observe(roll, { attributeFilter: ["aria-valuenow"] });
    count("valuetext").observe(roll, { attributeFilter: ["aria-valuetext"] });
  });
}

// The page has written the playhead only as it moved by a device pixel
// from `from`, and its readings only as the second changed, not on every
// frame.
async function assertPlayheadWrittenAsItMoves(page, from) {
  const { writes, ratio, to } = await page.evaluate(() => ({
    writes: { ...window.writes },
    ratio: devicePixelRatio,
    to: {
      x: Number(/translateX\(([\d.]+)px\)/.exec(document.getElementById("playhead").style.transform)[1]),
      seconds: Number(document.getElementById("roll").getAttribute("aria-valuenow")),
    },
  }));
  const pixels = Math.round((to.x - from.x) * ratio);
  assert.ok(writes.moves <= pixels + 1, `the playhead moved ${writes.moves} times as it went ${pixels} pixels`);
  const seconds = to.seconds - from.seconds + 1;
  assert.ok(writes.position <= seconds, `the position written ${writes.position} times in ${seconds} seconds`);
  assert.ok(writes.valuenow <= seconds && writes.valuetext <= seconds,
    `the slider's values written ${writes.valuenow} and ${writes.valuetext} times in ${seconds} seconds`);
}

const toggle = (page) => page.$eval("#play", (button) => button.textContent);
const status = (page) => page.$eval("#status", (element) => element.textContent);
const position = (page) => page.$eval("#position", (output) => output.textContent);

// Opens the piece at `clock`, shown, for `body`.
function withPiece(engine, target, clock, options, body) {
  return withPage(engine, target, `#t=${clock}`, { zone: ZONE, ...options }, async (opened) => {
    await waitForPiece(opened.page);
    return body(opened);
  });
}


function definePlayStop(engine, target) {
  test(`${engine}, ${target.name}: Play moves the playhead on, Pause keeps its place for Play, and Stop brings it back to the start`, () =>
    withPiece(engine, target, worked.CLOCK, {}, async ({ page, errors }) => {
      const still = await playhead(page);
      assert.equal(await toggle(page), "Play");
      assert.equal(await page.$eval("#stop", (button) => button.disabled), true);
      await watchPlayheadWrites(page);
      await page.click("#play");
      await playheadPasses(page, 2);
      const later = await playhead(page);
      assert.ok(later.x > still.x, `the playhead stayed at ${still.x}px`);
      await assertPlayheadWrittenAsItMoves(page, still);
      assert.equal(await toggle(page), "Pause");
      assert.equal(await status(page), `Playing ${worked.NAME}.`);

      await page.click("#play");
      assert.equal(await toggle(page), "Play");
      const paused = await playhead(page);
      assert.ok(paused.seconds >= 2, `paused at ${paused.seconds} s`);
      assert.equal(await status(page), `Paused at ${await position(page)}.`);
      await new Promise((done) => setTimeout(done, 500));
      assert.deepEqual(await playhead(page), paused, "the playhead moved while paused");

      await watchLowestPlayhead(page);
      await page.click("#play");
      await playheadPasses(page, paused.seconds + 1);
      assert.equal(await toggle(page), "Pause");
      const lowest = await page.evaluate(() => window.lowestPlayhead);
      assert.ok(lowest >= paused.seconds, `Play went back to ${lowest} s`);

      await page.click("#stop");
      assert.deepEqual(await playhead(page), still);
      assert.equal(await position(page), "0:00");
      assert.equal(await toggle(page), "Play");
      assert.equal(await page.$eval("#stop", (button) => button.disabled), true);
      assert.match(await status(page), /^Stopped/);
      assert.deepEqual(errors, []);
    }));
}

function defineSeeking(engine, target) {
  const named = (what) => `${engine}, ${target.name}: ${what}`;

  test(named("the roll seeks from the keyboard, stopped or paused, and Play starts where it stands"), () =>
    withPiece(engine, target, worked.CLOCK, {}, async ({ page, errors }) => {
      await page.focus("#roll");
      const seeks = [["End", "3:32"], ["Home", "0:00"], ["ArrowRight", "0:05"], ["PageUp", "0:35"], ["ArrowLeft", "0:30"]];
      for (const [key, position] of seeks) {
        await page.keyboard.press(key);
        assert.equal(await page.$eval("#position", (output) => output.textContent), position, `after ${key}`);
      }
      await page.click("#play");
      await playheadPasses(page, 31);

      await page.click("#play");
      await page.focus("#roll");
      for (const [key, place] of [["Home", "0:00"], ["ArrowRight", "0:05"]]) {
        await page.keyboard.press(key);
        assert.equal(await position(page), place, `after ${key}, paused`);
        assert.equal(await status(page), `Paused at ${place}.`);
      }
      await watchLowestPlayhead(page);
      await page.click("#play");
      await playheadPasses(page, 6);
      const lowest = await page.evaluate(() => window.lowestPlayhead);
      assert.ok(lowest >= 5 && lowest < 6, `Play after the seek started from ${lowest} s`);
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
          await page.waitForFunction(() => document.getElementById("play").textContent === "Play", { timeout: PATIENCE_MS });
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
if (engines().includes("firefox")) {
  for (const target of targets("engine")) {
    test(`firefox with no audio device, ${target.name}: Play says the audio cannot start, and the page is stopped`,
      () =>
        withPiece("firefox", target, worked.CLOCK, { audio: false, beforeLoad: audioHeldBack("real") }, async ({ page, errors }) => {
          await page.click("#play");
          const took = await timeToSayNoAudio(page);
          assert.ok(took <= NO_AUDIO_MESSAGE_MS, `${took} ms to say so`);
          assert.equal(await toggle(page), "Play");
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

// Stop (Tab, Space after Play) or Pause (Space, Space) pressed at once
// after Play, before and after the piece's sounds are ready, and while the
// piece sounds; after that Pause, the place moved on (a key on the roll),
// and Space on the roll goes on from it.
const STOPS = [
  { when: "at once, before the sounds are ready", by: "stop", ready: false, playFor: 0 },
  { when: "at once, with the sounds ready", by: "stop", ready: true, playFor: 0 },
  { when: "while the piece sounds", by: "stop", ready: true, playFor: 3 },
  { when: "at once, before the sounds are ready", by: "pause", ready: false, playFor: 0 },
  { when: "while the piece sounds", by: "pause", ready: true, playFor: 3, goOn: true },
];
// Within this of Play after a Pause a few seconds in, the piece is heard:
// from its start it would be silent until its first note, at 1.64 s.
const HEARD_AFTER_PAUSE_MS = 1000;

function defineStops(engine, target) {
  for (const { when, by, ready, playFor, goOn } of STOPS) {
    const what = by === "stop" ? "Stop" : "Pause";
    test(`${engine}, ${target.name}: ${what} ${when} silences the output within ${SILENT_AFTER_STOP_MS} ms` +
      `${goOn ? ", and Play goes on from the place it was moved to" : ""}`, (t) =>
      withPiece(engine, target, worked.CLOCK, audioOutputTap(), async ({ page, errors }) => {
        if (ready) {
          // The sounds are set up at a user's first gesture.
          await page.click("h1");
          await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: PATIENCE_MS });
        }
        await page.focus("#play");
        await page.keyboard.press("Space");
        if (playFor > 0) await playheadPasses(page, playFor);
        if (by === "stop") await page.keyboard.press("Tab");
        await page.keyboard.press("Space");
        assert.equal(await page.evaluate(() => document.activeElement.id), "play");
        assert.equal(await toggle(page), "Play");
        const stoppedAt = await page.evaluate((id) => window.heard.clicks[id], by === "stop" ? "stop" : "play");
        assert.ok(stoppedAt !== undefined, `${what} was not pressed`);
        await page.waitForFunction((end) => window.heard.peaks.length >= end, { timeout: PATIENCE_MS },
          stoppedAt + LISTEN_AFTER_STOP_MS);
        if (playFor > 0) {
          const before = await loudness(page, stoppedAt - 1000, stoppedAt, SOUND);
          assert.ok(before.peak >= SOUND, `nothing was heard before ${what} (peak ${before.peak})`);
        }
        const heard = await loudness(page, stoppedAt, stoppedAt + LISTEN_AFTER_STOP_MS, SILENCE);
        t.diagnostic(`silent from ${(heard.last + 1 - stoppedAt).toFixed(0)} ms after ${what}`);
        const after = await loudness(page, stoppedAt + SILENT_AFTER_STOP_MS, stoppedAt + LISTEN_AFTER_STOP_MS, SILENCE);
        assert.ok(after.peak < SILENCE,
          `sound ${(after.last - stoppedAt).toFixed(0)} ms after ${what} (peak ${after.peak.toFixed(3)})`);
        assert.equal(await page.$eval("#stop", (button) => button.disabled), by === "stop");
        if (goOn) await assertGoesOn(page);
        assert.deepEqual(errors, []);
      }));
  }
}

// Paused some seconds in: a key on the roll moves the place 5 s on, and
// Space there plays from it, heard at once.
async function assertGoesOn(page) {
  const paused = (await playhead(page)).seconds;
  await page.focus("#roll");
  await page.keyboard.press("ArrowRight");
  await watchLowestPlayhead(page);
  await page.keyboard.press("Space");
  const resumedAt = await page.evaluate(() => window.heard.context.currentTime * 1000);
  assert.equal(await toggle(page), "Pause");
  await page.waitForFunction((end) => window.heard.peaks.length >= end, { timeout: PATIENCE_MS }, resumedAt + HEARD_AFTER_PAUSE_MS);
  const heard = await loudness(page, resumedAt, resumedAt + HEARD_AFTER_PAUSE_MS, SOUND);
  assert.ok(heard.peak >= SOUND, `silent for ${HEARD_AFTER_PAUSE_MS} ms after Play (peak ${heard.peak.toFixed(4)})`);
  const lowest = await page.evaluate(() => window.lowestPlayhead);
  assert.ok(lowest >= paused + 5, `paused at ${paused} s, moved 5 s on, and played from ${lowest} s`);
}

// Audio held back. Firefox without a sound device never settles resume();
// a browser may refuse it, or have no output to open at all; Firefox's
// settles only once the worklet is added ("after the worklet"), which may
// take a while (`workletDelay`, in ms). The context starts suspended, as a
// browser's does before a user's gesture. A resume that settles after the
// page gave up must not start the piece. The page's time to say the sound
// could not start counts from Play, or from when the worklet was added if
// that came later: window.said records, by the page's clock, when each was
// and when it said so. With mode "real" the browser's own AudioContext is
// left as it is.
function audioHeldBack(mode, workletDelay = 0) {
  return [(how, delay) => {
    window.said = {};
    addEventListener("pointerdown", () => {
      window.said.pressed ??= performance.now();
    }, true);
    const realAdd = AudioWorklet.prototype.addModule;
    let markAdded;
    const added = new Promise((done) => { markAdded = done; });
    AudioWorklet.prototype.addModule = function (...args) {
      return new Promise((wait) => setTimeout(wait, delay))
        .then(() => realAdd.apply(this, args))
        .then((value) => {
          window.said.added = performance.now();
          markAdded();
          return value;
        });
    };
    new MutationObserver(() => {
      const shown = ["status", "problem"].map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
      if (/sound could not start/.test(shown)) window.said.noAudio ??= performance.now();
    }).observe(document, { subtree: true, childList: true, characterData: true });
    if (how === "real") return;
    const Real = AudioContext;
    const realState = Object.getOwnPropertyDescriptor(BaseAudioContext.prototype, "state").get;
    const realResume = Real.prototype.resume;
    const waiting = [];
    window.resumesAsked = 0;
    window.settleResume = () => waiting.splice(0).forEach((settle) => settle());
    window.AudioContext = class extends Real {
      constructor(...args) {
        if (how === "absent") throw new DOMException("no audio output device", "NotSupportedError");
        super(...args);
        this.started = false;
        Real.prototype.suspend.call(this);
      }
      get state() {
        return this.started ? realState.call(this) : "suspended";
      }
      resume() {
        window.resumesAsked++;
        if (how === "refused") return Promise.reject(new DOMException("refused", "NotAllowedError"));
        const settles = how === "after the worklet" ? added : new Promise((settle) => waiting.push(settle));
        return settles.then(() => {
          this.started = true;
          return realResume.call(this);
        });
      }
    };
  }, mode, workletDelay];
}

// How long the page took to say the sound could not start, once it was
// said, and clears the record for the next Play.
async function timeToSayNoAudio(page) {
  await page.waitForFunction(() => window.said.noAudio !== undefined, { timeout: PATIENCE_MS });
  return page.evaluate(() => {
    const { pressed, added = -Infinity, noAudio } = window.said;
    window.said = { added: window.said.added };
    return Math.round(noAudio - Math.max(pressed, added));
  });
}

const NO_AUDIO = [
  { what: "resume() never settles", hook: audioHeldBack("hangs"), oneWaiting: true },
  { what: "resume() is refused", hook: audioHeldBack("refused") },
  { what: "there is no sound output", hook: audioHeldBack("absent") },
];

function defineAudioThatWillNotStart(engine, target) {
  for (const { what, hook, oneWaiting } of NO_AUDIO) {
    test(`${engine}, ${target.name}: when ${what}, Play says so within ${NO_AUDIO_MESSAGE_MS / 1000} s of Play or of the worklet's being added, and the page is stopped`,
      () => withPiece(engine, target, worked.CLOCK, { beforeLoad: hook }, async ({ page, errors }) => {
        for (let attempt = 1; attempt <= 2; attempt++) {
          await page.click("#play");
          const took = await timeToSayNoAudio(page);
          assert.ok(took <= NO_AUDIO_MESSAGE_MS, `${took} ms to say so, attempt ${attempt}`);
          assert.equal(await toggle(page), "Play", `Play, attempt ${attempt}`);
          assert.equal(await page.$eval("#stop", (button) => button.disabled), true, `Stop, attempt ${attempt}`);
          await page.evaluate(() => { document.getElementById("status").textContent = ""; });
        }
        if (oneWaiting) {
          assert.equal(await page.evaluate(() => window.resumesAsked), 1, "resume() asked again while one waits");
        }
        await page.evaluate(() => window.settleResume?.());
        await new Promise((done) => setTimeout(done, 1500));
        assert.equal(await page.$eval("#position", (output) => output.textContent), "0:00");
        assert.equal(await page.$eval("#stop", (button) => button.disabled), true);
        assert.equal(await page.evaluate(() => document.getElementById("status").textContent), "");
        assert.deepEqual(errors, []);
      }));
  }
}

// An engine whose resume() settles only once the worklet is added, as
// Firefox's does, with a worklet slower to add than Play waits for a
// resume() alone: the time it takes to be added is not counted against it.
const SLOW_WORKLET_MS = 3000;

function defineSlowWorklet(engine, target) {
  test(`${engine}, ${target.name}: a worklet ${SLOW_WORKLET_MS / 1000} s in being added, which resume() waits for, still plays from Play`,
    () => withPiece(engine, target, worked.CLOCK, { beforeLoad: audioHeldBack("after the worklet", SLOW_WORKLET_MS) }, async ({ page, errors }) => {
      await page.click("#play");
      await page.waitForFunction(() => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= 1 ||
        window.said.noAudio !== undefined, { timeout: PATIENCE_MS });
      assert.match(await page.$eval("#status", (status) => status.textContent), /^Playing /);
      assert.equal(await toggle(page), "Pause");
      await page.click("#stop");
      assert.deepEqual(errors, []);
    }));
}

// The volume at the output: the same stretch of the piece (5 to 7 s in)
// at full volume and at the slider's middle, which is a quarter of the
// gain; then Mute, heard as silence while the piece plays on.
const HALF_VOLUME_GAIN = [0.2, 0.3];  // 0.25, give or take the reverb's tail (0.246 to 0.253 seen)

function defineVolume(engine, target) {
  test(`${engine}, ${target.name}: the volume and Mute are heard at the output, and kept for the next visit`, (t) =>
    withPiece(engine, target, worked.CLOCK, audioOutputTap(), async ({ page, errors, url }) => {
      await page.click("h1");
      await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: PATIENCE_MS });
      const stretch = async () => {
        await page.focus("#roll");
        await page.keyboard.press("Home");
        await page.keyboard.press("ArrowRight");
        await page.click("#play");
        const playedAt = await page.evaluate(() => window.heard.clicks.play);
        await page.waitForFunction((end) => window.heard.peaks.length >= end, { timeout: PATIENCE_MS }, playedAt + 2500);
        const heard = await loudness(page, playedAt + 500, playedAt + 2500, SOUND);
        await page.click("#play");
        return heard.peak;
      };
      const full = await stretch();
      await page.focus("#volume");
      for (let step = 0; step < 10; step++) await page.keyboard.press("ArrowLeft");
      assert.equal(await page.$eval("#volume", (slider) => slider.value), "50");
      const half = await stretch();
      const ratio = half / full;
      t.diagnostic(`at half the slider, ${ratio.toFixed(3)} of full volume's peak`);
      assert.ok(ratio >= HALF_VOLUME_GAIN[0] && ratio <= HALF_VOLUME_GAIN[1],
        `at half the slider the output peaked at ${ratio.toFixed(3)} of full (${half.toFixed(4)} of ${full.toFixed(4)})`);

      await page.click("#play");
      await playheadPasses(page, 7);
      await page.click("#mute");
      assert.equal(await page.$eval("#mute", (button) => button.getAttribute("aria-pressed")), "true");
      const mutedAt = await page.evaluate(() => window.heard.clicks.mute);
      await page.waitForFunction((end) => window.heard.peaks.length >= end, { timeout: PATIENCE_MS }, mutedAt + 1500);
      const muted = await loudness(page, mutedAt + SILENT_AFTER_STOP_MS, mutedAt + 1500, SILENCE);
      assert.ok(muted.peak < SILENCE, `sound ${(muted.last - mutedAt).toFixed(0)} ms after Mute (peak ${muted.peak.toFixed(4)})`);
      assert.equal(await toggle(page), "Pause");

      // The next visit, a piece of its own.
      await page.goto(url.replace(/#.*/, ""));
      await waitForPiece(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById("volume").value,
        document.getElementById("mute").getAttribute("aria-pressed")]), ["50", "true"]);
      assert.deepEqual(errors, []);
    }));
}

// Storage the page may not use, or that is full: the volume still works,
// for this visit.
const STORAGE = [
  {
    what: "refused",
    hook: [() => Object.defineProperty(window, "localStorage", {
      get() { throw new DOMException("The operation is insecure.", "SecurityError"); },
    })],
  },
  {
    what: "full, and holding something else under the page's name",
    hook: [() => {
      localStorage.setItem("tombrel:volume", "{not a volume");
      Storage.prototype.setItem = () => { throw new DOMException("The quota has been exceeded.", "QuotaExceededError"); };
    }],
  },
];

function defineStorage(engine, target) {
  for (const { what, hook } of STORAGE) {
    test(`${engine}, ${target.name}: with the browser's storage ${what}, the volume works for the visit`, () =>
      withPiece(engine, target, worked.CLOCK, { beforeLoad: hook }, async ({ page, errors }) => {
        assert.equal(await page.$eval("#volume", (slider) => slider.value), "100");
        await page.click("#mute");
        assert.equal(await page.$eval("#mute", (button) => button.getAttribute("aria-pressed")), "true");
        await page.focus("#volume");
        await page.keyboard.press("ArrowLeft");
        assert.deepEqual(await page.evaluate(() => [document.getElementById("volume").value,
          document.getElementById("mute").getAttribute("aria-pressed")]), ["95", "false"]);
        assert.deepEqual(errors, []);
      }));
  }
}

// Space, pressed where the focus is: what it does to the playing, and to
// the control there.
const SPACE_PRESSED_MS = 5000;
const SPACES = [
  { where: "nowhere in particular", focus: () => document.activeElement.blur(), plays: true },
  { where: "the roll", focus: () => document.getElementById("roll").focus(), plays: true },
  { where: "the volume", focus: () => document.getElementById("volume").focus(), plays: true },
  { where: "Play, pressing it once", focus: () => document.getElementById("play").focus(), plays: true },
  {
    where: "a text field",
    focus: () => {
      const link = document.getElementById("link");
      link.hidden = false;
      link.focus();
    },
    plays: false,
  },
  {
    where: "Keep composing, ticking it",
    focus: () => document.getElementById("keep").focus(),
    plays: false,
    after: () => document.getElementById("keep").checked,
  },
  {
    where: "Mute, pressing it",
    focus: () => document.getElementById("mute").focus(),
    plays: false,
    after: () => document.getElementById("mute").getAttribute("aria-pressed") === "true",
  },
];

function defineSpace(engine, target) {
  test(`${engine}, ${target.name}: Space plays and pauses from anywhere but a text field or a control it presses`, () =>
    withPiece(engine, target, worked.CLOCK, {}, async ({ page, errors }) => {
      for (const { where, focus, plays, after } of SPACES) {
        await page.evaluate(focus);
        const scrolled = await page.evaluate(() => window.scrollY);
        await page.keyboard.press("Space");
        assert.equal(await toggle(page), plays ? "Pause" : "Play", `Space on ${where}`);
        if (plays) assert.equal(await page.evaluate(() => window.scrollY), scrolled, `Space on ${where} scrolled the page`);
        // A key's press may reach the page after the driver has answered
        // (Firefox's does): its effect is waited for, not read at once.
        if (after) {
          await page.waitForFunction(after, { timeout: SPACE_PRESSED_MS })
            .catch(() => assert.fail(`Space on ${where} did not press it within ${SPACE_PRESSED_MS} ms`));
        }
        if (plays) {
          await page.evaluate(focus);
          await page.keyboard.press("Space");
          assert.equal(await toggle(page), "Play", `Space again on ${where}`);
        }
      }
      assert.deepEqual(errors, []);
    }));
}

// The Media Session API as a browser offers it, standing in for the real
// one (headless engines have none that shows anything): it keeps what the
// page hands it and refuses a place outside the piece, as the real one
// does. window.mediaSessionSeen is what it was given, and the last media
// element asked to play.
const MEDIA_SESSION = [() => {
  const seen = { handlers: {}, metadata: undefined, playbackState: "none", positions: [], element: undefined };
  window.mediaSessionSeen = seen;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    seen.element = this;
    return play.call(this);
  };
  window.MediaMetadata = class {
    constructor({ title = "", artist = "", album = "", artwork = [] } = {}) {
      Object.assign(this, { title, artist, album, artwork: artwork.map((image) => ({ ...image })) });
    }
  };
  const session = {
    setActionHandler(action, handler) {
      seen.handlers[action] = handler;
    },
    setPositionState(state) {
      if (!(state.duration >= 0) || !(state.position >= 0) || state.position > state.duration || !state.playbackRate) {
        throw new TypeError(`no such position: ${JSON.stringify(state)}`);
      }
      seen.positions.push(state);
    },
    set metadata(value) { seen.metadata = value; },
    get metadata() { return seen.metadata; },
    set playbackState(value) { seen.playbackState = value; },
    get playbackState() { return seen.playbackState; },
  };
  Object.defineProperty(navigator, "mediaSession", { value: session, configurable: true });
}];

function sessionSeen(page) {
  return page.evaluate(() => {
    const { handlers, metadata, playbackState, positions, element } = window.mediaSessionSeen;
    return {
      element: element && { playing: !element.paused, loop: element.loop, duration: element.duration },
      actions: Object.keys(handlers).filter((action) => typeof handlers[action] === "function"),
      title: metadata?.title,
      artist: metadata?.artist,
      artwork: metadata?.artwork.map((image) => image.src),
      playbackState,
      position: positions.at(-1),
    };
  });
}

const pressInSession = (page, action, details = {}) =>
  page.evaluate((name, more) => window.mediaSessionSeen.handlers[name]({ action: name, ...more }), action, details);

function defineMediaSession(engine, target) {
  test(`${engine}, ${target.name}: the browser's media controls are handed the piece and its place, and work it`, () =>
    withPiece(engine, target, worked.CLOCK, {
      // Both stand-ins, the session's and the clock's, from their sources.
      beforeLoad: [(session, clock, milliseconds) => {
        (0, eval)(`(${session})()`);
        (0, eval)(`(${clock})(${milliseconds})`);
      }, MEDIA_SESSION[0].toString(), heldClock(0)[0].toString(), worked.CLOCK * 1000],
    }, async ({ page, errors }) => {
      const shown = await sessionSeen(page);
      for (const action of ["play", "pause", "seekto", "nexttrack", "previoustrack"]) {
        assert.ok(shown.actions.includes(action), `no handler for ${action}`);
      }
      assert.equal(shown.title, worked.NAME);
      assert.equal(shown.artist, "Tombrel");
      assert.ok(shown.artwork.length > 0, "no artwork");
      const images = await page.evaluate((sources) => Promise.all(sources.map(async (source) => {
        const response = await fetch(source);
        return `${response.ok} ${response.headers.get("content-type")}`;
      })), shown.artwork);
      for (const image of images) assert.match(image, /^true image\//);
      assert.equal(shown.playbackState, "none");

      // A media key is a gesture, as a click is; the test's click stands in.
      await page.click("h1");
      await pressInSession(page, "play");
      await playheadPasses(page, 2);
      let seen = await sessionSeen(page);
      assert.equal(seen.playbackState, "playing");
      assert.ok(seen.position.duration > 212 && seen.position.duration < 213, `a piece of ${seen.position.duration} s`);
      assert.equal(seen.position.playbackRate, 1);
      assert.equal(await toggle(page), "Pause");

      await pressInSession(page, "pause");
      seen = await sessionSeen(page);
      assert.equal(seen.playbackState, "paused");
      assert.ok(seen.position.position >= 2, `paused at ${seen.position.position} s`);
      assert.equal(await toggle(page), "Play");

      await pressInSession(page, "seekto", { seekTime: 30 });
      assert.equal(await position(page), "0:30");
      seen = await sessionSeen(page);
      assert.equal(seen.position.position, 30);
      assert.equal(seen.playbackState, "paused");

      // While it plays, a media element plays too, for the controls to be shown.
      await page.click("#play");
      await playheadPasses(page, 31);
      await page.waitForFunction(() => window.mediaSessionSeen.element?.paused === false, { timeout: 5000 });
      seen = await sessionSeen(page);
      assert.ok(seen.element.loop && seen.element.duration >= 5, `a media element of ${seen.element.duration} s`);
      await pressInSession(page, "pause");
      assert.equal((await sessionSeen(page)).element.playing, false);

      // Another piece opened by its address, then Previous goes back to the first.
      const other = nativePiece(worked.CLOCK + 100, ZONE);
      await page.evaluate((clock) => { location.hash = `#t=${clock}`; }, worked.CLOCK + 100);
      await waitForPiece(page, worked.NAME);
      assert.equal((await sessionSeen(page)).title, other.name);
      await pressInSession(page, "previoustrack");
      await waitForPiece(page, other.name);
      assert.equal(await page.$eval("#name", (name) => name.textContent), worked.NAME);
      assert.equal((await sessionSeen(page)).title, worked.NAME);

      // Next is a new piece, of this second.
      const next = nativePiece(worked.CLOCK + 200, ZONE);
      await page.evaluate((milliseconds) => window.setTestClock(milliseconds), (worked.CLOCK + 200) * 1000);
      await pressInSession(page, "nexttrack");
      await waitForPiece(page, worked.NAME);
      assert.equal(await page.$eval("#name", (name) => name.textContent), next.name);
      seen = await sessionSeen(page);
      assert.equal(seen.title, next.name);
      assert.equal(seen.position.position, 0);
      assert.deepEqual(errors, []);
    }));
}

for (const engine of engines()) {
  for (const target of targets("arrival")) definePlayStop(engine, target);
  for (const target of targets("engine")) {
    defineSeeking(engine, target);
    defineStops(engine, target);
    defineVolume(engine, target);
    defineStorage(engine, target);
    defineSpace(engine, target);
    defineMediaSession(engine, target);
    defineAudioThatWillNotStart(engine, target);
    defineSlowWorklet(engine, target);
  }
}
