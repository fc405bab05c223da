// Makes the page: one HTML file holding its style, its scripts with the
// WebAssembly module, the synthesizer's worklet, the trimmed SoundFont and
// the licences of everything inside it, so that it works opened from disk,
// where a page may load nothing beside it.
//
// Usage: node bundle.mjs --module tombrel_module.cjs --soundfont tombrel.sf3
//          --licence NAME=FILE ... --out tombrel.html

import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import * as esbuild from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const WORKLET = join(here, "node_modules/spessasynth_lib/dist/spessasynth_processor.min.js");
// What the page still runs in: module scripts with top-level await.
const TARGETS = ["chrome89", "firefox89", "safari15", "edge89"];

const { values: options } = parseArgs({
  options: {
    module: { type: "string" },
    soundfont: { type: "string" },
    licence: { type: "string", multiple: true, default: [] },
    out: { type: "string" },
  },
});

// The page imports its built parts by these names.
const builtParts = {
  "tombrel:module": { path: options.module, loader: "js" },
  "tombrel:soundfont": { path: options.soundfont, loader: "binary" },
  "tombrel:worklet": { path: WORKLET, loader: "text" },
};

// The synthesizer's engine decodes Ogg Vorbis only in the page's workers.
const VORBIS_IN_WORKERS = join(here, "src/vorbis_in_workers.js");

const partsPlugin = {
  name: "tombrel-parts",
  setup(build) {
    build.onResolve({ filter: /^stb-vorbis$/ }, ({ importer }) =>
      (importer === VORBIS_IN_WORKERS ? undefined : { path: VORBIS_IN_WORKERS }));
    build.onResolve({ filter: /^tombrel:/ }, ({ path }) => ({ path: builtParts[path].path }));
    build.onLoad({ filter: /\.(sf3|min\.js)$/ }, ({ path }) => {
      const part = Object.values(builtParts).find((candidate) => candidate.path === path);
      return part ? { contents: readFileSync(path), loader: part.loader } : undefined;
    });
  },
};

const result = await esbuild.build({
  entryPoints: [join(here, "src/main.js")],
  bundle: true,
  format: "esm",
  platform: "browser",
  target: TARGETS,
  minify: true,
  write: false,
  legalComments: "none",
  // The emscripten loader's branch for node asks for these; a page never takes it.
  external: ["fs", "path"],
  plugins: [partsPlugin],
  logLevel: "warning",
});
const script = result.outputFiles[0].text;

// A script element ends at the first "</script" inside it, even in a string.
const safeScript = script.replaceAll("</script", "<\\/script");

function escapeHtml(text) {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;");
}

function licenceSection(entry) {
  const at = entry.indexOf("=");
  const [name, path] = [entry.slice(0, at), entry.slice(at + 1)];
  return `<h3>${escapeHtml(name)}</h3>\n<pre>${escapeHtml(readFileSync(path, "utf8"))}</pre>`;
}

const page = readFileSync(join(here, "src/index.html"), "utf8")
  .replace("/* style */", () => readFileSync(join(here, "src/style.css"), "utf8"))
  .replace("<!-- licences -->", () => options.licence.map(licenceSection).join("\n"))
  .replace("/* script */", () => safeScript);
writeFileSync(options.out, page);
console.log(`${options.out}: ${Buffer.byteLength(page)} bytes, of them ${Buffer.byteLength(script)} of script`);
