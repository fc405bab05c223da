// The built page in each engine, as the single file and as the site, from
// disk and over http: the name and the bytes it gives at clocks and zones
// against the console program's, from the address and from Compose, its
// facts of the worked example, the address it keeps and the link it
// copies, and no errors.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { pieceNumber } from "../../web/src/composer.js";
import { heldClock, shownPiece, waitForPiece } from "./browser.mjs";
import { clipboardText, closeBrowsers, engines, targets, withPage } from "./engines.mjs";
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
    what: "Compose gives the piece of this second, puts its clock in the address, and Copy link copies it",
    reach: "arrival",
    zone: "Europe/Paris",
    fragment: "",
    beforeLoad: heldClock(COMPOSED * 1000 + 789),
    async check(opened) {
      const { page, url } = opened;
      await page.waitForFunction(() => !document.getElementById("compose").disabled);
      assert.equal(await page.$eval("#piece", (piece) => piece.hidden), true);
      await page.click("#compose");
      await waitForPiece(page);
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
