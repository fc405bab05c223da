// How the single file starts a worker on its own script: a page opened
// from disk can start a worker only from a data: URL, so the script itself
// is one, run as the module it is. Such a worker takes the page's content
// security policy, which forbids eval, so the script is not handed over as
// text to be run.

export function ownScriptUrl(script) {
  return `data:text/javascript;charset=utf-8,${encodeURIComponent(script)}`;
}

export const OWN_SCRIPT_WORKER = { type: "module" };
