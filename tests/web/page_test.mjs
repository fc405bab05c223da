// The built page, opened from disk in headless Chromium: the name and the
// bytes it gives at clocks and zones against the console program's, from
// the address and from Compose, its facts of the worked example, the
// address it keeps and the link it copies, and no errors.
//
// Reads TOMBREL_PAGE (build-web/tombrel.html) and TOMBREL_NATIVE_PROGRAM.

import assert from "node:assert/strict";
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
