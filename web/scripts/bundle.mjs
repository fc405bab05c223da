// Makes the page twice over, from the same sources:
//
// - the single file, tombrel.html: its style, its scripts with the
//   WebAssembly module, the synthesizer's worklet, the trimmed SoundFont,
//   its icon and the licences of everything inside it, so that it works
//   opened from disk, where a page may load nothing beside it;
// - the site, a folder to copy to any static host: index.html, a small page
//   that shows a piece as soon as its one script has run, and beside it
//   the sounds (the worklet, and the SoundFont split into its samples and
//   the rest), the icons and the web app manifest under names that carry a
//   hash of their content (so a host may cache them for ever), and the
//   service worker that keeps the whole build for use offline.
//
// Usage: node bundle.mjs --module tombrel_module.cjs --soundfont tombrel.sf3
//          --licence NAME=FILE ... --out tombrel.html --site site/

import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import * as esbuild from "esbuild";
import { toBase85 } from "../src/site/base85.js";
import { THEME_COLOUR, iconPng, iconSvg } from "./icons.mjs";
import { splitBySample } from "./trim_soundfont.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const src = join(web, "src");
const WORKLET = join(web, "node_modules/spessasynth_lib/dist/spessasynth_processor.min.js");
// The worklet decodes the SoundFont with its own copy of stb-vorbis; the
// page's script loads its copy only where it decodes, in the WAV's workers.
const VORBIS_IN_WORKERS = join(src, "wav/vorbis_in_workers.js");
// What the page still runs in: module scripts with top-level await.
const TARGETS = ["chrome89", "firefox89", "safari15", "edge89"];
const HASH_LENGTH = 12;
const PNG_ICON_SIZES = [192, 512];
const DESCRIPTION = "A piece for pitched percussion, composed from the clock: one of 65,536, a new one every second.";

const { values: options } = parseArgs({
  options: {
    module: { type: "string" },
    soundfont: { type: "string" },
    licence: { type: "string", multiple: true, default: [] },
    out: { type: "string" },
    site: { type: "string" },
  },
});

function contentHash(bytes) {
  return createHash("sha256").update(bytes).digest("hex").slice(0, HASH_LENGTH);
}

// "name.ext" as "name-HASH.ext".
function hashedName(name, bytes) {
  const dot = name.lastIndexOf(".");
  return `${name.slice(0, dot)}-${contentHash(bytes)}${name.slice(dot)}`;
}

// The page imports its built parts by these names; `build` is the module
// that says how this build finds its sounds and whether it keeps itself
// offline.
function partsPlugin(parts) {
  return {
    name: "tombrel-parts",
    setup(build) {
      build.onResolve({ filter: /^tombrel:/ }, ({ path }) => {
        const part = parts[path];
        return part.path ? { path: part.path } : { path, namespace: "tombrel-text" };
      });
      build.onResolve({ filter: /^stb-vorbis$/ }, ({ importer }) =>
        (importer === VORBIS_IN_WORKERS ? undefined : { path: VORBIS_IN_WORKERS }));
      build.onLoad({ filter: /.*/, namespace: "tombrel-text" }, ({ path }) => ({
        contents: parts[path].text, loader: parts[path].loader ?? "text",
      }));
    },
  };
}

async function bundleScript(parts, entry = join(src, "main.js")) {
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    format: "esm",
    platform: "browser",
    target: TARGETS,
    minify: true,
    write: false,
    legalComments: "none",
    // The emscripten loader's branch for node asks for these; a page never takes it.
    external: ["fs", "path"],
    plugins: [partsPlugin(parts)],
    logLevel: "warning",
  });
  return result.outputFiles[0].text;
}

function escapeHtml(text) {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;").replaceAll('"', "&quot;");
}

// Each licence scrolls in a box of its own, reached by Tab and named by its heading.
function licenceSection(entry, index) {
  const at = entry.indexOf("=");
  const [name, path] = [entry.slice(0, at), entry.slice(at + 1)];
  const id = `licence-${index + 1}`;
  return `<h3 id="${id}">${escapeHtml(name)}</h3>\n` +
    `<pre tabindex="0" role="region" aria-labelledby="${id}">${escapeHtml(readFileSync(path, "utf8"))}</pre>`;
}

// The style sheet as the page carries it, without its comments and spaces.
const style = esbuild.transformSync(readFileSync(join(src, "page/style.css"), "utf8"),
  { loader: "css", minify: true, target: TARGETS }).code.trim();

// Each head declares the strictest content security policy its page works
// under, as a <meta>, first after the character set, so that it governs
// everything after it. A <meta> policy cannot carry frame-ancestors (nor
// sandbox or a report address): a host that wants the page kept out of
// other sites' frames sends frame-ancestors in a header of its own.
// `policy` holds what the page loads beside the common ground below; the
// inline scripts that run and the style sheet are added by their SHA-256.
const POLICY_GROUND = {
  "default-src": ["'none'"],
  "base-uri": ["'none'"],
  "object-src": ["'none'"],
  "form-action": ["'none'"],
};

// What the page may read that sends nothing anywhere, as data: and blob:
// URLs hold only what it carries or made: data: for the WebAssembly
// module's loader, which fetches its bytes from the data: URL it is built
// with; blob: for what a link offers (the .mid, the WAV), read back in the
// page as the tests do. A link's download is not a fetch, and needs none.
const READ_HERE = ["data:", "blob:"];
// The silence that loops in a media element while a piece plays, so that
// a phone shows its media controls: a WAV the page makes, as a blob: URL.
const PAGE_MEDIA = ["blob:"];
// The MP3 encoder's library starts LAME's worker from a blob: URL of the
// code it carries; such a worker takes the page's policy.
const LIBRARY_WORKER = ["blob:"];

function page({ icons, script, policy }) {
  const html = readFileSync(join(src, "page/index.html"), "utf8")
    .replace("<!-- icons -->", () => icons)
    .replace("/* style */", () => style)
    .replace("<!-- licences -->", () => options.licence.map(licenceSection).join("\n"))
    .replace('<script type="module">/* script */</script>', () => script);
  return html.replace("<!-- content security policy -->",
    () => `<meta http-equiv="Content-Security-Policy" content="${escapeHtml(policyText(html, policy))}">`);
}

// The policy's text, with the hashes of the page's inline scripts that run
// (no type, or type="module") and of its style sheet. The data blocks (of
// other types) are never run, so no policy asks after them. The page's
// scripts set styles through element.style, which no policy governs; a
// style="" attribute in the markup would be refused.
function policyText(html, policy) {
  const hashes = (pattern) => [...html.matchAll(pattern)].map(([, text]) => sha256Source(text));
  const directives = {
    ...POLICY_GROUND,
    ...policy,
    "script-src": [...policy["script-src"], ...hashes(/<script(?: type="module")?>([^]*?)<\/script>/g)],
    "style-src": hashes(/<style>([^]*?)<\/style>/g),
  };
  return Object.entries(directives).map(([name, sources]) => [name, ...sources].join(" ")).join("; ");
}

function sha256Source(text) {
  return `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;
}

const modulePart = { path: options.module, loader: "js" };
// A source map the worklet names is not shipped; without the comment a
// browser's developer tools do not ask for it.
const worklet = readFileSync(WORKLET, "utf8").replace(/\n\/\/# sourceMappingURL=.*\s*$/, "\n");

// The single file's SoundFont, as text in base 85, and the synthesizer's
// worklet, each in a data block beside its script rather than in it: the
// page's workers run the script, and need neither.
const BLOCK_IDS = { soundFont: "soundfont", worklet: "worklet", mp3Encoder: "mp3-encoder" };

// The MP3 encoder, as big as the rest of the page's script: a module of its
// own, which the page loads only when an MP3 is first asked for.
const mp3Encoder = await bundleScript({}, join(src, "share/mp3.js"));

// A script element ends at the first "</script" inside it, even in a
// string; "<\/script" is the same in any string, template or pattern.
function inScriptElement(source) {
  return source.replaceAll("</script", "<\\/script");
}

// Opened from disk, a page may load nothing beside it, so the single file
// allows what it makes of its own text:
const SINGLE_FILE_POLICY = {
  // WebAssembly: the module, compiled from the bytes in the page's script,
  // and the worklet's own Vorbis decoder. data: for the worklet, which a
  // page from disk can load only from a data: URL (not a blob:); a worklet's
  // module is allowed by script-src.
  "script-src": ["'wasm-unsafe-eval'", "data:"],
  // The page's workers run its own script from a data: URL, the only kind
  // of worker a page from disk may start. A worker from a data: URL takes
  // the page's policy, so its script runs as a module rather than through
  // eval, which stays forbidden.
  "worker-src": ["data:", ...LIBRARY_WORKER],
  "connect-src": READ_HERE,
  // The icon, a data: URL; the piano roll is a canvas, which no policy governs.
  "img-src": ["data:"],
  "media-src": PAGE_MEDIA,
};

async function singleFile() {
  const script = await bundleScript({
    "tombrel:build": { path: join(src, "site/single_file.js") },
    "tombrel:module": modulePart,
    "tombrel:blocks": { text: JSON.stringify(BLOCK_IDS), loader: "json" },
  });
  const icon = `data:image/svg+xml,${encodeURIComponent(iconSvg())}`;
  const soundFont = toBase85(readFileSync(options.soundfont));
  const html = page({
    icons: `<link rel="icon" type="image/svg+xml" href="${icon}">`,
    policy: SINGLE_FILE_POLICY,
    script: `<script type="application/octet-stream" id="${BLOCK_IDS.soundFont}">${soundFont}</script>\n` +
      `<script type="text/plain" id="${BLOCK_IDS.worklet}">${inScriptElement(worklet)}</script>\n` +
      `<script type="text/plain" id="${BLOCK_IDS.mp3Encoder}">${inScriptElement(mp3Encoder)}</script>\n` +
      `<script type="module">${inScriptElement(script)}</script>`,
  });
  writeFileSync(options.out, html);
  console.log(`${options.out}: ${Buffer.byteLength(html)} bytes, of them ${Buffer.byteLength(script)} of script ` +
    `and ${Buffer.byteLength(mp3Encoder)} of the MP3 encoder`);
}

function manifest(iconNames) {
  return JSON.stringify({
    id: "./",
    name: "Tombrel",
    short_name: "Tombrel",
    description: DESCRIPTION,
    start_url: "./",
    scope: "./",
    display: "standalone",
    background_color: "#fafaf7",
    theme_color: THEME_COLOUR,
    icons: [
      { src: iconNames.svg, sizes: "any", type: "image/svg+xml" },
      ...PNG_ICON_SIZES.map((size) => ({ src: iconNames[size], sizes: `${size}x${size}`, type: "image/png" })),
    ],
  }, null, 2);
}

// The service worker keeps its name from build to build, as a browser
// looks for a new one under the old name; what it keeps is written into it:
// `files` as it installs, `onUse` once the page has first asked for them.
function serviceWorker(files, onUse, index) {
  const build = contentHash(Buffer.concat([index, Buffer.from([...files, ...onUse].join("\n"))]));
  const facts = [
    `const BUILD = ${JSON.stringify(build)};`,
    `const CACHE_PREFIX = "tombrel-";`,
    `const INDEX = "index.html";`,
    `const INDEX_SHA256 = ${JSON.stringify(createHash("sha256").update(index).digest("hex"))};`,
    `const FILES = ${JSON.stringify(["index.html", ...files])};`,
    `const KEPT_ON_USE = ${JSON.stringify(onUse)};`,
  ].join("\n");
  const source = readFileSync(join(src, "site/service_worker.js"), "utf8").replace("/* build */", () => facts);
  return { build, source };
}

// The site's loader, inline in index.html, which asks for the page's
// script once the first paint is shown.
async function loaderScript(scriptName) {
  const script = await bundleScript({ "tombrel:script-name": { text: `./${scriptName}` } }, join(src, "site/loader.js"));
  return `<script type="module">${inScriptElement(script.trim())}</script>`;
}

// The site's files are its own (its origin's, 'self'), whatever folder it
// is deployed in; names with paths would need the host's address.
const SITE_POLICY = {
  // The page's script (asked for by the loader) and the worklet; WebAssembly
  // compiled from the bytes they hold: the module and the worklet's Vorbis
  // decoder.
  "script-src": ["'self'", "'wasm-unsafe-eval'"],
  // The MIDI reader and the WAV's workers, from the page's script file;
  // the service worker, sw.js.
  "worker-src": ["'self'", ...LIBRARY_WORKER],
  // The SoundFont, fetched at first use; the service worker's fetches are
  // governed by its own script's headers, not by this page.
  "connect-src": ["'self'", ...READ_HERE],
  "img-src": ["'self'"],
  "manifest-src": ["'self'"],
  "media-src": PAGE_MEDIA,
};

async function site(folder) {
  const files = new Map();  // name -> bytes
  const add = (name, bytes) => {
    const hashed = hashedName(name, bytes);
    files.set(hashed, bytes);
    return hashed;
  };
  const workletName = add("worklet.js", Buffer.from(worklet));
  // The SoundFont's samples, each a file of its own, and the rest of it in
  // one, so that a piece waits only for the samples it plays; with their
  // sizes, by which the page tells when the rest will be in.
  const { head, samples } = splitBySample(readFileSync(options.soundfont));
  const soundNames = {
    head: `./${add("sounds.sf3", Buffer.from(head))}`,
    samples: samples.map((bytes, index) => ({ name: `./${add(`sample-${index}.ogg`, Buffer.from(bytes))}`, bytes: bytes.length })),
  };
  // Fetched when first used, and kept offline from then on, not at install.
  const keptOnUse = [
    add("score.js", Buffer.from(await bundleScript({}, join(src, "score/score_view.js")))),
    add("mp3-encoder.js", Buffer.from(mp3Encoder)),
  ];
  const [scoreViewName, mp3EncoderName] = keptOnUse;
  const script = await bundleScript({
    "tombrel:score-view-name": { text: `./${scoreViewName}` },
    "tombrel:build": { path: join(src, "site/site.js") },
    "tombrel:module": modulePart,
    "tombrel:sound-names": { text: JSON.stringify(soundNames), loader: "json" },
    "tombrel:worklet-name": { text: `./${workletName}` },
    "tombrel:mp3-encoder-name": { text: `./${mp3EncoderName}` },
  });
  const scriptName = add("tombrel.js", Buffer.from(script));
  const iconNames = { svg: add("icon.svg", Buffer.from(iconSvg())) };
  for (const size of PNG_ICON_SIZES) iconNames[size] = add(`icon-${size}.png`, iconPng(size));
  const manifestName = add("manifest.webmanifest", Buffer.from(manifest(iconNames)));
  const index = Buffer.from(page({
    policy: SITE_POLICY,
    icons: [
      `<link rel="icon" type="image/svg+xml" href="${iconNames.svg}">`,
      `<link rel="apple-touch-icon" href="${iconNames[PNG_ICON_SIZES[0]]}">`,
      `<link rel="manifest" href="${manifestName}">`,
      // From disk the manifest is out of reach (see SITE_FROM_DISK), and a
      // browser would say so as an error.
      '<script>if (location.protocol === "file:") document.currentScript.previousElementSibling.remove();</script>',
    ].join("\n"),
    script: await loaderScript(scriptName),
  }));
  const worker = serviceWorker([...files.keys()].filter((name) => !keptOnUse.includes(name)).sort(), keptOnUse, index);

  // The folder is the deployment: nothing of an earlier build stays in it.
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "index.html"), index);
  writeFileSync(join(folder, "sw.js"), worker.source);
  for (const [name, bytes] of files) writeFileSync(join(folder, name), bytes);
  const total = [index, Buffer.from(worker.source), ...files.values()]
    .reduce((sum, bytes) => sum + bytes.length, 0);
  console.log(`${folder}: build ${worker.build}, ${files.size + 2} files, ${total} bytes; ` +
    `index.html ${index.length} bytes, ${scriptName} ${script.length} bytes`);
}

if (options.out) await singleFile();
if (options.site) await site(options.site);
