// tools/perf-web's figures for the MP3: made from a press of MP3 in the
// page (its WAV rendered and then encoded, under one progress bar), timed
// against the WAV's own time on the same cores, and read back by ffmpeg:
// its bitrate, its size against the WAV's, its length decoded against the
// WAV's, and its sound lined up against the WAV's.

import { openPage, pageUrl, waitForPiece } from "../../tests/web/browser.mjs";
import { measureMp3 } from "../../tests/web/audio_files.mjs";
import { pageWavSamples } from "../../tests/web/one_pass.mjs";
import { pageFileBytes } from "../../tests/web/page_files.mjs";

const LEAST_BITRATE = 128000;
const MOST_SHARE_OF_WAV = 1 / 5;
const MOST_LENGTH_MS = 50;
const LEAST_CORRELATION = 0.99;
const MOST_TIMES_WAV = 3;
const TIMEOUT_MS = 300000;

// The MP3 of the piece at `clock`, pressed for `runs` times in `browser`
// (a fresh page each time): { seconds, renderSeconds } of each run, from
// the press to the file and to its WAV, and the last run's files: { mp3,
// wav } (the MP3's bytes, the WAV's samples).
export async function mp3Runs({ browser, page, clock, zone, runs }) {
  const times = { seconds: [], renderSeconds: [] };
  let files;
  for (let run = 0; run < runs; run++) {
    const { page: tab, errors } = await openPage(browser, pageUrl(page, `#t=${clock}`), { zone });
    await waitForPiece(tab);
    await tab.click("#mp3");
    await tab.waitForFunction(() => !document.getElementById("mp3-file").hidden, { timeout: TIMEOUT_MS });
    const [mp3Ms, wavMs] = await tab.evaluate(() => ["tombrel:mp3", "tombrel:wav"]
      .map((name) => performance.getEntriesByName(name)[0].duration));
    times.seconds.push(mp3Ms / 1000);
    times.renderSeconds.push(wavMs / 1000);
    if (run === runs - 1) files = { mp3: await pageFileBytes(tab, "mp3-file"), wav: await pageWavSamples(tab) };
    await tab.close();
    if (errors.length > 0) throw new Error(errors.join("\n"));
  }
  return { ...times, ...files };
}

// The table's rows for the MP3 of `what`, against the WAV's median time on
// the same cores (`wavSeconds`); row(figure, measured, budget, within) as
// tools/perf-web writes them.
export function mp3Rows({ runs, wavSeconds, what, cores, median, row }) {
  const found = measureMp3(runs.mp3, runs.wav);
  const wavBytes = 2 * runs.wav.length;
  const lengthMs = 1000 * Math.abs(found.seconds - found.wavSeconds);
  const seconds = median(runs.seconds);
  return [
    row(`the MP3 of ${what}, from the press, on ${cores} (its WAV ${median(runs.renderSeconds).toFixed(2)} s of it), ` +
      `against ${MOST_TIMES_WAV} times the WAV's time`, `${seconds.toFixed(2)} s`,
      `≤ ${(MOST_TIMES_WAV * wavSeconds).toFixed(2)} s`, seconds <= MOST_TIMES_WAV * wavSeconds),
    row(`the MP3 of ${what}: bitrate, as ffprobe reads it`, `${found.bitrate / 1000} kbit/s`, `≥ ${LEAST_BITRATE / 1000} kbit/s`,
      found.bitrate >= LEAST_BITRATE),
    row(`the MP3 of ${what}: size, against the WAV's ${wavBytes.toLocaleString("en")} bytes`,
      `${runs.mp3.length.toLocaleString("en")} bytes, 1/${(wavBytes / runs.mp3.length).toFixed(1)}`, "≤ 1/5",
      runs.mp3.length <= MOST_SHARE_OF_WAV * wavBytes),
    row(`the MP3 of ${what} decoded by ffmpeg: its length against the WAV's ${found.wavSeconds.toFixed(3)} s`,
      `${found.seconds.toFixed(3)} s, ${lengthMs.toFixed(0)} ms off`, `≤ ${MOST_LENGTH_MS} ms`, lengthMs <= MOST_LENGTH_MS),
    row(`the MP3 of ${what} decoded, lined up with the WAV (${found.shift} frames): correlation`,
      found.correlation.toFixed(5), `≥ ${LEAST_CORRELATION}`, found.correlation >= LEAST_CORRELATION),
  ];
}
