// How the single file starts a worker on its own script: a page opened
// from disk can start a worker only from a data: URL, and the page's script
// is too long for one, so a small worker from a data: URL is handed the
// script, as runnable() makes it, and runs it.

export const SCRIPT_RUNNER = "data:text/javascript,addEventListener('message',({data})=>" +
  "{new(async()=>{}).constructor(data)()},{once:true})";

// The page's script as the runner takes it.
export function runnable(script) {
  return `"use strict";${script}`;
}
