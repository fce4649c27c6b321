#!/bin/sh
# tsc --noEmit over the sample page (types-sample.ts) and clients/js/orvo-client.d.ts, with the
# compiler the lockfile names, installed by `npm ci` into a folder of the build (kept: a later run
# with the same lockfile needs no network). Exit 77 when it cannot be installed here.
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
exec "$work/node_modules/.bin/tsc" --noEmit -p "$here/tsconfig.json"
