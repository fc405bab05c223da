// The WAV the page renders offline in its workers, in each engine: stereo 16-bit at
// 44.1 kHz under the .mid's name with .wav, silent until the piece's first
// note, sounding to the end of its last note and on through its decay, and
// ending as that dies away; the same sound as one pass of the synthesizer
// over the whole piece, also where one worker runs slower than the others
// and they take over part of its share; a progress bar that fills
// steadily; made once however often WAV is pressed; stopped by Cancel, or
// by another piece, which never shows the first piece's bar; pressed
// first, leaving the sounds to be set up once it is done; no errors.
// The MP3 then encoded from that WAV: on the single file from disk, whose
// encoder is a data block of its own, in every engine; and once, in
// Chromium, as ffmpeg reads it: its bitrate, title, length and sound
// against the WAV's.
//
// The page is told it has four cores, so that it renders in four shares
// on any machine. Only page.goto, evaluate, click, waitForFunction, $eval
// and close are used, which every engine's driver has.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { after, test } from "node:test";
import { readPiece } from "../../web/src/piece/facts.js";
import { PATIENCE_MS, waitForPiece } from "./browser.mjs";
import { allTargets, closeBrowsers, engines, openPage, targets } from "./engines.mjs";
import { nativePiece } from "./native.mjs";
import { compareSteps, onePassSteps, pageSoundFont, pageWavSamples } from "./one_pass.mjs";
import { measureMp3 } from "./audio_files.mjs";
import { pageFileBytes } from "./page_files.mjs";

const PAGE = process.env.TOMBREL_PAGE;
// A short piece from 2100, 149 quarter notes a minute, whose first note
// comes after two seconds of rests; and another.
const CLOCK = 4102446918;
const OTHER_CLOCK = 4102447558;
const ZONE = "Asia/Kolkata";
const SAMPLE_RATE = 44100;
const WORKERS = 4;
// The slow worker goes at this fraction of its own pace: after each report
// of how far it has come it waits out the rest, however busy the machine.
const SLOW_PACE = 1 / 6;
// How long the slow worker waits before it starts, where it starts late.
const LATE_MS = 3000;
const SLOW_WORKER = "tombrel-test-slow-worker.js";
// What a decay may add after the last note ends.
const LONGEST_DECAY_SECONDS = 10;
// Below this a sample is silence, above it sound: -60 dB and -40 dB of full scale.
const SILENCE = 0.001;
const SOUND = 0.01;
// How soon after the decay has died away the file ends.
const AFTER_DECAY_SECONDS = 0.01;
// The same sound: lined up, this alike, and no 16-bit sample further off.
const SAME_CORRELATION = 0.999;
const SAME_MOST_STEPS = 4;
// A progress bar that moves steadily never leaps more than this at once.
const LONGEST_PROGRESS_STEP = 0.2;
const RENDER_TIMEOUT_MS = 120000;
// The MP3: at least this rate, at most this share of the WAV's size, its
// length decoded this close to the WAV's, and lined up this alike.
const LEAST_MP3_BITRATE = 128000;
const MOST_MP3_SHARE_OF_WAV = 1 / 5;
const MP3_LENGTH_SECONDS = 0.05;
const MP3_CORRELATION = 0.99;
after(closeBrowsers);

async function openPiece(engine, target, clock, watching = {}) {
  const slowly = slowing(watching);
  const { page, errors } = await openPage(engine, target, `#t=${clock}`, { zone: ZONE, files: slowWorker(target, slowly, watching) });
  await waitForPiece(page);
  await watch(page, slowly);
  return { page, errors };
}

// The code that makes a worker slow: from its second report of how far it
// has come, it waits at each long enough to have gone at SLOW_PACE since
// the one before; with `late` it first waits LATE_MS, and with `refusing`
// it answers every word to cut its share as one too far on to.
function slowing({ refusing = false, late = false }) {
  const waits = `{const until=performance.now()+${LATE_MS};while(performance.now()<until);}`;
  const refuses = "{const listen=self.addEventListener.bind(self);self.addEventListener=(type,listener,...rest)=>" +
    "listen(type,type!==\"message\"?listener:(event)=>event.data?.type===\"cut\"?" +
    "self.postMessage({type:\"cut\",done:false}):listener(event),...rest);}";
  const wait = 1 / SLOW_PACE - 1;
  return `{const post=self.postMessage.bind(self);let last;self.postMessage=(message,...rest)=>{` +
    `if(message?.type==="progress"){const now=performance.now();const until=now+${wait}*(now-(last??now));` +
    `while(performance.now()<until);last=performance.now();}` +
    `post(message,...rest);};}${refusing ? refuses : ""}${late ? waits : ""}`;
}

// The site's workers run its script from its address: the slow one runs it
// from a module of its own, served beside it (the site's content security
// policy starts workers from its own files only), that slows it first. An
// import declaration would run the script before the slowing; refusing
// must come before the script listens, and imports it later.
function slowWorker(target, slowly, { refusing = false }) {
  if (target.kind !== "site") return {};
  const script = JSON.stringify(`./${readdirSync(target.folder).find((name) => /^tombrel-[0-9a-f]+\.js$/.test(name))}`);
  return { [SLOW_WORKER]: `${slowly}${refusing ? `import(${script});` : `import ${script};`}` };
}

// Tells the page it has WORKERS cores, and keeps in it a record of its
// workers, started and stopped, of the shares it asked them to cut, and of
// every value its progress bar shows. The first worker it starts for the
// WAV runs at a fraction of the others' pace, as on a phone's small core,
// with the code `slowly` run before its script.
function watch(page, slowly) {
  return page.evaluate((workers, slowly, slowWorker) => {
    Object.defineProperty(navigator, "hardwareConcurrency", { value: workers, configurable: true });
    const started = new Set();
    const stopped = new Set();
    let cuts = 0;
    let drops = 0;
    let shares = 0;
    const RealWorker = window.Worker;
    window.Worker = class extends RealWorker {
      constructor(url, options) {
        const slow = started.size === 0;
        // The single file's workers run its script from a data: URL, which
        // the slow one's begins with the slowing; the site's, from its file.
        const own = !slow ? url : String(url).startsWith("data:")
          ? String(url).replace(/^data:[^,]*,/, (head) => head + encodeURIComponent(slowly))
          : new URL(slowWorker, location.href).href;
        super(own, options);
        started.add(this);
      }

      postMessage(message, ...rest) {
        if (message?.type === "cut") cuts++;
        if (message?.type === "drop") drops++;
        if (message?.type === "share") shares++;
        super.postMessage(message, ...rest);
      }

      terminate() {
        stopped.add(this);
        super.terminate();
      }
    };
    window.workersSeen = () => ({ started: started.size, stopped: stopped.size });
    window.cutsSeen = () => cuts;
    window.dropsSeen = () => drops;
    window.sharesSeen = () => shares;
    const bar = document.getElementById("wav-progress");
    window.progressSeen = [];
    new MutationObserver(() => window.progressSeen.push(bar.value))
      .observe(bar, { attributes: true, attributeFilter: ["value"] });
  }, WORKERS, slowly, SLOW_WORKER);
}

const wavShown = () => !document.getElementById("wav-file").hidden;

// Reads the WAV the page offers, in the page, and measures it there.
function measureWav(page) {
  return page.evaluate(async (silence, sound) => {
    const link = document.getElementById("wav-file");
    const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
    const view = new DataView(bytes.buffer);
    const tag = (at) => String.fromCharCode(...[0, 1, 2, 3].map((i) => view.getUint8(at + i)));
    const chunks = {};
    for (let at = 12; at + 8 <= view.byteLength; at += 8 + view.getUint32(at + 4, true)) {
      chunks[tag(at)] = { at: at + 8, size: view.getUint32(at + 4, true) };
    }
    const format = chunks["fmt "].at;
    const channels = view.getUint16(format + 2, true);
    const bits = view.getUint16(format + 14, true);
    const data = chunks.data;
    const frames = data.size / (channels * bits / 8);
    const rate = view.getUint32(format + 4, true);
    let peak = 0;
    let firstSound = -1;
    let lastAboveSilence = -1;
    for (let frame = 0; frame < frames; frame++) {
      for (let channel = 0; channel < channels; channel++) {
        const level = Math.abs(view.getInt16(data.at + 2 * (frame * channels + channel), true)) / 32768;
        peak = Math.max(peak, level);
        if (level >= sound && firstSound < 0) firstSound = frame;
        if (level >= silence) lastAboveSilence = frame;
      }
    }
    return {
      download: link.download,
      riff: tag(0) + tag(8),
      formatTag: view.getUint16(format, true),
      channels,
      rate,
      bits,
      seconds: frames / rate,
      peak,
      firstSoundSeconds: firstSound / rate,
      lastSoundSeconds: lastAboveSilence / rate,
    };
  }, SILENCE, SOUND);
}

// The WAV the page offers sounds as one pass of the synthesizer over `midi`.
async function assertOnePass(page, midi) {
  const rendered = await pageWavSamples(page);
  return assertSameAsOnePass(rendered, midi);
}

async function assertSameAsOnePass(rendered, midi) {
  const frames = rendered.length / 2;
  const reference = await onePassSteps(midi, pageSoundFont(PAGE), frames);
  const same = compareSteps(reference, rendered);
  assert.equal(same.frames, frames, `only ${same.frames} of ${frames} frames line up`);
  assert.ok(same.correlation >= SAME_CORRELATION, `correlation ${same.correlation} with one pass`);
  assert.ok(same.most <= SAME_MOST_STEPS, `a sample is ${same.most} steps off one pass`);
}

// A worker asked to cut its share may be too far on to: the worker that
// had started on the rest drops it, and the share is rendered whole.
function defineRefusedCut(engine, target) {
  test(`${engine}, ${target.name}: a share too far on to cut is rendered whole, and the rest begun for it is dropped`, async () => {
    const expected = nativePiece(CLOCK, ZONE);
    const { page, errors } = await openPiece(engine, target, CLOCK, { refusing: true });
    await page.click("#wav");
    await page.waitForFunction(wavShown, { timeout: RENDER_TIMEOUT_MS });
    const [cuts, drops] = await page.evaluate(() => [window.cutsSeen(), window.dropsSeen()]);
    assert.ok(drops >= 1 && drops <= cuts, `${cuts} cuts asked for, ${drops} rests begun for them dropped`);
    await assertOnePass(page, expected.bytes);
    assert.deepEqual(await page.evaluate(() => window.workersSeen()), { started: WORKERS, stopped: WORKERS });
    assert.deepEqual(errors, []);
    await page.close();
  });
}

// The other workers finish their shares before the slow one has told how
// fast it goes: they wait for it, rather than leave it the whole share.
function defineLateStart(engine, target) {
  test(`${engine}, ${target.name}: a worker that starts late has its share taken over`, async () => {
    const expected = nativePiece(CLOCK, ZONE);
    const { page, errors } = await openPiece(engine, target, CLOCK, { late: true });
    await page.click("#wav");
    await page.waitForFunction(wavShown, { timeout: RENDER_TIMEOUT_MS });
    assert.ok(await page.evaluate(() => window.cutsSeen()) >= 1, "no share was cut and taken over");
    await assertOnePass(page, expected.bytes);
    assert.deepEqual(await page.evaluate(() => window.workersSeen()), { started: WORKERS, stopped: WORKERS });
    assert.deepEqual(errors, []);
    await page.close();
  });
}

// The MP3 pressed for once the WAV is made: encoded from that WAV, with no
// render of its own, an MP3 with its ID3 tag first; `measured`, as ffmpeg
// reads it, the WAV's sound at a smaller size.
async function assertMp3OfWav(page, { name, wav, measured }) {
  const rendered = () => page.evaluate(() => [window.sharesSeen(), document.getElementById("wav-file").href]);
  const before = await rendered();
  await page.click("#mp3");
  await page.waitForFunction(() => !document.getElementById("mp3-file").hidden, { timeout: RENDER_TIMEOUT_MS });
  assert.deepEqual(await rendered(), before, "the MP3 rendered the WAV again");
  assert.equal(await page.$eval("#mp3-file", (link) => link.download), name.replace(/\.mid$/, ".mp3"));
  const mp3 = await pageFileBytes(page, "mp3-file");
  assert.equal(mp3.subarray(0, 3).toString("latin1"), "ID3");
  if (!measured) return;
  const found = measureMp3(mp3, wav);
  assert.deepEqual([found.codec, found.rate, found.channels], ["mp3", SAMPLE_RATE, 2]);
  assert.ok(found.bitrate >= LEAST_MP3_BITRATE, `${found.bitrate} bit/s`);
  assert.equal(found.title, name.replace(/\.mid$/, ""));
  assert.ok(mp3.length <= MOST_MP3_SHARE_OF_WAV * 2 * wav.length, `${mp3.length} bytes of MP3 for ${2 * wav.length} of WAV`);
  assert.ok(Math.abs(found.seconds - found.wavSeconds) <= MP3_LENGTH_SECONDS,
    `${found.seconds} s decoded against the WAV's ${found.wavSeconds} s`);
  assert.ok(found.correlation >= MP3_CORRELATION, `correlation ${found.correlation} with the WAV, ${found.shift} frames apart`);
}

function defineRender(engine, target, { mp3 } = {}) {
  test(`${engine}, ${target.name}: WAV renders the whole piece and its decay, stereo at 44.1 kHz, as one pass would, with a steady bar, the slow worker's share cut and taken over, pressed first leaving the sounds to be set up once it is done${mp3 ? "; MP3 encodes that WAV" : ""}`, async () => {
    const expected = nativePiece(CLOCK, ZONE);
    const piece = readPiece(expected.bytes);
    const firstNote = Math.min(...piece.tracks.map((track) => track.notes[0].start));
    const lastEnd = Math.max(...piece.tracks.flatMap((track) => track.notes.map((note) => note.start + note.length)));

    const { page, errors } = await openPiece(engine, target, CLOCK);
    // Pressed twice at once, it renders once. The first press is the
    // page's first gesture.
    await page.evaluate(() => {
      const wav = document.getElementById("wav");
      wav.addEventListener("click", () => wav.click(), { once: true });
    });
    await page.click("#wav");
    await page.waitForFunction(wavShown, { timeout: RENDER_TIMEOUT_MS });
    await assertSoundsLeftUntilDone(page);
    const progress = await page.evaluate(() => window.progressSeen);
    const workers = await page.evaluate(() => window.workersSeen());
    const cuts = await page.evaluate(() => window.cutsSeen());
    const wav = await measureWav(page);

    assert.equal(wav.download, expected.name.replace(/\.mid$/, ".wav"));
    assert.deepEqual([wav.riff, wav.formatTag, wav.channels, wav.rate, wav.bits], ["RIFFWAVE", 1, 2, SAMPLE_RATE, 16]);
    assert.ok(wav.seconds >= piece.duration && wav.seconds <= piece.duration + LONGEST_DECAY_SECONDS,
      `${wav.seconds} s of WAV for a piece of ${piece.duration} s`);
    assert.ok(wav.peak > 0.1 && wav.peak < 1, `peak ${wav.peak}`);
    assert.ok(wav.firstSoundSeconds >= firstNote - 0.01 && wav.firstSoundSeconds < firstNote + 0.1,
      `first sound at ${wav.firstSoundSeconds} s, first note at ${firstNote} s`);
    assert.ok(wav.lastSoundSeconds >= lastEnd, `silent from ${wav.lastSoundSeconds} s, before the last note ends at ${lastEnd} s`);
    assert.ok(wav.seconds - wav.lastSoundSeconds < AFTER_DECAY_SECONDS,
      `${wav.seconds - wav.lastSoundSeconds} s of silence after the decay`);

    const samples = await pageWavSamples(page);
    await assertSameAsOnePass(samples, expected.bytes);
    if (mp3) await assertMp3OfWav(page, { name: expected.name, wav: samples, measured: mp3 === "measured" });

    assert.deepEqual(workers, { started: WORKERS, stopped: WORKERS }, "workers started and stopped");
    assert.ok(cuts >= 1, "no share was cut and taken over");
    assert.ok(progress.length >= 10, `the progress bar moved ${progress.length} times`);
    assert.deepEqual(progress, [...progress].sort((a, b) => a - b), "the progress bar went back");
    const leaps = progress.map((value, i) => value - (progress[i - 1] ?? 0));
    assert.ok(Math.max(...leaps) <= LONGEST_PROGRESS_STEP, `the progress bar leapt by ${Math.max(...leaps)}`);
    assert.equal(progress.at(-1), 1);
    assert.equal(await page.$eval("#wav-progress", (bar) => bar.hidden), true);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

// Waits until the WAV of the piece shown is under way, its bar past `done`.
async function renderUnderWay(page, done = 0.05) {
  await page.click("#wav");
  await page.waitForFunction((least) => document.getElementById("wav-progress").value > least,
    { timeout: RENDER_TIMEOUT_MS }, done);
}

function controls(page) {
  return page.evaluate(() => ({
    bar: !document.getElementById("wav-progress").hidden,
    cancel: !document.getElementById("wav-cancel").hidden,
    wav: !document.getElementById("wav").disabled,
    file: !document.getElementById("wav-file").hidden,
    status: document.getElementById("status").textContent,
    workers: window.workersSeen(),
  }));
}

function defineStopping(engine, target) {
  test(`${engine}, ${target.name}: Cancel stops the WAV under way and lets its workers go`, async () => {
    const { page, errors } = await openPiece(engine, target, CLOCK);
    const name = nativePiece(CLOCK, ZONE).name.replace(/\.mid$/, ".wav");
    await renderUnderWay(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), "wav-cancel");
    await page.click("#wav-cancel");
    const after = await controls(page);
    assert.deepEqual(after, {
      bar: false, cancel: false, wav: true, file: false, status: `Stopped making ${name}.`,
      workers: { started: WORKERS, stopped: WORKERS },
    });
    // Nothing it had made turns up later.
    await new Promise((done) => setTimeout(done, 1000));
    assert.deepEqual(await controls(page), after);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`${engine}, ${target.name}: another piece shown stops the WAV under way, and shows only its own WAV's bar`, async () => {
    const { page, errors } = await openPiece(engine, target, CLOCK);
    const other = nativePiece(OTHER_CLOCK, ZONE);
    const name = await page.$eval("#name", (heading) => heading.textContent);
    await renderUnderWay(page, 0.2);
    await page.evaluate((clock) => {
      location.hash = `#t=${clock}`;
    }, OTHER_CLOCK);
    await waitForPiece(page, name);
    assert.deepEqual(await controls(page), {
      bar: false, cancel: false, wav: true, file: false, status: `Composed ${other.name}.`,
      workers: { started: WORKERS, stopped: WORKERS },
    });

    await page.evaluate(() => {
      window.progressSeen = [];
    });
    await page.click("#wav");
    await page.waitForFunction(wavShown, { timeout: RENDER_TIMEOUT_MS });
    const progress = await page.evaluate(() => window.progressSeen);
    assert.ok(progress[0] <= LONGEST_PROGRESS_STEP, `the new piece's bar started at ${progress[0]}`);
    assert.equal(await page.$eval("#wav-file", (link) => link.download), other.name.replace(/\.mid$/, ".wav"));
    assert.deepEqual((await controls(page)).workers, { started: 2 * WORKERS, stopped: 2 * WORKERS });
    assert.deepEqual(errors, []);
    await page.close();
  });
}

// A WAV pressed first leaves the sounds to be set up once it is done.
async function assertSoundsLeftUntilDone(page) {
  await page.waitForFunction(() => performance.getEntriesByName("tombrel:cue").length > 0, { timeout: PATIENCE_MS });
  const [wavEnd, soundsAt] = await page.evaluate(() => {
    const [wav] = performance.getEntriesByName("tombrel:wav");
    return [wav.startTime + wav.duration, performance.getEntriesByName("tombrel:cue")[0].startTime];
  });
  assert.ok(soundsAt >= wavEnd, `the sounds were set up ${Math.round(wavEnd - soundsAt)} ms before the WAV was done`);
}

// Each engine renders on its main target; the single file from disk also
// starts its workers its own way, from the script it holds.
const singleFileFromDisk = allTargets().find((target) => target.kind === "file" && target.transport === "disk");
for (const engine of engines()) {
  const [main] = targets("engine");
  defineRender(engine, main, { mp3: engine === "chromium" ? "measured" : undefined });
  if (singleFileFromDisk.name !== main.name) defineRender(engine, singleFileFromDisk, { mp3: "made" });
  defineStopping(engine, main);
  // How the page takes a refusal or a late start is the same in every engine.
  if (engine === "chromium") {
    defineRefusedCut(engine, main);
    defineLateStart(engine, main);
  }
}
