// What every part of tools/perf-web shares: where the repository is, the
// worked example, the zone the page runs in, and how a figure is told,
// summed up and failed.

import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { workedExample } from "../../tests/web/native.mjs";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const worked = workedExample();
export const ZONE = "UTC";

export function fail(message) {
  console.error(`perf-web: ${message}`);
  process.exit(2);
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// A row of the figures' table.
export function row(figure, measured, budget, within, quick) {
  return `| ${figure} | ${measured} | ${budget} | ${quick ? "-" : within ? "yes" : "NO"} |`;
}

export function seconds(values) {
  return `${median(values).toFixed(2)} s`;
}
