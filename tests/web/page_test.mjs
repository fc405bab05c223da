// The built page, opened from disk in headless Chromium: the name and the
// bytes it gives at clocks and zones against the console program's, from
// the address and from Compose, its facts of the worked example, the
// address it keeps and the link it copies, whatever is typed into it; the
// User Timing it leaves; one Ogg Vorbis decoder, in the worklet; and no
// errors.
//
// Reads TOMBREL_PAGE (build-web/tombrel.html) and TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, test } from "node:test";
import { pieceNumber } from "../../web/src/composer.js";
import { heldClock, launchBrowser, openPage, pageUrl, shownPiece, waitForPiece } from "./browser.mjs";
import { nativePiece, workedExample } from "./native.mjs";

const PAGE = process.env.TOMBREL_PAGE;
const worked = workedExample();
const browser = await launchBrowser();
after(() => browser.close());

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

for (const { clock, zone } of ADDRESSED) {
  test(`#t=${clock} in ${zone} gives the program's name and bytes`, async () => {
    const { page, errors } = await openPage(browser, pageUrl(PAGE, `#t=${clock}`), { zone });
    await waitForPiece(page);
    assertSamePiece(await shownPiece(page), clock, zone);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("the worked example's tempo, length and tracks", async () => {
  const { page, errors } = await openPage(browser, pageUrl(PAGE, `#t=${worked.CLOCK}`), { zone: "UTC" });
  await waitForPiece(page);
  const shown = await shownPiece(page);
  assert.equal(shown.tempo, `${worked.TEMPO} quarter notes a minute`);
  assert.equal(shown.length, "3:32");
  assert.equal(shown.tracks.length, worked.TRACKS);
  shown.tracks.forEach((track, index) => {
    assert.match(track, new RegExp(`^Staff-${index + 1}: .* \\(program ${worked.PROGRAMS[index]}\\)$`));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test("Compose gives the piece of this second, puts its clock in the address, and Copy link copies it", async () => {
  const clock = 4118064896;  // 30 June 2100, in the summer time of Paris
  const { page, errors } = await openPage(browser, pageUrl(PAGE), {
    zone: "Europe/Paris",
    beforeLoad: heldClock(clock * 1000 + 789),
  });
  await page.waitForFunction(() => !document.getElementById("compose").disabled);
  assert.equal(await page.$eval("#piece", (piece) => piece.hidden), true);
  await page.click("#compose");
  await waitForPiece(page);
  assertSamePiece(await shownPiece(page), clock, "Europe/Paris");

  const session = await browser.target().createCDPSession();
  await session.send("Browser.grantPermissions", { permissions: ["clipboardReadWrite", "clipboardSanitizedWrite"] });
  await page.click("#copy");
  await page.waitForFunction(() => /^Copied/.test(document.getElementById("status").textContent));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pageUrl(PAGE, `#t=${clock}`));
  assert.deepEqual(errors, []);
  await page.close();
});

test("a clock that is no number says so; a new clock typed into the address composes that piece", async () => {
  const { page, errors } = await openPage(browser, pageUrl(PAGE, "#t=soon"), { zone: "Asia/Tokyo" });
  await page.waitForFunction(() => /"soon" is not a whole number/.test(document.getElementById("status").textContent));
  assert.equal(await page.$eval("#piece", (piece) => piece.hidden), true);

  for (const clock of [worked.CLOCK, 4102444800]) {
    const before = await page.$eval("#name", (name) => name.textContent);
    await page.evaluate((fragment) => { location.hash = fragment; }, `#t=${clock}`);
    await waitForPiece(page, before);
    assertSamePiece(await shownPiece(page), clock, "Asia/Tokyo");
  }
  assert.deepEqual(errors, []);
  await page.close();
});

// The link Copy link gives: copied, or shown for the user to copy where
// the page may not write the clipboard.
async function copiedLink(page) {
  await page.evaluate(() => { document.getElementById("status").textContent = ""; });
  await page.click("#copy");
  await page.waitForFunction(() => /^Copied/.test(document.getElementById("status").textContent) ||
    !document.getElementById("link").hidden);
  return page.evaluate(() => {
    const link = document.getElementById("link");
    return link.hidden ? document.getElementById("status").textContent.replace(/^.*: /, "") : link.value;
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

test("a bad address typed while a piece is shown is said, and the address and link go back to the piece", async () => {
  const { page, errors } = await openPage(browser, pageUrl(PAGE, `#t=${worked.CLOCK}`), { zone: "UTC" });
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
    assert.equal(await copiedLink(page), pageUrl(PAGE, `#t=${worked.CLOCK}`));
  }
  assert.deepEqual(errors, []);
  await page.close();
});

// A "+" in a query means a space, but one typed before a clock is its sign.
test("a clock with a plus sign is that clock, and the address is written without it", async () => {
  const other = 4102444800;
  const { page, errors } = await openPage(browser, pageUrl(PAGE, `#t=+${worked.CLOCK}`), { zone: "UTC" });
  await waitForPiece(page);
  assert.equal(await page.$eval("#name", (name) => name.textContent), worked.NAME);
  assert.equal(await page.evaluate(() => location.hash), `#t=${worked.CLOCK}`);
  await page.evaluate((typed) => { location.hash = typed; }, `#t=+${other}`);
  await waitForPiece(page, worked.NAME);
  assertSamePiece(await shownPiece(page), other, "UTC");
  await page.evaluate((typed) => { location.hash = typed; }, `#t=+${other}`);
  await page.waitForFunction((wanted) => location.hash === wanted, { timeout: 5000 }, `#t=${other}`);
  assert.deepEqual(errors, []);
  await page.close();
});

// DevTools and tools/perf-web read the page's measures; a long session of
// "Keep composing" must not pile them up.
test("the page keeps only the latest of each of its User Timing measures", async () => {
  const { page, errors } = await openPage(browser, pageUrl(PAGE), { zone: "UTC", beforeLoad: heldClock(0) });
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
  assert.deepEqual(errors, []);
  await page.close();
});

// The SoundFont is decoded in the synthesizer's worklet, with its own
// decoder; the page's main script needs none.
const VORBIS_DECODER_TEXT = "Failed to decode Ogg Vorbis stream";

test("the page holds one Ogg Vorbis decoder, and its main thread instantiates only the composer", async () => {
  const { page, errors } = await openPage(browser, pageUrl(PAGE, `#t=${worked.CLOCK}`), {
    zone: "UTC",
    beforeLoad: [() => {
      window.instantiated = 0;
      for (const name of ["instantiate", "instantiateStreaming"]) {
        const real = WebAssembly[name];
        WebAssembly[name] = function (...args) {
          window.instantiated++;
          return real.apply(this, args);
        };
      }
    }],
  });
  await waitForPiece(page);
  // The sounds are set up at a user's first gesture.
  await page.click("h1");
  await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: 30000 });
  assert.equal(await page.evaluate(() => window.instantiated), 1);
  const copies = readFileSync(PAGE, "utf8").split(VORBIS_DECODER_TEXT).length - 1;
  assert.equal(copies, 1, `${copies} copies of the decoder`);
  assert.deepEqual(errors, []);
  await page.close();
});
