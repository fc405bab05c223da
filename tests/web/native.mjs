// The console program, run in an empty temporary folder with its clock held
// at a second by faketime, in a time zone: the piece the page must match.

import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const nativeProgram = process.env.TOMBREL_NATIVE_PROGRAM;

// { name, bytes } of the one file the program wrote, checked against its report.
export function nativePiece(clock, zone) {
  const folder = mkdtempSync(join(tmpdir(), "tombrel-native-"));
  try {
    const run = spawnSync("faketime", ["-f", String(clock), nativeProgram], {
      cwd: folder,
      env: { ...process.env, TZ: zone, FAKETIME_FMT: "%s" },
      encoding: "utf8",
    });
    const files = readdirSync(folder);
    if (run.status !== 0 || files.length !== 1 || !run.stdout.includes(`in the file ${files[0]}.`)) {
      throw new Error(`${nativeProgram} at ${clock} in ${zone}: status ${run.status}, wrote ${files}, ` +
        `said ${run.stdout}${run.stderr}`);
    }
    return { name: files[0], bytes: new Uint8Array(readFileSync(join(folder, files[0]))) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// Clocks and zones where a name could go wrong: the worked example, the
// last second a 32-bit time_t holds and the first it does not, 2040 and
// 2100, the hour that repeats when London's clocks go back (two pieces,
// one name), zones half an hour off and a day apart.
export const CLOCKS_AND_ZONES = [
  { clock: 1086617002, zone: "UTC" },
  { clock: 0, zone: "America/Los_Angeles" },
  { clock: 2147483647, zone: "UTC" },
  { clock: 2147483648, zone: "Europe/Berlin" },
  { clock: 2222222222, zone: "America/New_York" },
  { clock: 4102444800, zone: "Asia/Kolkata" },
  { clock: 4133980799, zone: "Pacific/Kiritimati" },
  { clock: 1635640200, zone: "Europe/London" },
  { clock: 1635643800, zone: "Europe/London" },
  { clock: 1710000000, zone: "Australia/Lord_Howe" },
  { clock: 1893456000, zone: "America/St_Johns" },
];

// The worked example's figures from tests/worked_example.txt: CLOCK, NAME,
// TEMPO, PROGRAMS (as numbers) and the rest.
export function workedExample() {
  const text = readFileSync(new URL("../worked_example.txt", import.meta.url), "utf8");
  const figures = {};
  for (const line of text.split("\n")) {
    const match = /^([A-Z_]+)=(.*)$/.exec(line);
    if (!match) continue;
    const value = match[2].replace(/^'(.*)'$/, "$1");
    figures[match[1]] = /^\d+( \d+)*$/.test(value) && value.includes(" ") ? value.split(" ").map(Number)
      : /^\d+$/.test(value) ? Number(value) : value;
  }
  return figures;
}
