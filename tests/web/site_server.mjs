// A static host for the site in tests: it serves a folder under a path of
// its own, as a user's host would, and lets a test swap in a new build,
// hold back some files, read what was asked for, and stop and start again
// on the same address. Every answer says "no-store", so the browser's HTTP
// cache never holds a file and, with the server stopped, only the site's
// service worker can answer. The content types and free ports are shared
// by the tests' other servers.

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
// The host's own page outside the site, from which a test can look at the
// site's service worker without being one of its pages.
const OUTSIDE = "<!doctype html><html lang=\"en\"><title>Another page</title><p>Not the site.</p></html>";

export async function serveSite(folder, { base = "/tombrel/" } = {}) {
  let root = folder;
  let port = 0;
  const held = [];  // [pattern, [answers waiting]]
  const requests = [];  // paths asked for, in order
  const served = [];  // paths answered with a file

  async function answer(request, response) {
    const path = decodeURIComponent(new URL(request.url, "http://host").pathname);
    requests.push(path);
    const headers = { "Cache-Control": "no-store" };
    if (!path.startsWith(base)) {
      response.writeHead(path === "/" ? 200 : 404, { ...headers, "Content-Type": contentType("index.html") }).end(OUTSIDE);
      return;
    }
    const name = normalize(path.slice(base.length) || "index.html");
    const hold = held.find(([pattern]) => pattern.test(name));
    if (hold) await new Promise((release) => hold[1].push(release));
    try {
      const bytes = await readFile(join(root, name));
      served.push(path);
      response.writeHead(200, { ...headers, "Content-Type": contentType(name) })
        .end(bytes);
    } catch {
      response.writeHead(404, headers).end();
    }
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
    served,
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
