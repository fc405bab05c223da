// The page's User Timing measures, for DevTools and tools/perf-web. Only
// the latest of each name is kept, so that a long session does not pile
// them up; a reader that wants every one observes them as they come.

export function measureLatest(name, start) {
  performance.clearMeasures(name);
  performance.measure(name, { start, end: performance.now() });
}

// Runs the work and records its time under `name`.
export function timed(name, work) {
  const start = performance.now();
  const result = work();
  measureLatest(name, start);
  return result;
}
