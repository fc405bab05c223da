// The site's budget for a phone's first visit: Lighthouse's mobile preset,
// with its simulated throttling, on the site served by python3's plain
// static server, at its own address and at a shared piece's. Accessibility,
// best practices and SEO must score 100, and performance 90 or more; in a
// dark colour scheme too, but for performance: a scheme changes the
// page's colours, not what it loads or runs, and those runs measure no
// time, so they may run beside other tests. And Chromium's own verdict,
// which Lighthouse no longer gives: a phone may install the site.
//
// The performance score moves by a few points from run to run with the
// load on the machine (the blocking time is measured, not simulated): a
// run under the budget is followed by two more, and their median judged.
//
// Reads TOMBREL_SITE.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { launchBrowser } from "./browser.mjs";
import { BUDGETS, CATEGORIES, lighthouse, servePlainly, siteUrls } from "./lighthouse.mjs";
import { workedExample } from "./native.mjs";

const RUNS_WHEN_SLOW = 3;
const server = await servePlainly(process.env.TOMBREL_SITE);
after(() => server.stop());

function median(values) {
  return [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
}

for (const [url, dark] of siteUrls(server.origin, workedExample().CLOCK).flatMap((url) => [[url, false], [url, true]])) {
  test(`Lighthouse on a phone${dark ? ", dark" : ""}: ${url.replace(server.origin, "")}`, async () => {
    const categories = CATEGORIES.filter((category) => !dark || category !== "performance");
    const runs = [await lighthouse(url, { dark, categories })];
    for (const [category, budget] of Object.entries(BUDGETS).filter(([category]) => category !== "performance")) {
      assert.equal(runs[0].scores[category], budget, `${category}: failing audits ${runs[0].failing.join(", ")}`);
    }
    if (dark) return;
    while (runs[0].scores.performance < BUDGETS.performance && runs.length < RUNS_WHEN_SLOW) {
      runs.push(await lighthouse(url, { dark }));
    }
    const performance = median(runs.map((run) => run.scores.performance));
    assert.ok(performance >= BUDGETS.performance,
      `performance ${runs.map((run) => `${run.scores.performance} (${JSON.stringify(run.metrics)})`).join(", ")}`);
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
