#!/usr/bin/env bash
# Finds (or installs) the pinned pyright the typing gate runs, from the npm
# registry into .toolchain/pyright (git-ignored).  Prints its path on stdout,
# or nothing when it cannot be had (the reason goes to stderr): only the
# typing gate needs it, so the build and the other commands still work.
# Idempotent: with the stamp in place it only checks two files.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=1.1.414
dir="$here/.toolchain/pyright"
exe="$dir/node_modules/.bin/pyright"
stamp="$dir/ready"
log="$dir/setup.log"

say() { printf 'pyright: %s\n' "$*" >&2; }

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -x "$exe" ]; then
  printf '%s\n' "$exe"; exit 0
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  say "node and npm are needed for the typing gate's pyright $version; install Node.js (14 or newer) with npm, then run again."
  exit 0
fi
say "installing pyright $version from the npm registry into .toolchain/pyright (one time)"
rm -rf "$dir"; mkdir -p "$dir"
if ! npm install --prefix "$dir" --no-save --no-package-lock --no-audit --no-fund --ignore-scripts \
     "pyright@$version" >"$log" 2>&1 || [ ! -x "$exe" ]; then
  say "npm install pyright@$version failed (see $log)"
  exit 0
fi
printf '%s' "$version" > "$stamp"
printf '%s\n' "$exe"
