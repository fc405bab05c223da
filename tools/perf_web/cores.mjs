// The cores a measure runs on: a Chromium held to some of them, the cores
// this process may use, and a command timed on given cores.

import { spawnSync } from "node:child_process";
import { chmodSync, readFileSync, writeFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { findChromium } from "../../tests/web/browser.mjs";
import { fail } from "./common.mjs";

// A Chromium whose every process runs on the given cores ("0", "0-3"): a
// wrapper around it, since the browser starts its own helpers.
export function chromiumOn(folder, cores) {
  const wrapper = join(folder, `chromium-on-${cores}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${cores} ${findChromium()} "$@"\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

// The cores this process may run on.
export function allowedCores() {
  try {
    const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync("/proc/self/status", "utf8"))[1];
    return list.split(",").flatMap((range) => {
      const [from, to = from] = range.split("-").map(Number);
      return Array.from({ length: to - from + 1 }, (_, i) => from + i);
    });
  } catch {
    return Array.from({ length: availableParallelism() }, (_, i) => i);
  }
}

export function firstCore(cores) {
  return cores.split(/[-,]/)[0];
}

export function coreCount(cores) {
  return cores.split(",").reduce((sum, range) => {
    const [from, to = from] = range.split("-").map(Number);
    return sum + to - from + 1;
  }, 0);
}

// Seconds that a command takes, run on the given cores.
export function timedRun(cores, command, args) {
  const started = process.hrtime.bigint();
  const run = spawnSync("taskset", ["-c", cores, command, ...args], { stdio: ["ignore", "ignore", "pipe"], encoding: "utf8" });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (run.status !== 0) fail(`${command} ${args.join(" ")}: status ${run.status}: ${run.stderr}`);
  return seconds;
}
