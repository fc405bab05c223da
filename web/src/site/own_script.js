// How the single file runs a script it holds as text: a page opened from
// disk may load a worklet, a module or a worker only from a data: URL, so
// the script is one. Its own script starts its workers so, run as the
// module it is: such a worker takes the page's content security policy,
// which forbids eval, so the script is not handed over as text to be run.

export function ownScriptUrl(script) {
  return `data:text/javascript;charset=utf-8,${encodeURIComponent(script)}`;
}

export const OWN_SCRIPT_WORKER = { type: "module" };
