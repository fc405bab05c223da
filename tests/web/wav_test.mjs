// The WAV the page renders offline, in each engine: stereo 16-bit at
// 44.1 kHz under the .mid's name with .wav, silent until the piece's first
// note, sounding to the end of its last note and on through its decay, and
// ending as that dies away; a progress bar that fills as it renders; no
// errors.
//
// Reads TOMBREL_NATIVE_PROGRAM and what tests/web/engines.mjs reads.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import { readPiece } from "../../web/src/facts.js";
import { waitForPiece } from "./browser.mjs";
import { closeBrowsers, engines, targets, withPage } from "./engines.mjs";
import { nativePiece } from "./native.mjs";

// A short piece from 2100, 149 quarter notes a minute, whose first note
// comes after two seconds of rests.
const CLOCK = 4102446918;
const ZONE = "Asia/Kolkata";
const SAMPLE_RATE = 44100;
// What a decay may add after the last note ends.
const LONGEST_DECAY_SECONDS = 10;
// Below this a sample is silence, above it sound: -60 dB and -40 dB of full scale.
const SILENCE = 0.001;
const SOUND = 0.01;
// How soon after the decay has died away the file ends.
const AFTER_DECAY_SECONDS = 0.01;
const RENDER_TIMEOUT_MS = 120000;
after(closeBrowsers);

// Engines whose WAV is known to fail, and why: run, reported, not counted.
const KNOWN_FAILURES = {
  firefox: "Firefox has no OfflineAudioContext.suspend, which the page's progress steps use",
};

// Reads the WAV the page offers, in the page, and measures it there.
function measureWav(page) {
  return page.evaluate(async (silence, sound) => {
    const link = document.getElementById("wav-file");
    const view = new DataView(await (await fetch(link.href)).arrayBuffer());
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

async function renderAndMeasure(engine, target) {
  const expected = nativePiece(CLOCK, ZONE);
  const piece = readPiece(expected.bytes);
  const firstNote = Math.min(...piece.tracks.map((track) => track.notes[0].start));
  const lastEnd = Math.max(...piece.tracks.flatMap((track) => track.notes.map((note) => note.start + note.length)));

  await withPage(engine, target, `#t=${CLOCK}`, { zone: ZONE }, async ({ page, errors }) => {
    await waitForPiece(page);
    await page.evaluate(() => {
      const bar = document.getElementById("wav-progress");
      window.progressSeen = [];
      new MutationObserver(() => window.progressSeen.push(bar.value)).observe(bar, { attributes: true });
    });
    await page.click("#wav");
    // Done, or given up with a message.
    await page.waitForFunction(() => !document.getElementById("wav-file").hidden ||
      !document.getElementById("wav").disabled, { timeout: RENDER_TIMEOUT_MS, polling: 100 });
    assert.equal(await page.$eval("#wav-file", (link) => link.hidden), false,
      await page.$eval("#status", (status) => status.textContent));
    const progress = await page.evaluate(() => window.progressSeen);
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

    assert.ok(progress.length >= 10, `the progress bar moved ${progress.length} times`);
    assert.deepEqual(progress, [...progress].sort((a, b) => a - b), "the progress bar went back");
    assert.equal(await page.$eval("#wav-progress", (bar) => bar.hidden), true);
    assert.deepEqual(errors, []);
  });
}

// A render takes many seconds of a core: it runs once an engine, on its
// main target. How the sounds arrive on the others, Play tests.
for (const engine of engines()) {
  for (const target of targets("engine")) {
    test(`${engine}, ${target.name}: WAV renders the whole piece and its decay, stereo at 44.1 kHz, with a progress bar`,
      { todo: KNOWN_FAILURES[engine] }, () => renderAndMeasure(engine, target));
  }
}
