// The site's first script, inline in index.html: it asks for the page's
// script only once the first contentful paint has been shown, so that its
// download never holds that paint back; the page's text and controls show
// while it arrives. Where paints are not reported, or a hidden page paints
// nothing, it is asked for a little later. Opened from disk, a page may
// load nothing beside it, so the site says what to open instead.

import pageScript from "tombrel:script-name";

const SCRIPT_AT_LATEST_MS = 3000;
const FROM_DISK = "This is the site's folder, which works only from a web server: a page opened from disk " +
  "may load nothing beside it. Serve the folder (python3 -m http.server in it, say) and open it at its address, " +
  "or open tombrel.html, the page as one file, which works from disk.";

let asked = false;
const load = () => {
  if (!asked) import(pageScript);
  asked = true;
};

if (location.protocol === "file:") {
  const problem = document.getElementById("problem");
  problem.textContent = FROM_DISK;
  problem.hidden = false;
} else if (PerformanceObserver.supportedEntryTypes?.includes("paint")) {
  setTimeout(load, SCRIPT_AT_LATEST_MS);
  new PerformanceObserver((list, observer) => {
    if (list.getEntriesByName("first-contentful-paint").length === 0) return;
    observer.disconnect();
    setTimeout(load);
  }).observe({ type: "paint", buffered: true });
} else {
  setTimeout(load, SCRIPT_AT_LATEST_MS);
  requestAnimationFrame(() => setTimeout(load));
}
