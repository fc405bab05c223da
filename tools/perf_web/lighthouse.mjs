// The site on a phone's first visit: Lighthouse's mobile scores, three
// runs at its address and three at a shared piece's, in a light and a dark
// colour scheme, served by python3 -m http.server.

import { BUDGETS, CATEGORIES, lighthouse, servePlainly, siteUrls } from "../../tests/web/lighthouse.mjs";
import { median, row, worked } from "./common.mjs";

const LIGHTHOUSE_RUNS = 3;

// Each URL's scores in each scheme over the runs: the median of each
// category, with the range of the performance score, which moves with the
// machine's load.
export async function lighthouseScores(site) {
  const server = await servePlainly(site);
  try {
    const results = [];
    for (const url of siteUrls(server.origin, worked.CLOCK)) {
      for (const dark of [false, true]) {
        const runs = [];
        for (let run = 0; run < LIGHTHOUSE_RUNS; run++) runs.push(await lighthouse(url, { dark }));
        const scores = Object.fromEntries(CATEGORIES.map((id) => [id, median(runs.map((one) => one.scores[id]))]));
        const performance = runs.map((one) => one.scores.performance);
        results.push({ path: url.replace(server.origin, ""), dark, scores, low: Math.min(...performance), high: Math.max(...performance) });
      }
    }
    return results;
  } finally {
    await server.stop();
  }
}

export function lighthouseRows(results) {
  const names = { performance: "performance", accessibility: "accessibility", "best-practices": "best practices", seo: "SEO" };
  return results.flatMap(({ path, dark, scores, low, high }) => CATEGORIES.map((id) => row(
    `Lighthouse, mobile, \`${path}\`${dark ? ", dark" : ""}: ${names[id]}${id === "performance" ? `, median of ${LIGHTHOUSE_RUNS} (${low} to ${high})` : ""}`,
    String(scores[id]), `≥ ${BUDGETS[id]}`, scores[id] >= BUDGETS[id], false)));
}
