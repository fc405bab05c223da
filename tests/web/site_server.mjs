// A static host for the site in tests: it serves a folder under a path of
// its own, as a user's host would, and lets a test swap in a new build,
// hold back some files, read what was asked for, and stop and start again
// on the same address. By default every answer says "no-store", so the
// browser's HTTP cache never holds a file and, with the server stopped,
// only the site's service worker can answer. With `caching: "host"` it
// answers as a careful host does: a file whose name carries its content's
// hash may be kept for ever, and any other is asked about again each time,
// answered "not modified" when the browser's copy is the one served. With a
// `link`, every answer waits `delayMs` before it starts and they all share
// one link of `bitsPerSecond`, as on a slow mobile network (no compression).
// The content types and free ports are shared by the tests' other servers.

import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css", ".json": "application/json", ".webmanifest": "application/manifest+json",
  ".wasm": "application/wasm", ".png": "image/png", ".svg": "image/svg+xml", ".ico": "image/x-icon",
  ".txt": "text/plain; charset=utf-8",
};

// The Content-Type a plain host gives a file of this name.
export function contentType(name) {
  return TYPES[extname(name)] ?? "application/octet-stream";
}

// A port on 127.0.0.1 that nothing listens on just now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}
// A name that carries a hash of its content, "name-0123456789ab.ext".
const HASHED_NAME = /-[0-9a-f]{12}\.[a-z0-9]+$/;
const KEEP_FOR_EVER = "public, max-age=31536000, immutable";
const ASK_AGAIN = "no-cache";
// What the link sends at a time: 20 ms of a 1.6 Mbit/s link.
const LINK_CHUNK_BYTES = 4096;

const sleep = (milliseconds) => new Promise((done) => setTimeout(done, Math.max(0, milliseconds)));

// One link shared by every answer: each chunk of each answer takes its turn
// on it, so answers side by side share its rate, and none goes faster.
function sharedLink({ bitsPerSecond, delayMs }) {
  let free = 0;  // when the link has sent all it was given, ms
  return {
    delay: () => sleep(delayMs),
    async send(response, bytes) {
      for (let at = 0; at < bytes.length && !response.destroyed; at += LINK_CHUNK_BYTES) {
        const chunk = bytes.subarray(at, at + LINK_CHUNK_BYTES);
        free = Math.max(performance.now(), free) + (chunk.length * 8000) / bitsPerSecond;
        await sleep(free - performance.now());
        response.write(chunk);
      }
      response.end();
    },
  };
}

const instantly = { delay: async () => {}, send: async (response, bytes) => response.end(bytes) };

function cacheHeaders(name, caching) {
  if (caching !== "host") return { "Cache-Control": "no-store" };
  return { "Cache-Control": HASHED_NAME.test(name) ? KEEP_FOR_EVER : ASK_AGAIN };
}

function entityTag(bytes) {
  return `"${createHash("sha256").update(bytes).digest("hex").slice(0, 16)}"`;
}

// The host's own page outside the site, from which a test can look at the
// site's service worker without being one of its pages.
const OUTSIDE = "<!doctype html><html lang=\"en\"><title>Another page</title><p>Not the site.</p></html>";

// files, { name: text }, are served beside the site's own, as a test's
// stand-ins that the site's policy lets it load from its own origin.
export async function serveSite(folder, { base = "/tombrel/", caching = "none", link, files = {} } = {}) {
  const wire = link ? sharedLink(link) : instantly;
  let root = folder;
  let port = 0;
  const held = [];  // [pattern, [answers waiting]]
  const requests = [];  // paths asked for, in order
  const askedAt = [];  // when each was asked for, ms since 1970
  const served = [];  // paths answered with a file
  const notModified = [];  // paths answered "not modified"

  async function answer(request, response) {
    const path = decodeURIComponent(new URL(request.url, "http://host").pathname);
    requests.push(path);
    askedAt.push(Date.now());
    await wire.delay();
    if (!path.startsWith(base)) {
      response.writeHead(path === "/" ? 200 : 404, { "Cache-Control": "no-store", "Content-Type": contentType("index.html") })
        .end(OUTSIDE);
      return;
    }
    const name = normalize(path.slice(base.length) || "index.html");
    const headers = cacheHeaders(name, caching);
    const hold = held.find(([pattern]) => pattern.test(name));
    if (hold) await new Promise((release) => hold[1].push(release));
    let bytes;
    try {
      bytes = Object.hasOwn(files, name) ? Buffer.from(files[name]) : await readFile(join(root, name));
    } catch {
      response.writeHead(404, headers).end();
      return;
    }
    if (caching === "host") {
      headers.ETag = entityTag(bytes);
      if (request.headers["if-none-match"] === headers.ETag) {
        notModified.push(path);
        response.writeHead(304, headers).end();
        return;
      }
    }
    served.push(path);
    response.writeHead(200, { ...headers, "Content-Type": contentType(name), "Content-Length": bytes.length });
    await wire.send(response, bytes);
  }

  let server;
  let sockets = new Set();
  async function start() {
    server = createServer((request, response) => {
      answer(request, response).catch(() => response.destroy());
    });
    sockets = new Set();
    server.on("connection", (socket) => {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    });
    await new Promise((listening) => server.listen(port, "127.0.0.1", listening));
    port = server.address().port;
  }
  await start();

  return {
    url: (path = "") => `http://127.0.0.1:${port}${base}${path}`,
    origin: () => `http://127.0.0.1:${port}`,
    // A new build deployed: the folder is replaced whole.
    deploy(newFolder) {
      root = newFolder;
    },
    // Files whose name matches wait until release() is called.
    hold(pattern) {
      const entry = [pattern, []];
      held.push(entry);
      return () => {
        held.splice(held.indexOf(entry), 1);
        entry[1].forEach((release) => release());
      };
    },
    requests,
    askedAt,
    served,
    notModified,
    // Refuses connections from now on, as a device offline finds.
    async stop() {
      if (!server.listening) return;
      const closed = new Promise((done) => server.close(done));
      sockets.forEach((socket) => socket.destroy());
      await closed;
    },
    start,
  };
}
