// Lighthouse, as the page's npm packages pin it, on the site served as the
// plainest static host serves it (python3 -m http.server: no compression,
// no cache headers), with its mobile preset and its default simulated
// throttling: a mid-range phone on a slow 4G network. Shared by the suite's
// check of the scores and tools/perf-web.

import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { findChromium } from "./browser.mjs";
import { freePort } from "./site_server.mjs";

const LIGHTHOUSE = new URL("../../web/node_modules/.bin/lighthouse", import.meta.url).pathname;
export const CATEGORIES = ["performance", "accessibility", "best-practices", "seo"];
// The least score each category must reach.
export const BUDGETS = { performance: 90, accessibility: 100, "best-practices": 100, seo: 100 };
const SERVER_START_MS = 10000;
const RUN_TIMEOUT_MS = 180000;


// python3 -m http.server on the folder, once it answers; stop() ends it by its PID.
export async function servePlainly(folder) {
  const port = await freePort();
  const server = spawn("python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1", "--directory", folder],
    { stdio: "ignore" });
  const origin = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + SERVER_START_MS;
  for (;;) {
    try {
      await fetch(`${origin}/`);
      break;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`python3 -m http.server did not start: ${error.message}`);
      await new Promise((wait) => setTimeout(wait, 100));
    }
  }
  return {
    origin,
    stop: () => new Promise((done) => {
      server.once("exit", done);
      server.kill();
    }),
  };
}

// One run on the URL, in a browser that prefers a light or (dark: true) a
// dark colour scheme: each category's score, 0 to 100, and the metrics
// behind the performance score.
export async function lighthouse(url, { dark = false } = {}) {
  const asRoot = process.getuid?.() === 0;
  const { stdout } = await promisify(execFile)(LIGHTHOUSE, [
    url,
    "--output=json",
    "--output-path=stdout",
    "--quiet",
    `--only-categories=${CATEGORIES.join(",")}`,
    `--chrome-flags=--headless=new${asRoot ? " --no-sandbox" : ""}${dark ? " --blink-settings=preferredColorScheme=0" : ""}`,
  ], { env: { ...process.env, CHROME_PATH: findChromium() }, maxBuffer: 256 * 1024 * 1024, timeout: RUN_TIMEOUT_MS });
  const report = JSON.parse(stdout);
  const scores = Object.fromEntries(CATEGORIES.map((id) => [id, Math.round(report.categories[id].score * 100)]));
  const metric = (id) => report.audits[id].numericValue;
  const failing = Object.values(report.audits)
    .filter((audit) => audit.scoreDisplayMode === "binary" && audit.score === 0)
    .map((audit) => audit.id);
  return {
    scores,
    failing,
    metrics: {
      fcpMs: metric("first-contentful-paint"),
      lcpMs: metric("largest-contentful-paint"),
      tbtMs: metric("total-blocking-time"),
      cls: metric("cumulative-layout-shift"),
    },
  };
}

// The site's two ways in: its own address, and a shared piece's.
export function siteUrls(origin, clock) {
  return [`${origin}/index.html`, `${origin}/index.html#t=${clock}`];
}
