// The built page in each engine, as the single file and as the site, from
// disk and over http: the name and the bytes it gives at clocks and zones
// against the console program's, from the address, as it opens and from Compose, its
// facts of the worked example, the address it keeps and the link it
// copies, whatever is typed into it; the User Timing it leaves; one Ogg
// Vorbis decoder on the main thread, none; its content security policy,
// which refuses a script in markup however it came in, and lets a download
// through; and no errors.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";
import { pieceNumber } from "../../web/src/piece/composer.js";
import { PATIENCE_MS, heldClock, shownPiece, waitForPiece } from "./browser.mjs";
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
    what: "a clock that is no number says so in the alert; a new clock typed into the address composes that piece",
    reach: "engine",
    zone: "Asia/Tokyo",
    fragment: "#t=soon",
    async check({ page }) {
      await page.waitForFunction(() => /"soon" is not a whole number of seconds since 1970\. Press Compose, or open the piece of this second\.$/
        .test(document.getElementById("problem").textContent));
      assert.equal(await page.$eval("#problem", (problem) => !problem.hidden && problem.getAttribute("role")), "alert");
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
// page's alert says of it, quoting 40 characters at most.
const QUOTED = 40;
const TYPED = [
  { fragment: "#t=abc", says: /clock "abc" is not a whole number/ },
  { fragment: "#t=", says: /clock "" is not a whole number/ },
  { fragment: "#nothing", says: /"#nothing" names no clock/ },
  { fragment: `#t=${"7".repeat(100000)}`, says: /clock "7{39}…" is outside the range the page can name/ },
  { fragment: `#t=${"7".repeat(100000)}x`, says: /clock "7{39}…" is not a whole number/ },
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
// that fails as it starts: the page's script, a module, started as a
// classic script, which cannot parse it. (A script of the test's own would
// be refused by the site's content security policy.)
const workersNamed = (failing) => [(failing) => {
  const Real = Worker;
  window.workerNames = [];
  window.Worker = class extends Real {
    constructor(url, options) {
      window.workerNames.push(options?.name);
      const broken = failing && options?.name === "reader";
      super(url, broken ? { ...options, type: "classic" } : options);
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
        { timeout: PATIENCE_MS });
      assert.match(await page.$eval("#status", (status) => status.textContent),
        new RegExp(`^${nativePiece(worked.CLOCK, "UTC").name.replace(".", "\\.")} could not be shown: the page's MIDI reader stopped`));
      assert.equal(await page.$eval("#piece", (piece) => piece.hidden), true);
    },
  },
  {
    what: "a bad address typed while a piece is shown is said in the alert, and the address and link go back to the piece",
    reach: "engine",
    zone: "UTC",
    fragment: `#t=${worked.CLOCK}`,
    async check({ page, url }) {
      await waitForPiece(page);
      for (const { fragment, says } of TYPED) {
        await page.evaluate((typed) => {
          document.getElementById("problem").hidden = true;
          location.hash = typed;
        }, fragment);
        await page.waitForFunction(() => !document.getElementById("problem").hidden, { timeout: 5000 });
        assert.equal(await page.evaluate(() => location.hash), `#t=${worked.CLOCK}`, `after ${fragment.slice(0, 20)}`);
        const alert = await page.$eval("#problem", (element) => element.textContent);
        const quote = /"(.*?)"/su.exec(alert)[1];
        assert.ok([...quote].length <= QUOTED, `a quote of ${[...quote].length} characters`);
        assert.match(alert, says);
        assert.match(alert, new RegExp(`back to the piece shown, ${worked.NAME}\\. Press Compose, or open the piece of this second\\.$`));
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
      await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: PATIENCE_MS });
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
      await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: PATIENCE_MS });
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
      await page.waitForFunction(() => !document.getElementById("problem").hidden, { timeout: PATIENCE_MS });
      assert.match(await page.$eval("#problem", (problem) => problem.textContent), /web server.*tombrel\.html/s);
      assert.deepEqual(errors, []);
    }));
}

// Markup in the page runs no script: its content security policy refuses
// each way in, and says so. The address's markup the page writes as text,
// so it is only shown; the rest stands for markup that came in some other
// way, put in by the test. The single file allows data: scripts (for its
// worklet), so a data: script is tried on the site only. A link's
// download, a blob: URL, still arrives.
const MARKUP = '<details open ontoggle="window.injected=1">';
const INJECTIONS = [
  {
    what: "an inline event handler",
    refused: "script-src-attr refused inline",
    inject: (markup) => document.body.insertAdjacentHTML("beforeend", markup),
  },
  {
    what: "an inline script",
    refused: "script-src-elem refused inline",
    inject: () => document.body.append(Object.assign(document.createElement("script"), { textContent: "window.injected = 2" })),
  },
  {
    what: "a javascript: link",
    refused: "script-src-elem refused inline",
    inject: () => {
      const link = Object.assign(document.createElement("a"), { href: "javascript:window.injected = 3" });
      document.body.append(link);
      link.click();
    },
  },
  {
    what: "a data: script",
    refused: "script-src-elem refused data",
    site: true,
    inject: () => document.body.append(Object.assign(document.createElement("script"), { src: "data:text/javascript,window.injected=4" })),
  },
  {
    what: "a string run as code",
    refused: "script-src refused eval",
    // A test's own evaluate may eval; a string for later is the page's.
    inject: () => setTimeout("window.injected = 5"),
  },
];
// What each engine says of a refusal, beside ours, and the refused
// script's failed load, which names it.
const REFUSAL = /content.security.policy|window\.injected/i;

// The policy a head declares, first after its character set, so that it
// governs all that follows: nothing inline or evaluated but what its
// hashes name, no plugins, no base address; the site's scripts and workers
// from its own files only.
async function assertStrictPolicy(page, site) {
  const policy = await page.evaluate(() =>
    document.querySelector('head > meta[charset] + meta[http-equiv="Content-Security-Policy"]')?.content);
  assert.ok(policy, "no content security policy first in the head");
  const directives = Object.fromEntries(policy.split(";").map((directive) => directive.trim().split(/\s+/))
    .map(([name, ...sources]) => [name, sources]));
  for (const name of ["default-src", "object-src", "base-uri"]) assert.deepEqual(directives[name], ["'none'"], name);
  for (const [name, sources] of Object.entries(directives)) {
    assert.ok(!sources.some((source) => ["'unsafe-inline'", "'unsafe-eval'", "*"].includes(source)), `${name} ${sources.join(" ")}`);
  }
  // The site's scripts come from its files alone; its workers too, but for
  // the one the MP3 encoder's library starts from a blob: of its own code.
  if (site) {
    assert.ok(!directives["script-src"].some((source) => ["data:", "blob:"].includes(source)), directives["script-src"].join(" "));
    assert.deepEqual(directives["worker-src"], ["'self'", "blob:"]);
  }
}

async function assertRefused(page, errors, { refused, inject }) {
  const said = () => errors.filter((error) => error.includes(`content security policy: ${refused}`)).length;
  const before = said();
  await page.evaluate(inject, MARKUP);
  const deadline = Date.now() + 5000;
  // WebKit's page reads its errors out with each command.
  while ((await page.evaluate(() => window.injected)) === undefined && said() === before) {
    if (Date.now() > deadline) assert.fail(`no refusal said, "${refused}"`);
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.equal(await page.evaluate(() => window.injected), undefined, `${refused}: the script ran`);
}

for (const engine of engines()) {
  for (const target of targets("arrival")) {
    test(`${engine}, ${target.name}: a strict content security policy; markup in the address or the page runs no script, and a download still arrives`, () =>
      withPage(engine, target, `#t=${MARKUP}`, { zone: "UTC" }, async ({ page, errors, downloads }) => {
        await assertStrictPolicy(page, target.kind === "site");
        await page.waitForFunction(() => !document.getElementById("problem").hidden, { timeout: PATIENCE_MS });
        assert.match(await page.$eval("#problem", (problem) => problem.textContent), /"<details open ontoggle="window\.injected…"/);
        assert.equal(await page.evaluate(() => document.querySelectorAll("details").length), 1);  // the licences'
        for (const injection of INJECTIONS) {
          if (injection.site && target.kind !== "site") continue;
          await assertRefused(page, errors, injection).catch((error) => assert.fail(`${injection.what}: ${error.message}`));
        }
        await page.evaluate((clock) => { location.hash = `#t=${clock}`; }, worked.CLOCK);
        await waitForPiece(page);
        const file = join(downloads, worked.NAME);
        rmSync(file, { force: true });
        await page.click("#midi");
        const deadline = Date.now() + 10000;
        while (!existsSync(file) && Date.now() < deadline) await new Promise((done) => setTimeout(done, 50));
        assert.deepEqual(new Uint8Array(readFileSync(file)), nativePiece(worked.CLOCK, "UTC").bytes);
        assert.deepEqual(errors.filter((error) => !REFUSAL.test(error)), []);
      }));
  }
}
