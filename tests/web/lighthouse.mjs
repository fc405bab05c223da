// Lighthouse, as the page's npm packages pin it, on the site served as the
// plainest static host serves it (python3 -m http.server: no compression,
// no cache headers), with its mobile preset and its default simulated
// throttling: a mid-range phone on a slow 4G network. Shared by the suite's
// check of the scores and tools/perf-web.

import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { findChromium } from "./browser.mjs";
import { freePort } from "./site_server.mjs";

// Run in this process, as Lighthouse's documentation shows, on a Chromium
// that chrome-launcher starts as Lighthouse's own command would: the
// command costs a node start and some seconds more before it exits, each run.
const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { default: runLighthouse } = await import(pathToFileURL(require.resolve("lighthouse")).href);
const chromeLauncher = await import(pathToFileURL(require.resolve("chrome-launcher")).href);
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
// dark colour scheme: each category's score, 0 to 100, and the binary
// audits that failed.
export async function lighthouse(url, { dark = false, categories = CATEGORIES } = {}) {
  const asRoot = process.getuid?.() === 0;
  const chrome = await chromeLauncher.launch({
    chromePath: findChromium(),
    chromeFlags: ["--headless=new", ...(asRoot ? ["--no-sandbox"] : []), ...(dark ? ["--blink-settings=preferredColorScheme=0"] : [])],
  });
  let report;
  try {
    // The full page's screenshot only illustrates a report: no score reads it.
    const ran = runLighthouse(url, {
      port: chrome.port, output: "json", logLevel: "error", onlyCategories: categories, disableFullPageScreenshot: true,
    });
    const timedOut = new Promise((_, reject) => setTimeout(() => reject(new Error(`Lighthouse took over ${RUN_TIMEOUT_MS} ms`)), RUN_TIMEOUT_MS).unref());
    ({ lhr: report } = await Promise.race([ran, timedOut]));
  } finally {
    chrome.kill();
  }
  const scores = Object.fromEntries(categories.map((id) => [id, Math.round(report.categories[id].score * 100)]));
  const failing = Object.values(report.audits)
    .filter((audit) => audit.scoreDisplayMode === "binary" && audit.score === 0)
    .map((audit) => audit.id);
  return { scores, failing };
}

// The site's two ways in: its own address, and a shared piece's.
export function siteUrls(origin, clock) {
  return [`${origin}/index.html`, `${origin}/index.html#t=${clock}`];
}
