#!/usr/bin/env bash
# Builds the front end when its inputs changed and writes the embedded table to $1.
# Every build tree (Linux, sanitizer, Windows) calls this; the install and the bundle live once in the
# source folder, guarded by a lock and by hashes of their inputs, so only the first call does work.
set -euo pipefail
out=${1:?usage: build-frontend.sh <generated .cpp>}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

exec 9>"$here/.build.lock"
flock 9

hash_of() { sha256sum "$@" | sha256sum | cut -d' ' -f1; }

lock_hash=$(hash_of package.json package-lock.json)
if [ ! -f node_modules/.tessaryn-lock-hash ] || [ "$(cat node_modules/.tessaryn-lock-hash)" != "$lock_hash" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_hash" > node_modules/.tessaryn-lock-hash
fi

mapfile -t inputs < <(find src public -type f | LC_ALL=C sort; echo index.html; echo vite.config.js; echo package-lock.json)
source_hash=$(hash_of "${inputs[@]}")
if [ ! -f dist/.tessaryn-source-hash ] || [ "$(cat dist/.tessaryn-source-hash)" != "$source_hash" ]; then
  npx vite build --logLevel error
  echo "$source_hash" > dist/.tessaryn-source-hash
fi

node tools/embed-frontend.mjs dist "$out"
