// Debian's Chromium, headless, driven by puppeteer-core from the page's own
// npm packages, and what the page's tests read of a page in any engine;
// shared by tests/web/engines.mjs, the launcher of the tests' pages, the
// page's benchmark and its screenshot. Never downloads a browser: it takes
// the one installed.

import { accessSync, constants } from "node:fs";
import { createRequire } from "node:module";
import { delimiter, join } from "node:path";
import { pathToFileURL } from "node:url";

// How long a test waits for a page to come to where it is going: alone a
// second or two, many times that on a machine busy with the rest of the
// suite. Only a failing test waits this long.
export const PATIENCE_MS = 60000;

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const puppeteer = require("puppeteer-core");

const FLAGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--autoplay-policy=no-user-gesture-required",
  "--mute-audio",
];

// A program named in the environment variable, or else the first of the
// names on PATH.
export function findProgram(variable, names) {
  const named = process.env[variable];
  if (named) return named;
  for (const folder of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(folder, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error(`none of ${names.join(", ")} on PATH; name one in ${variable}`);
}

export const findChromium = () => findProgram("TOMBREL_CHROMIUM", ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"]);

// A browser with a fresh profile (puppeteer makes one in a temporary
// folder and removes it at close). Chromium's sandbox will not run as root,
// so only root goes without it.
export async function launchBrowser({ executablePath = findChromium(), extraArgs = [] } = {}) {
  const asRoot = process.getuid?.() === 0;
  return puppeteer.launch({
    executablePath,
    headless: true,
    args: [...FLAGS, ...(asRoot ? ["--no-sandbox"] : []), ...extraArgs],
  });
}

export function pageUrl(htmlPath, fragment = "") {
  return pathToFileURL(htmlPath).href + fragment;
}

// A page that records every error it meets: uncaught exceptions, console
// errors and failed loads, for the tests to say there were none. zone is
// the time zone it sees; beforeLoad, [function, ...arguments], runs in it
// before its own scripts; viewport, as setViewport takes it, is its from
// the start (set while it loads, a phone's would load it again).
export async function openPage(browser, url, { zone, beforeLoad, viewport } = {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(PATIENCE_MS);
  const errors = recordErrors(page, url);
  await page.evaluateOnNewDocument(reportPolicyViolations);
  if (zone) await page.emulateTimezone(zone);
  if (beforeLoad) await page.evaluateOnNewDocument(...beforeLoad);
  if (viewport) await page.setViewport(viewport);
  await page.goto(url);
  return { page, errors };
}

// The list of what goes wrong in a puppeteer page that will load `url`:
// uncaught exceptions, console errors and failed loads. `html`, the page's
// own text where the test has it, names the icons it declares.
export function recordErrors(page, url, html = "") {
  const errors = [];
  // A browser asks a server for /favicon.ico of its own accord, and for the
  // icons a page declares, of which it may cancel those it then has no use
  // for (Firefox asks for the SVG and the PNG, and keeps one). Whether the
  // page declares an icon that loads is a test of its head.
  const icon = new URL("/favicon.ico", url).href;
  const declared = declaredIcons(html, url);
  page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error" && message.location()?.url !== icon) errors.push(`console error: ${message.text()}`);
  });
  page.on("requestfailed", (request) => {
    const address = request.url();
    // A download the page offers is a blob: the browser may cancel when none is asked for.
    if (address.startsWith("blob:") || address === icon) return;
    if (declared.includes(address) && isCancelled(request)) return;
    errors.push(`failed load: ${address} (${request.failure()?.errorText})`);
  });
  return errors;
}

// Run in a page before its own scripts: each violation of its content
// security policy said as a console error, which recordErrors keeps (and
// WebKit's in-page hook, which takes console errors as its own).
export function reportPolicyViolations() {
  addEventListener("securitypolicyviolation", (event) => {
    const what = event.blockedURI || "inline";
    const sample = event.sample ? ` (${event.sample})` : "";
    console.error(`content security policy: ${event.effectiveDirective || event.violatedDirective} refused ${what}${sample}`);
  }, true);
}

// The addresses of the icons an HTML page declares, resolved against `url`.
export function declaredIcons(html, url) {
  const links = html.matchAll(/<link\b[^>]*\brel="(?:icon|apple-touch-icon)"[^>]*>/gi);
  return [...links].flatMap(([link]) => {
    const href = /\bhref="([^"]*)"/i.exec(link)?.[1];
    return href ? [new URL(href, url).href] : [];
  });
}

function isCancelled(request) {
  return /NS_BINDING_ABORTED|ERR_ABORTED/.test(request.failure()?.errorText ?? "");
}

// What the page shows of its piece, and the bytes its .mid link offers.
export async function shownPiece(page) {
  return page.evaluate(async () => {
    const text = (id) => document.getElementById(id).textContent;
    const link = document.getElementById("midi");
    const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
    return {
      name: text("name"),
      number: text("number"),
      tempo: text("tempo"),
      length: text("length"),
      tracks: [...document.querySelectorAll("#tracks li")].map((item) => item.textContent),
      download: link.download,
      href: link.href,
      hash: location.hash,
      bytes: Array.from(bytes),
    };
  });
}

// Waits until the page shows a piece other than `previous` (a name).
export async function waitForPiece(page, previous = "") {
  await page.waitForFunction((old) => {
    const name = document.getElementById("name").textContent;
    return name !== "" && name !== old;
  }, { timeout: PATIENCE_MS }, previous);
}

// Holds the page's clock at `milliseconds` (a number it can be moved to
// later with window.setTestClock): for Compose and "Keep composing", which
// read the clock, to compose a known second.
export function heldClock(milliseconds) {
  return [(start) => {
    const RealDate = Date;
    let now = start;
    window.setTestClock = (milliseconds) => { now = milliseconds; };
    window.Date = class extends RealDate {
      constructor(...args) {
        super(...(args.length > 0 ? args : [now]));
      }
      static now() {
        return now;
      }
    };
  }, milliseconds];
}

// Listens to what the page sends to its speakers, through an audio worklet
// of its own beside the page's: window.heard.peaks holds the loudest
// sample of each millisecond of the audio clock, and window.heard.clicks
// the audio clock (ms) when each button, by id, was clicked, keyboard or
// not. Its contexts start suspended, as a browser's do before a user's
// gesture, whatever the autoplay flag the tests run with. The options
// for openPage: beforeLoad, and the files served beside the page. The
// listener's worklet is a data: URL where the page's content security
// policy allows one (the single file's), or else one of those files (the
// site allows its own files only).
const TAP_NAME = "tombrel-test-tap.js";
const TAP = `registerProcessor("test-tap", class extends AudioWorkletProcessor {
  process([input]) {
    if (input.length > 0) {
      const perMs = sampleRate / 1000;
      const peaks = new Map();
      for (const channel of input) {
        channel.forEach((sample, i) => {
          const ms = Math.floor((currentFrame + i) / perMs);
          peaks.set(ms, Math.max(peaks.get(ms) ?? 0, Math.abs(sample)));
        });
      }
      this.port.postMessage([...peaks]);
    }
    return true;
  }
});`;

// Two of openPage's beforeLoad, [function, ...arguments], as one: each runs
// with its own arguments, the first first. The one is made from their
// sources, as it is run in the page from its own.
export function bothBeforeLoad([first, ...firstArguments], [second, ...secondArguments]) {
  return [new Function(`(${first})(...${JSON.stringify(firstArguments)});\n(${second})(...${JSON.stringify(secondArguments)});`)];
}

export function audioOutputTap() {
  return { beforeLoad: [tapOutput, TAP, TAP_NAME], files: { [TAP_NAME]: TAP } };
}

function tapOutput(TAP, tapName) {
  const tapUrl = () => {
    const policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? "";
    return /(^|;)\s*script-src[^;]*\sdata:/.test(policy) || policy === ""
      ? `data:text/javascript,${encodeURIComponent(TAP)}` : new URL(tapName, location.href).href;
  };
  const connect = AudioNode.prototype.connect;
  const heard = { peaks: [], clicks: {}, context: undefined };
  window.heard = heard;
  const PageContext = window.AudioContext;
  window.AudioContext = class extends PageContext {
    constructor(...args) {
      super(...args);
      heard.context = this;
      this.suspend();
    }
  };
  let listening;
  AudioNode.prototype.connect = function (target, output = 0, ...rest) {
    const result = connect.call(this, target, output, ...rest);
    if (target instanceof AudioDestinationNode && target.context instanceof AudioContext) {
      const context = target.context;
      listening ??= context.audioWorklet.addModule(tapUrl()).then(() => {
        const listener = new AudioWorkletNode(context, "test-tap");
        connect.call(listener, context.destination);
        listener.port.onmessage = ({ data }) => {
          for (const [ms, peak] of data) heard.peaks[ms] = Math.max(heard.peaks[ms] ?? 0, peak);
        };
        return listener;
      });
      listening.then((listener) => connect.call(this, listener, output));
    }
    return result;
  };
  addEventListener("click", (event) => {
    if (event.target.id && heard.context) heard.clicks[event.target.id] = heard.context.currentTime * 1000;
  }, true);
}

// The loudest the page's output was over [from, to) ms of its audio clock,
// as audioOutputTap heard it, and the last millisecond at least `level` loud.
export function loudness(page, from, to, level) {
  return page.evaluate((start, end, threshold) => {
    let peak = 0;
    let last = -1;
    for (let ms = Math.max(0, Math.floor(start)); ms < Math.min(end, window.heard.peaks.length); ms++) {
      const value = window.heard.peaks[ms] ?? 0;
      peak = Math.max(peak, value);
      if (value >= threshold) last = ms;
    }
    return { peak, last };
  }, from, to, level);
}
