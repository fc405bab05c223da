// Makes the page twice over, from the same sources:
//
// - the single file, tombrel.html: its style, its scripts with the
//   WebAssembly module, the synthesizer's worklet, the trimmed SoundFont,
//   its icon and the licences of everything inside it, so that it works
//   opened from disk, where a page may load nothing beside it;
// - the site, a folder to copy to any static host: index.html, a small page
//   that shows a piece as soon as its one script has run, and beside it
//   the sounds (the worklet, and the SoundFont split into one for each
//   program), the icons and the web app manifest under names that carry a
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
import { splitByProgram } from "./trim_soundfont.mjs";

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

function page({ icons, script }) {
  return readFileSync(join(src, "page/index.html"), "utf8")
    .replace("<!-- icons -->", () => icons)
    .replace("/* style */", () => style)
    .replace("<!-- licences -->", () => options.licence.map(licenceSection).join("\n"))
    .replace('<script type="module">/* script */</script>', () => script);
}

const modulePart = { path: options.module, loader: "js" };
// A source map the worklet names is not shipped; without the comment a
// browser's developer tools do not ask for it.
const worklet = readFileSync(WORKLET, "utf8").replace(/\n\/\/# sourceMappingURL=.*\s*$/, "\n");

// The single file's SoundFont, as text in base 85, and the synthesizer's
// worklet, each in a data block beside its script rather than in it: the
// page's workers run the script, and need neither.
const BLOCK_IDS = { soundFont: "soundfont", worklet: "worklet" };

// A script element ends at the first "</script" inside it, even in a
// string; "<\/script" is the same in any string, template or pattern.
function inScriptElement(source) {
  return source.replaceAll("</script", "<\\/script");
}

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
    script: `<script type="application/octet-stream" id="${BLOCK_IDS.soundFont}">${soundFont}</script>\n` +
      `<script type="text/plain" id="${BLOCK_IDS.worklet}">${inScriptElement(worklet)}</script>\n` +
      `<script type="module">${inScriptElement(script)}</script>`,
  });
  writeFileSync(options.out, html);
  console.log(`${options.out}: ${Buffer.byteLength(html)} bytes, of them ${Buffer.byteLength(script)} of script`);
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
// looks for a new one under the old name; what it keeps is written into it.
function serviceWorker(files, index) {
  const build = contentHash(Buffer.concat([index, Buffer.from(files.join("\n"))]));
  const facts = [
    `const BUILD = ${JSON.stringify(build)};`,
    `const CACHE_PREFIX = "tombrel-";`,
    `const INDEX = "index.html";`,
    `const INDEX_SHA256 = ${JSON.stringify(createHash("sha256").update(index).digest("hex"))};`,
    `const FILES = ${JSON.stringify(["index.html", ...files])};`,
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

async function site(folder) {
  const files = new Map();  // name -> bytes
  const add = (name, bytes) => {
    const hashed = hashedName(name, bytes);
    files.set(hashed, bytes);
    return hashed;
  };
  const workletName = add("worklet.js", Buffer.from(worklet));
  // A SoundFont for each program, so that a piece waits only for its own.
  const soundNames = {};
  for (const [program, bytes] of splitByProgram(readFileSync(options.soundfont))) {
    soundNames[program] = `./${add(`sounds-${program}.sf3`, Buffer.from(bytes))}`;
  }
  const script = await bundleScript({
    "tombrel:build": { path: join(src, "site/site.js") },
    "tombrel:module": modulePart,
    "tombrel:sound-names": { text: JSON.stringify(soundNames), loader: "json" },
    "tombrel:worklet-name": { text: `./${workletName}` },
  });
  const scriptName = add("tombrel.js", Buffer.from(script));
  const iconNames = { svg: add("icon.svg", Buffer.from(iconSvg())) };
  for (const size of PNG_ICON_SIZES) iconNames[size] = add(`icon-${size}.png`, iconPng(size));
  const manifestName = add("manifest.webmanifest", Buffer.from(manifest(iconNames)));
  const index = Buffer.from(page({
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
  const worker = serviceWorker([...files.keys()].sort(), index);

  // The folder is the deployment: nothing of an earlier build stays in it.
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "index.html"), index);
  writeFileSync(join(folder, "sw.js"), worker.source);
  for (const [name, bytes] of files) writeFileSync(join(folder, name), bytes);
  const total = [index, Buffer.from(worker.source), ...files.values()].reduce((sum, bytes) => sum + bytes.length, 0);
  console.log(`${folder}: build ${worker.build}, ${files.size + 2} files, ${total} bytes; ` +
    `index.html ${index.length} bytes, ${scriptName} ${script.length} bytes`);
}

if (options.out) await singleFile();
if (options.site) await site(options.site);
