#!/bin/sh
# tsc --noEmit over the sample page (types-sample.ts) and clients/js/orvo-client.d.ts, then
# tsc --strict over each JavaScript example of docs/API.md as a bank's TypeScript page pastes it
# (a module of its own, its "./orvo-client.js" the module beside the types), with the compiler the
# lockfile names, installed by `npm ci` into a folder of the build (kept: a later run with the same
# lockfile needs no network). Exit 77 when it cannot be installed here.
# Usage: check_types.sh <this folder> <a work folder>
set -eu
here=$1
work=$2
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -x "$work/node_modules/.bin/tsc" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error); then
    rm -f "$work/package-lock.json"
    echo "SKIP: npm ci could not install the compiler (no registry?)"
    exit 77
  fi
fi
"$work/node_modules/.bin/tsc" --version
"$work/node_modules/.bin/tsc" --noEmit -p "$here/tsconfig.json"
examples="$work/examples"
rm -rf "$examples"
mkdir -p "$examples"
node --input-type=module - "$here/../../docs/API.md" "$here/../../clients/js/orvo-client.js" "$examples" <<'SCRIPT'
import { readFileSync, writeFileSync } from "node:fs";
const [reference, module, folder] = process.argv.slice(2);
const examples = [...readFileSync(reference, "utf8").matchAll(/^( *)```js\n([\s\S]*?)^\1```$/gm)];
if (examples.length < 5)
  throw new Error(`only ${examples.length} examples in ${reference}`);
const files = examples.map(([, indent, text], i) => {
  const name = `example-${i + 1}.ts`;
  const lines = text.split("\n").map((line) => line.startsWith(indent) ? line.slice(indent.length) : line);
  // Each a module of its own, as a page's script of type "module" is.
  writeFileSync(`${folder}/${name}`, lines.join("\n").replaceAll('"./orvo-client.js"', JSON.stringify(module)) + "\nexport {};\n");
  return name;
});
writeFileSync(`${folder}/tsconfig.json`, JSON.stringify({
  compilerOptions: { target: "ES2022", module: "ES2022", moduleResolution: "bundler", lib: ["ES2022", "DOM"],
    strict: true, noEmit: true, types: [], skipLibCheck: false },
  files,
}));
console.log(`${files.length} examples of ${reference}`);
SCRIPT
exec "$work/node_modules/.bin/tsc" --noEmit -p "$examples/tsconfig.json"
