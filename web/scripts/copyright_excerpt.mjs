// Prints the part of a Debian machine-readable copyright file that covers
// some of a package's files: the paragraphs for files under the given
// paths, and the licence texts they name. The page shows this for the
// runtime and libraries emscripten links into it, not the package's tests
// and tools.
//
// Usage: node copyright_excerpt.mjs COPYRIGHT PATH... > excerpt.txt
// (a PATH of "*" takes the package's catch-all paragraph)

import { readFileSync } from "node:fs";

const [copyright, ...paths] = process.argv.slice(2);
const paragraphs = readFileSync(copyright, "utf8").split(/\n\s*\n/).map((text) => text.trim()).filter(Boolean);

function field(paragraph, name) {
  const match = new RegExp(`^${name}:(.*(?:\\n[ \\t].*)*)`, "m").exec(paragraph);
  return match?.[1];
}

const covers = (pattern) => paths.some((path) => (path === "*" ? pattern === "*" : pattern.startsWith(path)));
const chosen = paragraphs.filter((paragraph) => {
  const files = field(paragraph, "Files");
  return files !== undefined && files.split(/\s+/).filter(Boolean).some(covers);
});
if (chosen.length === 0) {
  console.error(`copyright_excerpt: no paragraph of ${copyright} covers ${paths.join(", ")}`);
  process.exit(1);
}

// "License: Expat or NCSA~LLVM" names two licences; "Apache-2.0 with LLVM exception" one.
const named = new Set(chosen.flatMap((paragraph) =>
  field(paragraph, "License").split("\n")[0].trim().split(/\s+(?:or|and)\s+/)));
const texts = paragraphs.filter((paragraph) => {
  if (field(paragraph, "Files") !== undefined) return false;
  const licence = field(paragraph, "License");
  return licence !== undefined && named.has(licence.split("\n")[0].trim());
});
console.log([paragraphs[0], ...chosen, ...texts].join("\n\n"));
