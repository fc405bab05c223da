// The built page in each engine, as the single file and as the site, from
// disk and over http: the name and the bytes it gives at clocks and zones
// against the console program's, from the address, as it opens and from Compose, its
// facts of the worked example, the address it keeps and the link it
// copies, whatever is typed into it; the User Timing it leaves; one Ogg
// Vorbis decoder on the main thread, none; and no errors.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { pieceNumber } from "../../web/src/piece/composer.js";
import { heldClock, shownPiece, waitForPiece } from "./browser.mjs";
import { clipboardText, closeBrowsers, engines, siteFromDisk, targets, withPage } from "./engines.mjs";
import { nativePiece, workedExample } from "./native.mjs";

const worked = workedExample();
after(closeBrowsers);

function assertSamePiece(shown, clock, zone) {
  const expected = nativePiece(clock, zone);
  assert.equal(shown.name, expected.name);
  assert.equal(shown.download, expected.name);
  assert.match(shown.href, /^blob:/);
  assert.equal(shown.number, pieceNumber(clock).toLocaleString("en"));
  assert.equal(shown.hash, `#t=${clock}`);
  assert.deepEqual(shown.bytes, Array.from(expected.bytes), "the .mid differs from the program's");
}

// The worked example, the first clock a 32-bit time_t cannot hold, 2040,
// 2100, and the second pass of London's repeated hour.
const ADDRESSED = [
  { clock: worked.CLOCK, zone: "UTC" },
  { clock: 2147483648, zone: "Europe/Berlin" },
  { clock: 2222222222, zone: "America/New_York" },
  { clock: 4102444800, zone: "Asia/Kolkata" },
  { clock: 1635643800, zone: "Europe/London" },
];

const COMPOSED = 4118064896;  // 30 June 2100, in the summer time of Paris
const OPENED = COMPOSED - 3600;  // the hour before, as the page opens

// Each case runs on the targets of its reach (see engines.mjs), one zone
// after another: WebKit's zone is its browser's.
const CASES = [
  ...ADDRESSED.map(({ clock, zone }) => ({
    what: `#t=${clock} in ${zone} gives the program's name and bytes`,
    reach: "engine",
    zone,
    fragment: `#t=${clock}`,
    async check({ page }) {
      await waitForPiece(page);
      assertSamePiece(await shownPiece(page), clock, zone);
    },
  })),
  {
    what: "the worked example gives the program's bytes, tempo, length and tracks",
    reach: "every",
    zone: "UTC",
    fragment: `#t=${worked.CLOCK}`,
    async check({ page }) {
      await waitForPiece(page);
      const shown = await shownPiece(page);
      assertSamePiece(shown, worked.CLOCK, "UTC");
      assert.equal(shown.tempo, `${worked.TEMPO} quarter notes a minute`);
      assert.equal(shown.length, "3:32");
      assert.equal(shown.tracks.length, worked.TRACKS);
      shown.tracks.forEach((track, index) => {
        assert.match(track, new RegExp(`^Staff-${index + 1}: .* \\(program ${worked.PROGRAMS[index]}\\)$`));
      });
    },
  },
  {
    what: "the page opens on the piece of this second, Compose gives the next, puts its clock in the address, " +
      "and Copy link copies it",
    reach: "arrival",
    zone: "Europe/Paris",
    fragment: "",
    beforeLoad: heldClock(OPENED * 1000 + 789),
    async check(opened) {
      const { page, url } = opened;
      await waitForPiece(page);
      assertSamePiece(await shownPiece(page), OPENED, "Europe/Paris");
      await page.evaluate((milliseconds) => window.setTestClock(milliseconds), COMPOSED * 1000 + 789);
      await page.click("#compose");
      await waitForPiece(page, nativePiece(OPENED, "Europe/Paris").name);
      assertSamePiece(await shownPiece(page), COMPOSED, "Europe/Paris");

      await page.click("#copy");
      await page.waitForFunction(() => /^Copied/.test(document.getElementById("status").textContent));
      assert.equal(await clipboardText(opened), `${url}#t=${COMPOSED}`);
    },
  },
  {
    what: "a clock that is no number says so; a new clock typed into the address composes that piece",
    reach: "engine",
    zone: "Asia/Tokyo",
    fragment: "#t=soon",
    async check({ page }) {
      await page.waitForFunction(() => /"soon" is not a whole number/.test(document.getElementById("status").textContent));
      assert.equal(await page.$eval("#piece", (piece) => piece.hidden), true);

      for (const clock of [worked.CLOCK, 4102444800]) {
        const before = await page.$eval("#name", (name) => name.textContent);
        await page.evaluate((fragment) => { location.hash = fragment; }, `#t=${clock}`);
        await waitForPiece(page, before);
        assertSamePiece(await shownPiece(page), clock, "Asia/Tokyo");
      }
    },
  },
];

// The link Copy link gives: copied, or shown for the user to copy where
// the page may not write the clipboard.
async function copiedLink(page) {
  await page.evaluate(() => { document.getElementById("status").textContent = ""; });
  await page.click("#copy");
  await page.waitForFunction(() => /^Copied/.test(document.getElementById("status").textContent) ||
    !document.getElementById("link").hidden);
  return page.evaluate(() => {
    const link = document.getElementById("link");
    return link.hidden ? document.getElementById("status").textContent.replace(/^.*?: /, "") : link.value;
  });
}

// What may be typed into the address while a piece is shown, and what the
// page says of it. A status quotes a few dozen characters at most.
const LONGEST_STATUS = 200;
const TYPED = [
  { fragment: "#t=abc", says: /clock "abc" is not a whole number/ },
  { fragment: "#t=", says: /clock "" is not a whole number/ },
  { fragment: "#nothing", says: /"#nothing" names no clock/ },
  { fragment: `#t=${"7".repeat(100000)}`, says: /clock "7{40}…" is not a whole number/ },
];

// The main thread's WebAssembly instances, counted as they are made.
const INSTANCES_COUNTED = [() => {
  window.instantiated = 0;
  for (const name of ["instantiate", "instantiateStreaming"]) {
    const real = WebAssembly[name];
    WebAssembly[name] = function (...args) {
      window.instantiated++;
      return real.apply(this, args);
    };
  }
}];

// The page's workers as started, by name; the reader, if `failing`, one
// that fails as it starts.
const workersNamed = (failing) => [(failing) => {
  const Real = Worker;
  window.workerNames = [];
  window.Worker = class extends Real {
    constructor(url, options) {
      window.workerNames.push(options?.name);
      const broken = failing && options?.name === "reader";
      super(broken ? "data:text/javascript,throw new Error('broken')" : url, broken ? {} : options);
    }
  };
}, failing];

CASES.push(
  {
    what: "the piece is read in a worker of the page's own, one for as many pieces as are composed",
    reach: "arrival",
    zone: "UTC",
    fragment: `#t=${worked.CLOCK}`,
    beforeLoad: workersNamed(false),
    async check({ page }) {
      await waitForPiece(page);
      const first = await page.$eval("#name", (name) => name.textContent);
      await page.click("#compose");
      await waitForPiece(page, first);
      assert.deepEqual(await page.evaluate(() => window.workerNames), ["reader"]);
    },
  },
  {
    what: "a reader that fails is said",
    reach: "engine",
    zone: "UTC",
    fragment: `#t=${worked.CLOCK}`,
    beforeLoad: workersNamed(true),
    async check({ page }) {
      await page.waitForFunction(() => /could not be shown/.test(document.getElementById("status").textContent),
        { timeout: 15000 });
      assert.match(await page.$eval("#status", (status) => status.textContent),
        new RegExp(`^${nativePiece(worked.CLOCK, "UTC").name.replace(".", "\\.")} could not be shown: the page's MIDI reader stopped`));
      assert.equal(await page.$eval("#piece", (piece) => piece.hidden), true);
    },
  },
  {
    what: "a bad address typed while a piece is shown is said, and the address and link go back to the piece",
    reach: "engine",
    zone: "UTC",
    fragment: `#t=${worked.CLOCK}`,
    async check({ page, url }) {
      await waitForPiece(page);
      for (const { fragment, says } of TYPED) {
        await page.evaluate((typed) => {
          document.getElementById("status").textContent = "";
          location.hash = typed;
        }, fragment);
        await page.waitForFunction(() => document.getElementById("status").textContent !== "", { timeout: 5000 });
        assert.equal(await page.evaluate(() => location.hash), `#t=${worked.CLOCK}`, `after ${fragment.slice(0, 20)}`);
        const status = await page.$eval("#status", (element) => element.textContent);
        assert.ok(status.length <= LONGEST_STATUS, `a status of ${status.length} characters`);
        assert.match(status, says);
        assert.match(status, new RegExp(`back to the piece shown, ${worked.NAME}`));
        assert.equal(await page.$eval("#name", (name) => name.textContent), worked.NAME);
        assert.equal(await copiedLink(page), `${url.replace(/#.*/, "")}#t=${worked.CLOCK}`);
      }
    },
  },
  // A "+" in a query means a space, but one typed before a clock is its sign.
  {
    what: "a clock with a plus sign is that clock, and the address is written without it",
    reach: "engine",
    zone: "UTC",
    fragment: `#t=+${worked.CLOCK}`,
    async check({ page }) {
      const other = 4102444800;
      await waitForPiece(page);
      assert.equal(await page.$eval("#name", (name) => name.textContent), worked.NAME);
      assert.equal(await page.evaluate(() => location.hash), `#t=${worked.CLOCK}`);
      await page.evaluate((typed) => { location.hash = typed; }, `#t=+${other}`);
      await waitForPiece(page, worked.NAME);
      assertSamePiece(await shownPiece(page), other, "UTC");
      await page.evaluate((typed) => { location.hash = typed; }, `#t=+${other}`);
      await page.waitForFunction((wanted) => location.hash === wanted, { timeout: 5000 }, `#t=${other}`);
    },
  },
  // DevTools and tools/perf-web read the page's measures; a long session of
  // "Keep composing" must not pile them up.
  {
    what: "the page keeps only the latest of each of its User Timing measures",
    reach: "engine",
    zone: "UTC",
    fragment: "",
    beforeLoad: heldClock(0),
    async check({ page }) {
      await page.waitForFunction(() => !document.getElementById("compose").disabled);
      const pieces = 12;
      for (let i = 0; i < pieces; i++) {
        await page.evaluate((milliseconds) => window.setTestClock(milliseconds), (worked.CLOCK + i) * 1000);
        await page.click("#compose");
      }
      await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: 30000 });
      const names = await page.evaluate(() => performance.getEntriesByType("measure").map((entry) => entry.name));
      assert.deepEqual([...names].sort(), [...new Set(names)].sort(), `measures kept: ${names.join(", ")}`);
      for (const name of ["tombrel:compose", "tombrel:show", "tombrel:synthesizer", "tombrel:cue"]) {
        assert.ok(names.includes(name), `no ${name}`);
      }
    },
  },
  // The SoundFont is decoded in the synthesizer's worklet and the WAV's
  // workers; the main thread decodes nothing, and starts only the composer.
  {
    what: "the main thread instantiates only the composer's WebAssembly",
    reach: "arrival",
    zone: "UTC",
    fragment: `#t=${worked.CLOCK}`,
    beforeLoad: INSTANCES_COUNTED,
    async check({ page }) {
      await waitForPiece(page);
      // The sounds are set up at a user's first gesture.
      await page.click("h1");
      await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: 30000 });
      assert.equal(await page.evaluate(() => window.instantiated), 1);
    },
  },
);

for (const engine of engines()) {
  for (const { what, reach, zone, fragment, beforeLoad, check } of CASES) {
    for (const target of targets(reach)) {
      test(`${engine}, ${target.name}: ${what}`, () =>
        withPage(engine, target, fragment, { zone, beforeLoad }, async (opened) => {
          await check(opened);
          assert.deepEqual(opened.errors, []);
        }));
    }
  }
}

// The site's folder opened from disk cannot reach its own files: it says
// what to open instead, and nothing fails.
const fromDisk = siteFromDisk();
for (const engine of fromDisk ? engines() : []) {
  test(`${engine}, ${fromDisk.name}: says to serve it or to open the single file`, () =>
    withPage(engine, fromDisk, `#t=${worked.CLOCK}`, { zone: "UTC" }, async ({ page, errors }) => {
      await page.waitForFunction(() => !document.getElementById("problem").hidden, { timeout: 15000 });
      assert.match(await page.$eval("#problem", (problem) => problem.textContent), /web server.*tombrel\.html/s);
      assert.deepEqual(errors, []);
    }));
}
