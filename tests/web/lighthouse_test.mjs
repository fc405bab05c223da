// The site on a phone's first visit, as Lighthouse's mobile preset finds
// it on the site served by python3's plain static server, at its own
// address and at a shared piece's, in a light and a dark colour scheme:
// accessibility, best practices and SEO score 100. Its performance, whose
// blocking time is measured on the machine, is a budget that
// tools/perf-web judges. And Chromium's own verdict, which Lighthouse no
// longer gives: a phone may install the site.
//
// Reads TOMBREL_SITE.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { launchBrowser } from "./browser.mjs";
import { BUDGETS, CATEGORIES, lighthouse, servePlainly, siteUrls } from "./lighthouse.mjs";
import { workedExample } from "./native.mjs";

const server = await servePlainly(process.env.TOMBREL_SITE);
after(() => server.stop());
const JUDGED = CATEGORIES.filter((category) => category !== "performance");

for (const [url, dark] of siteUrls(server.origin, workedExample().CLOCK).flatMap((url) => [[url, false], [url, true]])) {
  test(`Lighthouse on a phone${dark ? ", dark" : ""}: ${url.replace(server.origin, "")}`, async () => {
    const { scores, failing } = await lighthouse(url, { dark, categories: JUDGED });
    for (const category of JUDGED) {
      assert.equal(scores[category], BUDGETS[category], `${category}: failing audits ${failing.join(", ")}`);
    }
  });
}

test("Chromium finds the site installable, its manifest without errors", async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/index.html`);
    const session = await page.createCDPSession();
    const manifest = await session.send("Page.getAppManifest");
    assert.match(manifest.url, /\/manifest-[0-9a-f]+\.webmanifest$/);
    assert.deepEqual(manifest.errors, []);
    assert.deepEqual((await session.send("Page.getInstallabilityErrors")).installabilityErrors, []);
  } finally {
    await browser.close();
  }
});
