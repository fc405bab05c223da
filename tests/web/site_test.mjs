// The site, build-web/site/, served over http in each engine as a phone
// would meet it: a shared piece shows, with the program's bytes, while the
// SoundFont is still on its way, and Play waits for it and says so; after a
// first visit the site works offline; a new deployment is taken up whole,
// never mixed with the old, once the old build's pages are closed or at
// once from a button that every page of the old build offers; on a first
// visit (in Chromium) nothing comes from the host twice, and the service
// worker copies the site only once the first sound has started; the
// manifest and icons make it installable;
// both it and the single file declare their icon, description and theme
// colour, and the single file keeps no service worker; the MP3 encoder is
// fetched only for a first MP3, and kept from then on.
//
// The site is served by a host of the test's own (site_server.mjs), which
// holds files back, stops and redeploys; its pages come through
// engines.mjs at that host's address.
//
// Reads TOMBREL_SITE, TOMBREL_MODULE, TOMBREL_SOUNDFONT,
// TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { appendFileSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { PATIENCE_MS, audioOutputTap, bothBeforeLoad, shownPiece, waitForPiece } from "./browser.mjs";
import { allTargets, at, clickInFrame, closeBrowsers, engines, openPage, withPage } from "./engines.mjs";
import { nativePiece, workedExample } from "./native.mjs";
import { serveSite } from "./site_server.mjs";
import { readPiece } from "../../web/src/piece/facts.js";
import { core, onePass } from "./one_pass.mjs";

const SITE = process.env.TOMBREL_SITE;
const SITE_OVER_HTTP = allTargets().find((target) => target.kind === "site" && target.transport === "http");
const SAMPLE_RATE = 44100;
const PAGE = process.env.TOMBREL_PAGE;
const SINGLE_FROM_DISK = allTargets().find((target) => target.kind === "file" && target.transport === "disk");
const ZONE = "UTC";
const CLOCK = workedExample().CLOCK;
const OTHER_CLOCK = 4102444800;
const SHORT_CLOCK = 4102446918;  // a short piece, as the WAV test renders
const RENDER_TIMEOUT_MS = 120000;
const BUNDLER = new URL("../../web/scripts/bundle.mjs", import.meta.url).pathname;
// How long a page that waits on its sounds is watched for asking the host for more.
const QUIET_MS = 1000;
const SOUND_LEVEL = 1e-3;  // a peak at the output above this is sound
// The site's sounds but the worklet: the SoundFont's head and its samples.
const SOUND_FILE = /\.(sf3|ogg)$/;
const SOUND_FONT = process.env.TOMBREL_SOUNDFONT;
// Streaming: the samples a piece first plays from this far in are held
// back until this much of it has sounded, and its sound is compared with
// one pass over the whole piece up to this far, in bins of this many ms,
// alike at least this much. Left out, those samples' notes bring it down
// to 0.66.
const HELD_FROM_SECONDS = 2;
const RELEASED_AFTER_MS = 1000;
const COMPARED_TO_SECONDS = 5;
const ENVELOPE_BIN_MS = 10;
const ALIKE_ENVELOPES = 0.9;
// How far the two first sounds may be from the best match.
const LINE_UP_MS = 100;
// The audio clock read against the page's, at most a quantum or two out.
const CLOCKS_APART_MS = 10;
const scratch = mkdtempSync(join(tmpdir(), "tombrel-site-"));
const servers = [];
after(async () => {
  await Promise.all(servers.map((server) => server.stop()));
  await closeBrowsers();
  rmSync(scratch, { recursive: true, force: true });
});

// A host of its own for each test: its own origin, so its own service worker.
async function serve(folder) {
  const server = await serveSite(folder);
  servers.push(server);
  return server;
}

// A page at `url` (an address of the test's host) in `engine`.
async function open(engine, url) {
  return (await openPage(engine, at(url), "", { zone: ZONE })).page;
}

async function assertProgramsPiece(page, clock) {
  await waitForPiece(page);
  const shown = await shownPiece(page);
  const expected = nativePiece(clock, ZONE);
  assert.equal(shown.name, expected.name);
  assert.equal(shown.hash, `#t=${clock}`);
  assert.deepEqual(shown.bytes, Array.from(expected.bytes), "the .mid differs from the program's");
  return shown;
}

// The samples a piece's notes play, as the synthesizer picks them, by
// program, key and velocity: index in the SoundFont -> when first played,
// in seconds.
function firstPlayed(bytes) {
  const font = readFileSync(SOUND_FONT);
  const bank = core.SoundBankLoader.fromArrayBuffer(font.buffer.slice(font.byteOffset, font.byteOffset + font.length));
  const first = new Map();
  for (const track of readPiece(bytes).tracks) {
    const preset = bank.presets.find((candidate) => candidate.program === track.program && candidate.bankMSB === 0);
    for (const note of track.notes) {
      for (const { sample } of preset.getVoiceParameters(note.pitch, note.velocity)) {
        const index = bank.samples.indexOf(sample);
        first.set(index, Math.min(first.get(index) ?? Infinity, note.start));
      }
    }
  }
  return first;
}

const samplesPlayed = (bytes) => [...firstPlayed(bytes).keys()].sort((a, b) => a - b);

// The loudest sample of each ms of one pass over the piece's first `seconds`.
async function onePassPeaks(bytes, seconds) {
  const { left, right } = await onePass(bytes, new Uint8Array(readFileSync(SOUND_FONT)), Math.ceil(seconds * SAMPLE_RATE));
  const peaks = [];
  for (let ms = 0; ms < seconds * 1000; ms++) {
    let peak = 0;
    for (let frame = Math.round((ms * SAMPLE_RATE) / 1000); frame < Math.round(((ms + 1) * SAMPLE_RATE) / 1000); frame++) {
      peak = Math.max(peak, Math.abs(left[frame]), Math.abs(right[frame]));
    }
    peaks.push(peak);
  }
  return peaks;
}

// Stands in for the network at the page's fetch(): what it asks for whose
// address matches `pattern` waits until window.held.release(), or, where
// `releaseAfterMs` is given, until the sound played since Play has been
// rendered for that long, as audioOutputTap's record shows. The synthesizer
// needs a sample when it renders its first note, and a busy WebKit may
// have rendered two seconds more of the piece than its playhead shows; the
// release is the page's own, rather than the test's next command, which a
// busy machine's driver may carry out a second later. window.held.asked
// lists what waited, by the release.
function holdFetches(pattern, releaseAfterMs) {
  const waiting = [];
  const held = { asked: [], released: false };
  held.release = () => {
    held.released = true;
    for (const go of waiting.splice(0)) go();
  };
  if (releaseAfterMs !== undefined) {
    const watching = setInterval(() => {
      const played = window.heard?.clicks.play;
      if (played === undefined || window.heard.peaks.length - played < releaseAfterMs) return;
      clearInterval(watching);
      held.release();
    }, 5);
  }
  window.held = held;
  const fetchNow = window.fetch;
  window.fetch = function (input, init) {
    const url = String(input instanceof Request ? input.url : input);
    if (held.released || !new RegExp(pattern).test(url)) return fetchNow.call(this, input, init);
    held.asked.push(url);
    return new Promise((go) => waiting.push(go)).then(() => fetchNow.call(this, input, init));
  };
}

// The loudest of each `binMs` from `fromMs` to `toMs` of peaks by ms.
function envelope(peaks, fromMs, toMs, binMs = ENVELOPE_BIN_MS) {
  const bins = [];
  for (let at = fromMs; at < toMs; at += binMs) bins.push(Math.max(0, ...peaks.slice(at, at + binMs).map((peak) => peak ?? 0)));
  return bins;
}

// The ms by which the page's sound, `heard` (peaks by ms of the audio
// clock, played at `playedMs`), follows one pass's, `expected`: roughly
// where each first sounds, and exactly where they match best before the
// held samples play. The first sound alone may be a few ms out on a busy
// machine, and in bins of 10 ms that is a different sound.
function lineUp(heard, playedMs, expected) {
  const loud = (peaks, from) => peaks.findIndex((peak, ms) => ms >= from && peak >= SOUND_LEVEL);
  const first = loud(expected, 0);
  const rough = loud(heard, playedMs) - first;
  const before = envelope(expected, first, HELD_FROM_SECONDS * 1000);
  let best = { shift: rough, alike: -Infinity };
  for (let shift = Math.max(rough - LINE_UP_MS, -first); shift <= rough + LINE_UP_MS; shift++) {
    const alike = correlation(envelope(heard, first + shift, HELD_FROM_SECONDS * 1000 + shift), before);
    if (alike > best.alike) best = { shift, alike };
  }
  return best.shift;
}

function correlation(a, b) {
  const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
  const [ma, mb] = [mean(a), mean(b)];
  let ab = 0, aa = 0, bb = 0;
  a.forEach((value, i) => {
    ab += (value - ma) * (b[i] - mb);
    aa += (value - ma) ** 2;
    bb += (b[i] - mb) ** 2;
  });
  return ab / Math.sqrt(aa * bb);
}

const text = (page, id) => page.$eval(`#${id}`, (element) => element.textContent);

// Play, and the playhead at `seconds` or past it.
async function playsTo(page, seconds) {
  if (await page.$eval("#play", (play) => play.textContent !== "Pause")) await page.click("#play");
  try {
    await page.waitForFunction((least) => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= least,
      { timeout: PATIENCE_MS }, seconds);
  } catch (error) {
    throw new Error(`${error.message}; the page said "${await text(page, "status")}"`);
  }
}

// Play, and the playhead moving on: the sounds are in and playing; in the
// page, or in its frame `frame` (of its iframes, in order). Each function
// run in the page finds the frame's document itself.
async function playsFromPlay(page, frame) {
  const press = (selector) => (frame === undefined ? page.click(selector) : clickInFrame(page, frame, selector));
  const which = frame ?? null;
  await press("#play");
  try {
    await page.waitForFunction((at) => Number((at === null ? document : document.querySelectorAll("iframe")[at].contentDocument)
      .getElementById("roll").getAttribute("aria-valuenow")) >= 1, { timeout: PATIENCE_MS }, which);
  } catch (error) {
    // What the page said of it tells a machine too busy from a page that failed.
    const said = await page.evaluate((at) => (at === null ? document : document.querySelectorAll("iframe")[at].contentDocument)
      .getElementById("status").textContent, which);
    throw new Error(`${error.message}; the page said "${said}"`);
  }
  await press("#stop");
  assert.equal(await page.evaluate((at) => (at === null ? document : document.querySelectorAll("iframe")[at].contentDocument)
    .getElementById("problem").hidden, which), true);
}

function controlled(page) {
  return page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: PATIENCE_MS });
}

// The page's script in a build's folder, by its name.
function scriptOf(folder) {
  return readdirSync(folder).find((name) => /^tombrel-[0-9a-f]+\.js$/.test(name));
}

// A frame of `url` added to the page, a page of the site's in the page of
// the host's outside it.
function addFrame(page, url) {
  return page.evaluate((address) => {
    const frame = document.createElement("iframe");
    frame.src = address;
    frame.style.cssText = "width: 400px; height: 300px";
    document.body.append(frame);
  }, url);
}

// Once every frame's page is controlled by the site's service worker. A
// frame's window holds an empty document before its page, and keeps its
// objects for the page, of the same origin: its service worker container
// is looked at only once the page is in, lest it be the empty document's
// (Chromium's then says the document "is in an invalid state").
async function framesControlled(page) {
  await page.waitForFunction(() => [...document.querySelectorAll("iframe")]
    .every((frame) => frame.contentWindow.location.href !== "about:blank" &&
      frame.contentWindow.navigator.serviceWorker.controller), { timeout: PATIENCE_MS })
    .catch(async (error) => {
      throw new Error(`${error.message}; the frames: ${JSON.stringify(await workersOfFrames(page))}`);
    });
}

// The piece a frame shows: its name and its .mid's bytes.
function pieceInFrame(page, index) {
  return page.evaluate(async (which) => {
    const shown = document.querySelectorAll("iframe")[which].contentDocument;
    const bytes = new Uint8Array(await (await fetch(shown.getElementById("midi").href)).arrayBuffer());
    return { name: shown.getElementById("name").textContent, bytes: Array.from(bytes) };
  }, index);
}

// The page's own script, as the page loaded it, and the caches it sees.
function buildInUse(page) {
  return page.evaluate(async () => ({
    script: performance.getEntriesByType("resource").map((entry) => new URL(entry.name).pathname)
      .find((path) => /\/tombrel-[0-9a-f]+\.js$/.test(path)),
    caches: (await caches.keys()).sort(),
  }));
}

// What each frame of the page shows of its build: the page's scripts it
// loaded (WebKit may leave a frame's list empty), whether its footer is the
// other build's, and whether its new-build notice is hidden.
function framesInUse(page) {
  return page.evaluate(() => [...document.querySelectorAll("iframe")].map((frame) => ({
    scripts: frame.contentWindow.performance.getEntriesByType("resource").map((entry) => new URL(entry.name).pathname)
      .filter((path) => /\/tombrel-[0-9a-f]+\.js$/.test(path)),
    footer: /Another build/.test(frame.contentDocument.querySelector("footer").textContent),
    notice: frame.contentDocument.getElementById("new-build").hidden,
  })));
}

// What each frame says, and where its service worker stands.
function workersOfFrames(page) {
  return page.evaluate(() => Promise.all([...document.querySelectorAll("iframe")].map(async (frame) => {
    const state = (worker) => worker?.state ?? null;
    const shown = { address: frame.contentWindow.location?.href, loaded: frame.contentDocument?.readyState,
      status: frame.contentDocument?.getElementById("status")?.textContent };
    try {
      const registration = await frame.contentWindow.navigator.serviceWorker.getRegistration();
      return { ...shown, registered: registration !== undefined,
        installing: state(registration?.installing), waiting: state(registration?.waiting), active: state(registration?.active) };
    } catch (error) {
      return { ...shown, registration: error.message };
    }
  })));
}

// The page's scripts that any of the frames loaded, each once.
function scriptsOf(frames) {
  return [...new Set(frames.flatMap((frame) => frame.scripts))];
}

// The built site again, as a later release would differ: another module
// and another footer, so another script and another page.
function buildAnother(folder) {
  const module = join(scratch, "another_module.cjs");
  copyFileSync(process.env.TOMBREL_MODULE, module);
  appendFileSync(module, "\nglobalThis.tombrelAnotherBuild = true;\n");
  const notes = join(scratch, "another.txt");
  appendFileSync(notes, "What changed in this build.\n");
  const built = spawnSync(process.execPath, [BUNDLER, "--module", module, "--soundfont", process.env.TOMBREL_SOUNDFONT,
    `--licence=Another build=${notes}`, "--site", folder], { encoding: "utf8" });
  assert.equal(built.status, 0, built.stderr);
}

// The head a browser, a search engine and a phone's home screen read.
function head(page) {
  return page.evaluate(async () => {
    const icon = document.querySelector('link[rel="icon"]');
    const image = new Image();
    image.src = icon.href;
    await image.decode();
    return {
      icon: image.naturalWidth > 0,
      description: document.querySelector('meta[name="description"]')?.content ?? "",
      theme: document.querySelector('meta[name="theme-color"]')?.content ?? "",
      viewport: document.querySelector('meta[name="viewport"]')?.content ?? "",
    };
  });
}

// Each case runs in each engine; `skip` names the engines that cannot
// run it, and why.
const CASES = [
  {
    what: "a shared piece shows, with the program's bytes, before the SoundFont arrives; Play waits for it and says so",
    async check(engine) {
      // The single file's bytes first: an engine may show one page at a time.
      const single = await withPage(engine, SINGLE_FROM_DISK, `#t=${CLOCK}`, { zone: ZONE }, async ({ page }) => {
        await waitForPiece(page);
        return shownPiece(page);
      });
      const server = await serve(SITE);
      const release = server.hold(SOUND_FILE);
      try {
        await withPage(engine, at(server.url(`index.html#t=${CLOCK}`)), "", { zone: ZONE }, async ({ page }) => {
          const shown = await assertProgramsPiece(page, CLOCK);
          assert.deepEqual(server.served.filter((path) => SOUND_FILE.test(path)), []);
          assert.deepEqual(single.bytes, shown.bytes, "the site's .mid differs from the single file's");

          await page.click("#play");
          await page.waitForFunction(() => /^Loading the sounds/.test(document.getElementById("status").textContent));
          assert.equal(await page.$eval("#roll", (roll) => roll.getAttribute("aria-valuenow")), "0");
          assert.equal(await page.$eval("#stop", (stop) => stop.disabled), false);
          release();
          await page.waitForFunction(() => Number(document.getElementById("roll").getAttribute("aria-valuenow")) >= 1,
            { timeout: PATIENCE_MS });
          assert.match(await text(page, "status"), /^Playing /);
          await page.click("#stop");
        });
      } finally {
        release();
        await server.stop();
      }
    },
  },
  {
    what: "Play starts once the samples a piece plays first are in, with the rest on their way, and sounds those as it comes to them",
    async check(engine) {
      const { bytes } = nativePiece(OTHER_CLOCK, ZONE);
      const held = [...firstPlayed(bytes)].filter(([, seconds]) => seconds >= HELD_FROM_SECONDS && seconds < COMPARED_TO_SECONDS - 1)
        .map(([index]) => index);
      assert.ok(held.length > 0);
      const tap = audioOutputTap();
      const heldFile = `/sample-(${held.join("|")})-[0-9a-f]+\\.ogg$`;
      const beforeLoad = bothBeforeLoad(tap.beforeLoad, [holdFetches, heldFile, RELEASED_AFTER_MS]);
      await withPage(engine, SITE_OVER_HTTP, `#t=${OTHER_CLOCK}`, { zone: ZONE, beforeLoad, files: tap.files }, async ({ page, errors }) => {
        await waitForPiece(page);
        await page.click("#play");
        await page.waitForFunction(() => window.held.released, { timeout: PATIENCE_MS });
        const asked = await page.evaluate(() => window.held.asked.map((url) => Number(/sample-(\d+)-/.exec(url)[1])));
        // It plays with some of them asked for and on their way.
        assert.ok(asked.length > 0 && asked.every((index) => held.includes(index)), `asked for ${asked.join(", ")}`);
        await playsTo(page, COMPARED_TO_SECONDS);
        const heard = await page.evaluate(() => ({ peaks: window.heard.peaks, playedMs: window.heard.clicks.play }));
        await page.click("#stop");
        const expected = await onePassPeaks(bytes, COMPARED_TO_SECONDS);
        const shift = lineUp(heard.peaks, Math.floor(heard.playedMs), expected);
        const window = [HELD_FROM_SECONDS * 1000, (COMPARED_TO_SECONDS - 0.5) * 1000];
        const alike = correlation(envelope(heard.peaks, window[0] + shift, window[1] + shift), envelope(expected, ...window));
        assert.ok(alike >= ALIKE_ENVELOPES, `the sound from ${HELD_FROM_SECONDS} s is alike only ${alike.toFixed(3)}`);
        assert.deepEqual(errors, []);
      });
    },
  },
  {
    what: "after a first visit the site opens, shows pieces and plays with the server gone",
    async check(engine) {
      const server = await serve(SITE);
      const page = await open(engine, server.url(`index.html#t=${CLOCK}`));
      try {
        await assertProgramsPiece(page, CLOCK);
        await controlled(page);
        await server.stop();
        // Every answer was "no-store": nothing of the site is in the HTTP cache,
        // and nothing answers at its address.
        await assert.rejects(fetch(server.url("index.html")));

        await page.goto(server.url(`#t=${OTHER_CLOCK}`));
        await assertProgramsPiece(page, OTHER_CLOCK);
        await playsFromPlay(page);
      } finally {
        await page.close();
      }
    },
  },
  {
    what: "a new deployment is taken up whole once the old build's pages are closed, never mixed with the old",
    async check(engine) {
      const another = join(scratch, `another-${engine}`);
      buildAnother(another);
      const server = await serve(SITE);
      const [oldScript, newScript] = [SITE, another].map((folder) => new URL(server.url(scriptOf(folder))).pathname);
      let old;
      // The old build's pages in frames of a page of the host's outside the
      // site: an engine may show one window at a time, and one page of the
      // old build stays open as another opens. (A browser may let a waiting
      // build take over while the old build's one page is between one
      // document and the next, as WebKit does; the page then loads again,
      // whole from the new build.)
      await withPage(engine, at(`${server.origin()}/`), "", { zone: ZONE }, async ({ page }) => {
        await addFrame(page, server.url(`index.html#t=${CLOCK}`));
        await framesControlled(page);
        old = await page.evaluate(async () => (await caches.keys()).sort());
        assert.equal(old.length, 1);

        server.deploy(another);
        await page.evaluate(async () => {
          await (await document.querySelector("iframe").contentWindow.navigator.serviceWorker.getRegistration()).update();
        });
        await page.waitForFunction(() => !document.querySelector("iframe").contentDocument.getElementById("new-build").hidden,
          { timeout: PATIENCE_MS });
        // A page of the old build opened while the new build waits: all of
        // it, sounds too, comes from the old build's cache, none from the host.
        const askedBefore = server.requests.length;
        await addFrame(page, server.url(`index.html#t=${OTHER_CLOCK}`));
        await framesControlled(page);
        await page.waitForFunction(() => document.querySelectorAll("iframe")[1].contentDocument.getElementById("name").textContent !== "",
          { timeout: PATIENCE_MS });
        const shown = await pieceInFrame(page, 1);
        assert.equal(shown.name, nativePiece(OTHER_CLOCK, ZONE).name);
        assert.deepEqual(shown.bytes, Array.from(nativePiece(OTHER_CLOCK, ZONE).bytes), "the .mid differs from the program's");
        await playsFromPlay(page, 1);
        const during = await framesInUse(page);
        assert.deepEqual(during.map((frame) => frame.footer), [false, false]);
        assert.ok(scriptsOf(during).every((script) => script === oldScript), scriptsOf(during).join(", "));
        assert.equal((await page.evaluate(() => caches.keys())).length, 2, "the new build is kept beside the old one until it takes over");
        // None of the old build's files is asked of the host. Its page,
        // index.html, is the one name both builds share that carries no
        // hash: the host would send the new build's, whose footer neither
        // frame shows. A browser may check for a new worker as a page opens
        // and install the waiting one again, as WebKit may: that asks for
        // the new build's page and its own files, which no page of the old
        // build names.
        const oldFiles = new Set(readdirSync(SITE).filter((name) => name !== "index.html" && name !== "sw.js")
          .map((name) => new URL(server.url(name)).pathname));
        const asked = server.requests.slice(askedBefore);
        assert.deepEqual(asked.filter((path) => oldFiles.has(path)), [], `asked of the host: ${asked.join(", ")}`);
      });

      // From a page of the host outside the site: the new worker takes over.
      await withPage(engine, at(`${server.origin()}/`), "", { zone: ZONE }, async ({ page: outside }) => {
        await outside.waitForFunction(async (scope) => {
          const registration = await navigator.serviceWorker.getRegistration(scope);
          return registration.waiting === null && registration.active?.state === "activated";
        }, { timeout: PATIENCE_MS }, server.url());
        await outside.goto(server.url(`index.html#t=${CLOCK}`));
        await assertProgramsPiece(outside, CLOCK);
        const now = await buildInUse(outside);
        assert.equal(now.script, newScript);
        assert.equal(now.caches.length, 1);
        assert.notDeepEqual(now.caches, old);
        assert.match(await outside.$eval("footer", (footer) => footer.textContent), /Another build/);
        await playsFromPlay(outside);
      });
      await server.stop();
    },
  },
  {
    what: "neither the page nor its service worker fetches the MP3 encoder on a first visit; the worker keeps it once an MP3 is made",
    async check(engine) {
      const encoder = readdirSync(SITE).find((name) => /^mp3-encoder-[0-9a-f]+\.js$/.test(name));
      const isEncoder = (path) => path.endsWith(`/${encoder}`);
      const server = await serve(SITE);
      const page = await open(engine, server.url(`index.html#t=${SHORT_CLOCK}`));
      try {
        await waitForPiece(page);
        // Controlled: the worker has kept every file it keeps as it installs.
        await controlled(page);
        assert.deepEqual(server.requests.filter(isEncoder), []);
        await page.click("#mp3");
        await page.waitForFunction(() => !document.getElementById("mp3-file").hidden, { timeout: RENDER_TIMEOUT_MS });
        assert.equal(server.requests.filter(isEncoder).length, 1);
        await server.stop();
        assert.deepEqual(await page.evaluate(async (url) => [(await caches.match(url)) !== undefined, (await fetch(url)).ok],
          server.url(encoder)), [true, true], "the encoder is not kept for use offline");
      } finally {
        await page.close();
      }
    },
  },
  {
    what: "a new build waiting is offered on every open page of the old one, and its button switches them all to it at once",
    async check(engine) {
      const another = join(scratch, `switched-${engine}`);
      buildAnother(another);
      const server = await serve(SITE);
      // Two pages of the site, each in a frame of a page of the host's outside
      // it: an engine may show one window at a time.
      await withPage(engine, at(`${server.origin()}/`), "", { zone: ZONE }, async ({ page }) => {
        await addFrame(page, server.url(`index.html#t=${CLOCK}`));
        await addFrame(page, server.url(`index.html#t=${OTHER_CLOCK}`));
        await framesControlled(page);
        const old = await framesInUse(page);
        const oldScripts = scriptsOf(old);
        assert.equal(oldScripts.length, 1, JSON.stringify(old));

        server.deploy(another);
        await page.evaluate(async () => {
          await (await document.querySelector("iframe").contentWindow.navigator.serviceWorker.getRegistration()).update();
        });
        await page.waitForFunction(() => [...document.querySelectorAll("iframe")]
          .every((frame) => !frame.contentDocument.getElementById("new-build").hidden), { timeout: PATIENCE_MS });
        assert.deepEqual((await framesInUse(page)).map((frame) => frame.footer), [false, false], "no page takes up the new build unasked");
        await page.evaluate(() => document.querySelector("iframe").contentDocument.getElementById("switch-build").click());

        // Both pages load again, whole from the new build: its script, its
        // page and no other build's cache.
        await page.waitForFunction(() => [...document.querySelectorAll("iframe")]
          .every((frame) => /Another build/.test(frame.contentDocument?.querySelector("footer")?.textContent ?? "") &&
            frame.contentDocument.getElementById("name").textContent !== ""), { timeout: PATIENCE_MS });
        const now = await framesInUse(page);
        for (const frame of now) {
          assert.equal(frame.footer, true);
          assert.equal(frame.notice, true, "the notice is gone once the new build is in");
        }
        const newScripts = scriptsOf(now);
        assert.equal(newScripts.length, 1, `the pages hold one build's script: ${newScripts.join(", ")}`);
        assert.notDeepEqual(newScripts, oldScripts);
        assert.equal(await page.evaluate(async () => (await caches.keys()).filter((name) => name.startsWith("tombrel-")).length), 1);
      });
      await server.stop();
    },
  },
  {
    what: "on a first visit nothing comes from the host twice, and the service worker copies the site once the first sound has started",
    skip: { firefox: "measured in Chromium, as the first sound is", webkit: "measured in Chromium, as the first sound is" },
    async check(engine) {
      // A host that lets browsers keep what carries its hash, as the site asks.
      const tap = audioOutputTap();
      const server = await serveSite(SITE, { caching: "host", files: tap.files });
      servers.push(server);
      const release = server.hold(SOUND_FILE);
      try {
        await withPage(engine, at(server.url(`index.html#t=${CLOCK}`)), "", { zone: ZONE, beforeLoad: tap.beforeLoad },
          async ({ page }) => {
            await waitForPiece(page);
            await page.click("#play");
            await page.waitForFunction(() => /^Loading the sounds/.test(document.getElementById("status").textContent));
            // While Play waits on the piece's sounds, the service worker is not even asked for.
            await new Promise((done) => setTimeout(done, QUIET_MS));
            assert.deepEqual(server.requests.filter((path) => path.endsWith("/sw.js")), []);
            release();
            await page.waitForFunction((level) => window.heard.peaks.some((peak) => peak >= level),
              { timeout: PATIENCE_MS }, SOUND_LEVEL);
            // When the first sound was rendered, in ms since 1970: the audio
            // clock's first loud millisecond, on the page's clock.
            const soundAt = await page.evaluate((level) => {
              const { context, peaks } = window.heard;
              const audioToPage = performance.now() - context.currentTime * 1000;
              return performance.timeOrigin + audioToPage + peaks.findIndex((peak) => peak >= level);
            }, SOUND_LEVEL);
            await controlled(page);
            await page.waitForFunction(async () => (await navigator.serviceWorker.getRegistration())?.active?.state === "activated",
              { timeout: PATIENCE_MS });
            const worker = server.requests.findIndex((path) => path.endsWith("/sw.js"));
            assert.ok(server.askedAt[worker] >= soundAt - CLOCKS_APART_MS,
              `the service worker was asked for ${(soundAt - server.askedAt[worker]).toFixed(0)} ms before the first sound`);
            // Before it, the page asked only for the SoundFont's head and the samples the piece plays.
            const asked = server.requests.slice(0, worker).filter((path) => SOUND_FILE.test(path));
            assert.equal(asked.filter((path) => /\/sounds-[0-9a-f]+\.sf3$/.test(path)).length, 1);
            const samples = asked.map((path) => /\/sample-(\d+)-/.exec(path)?.[1]).filter(Boolean).map(Number);
            assert.deepEqual(samples.sort((a, b) => a - b), samplesPlayed(nativePiece(CLOCK, ZONE).bytes));
            await page.click("#stop");
          });
        const twice = server.served.filter((path, i) => server.served.indexOf(path) !== i);
        assert.deepEqual(twice, [], `sent twice: ${twice.join(", ")}`);
        // Every file of the build came once, to the page or to the worker.
        const kept = JSON.parse(/const FILES = (\[.*\]);/.exec(readFileSync(join(SITE, "sw.js"), "utf8"))[1]);
        assert.deepEqual(kept.map((name) => server.url(name).replace(server.origin(), "")).filter((path) => !server.served.includes(path)), []);
      } finally {
        release();
        await server.stop();
      }
    },
  },
  {
    what: "the manifest names the site, its start and its icons of 192 and 512 px, in the page's theme colour",
    async check(engine) {
      const server = await serve(SITE);
      const found = await withPage(engine, at(server.url("index.html")), "", { zone: ZONE }, ({ page }) => page.evaluate(async () => {
        const link = document.querySelector('link[rel="manifest"]');
        const manifest = await (await fetch(link.href)).json();
        const size = async (src) => {
          const image = new Image();
          image.src = new URL(src, link.href).href;
          await image.decode();
          return `${image.naturalWidth}x${image.naturalHeight}`;
        };
        const icons = [];
        for (const icon of manifest.icons) icons.push({ ...icon, decoded: icon.type === "image/png" ? await size(icon.src) : "" });
        return {
          manifest,
          icons,
          start: new URL(manifest.start_url, link.href).href,
          theme: document.querySelector('meta[name="theme-color"]').content,
        };
      }));
      assert.equal(found.manifest.name, "Tombrel");
      assert.equal(found.manifest.display, "standalone");
      assert.equal(found.start, server.url());
      assert.equal(found.manifest.theme_color, found.theme);
      const png = found.icons.filter((icon) => icon.type === "image/png");
      assert.deepEqual(png.map((icon) => icon.sizes), ["192x192", "512x512"]);
      for (const icon of png) assert.equal(icon.decoded, icon.sizes, `${icon.src} is not the size it says`);
      await server.stop();
    },
  },
  {
    what: "the site and the single file declare an icon, a description and a theme colour",
    async check(engine) {
      const server = await serve(SITE);
      for (const target of [at(server.url("index.html")), SINGLE_FROM_DISK]) {
        const found = await withPage(engine, target, "", { zone: ZONE }, ({ page }) => head(page));
        const where = target.url ?? PAGE;
        assert.equal(found.icon, true, `${where}: its icon does not load`);
        assert.ok(found.description.length >= 50, `${where}: description "${found.description}"`);
        assert.match(found.theme, /^#[0-9a-f]{6}$/, where);
        assert.match(found.viewport, /width=device-width/, where);
      }
      await server.stop();
    },
  },
  {
    what: "the single file, opened over http, registers no service worker and asks for nothing beside it",
    async check(engine) {
      const folder = join(scratch, `single-${engine}`);
      mkdirSync(folder);
      copyFileSync(PAGE, join(folder, "index.html"));
      const server = await serve(folder);
      await withPage(engine, at(server.url(`index.html#t=${CLOCK}`)), "", { zone: ZONE }, async ({ page }) => {
        await assertProgramsPiece(page, CLOCK);
        await page.waitForFunction(() => document.readyState === "complete");
        await playsFromPlay(page);
        assert.deepEqual(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0);
      });
      assert.deepEqual(server.requests.filter((path) => path !== "/tombrel/index.html"), []);
      await server.stop();
    },
  },
];

for (const engine of engines()) {
  for (const { what, skip, check } of CASES) test(`${engine}: ${what}`, { skip: skip?.[engine] ?? false }, () => check(engine));
}

test("the folder holds one build: every name but two carries its content's hash, and the worker keeps them all, the MP3 encoder and the score view once used", () => {
  const names = readdirSync(SITE).sort();
  for (const name of names.filter((name) => name !== "index.html" && name !== "sw.js")) {
    const hash = /-([0-9a-f]{12})\.[a-z0-9]+$/.exec(name)?.[1];
    assert.ok(hash, `${name} carries no hash`);
    assert.equal(createHash("sha256").update(readFileSync(join(SITE, name))).digest("hex").slice(0, 12), hash, name);
  }
  const worker = readFileSync(join(SITE, "sw.js"), "utf8");
  const kept = JSON.parse(/const FILES = (\[.*\]);/.exec(worker)[1]);
  const onUse = JSON.parse(/const KEPT_ON_USE = (\[.*\]);/.exec(worker)[1]);
  assert.deepEqual(onUse.map((name) => name.replace(/-[0-9a-f]{12}\.js$/, "")).sort(), ["mp3-encoder", "score"]);
  assert.deepEqual([...kept, ...onUse].sort(), names.filter((name) => name !== "sw.js"));
  assert.ok(!kept.some((name) => onUse.includes(name)), "a file kept on use is also fetched at install");
});

