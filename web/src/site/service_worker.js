// The site's service worker: it keeps one build of the site, every file of
// it, in a cache named after that build, and answers the page from there,
// so that after a first visit the site works offline. The files of
// KEPT_ON_USE (the MP3 encoder, the score view), which a first visit need
// not fetch, it keeps as they are first fetched through it.
//
// The page registers it only once its first sound no longer waits on the
// network, so its copying never shares the link with that sound; and it
// asks the host only for what it does not already have: a file whose name
// carries its content's hash is the same in any build, so one that an
// earlier build's cache or the browser's HTTP cache holds (where the page
// has just fetched it) is taken from there.
//
// A new build is taken up only whole: its worker copies all of its files
// while the old one still serves, waits until no page of the old build is
// open, or until a page asks it to take over at once ("switch"), and only
// then takes over and deletes the old build's cache. Every page of the old
// build then loads again (site.js), so a page is served by one build from
// its first byte to its last.

/* build */
const CACHE = `${CACHE_PREFIX}${BUILD}`;
const SCOPE = new URL("./", self.location).pathname;
const SWITCH = "switch";
const HASHED_NAME = /-[0-9a-f]{12}\.[a-z0-9]+$/;

self.addEventListener("install", (event) => {
  event.waitUntil(keep());
});

self.addEventListener("message", (event) => {
  if (event.data === SWITCH) self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(forgetOtherBuilds().then(() => self.clients.claim()));
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method !== "GET" || url.origin !== self.location.origin) return;
  const page = request.mode === "navigate" && (url.pathname === SCOPE || url.pathname === `${SCOPE}${INDEX}`);
  const keptOnUse = KEPT_ON_USE.some((name) => url.pathname === `${SCOPE}${name}`);
  event.respondWith(answer(page ? INDEX : request, { keep: keptOnUse }));
});

async function answer(request, { keep }) {
  const cache = await caches.open(CACHE);
  const kept = await cache.match(request);
  if (kept) return kept;
  const response = await fetch(request);
  if (keep && response.ok) await cache.put(request, response.clone());
  return response;
}

// index.html is asked for again each time: the HTTP cache may still hold
// the old build's (a host answers "not modified" where it holds the same);
// and the page must be the one this worker was built with, not one of a
// deployment still being copied.
async function keep() {
  const cache = await caches.open(CACHE);
  await Promise.all(FILES.map(async (name) => {
    const kept = HASHED_NAME.test(name) ? await caches.match(name) : undefined;
    if (kept) return cache.put(name, kept);
    return cache.add(new Request(name, { cache: name === INDEX ? "no-cache" : "default" }));
  }));
  const page = await (await cache.match(INDEX)).arrayBuffer();
  if ((await sha256(page)) !== INDEX_SHA256) {
    await caches.delete(CACHE);
    throw new Error(`${INDEX} is not this build's`);
  }
}

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

async function forgetOtherBuilds() {
  const names = await caches.keys();
  await Promise.all(names.filter((name) => name.startsWith(CACHE_PREFIX) && name !== CACHE)
    .map((name) => caches.delete(name)));
}
