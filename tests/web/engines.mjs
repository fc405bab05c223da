// The page's tests' one launcher: a page in Chromium, Firefox or WebKit,
// loaded from disk or over http, as the single file or as the site, or at
// an address of a server of the test's own (at(url)).
//
//   for (const engine of engines())
//     for (const target of targets("arrival"))
//       test(`${engine}, ${target.name}: ...`, () => withPage(engine, target, "#t=1", { zone }, async ({ page, errors }) => { ... }));
//   after(closeBrowsers);
//
// Every engine's page answers the same part of puppeteer's Page: goto,
// evaluate, click, focus, keyboard.press, waitForFunction, $eval,
// setViewport and close. Chromium and Firefox hand out puppeteer's own
// page (Firefox over WebDriver BiDi) through testPage; WebKit, which speaks
// only classic WebDriver, a page of the same shape driven by
// selenium-webdriver.
//
// What a page was asked for before its own scripts run (an errors hook, a
// held clock) is injected in WebKit, which has no way to run a script on a
// new document: its page is served, or copied to a temporary folder, with
// one script of the test's put first in its head, which removes itself as
// it runs. Its errors are read out of the page with each command, so the
// list is up to date as of the last one. WebKit shows one page at a time,
// and sees its driver's time zone: a browser a zone.
//
// Reads TOMBREL_PAGE (build-web/tombrel.html), TOMBREL_SITE (build-web/site
// beside it), TOMBREL_ENGINES (chromium,firefox,webkit), and the browsers'
// places: TOMBREL_CHROMIUM, TOMBREL_FIREFOX, TOMBREL_WEBKIT_DRIVER.

import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, sep } from "node:path";
import { pathToFileURL } from "node:url";
import { PATIENCE_MS, findChromium, findProgram, launchBrowser, recordErrors, reportPolicyViolations } from "./browser.mjs";
import { contentType, freePort } from "./site_server.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const puppeteer = require("puppeteer-core");

export const ENGINES = ["chromium", "firefox", "webkit"];

// The engines asked for in TOMBREL_ENGINES (a comma-separated list), or all.
export function engines() {
  const asked = process.env.TOMBREL_ENGINES?.split(",").map((name) => name.trim()).filter(Boolean) ?? ENGINES;
  const unknown = asked.filter((name) => !ENGINES.includes(name));
  if (unknown.length > 0) throw new Error(`TOMBREL_ENGINES: no engine ${unknown.join(", ")} (${ENGINES.join(", ")})`);
  return asked;
}

// The ways a user meets the page: the single file and the site, each
// opened from disk and served over http. The site is left out while its
// folder has not been built.
export function allTargets() {
  const file = process.env.TOMBREL_PAGE;
  if (!file) throw new Error("TOMBREL_PAGE names no page");
  const site = process.env.TOMBREL_SITE ?? join(dirname(file), "site");
  const kinds = [{ kind: "file", folder: dirname(file), entry: file.slice(dirname(file).length + 1) }];
  if (existsSync(join(site, "index.html"))) kinds.push({ kind: "site", folder: site, entry: "index.html" });
  return kinds.flatMap((kind) => ["disk", "http"].map((transport) => target(kind, transport)))
    .filter((each) => !isSiteFromDisk(each));
}

function target(kind, transport) {
  return {
    ...kind,
    transport,
    name: `the ${kind.kind === "file" ? "single file" : "site"} ${transport === "disk" ? "from disk" : "over http"}`,
  };
}

// The site is for a web server: from disk a page may load nothing beside
// it, so there it only says what to open instead. Undefined while the site
// has not been built.
export function siteFromDisk() {
  const site = process.env.TOMBREL_SITE ?? join(dirname(process.env.TOMBREL_PAGE ?? ""), "site");
  if (!existsSync(join(site, "index.html"))) return undefined;
  return target({ kind: "site", folder: site, entry: "index.html" }, "disk");
}

function isSiteFromDisk({ kind, transport }) {
  return kind === "site" && transport === "disk";
}

// Where a test runs, by what its outcome can depend on:
// - "every": whether the page arrives at all: every target;
// - "arrival": how the page arrives (its files, their origin, how its
//   sounds and worklet are fetched): every target, but the single file
//   over http once the site is built, which then stands for a page served
//   (the single file is for opening from disk);
// - "engine": only the engine (the same document and code whichever way
//   it came): its main target, the site over http as deployed, or the
//   single file from disk while there is no site.
export function targets(reach = "every") {
  const all = allTargets();
  const site = all.some((target) => target.kind === "site");
  switch (reach) {
    case "every":
      return all;
    case "arrival":
      return all.filter((target) => !(site && target.kind === "file" && target.transport === "http"));
    case "engine":
      return [all.find((target) => target.kind === "site" && target.transport === "http") ?? all[0]];
    default:
      throw new Error(`no reach ${reach}`);
  }
}

// A target that is an address of the test's own, such as a server it holds
// requests on, stops or redeploys: opened as it is, with nothing injected.
export function at(url) {
  return { kind: "address", url, name: url };
}

function addressOf(target, origin) {
  return `${origin}/${target.kind === "site" ? "" : target.entry}`;
}

// Opens a page of `target` at `fragment` in `engine`, hands { page, errors,
// url, downloads } to `body`, and closes the page whatever happens. See
// openPage for the options.
export async function withPage(engine, target, fragment, options, body) {
  const opened = await openPage(engine, target, fragment, options);
  try {
    return await body(opened);
  } finally {
    await opened.page.close();
  }
}

// A page of `target` (one of targets(), or at(url)) at `fragment` in `engine`:
// - page: the page, as above;
// - errors: what went wrong in it, a list the tests expect to stay empty:
//   uncaught exceptions, unhandled rejections, console errors, failed loads,
//   what its content security policy refused;
// - url: the address it was loaded at (a temporary copy's in WebKit);
// - downloads: the folder its downloads land in (shared by the browser's pages).
// Options: zone, the time zone it sees; beforeLoad, [function, ...arguments]
// to run in it before its own scripts; audio: false for a browser with no
// audio device (Firefox and WebKit; a browser of its own); viewport, as
// puppeteer's setViewport takes it, the page's from the start; files,
// { name: text }, served beside a page served over http (or copied beside
// WebKit's copy from disk), as though the page's own; scheme: "dark" for a
// browser that prefers a dark colour scheme (Chromium emulates it a page at
// a time; Firefox and WebKit, a browser of their own).
export async function openPage(engine, target, fragment = "", { zone = "UTC", beforeLoad, audio = true, viewport, files, scheme } = {}) {
  const browser = await browserFor(engine, { zone, audio, scheme });
  return browser.openPage(target, fragment, { zone, beforeLoad, viewport, files, scheme });
}

// A user's click on `selector` in the page's frame `index` (of its iframes,
// in order).
export async function clickInFrame(page, index, selector) {
  if (page instanceof WebKitPage) return page.clickInFrame(index, selector);
  const frame = await (await page.$$("iframe"))[index].contentFrame();
  return frame.click(selector);
}

// What the clipboard holds, read as a user's paste would read it.
export async function clipboardText({ engine, page }) {
  return engine === "webkit" ? page.pasteText() : page.evaluate(() => navigator.clipboard.readText());
}

// Closes every browser the launcher started, and what it started for them.
export async function closeBrowsers() {
  const all = [...running.values()];
  running.clear();
  await Promise.all(all.map(async (starting) => (await starting).close()));
}

// Browsers are kept for the next test: one of each engine, with audio and
// without; WebKit's also one a time zone, the driver's TZ, of which the
// last few are kept.
const running = new Map();
const WEBKIT_ZONES_KEPT = 2;

async function browserFor(engine, { zone, audio, scheme }) {
  if (!ENGINES.includes(engine)) throw new Error(`no engine ${engine}`);
  const silent = !audio && engine !== "chromium";  // Chromium plays to no device as it is
  const dark = scheme === "dark" && engine !== "chromium";
  const key = `${engine}${silent ? " without audio" : ""}${dark ? " dark" : ""}${engine === "webkit" ? ` in ${zone}` : ""}`;
  if (!running.has(key)) {
    if (engine === "webkit") {
      const kept = [...running.keys()].filter((name) => name.startsWith("webkit"));
      for (const old of kept.slice(0, Math.max(0, kept.length - WEBKIT_ZONES_KEPT + 1))) {
        const starting = running.get(old);
        running.delete(old);
        await (await starting).close();
      }
    }
    const starting = LAUNCHERS[engine]({ zone, audio, dark });
    running.set(key, starting);
    starting.catch(() => running.delete(key));
  }
  // Used last, so kept longest.
  const starting = running.get(key);
  running.delete(key);
  running.set(key, starting);
  return starting;
}

const LAUNCHERS = { chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit };

export const findFirefox = () => findProgram("TOMBREL_FIREFOX", ["firefox-esr", "firefox"]);
export const findWebKitDriver = () => findProgram("TOMBREL_WEBKIT_DRIVER", ["WebKitWebDriver"]);

// ---- Chromium and Firefox: puppeteer ----

async function launchChromium() {
  const scratch = mkdtempSync(join(tmpdir(), "tombrel-chromium-"));
  const downloads = join(scratch, "downloads");
  const browser = await launchBrowser({ executablePath: findChromium() });
  // Its pages may read and write the clipboard without asking, from disk
  // too, and save what they offer.
  const session = await browser.target().createCDPSession();
  await session.send("Browser.grantPermissions", { permissions: ["clipboardReadWrite", "clipboardSanitizedWrite"] });
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  return puppeteerBrowser("chromium", browser, { downloads, cleanUp: () => rmSync(scratch, { recursive: true, force: true }) });
}

// Firefox needs an audio device to run an AudioContext at all: a PulseAudio
// server of its own with a sink that goes nowhere. Without one (audio:
// false) it is pointed at a server that is not there.
async function launchFirefox({ audio, dark }) {
  const scratch = mkdtempSync(join(tmpdir(), "tombrel-firefox-"));
  const downloads = join(scratch, "downloads");
  const pulse = audio ? await startPulseAudio(scratch) : undefined;
  try {
    const browser = await puppeteer.launch({
      browser: "firefox",
      executablePath: findFirefox(),
      headless: true,
      env: { ...process.env, PULSE_SERVER: pulse?.server ?? `unix:${join(scratch, "no-pulse")}` },
      extraPrefsFirefox: {
        "browser.download.folderList": 2,
        "browser.download.dir": downloads,
        "browser.download.useDownloadDir": true,
        "browser.download.always_ask_before_handling_new_types": false,
        "browser.download.start_downloads_in_tmp_dir": false,
        // Reading the clipboard asks the user first; a test has none.
        "dom.events.testing.asyncClipboard": true,
        "dom.events.asyncClipboard.readText": true,
        // 0 is dark, 1 light.
        "layout.css.prefers-color-scheme.content-override": dark ? 0 : 1,
      },
    });
    return puppeteerBrowser("firefox", browser, {
      downloads,
      cleanUp: async () => {
        await pulse?.stop();
        rmSync(scratch, { recursive: true, force: true });
      },
    });
  } catch (error) {
    await pulse?.stop();
    throw error;
  }
}

// Pages share the browser's profile; each served page has an origin of its
// own, so nothing one test stores is seen by the next.
function puppeteerBrowser(engine, browser, { downloads, cleanUp }) {
  return {
    browser,
    async openPage(target, fragment, { zone, beforeLoad, viewport, files = {}, scheme }) {
      const served = target.transport === "http" ? await serve(target.folder) : undefined;
      for (const [name, text] of Object.entries(files)) served?.addFile(name, text);
      const url = (target.url ?? (served ? addressOf(target, served.origin)
        : pathToFileURL(join(target.folder, target.entry)).href)) + fragment;
      const page = await browser.newPage();
      page.setDefaultTimeout(PATIENCE_MS);
      const errors = recordErrors(page, url, target.folder ? readFileSync(join(target.folder, target.entry), "utf8") : "");
      await page.evaluateOnNewDocument(reportPolicyViolations);
      if (zone) await page.emulateTimezone(zone);
      if (beforeLoad) await page.evaluateOnNewDocument(...beforeLoad);
      if (engine === "chromium" && scheme) await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      // Set once the page is loading, a phone's viewport would load it
      // again, cancelling what it was fetching.
      if (viewport) await page.setViewport(viewport);
      const shown = testPage(engine, page, served);
      try {
        await shown.goto(url);
      } catch (error) {
        await shown.close();
        throw error;
      }
      return { engine, page: shown, errors, url, downloads };
    },
    async close() {
      await browser.close();
      await cleanUp();
    },
  };
}

// Puppeteer's page as the tests drive it, left as puppeteer made it: the
// same page, but that its close also stops the server it was served from,
// and, in Firefox, whose key names over BiDi know the space bar only as
// " ", its keyboard presses "Space" as that.
function testPage(engine, page, served) {
  const close = async () => {
    await page.close().catch(() => {});
    await served?.close();
  };
  const keyboard = engine !== "firefox" ? page.keyboard
    : { press: (key, ...rest) => page.keyboard.press(key === "Space" ? " " : key, ...rest) };
  return new Proxy(page, {
    get(target, name) {
      if (name === "close") return close;
      if (name === "keyboard") return keyboard;
      const value = Reflect.get(target, name, target);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
}

// A PulseAudio server in `folder` with one null sink, reached at its
// socket; stopped by its process ID.
async function startPulseAudio(folder) {
  const socket = join(folder, "pulse.socket");
  const script = join(folder, "pulse.pa");
  writeFileSync(script, `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\nload-module module-null-sink\n`);
  const runtime = join(folder, "pulse-runtime");
  const server = spawn("pulseaudio", ["-n", "-F", script, "--exit-idle-time=-1", "--daemonize=no"], {
    env: { ...process.env, HOME: folder, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: runtime },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let said = "";
  server.stderr.on("data", (chunk) => { said += chunk; });
  const exited = new Promise((done) => server.once("exit", done));
  const deadline = Date.now() + 10000;
  while (!existsSync(socket)) {
    if (server.exitCode !== null || Date.now() > deadline) {
      server.kill();
      throw new Error(`pulseaudio did not start: ${said}`);
    }
    await sleep(20);
  }
  return {
    server: `unix:${socket}`,
    async stop() {
      if (server.exitCode === null) server.kill("SIGTERM");
      await exited;
    },
  };
}

// ---- WebKit: WebKitWebDriver under xvfb-run, through selenium-webdriver ----

const WEBKIT_SCREEN = "1600x1400x24";
const MINIBROWSER_PLACES = ["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
  "/usr/libexec/webkit2gtk-4.1/MiniBrowser"];
const SCRIPT_TIMEOUT_MS = 600000;

// The driver listens on a port found free a moment before, which another
// process may take first: the driver then says so and exits, and is
// started again on another.
const DRIVER_STARTS = 3;
const PORT_TAKEN = /Unable to listen for HTTP server/;

async function launchWebKit(options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await launchWebKitOnce(options);
    } catch (error) {
      if (attempt >= DRIVER_STARTS || !PORT_TAKEN.test(error.message)) throw error;
    }
  }
}

// The driver reads its time zone, and the browser's, from TZ when it
// starts; downloads land in its HOME. Xvfb has no GPU, so WebKit's
// accelerated compositing would run on llvmpipe, OpenGL in software, which
// repaints for seconds after each piece shows: about 2 s of a core a page,
// a tenth to a half of a WebKit test's time. Its non-composited mode, which
// WebKitGTK uses where there is no GPU, draws the same page. Its allocator's
// threads wait for each other's locks by spinning, yielding the core at
// each turn: with the cores shared, as they are between the tests, that was
// a third of WebKit's time (its tests took 260 core-seconds alone on two
// cores, 173 with Malloc=1). Malloc=1 has the allocator hand each
// allocation to the C library's malloc instead.
async function launchWebKitOnce({ zone, audio, dark }) {
  const { Builder, Capabilities } = require("selenium-webdriver");
  const scratch = mkdtempSync(join(tmpdir(), "tombrel-webkit-"));
  const pulse = audio ? await startPulseAudio(scratch) : undefined;
  // Downloads land in HOME itself, among the browser's dot-folders.
  const home = join(scratch, "home");
  mkdirSync(home);
  const port = await freePort();
  const driverProcess = spawn("xvfb-run", ["-a", "-s", `-screen 0 ${WEBKIT_SCREEN}`, findWebKitDriver(), `--port=${port}`], {
    env: {
      ...process.env, TZ: zone, HOME: home, PULSE_SERVER: pulse?.server ?? `unix:${join(scratch, "no-pulse")}`,
      WEBKIT_DISABLE_COMPOSITING_MODE: "1", Malloc: "1",
    },
    stdio: ["ignore", "ignore", "pipe"],
    // Its own process group, so that xvfb-run's X server goes with it.
    detached: true,
  });
  let said = "";
  driverProcess.stderr.on("data", (chunk) => { said = (said + chunk).slice(-4000); });
  const exited = new Promise((done) => driverProcess.once("exit", done));
  // A test that ends without closing its browsers leaves no X server.
  const leftBehind = () => {
    try {
      process.kill(-driverProcess.pid, "SIGTERM");
    } catch {
      // already gone
    }
  };
  process.once("exit", leftBehind);
  const stop = async () => {
    if (driverProcess.exitCode === null) {
      try {
        process.kill(-driverProcess.pid, "SIGTERM");
      } catch {
        // already gone
      }
      await exited;
    }
    process.off("exit", leftBehind);
    await pulse?.stop();
    rmSync(scratch, { recursive: true, force: true });
  };
  try {
    await waitForDriver(port, driverProcess, () => said);
    const capabilities = new Capabilities();
    capabilities.set("browserName", "MiniBrowser");
    const binary = MINIBROWSER_PLACES.find((place) => existsSync(place));
    if (binary) capabilities.set("webkitgtk:browserOptions", { binary, args: ["--automation", ...(dark ? ["--dark-mode"] : [])] });
    const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build();
    await driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS });
    // Each page starts in a window of this size, whatever the last one set.
    const size = await driver.manage().window().getRect();
    let opened;  // one page at a time: the driver's one window
    return {
      driver,
      async openPage(target, fragment, { beforeLoad, viewport, files = {} }) {
        if (opened) await opened.close();
        const hook = injectedScript(beforeLoad);
        const copy = target.url ? asItIs(target, beforeLoad)
          : target.transport === "http" ? await serve(target.folder, { inject: hook }) : injectedCopy(target, hook);
        for (const [name, text] of Object.entries(files)) copy.addFile(name, text);
        const url = (target.url ?? (target.transport === "http" ? addressOf(target, copy.origin)
          : pathToFileURL(join(copy.folder, target.entry)).href)) + fragment;
        const page = new WebKitPage(driver, copy, async () => {
          opened = undefined;
          await copy.close();
          await driver.manage().window().setRect({ width: size.width, height: size.height }).catch(() => {});
        });
        opened = page;
        try {
          await page.goto(url);
          // Its window is sized around the page, once loaded.
          if (viewport) await page.setViewport(viewport);
        } catch (error) {
          await page.close();
          throw error;
        }
        return { engine: "webkit", page, errors: page.errors, url, downloads: home };
      },
      async close() {
        if (opened) await opened.close().catch(() => {});
        await driver.quit().catch(() => {});
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw new Error(`WebKit would not start: ${error.message}\n${said}`);
  }
}

async function waitForDriver(port, child, said) {
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the driver exited with ${child.exitCode}: ${said()}`);
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if ((await response.json()).value?.ready) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error("the driver did not answer in 20 s");
    await sleep(50);
  }
}

// Keeps what goes wrong in the page, for each command to read out; then
// runs the test's own script, if any. Put first in the head, it removes
// itself from the document as it runs.
function injectedScript(beforeLoad) {
  const hook = () => {
    const errors = [];
    Object.defineProperty(window, "__tombrelErrors", { value: errors });
    const text = (value) => (value instanceof Error ? value.message : String(value));
    addEventListener("error", (event) => {
      if (event.target === window || !event.target) {
        errors.push(`page error: ${event.error ? text(event.error) : event.message}`);
      } else if (event.target.src || event.target.href) {
        errors.push(`failed load: ${event.target.src || event.target.href}`);
      }
    }, true);
    addEventListener("unhandledrejection", (event) => errors.push(`page error: ${text(event.reason)}`));
    const consoleError = console.error;
    console.error = (...args) => {
      errors.push(`console error: ${args.map(text).join(" ")}`);
      consoleError.apply(console, args);
    };
  };
  const [own, ...args] = beforeLoad ?? [() => {}];
  return `document.currentScript.remove();(${hook})();(${reportPolicyViolations})();` +
    `(${own})(...${JSON.stringify(args)});`;
}

// The page's HTML with the script put at the start of its head: after the
// character set, which must come early, and before anything that could
// forbid inline scripts.
function withScript(html, script) {
  const tag = `<script>${script.replace(/<\/script/gi, "<\\/script")}</script>`;
  const charset = /<meta charset=[^>]*>/i.exec(html);
  const head = /<head[^>]*>/i.exec(html);
  const at = charset ? charset.index + charset[0].length : head ? head.index + head[0].length : 0;
  return html.slice(0, at) + tag + html.slice(at);
}

// The target's folder copied to a temporary one, its page with the script.
function injectedCopy(target, script) {
  const folder = mkdtempSync(join(tmpdir(), "tombrel-page-"));
  if (target.kind === "site") cpSync(target.folder, folder, { recursive: true });
  const page = join(folder, target.entry);
  writeFileSync(page, withScript(readFileSync(join(target.folder, target.entry), "utf8"), script));
  return {
    folder,
    addFile: (name, text) => writeFileSync(join(folder, name), text),
    close: async () => rmSync(folder, { recursive: true, force: true }),
  };
}

// An address of the test's own takes nothing put into its page, so no
// errors hook either, and no file beside it.
function asItIs(target, beforeLoad) {
  if (beforeLoad) throw new Error(`WebKit cannot run a script before ${target.url}'s own`);
  return {
    addFile: () => { throw new Error(`no file can be added beside ${target.url}`); },
    close: async () => {},
  };
}

// Puppeteer's key names, as WebDriver sends them.
const WEBDRIVER_KEYS = {
  Tab: "\uE004", Enter: "\uE007", Space: "\uE00D", " ": "\uE00D", Escape: "\uE00C", Backspace: "\uE003",
  PageUp: "\uE00E", PageDown: "\uE00F", End: "\uE010", Home: "\uE011",
  ArrowLeft: "\uE012", ArrowUp: "\uE013", ArrowRight: "\uE014", ArrowDown: "\uE015", Delete: "\uE017",
};

const WEBDRIVER_CONTROL = "\uE009";
const WEBKIT_NARROWEST = 447;

// The part of puppeteer's Page the tests use, over classic WebDriver. Each
// command is one script in the page that also hands back the errors met
// since the last.
class WebKitPage {
  constructor(driver, folder, onClose) {
    this.driver = driver;
    this.folder = folder;  // where the page is: a file beside it can be added
    this.errors = [];
    this.onClose = onClose;
    this.keyboard = { press: (key) => this.#press(key) };
  }

  async goto(url) {
    await this.#drain();
    await this.driver.switchTo().defaultContent();
    await this.driver.get(url);
    await this.#drain();
  }

  // The page loaded again by the driver, which waits for the new document.
  async reload() {
    await this.#drain();
    await this.driver.navigate().refresh();
    await this.#drain();
  }

  evaluate(fn, ...args) {
    return this.#run(`return (${fn})(...args);`, args);
  }

  $eval(selector, fn, ...args) {
    return this.#run(`const element = document.querySelector(${JSON.stringify(selector)});
      if (!element) throw new Error(${JSON.stringify(`no element matches ${selector}`)});
      return (${fn})(element, ...args);`, args);
  }

  async focus(selector) {
    await this.$eval(selector, (element) => element.focus());
  }

  // A click of WebDriver's, which the page takes as a user's.
  async click(selector) {
    await this.$eval(selector, (element) => element.scrollIntoView({ block: "center" }));
    await (await this.driver.findElement({ css: selector })).click();
    await this.#drain();
  }

  // WebDriver acts in one frame at a time: it goes into the frame, clicks,
  // and comes back out.
  async clickInFrame(index, selector) {
    await this.#drain();
    await this.driver.switchTo().frame((await this.driver.findElements({ css: "iframe" }))[index]);
    try {
      await this.click(selector);
    } finally {
      await this.driver.switchTo().parentFrame();
    }
  }

  async #press(key) {
    const sent = WEBDRIVER_KEYS[key] ?? key;
    if ([...sent].length !== 1) throw new Error(`no key ${key}`);
    await this.driver.actions().keyDown(sent).keyUp(sent).perform();
    await this.#drain();
  }

  // Polls in the page, in one command, until fn returns something true.
  async waitForFunction(fn, { timeout = PATIENCE_MS } = {}, ...args) {
    const found = await this.#run(`const deadline = performance.now() + ${Number(timeout)};
      for (;;) {
        const value = await (${fn})(...args);
        if (value) return value;
        if (performance.now() > deadline) return { timedOut: true, tombrelWait: true };
        await new Promise((done) => setTimeout(done, 20));
      }`, args);
    if (found?.tombrelWait) throw new Error(`Waiting failed: ${timeout}ms exceeded`);
    return found;
  }

  // The window's size so that the page's viewport is width by height.
  // WebKit's window is 447 px wide at the least: a narrower viewport is
  // an iframe of that size, the page loaded afresh in it, and every
  // command from then on acts in the frame.
  async setViewport({ width, height }) {
    const window = this.driver.manage().window();
    const inner = await this.evaluate(() => [innerWidth, innerHeight, location.href]);
    const outer = await window.getRect();
    const frame = width < WEBKIT_NARROWEST;
    await window.setRect({
      width: Math.max(width, WEBKIT_NARROWEST) + outer.width - inner[0] + (frame ? 40 : 0),
      height: height + outer.height - inner[1] + (frame ? 40 : 0),
    });
    if (frame) {
      const name = "tombrel-viewport.html";
      this.folder.addFile(name, `<!doctype html><meta charset="utf-8"><title>viewport</title>
<style>body { margin: 0 } iframe { display: block; border: 0; width: ${width}px; height: ${height}px }</style>
<iframe src="${inner[2].replace(/"/g, "&quot;")}"></iframe>`);
      await this.goto(new URL(name, inner[2]).href);
      await this.driver.switchTo().frame(await this.driver.findElement({ css: "iframe" }));
      await this.#drain();
    }
    // The window takes its size a little later.
    const wide = await this.waitForFunction((wanted) => innerWidth === wanted, { timeout: 5000 }, width).catch(() => false);
    if (!wide) throw new Error(`WebKit's viewport is ${await this.evaluate(() => innerWidth)} px wide, not ${width}`);
  }

  // What the clipboard holds, as a user would paste it: WebKit lets no
  // script read it, so it is pasted (Ctrl+V) into a text box of the
  // test's, which then goes.
  async pasteText() {
    await this.evaluate(() => {
      const box = document.createElement("textarea");
      box.id = "tombrel-paste";
      document.body.prepend(box);
      box.focus();
    });
    await this.driver.actions().keyDown(WEBDRIVER_CONTROL).keyDown("v").keyUp("v").keyUp(WEBDRIVER_CONTROL).perform();
    return this.evaluate(() => {
      const box = document.getElementById("tombrel-paste");
      box.remove();
      return box.value;
    });
  }

  async close() {
    await this.#drain().catch(() => {});
    await this.driver.get("about:blank").catch(() => {});
    await this.onClose();
  }

  async #drain() {
    await this.#run("return undefined;", []);
  }

  // Runs body (an async function's text that sees `args`) in the page.
  async #run(body, args) {
    const script = `const done = arguments[arguments.length - 1];
      const args = ${JSON.stringify(args)};
      const errors = () => (window.__tombrelErrors ?? []).splice(0);
      (async () => { ${body} })().then(
        (value) => done({ ok: true, defined: value !== undefined, value: value === undefined ? null : value, errors: errors() }),
        (error) => done({ ok: false, message: String(error?.message ?? error), errors: errors() }));`;
    const result = await this.driver.executeAsyncScript(script);
    this.errors.push(...result.errors);
    if (!result.ok) throw new Error(result.message);
    return result.defined ? result.value : undefined;
  }
}

// ---- A static server on 127.0.0.1, as a plain host would serve the folder ----

// Serves `folder` at a port of its own (a new origin: nothing stored by
// one page's test is seen by the next's); its HTML pages carry `inject`.
export function serve(folder, { inject } = {}) {
  const added = new Map();  // path: text, served beside the folder's own
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://here").pathname);
    if (added.has(path)) {
      response.writeHead(200, { "Content-Type": contentType(path) }).end(added.get(path));
      return;
    }
    let file = normalize(join(folder, path));
    if (file !== folder && !file.startsWith(folder + sep)) {
      response.writeHead(403).end();
      return;
    }
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
      return;
    }
    const type = contentType(file);
    const body = inject && extname(file) === ".html" ? withScript(readFileSync(file, "utf8"), inject) : readFileSync(file);
    response.writeHead(200, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
    response.end(request.method === "HEAD" ? undefined : body);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({
      origin: `http://127.0.0.1:${server.address().port}`,
      folder,
      addFile: (name, text) => added.set(`/${name}`, text),
      close: () => new Promise((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
    }));
  });
}


function sleep(milliseconds) {
  return new Promise((done) => setTimeout(done, milliseconds));
}
