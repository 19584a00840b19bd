#!/usr/bin/env bash
# Finds (or sets up) a CPython 3.14 with headers and the Python packages the
# build and the tests use, and the pinned pyright of the typing gate
# (scripts/pyright.sh).  Prints shell assignments on stdout:
#   PY=<release interpreter>  PYD=<debug interpreter or empty>  PYINC=<extra include dirs>
#   PYRIGHT=<pyright or empty when node/npm are missing>
# Idempotent: a second run with everything in place only checks.
#
# Order of preference: $PYTHON, python3.14 on PATH, then a private copy of the
# distribution's 3.14 packages unpacked into .toolchain/ (git-ignored).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root="$here/.toolchain/root"
state="$here/.toolchain/apt"
log="$here/.toolchain/setup.log"

say() { printf '%s\n' "$*" >&2; }
die() { say "toolchain: $*"; exit 1; }

have_py314() {  # $1: interpreter; true when it is 3.14 with headers
  "$1" - <<'PY' 2>/dev/null
import sys, sysconfig, os
assert sys.version_info[:2] == (3, 14)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
}

emit() {
  printf 'PY=%q\nPYD=%q\nPYINC=%q\nPYRIGHT=%q\n' "$1" "${2:-}" "${3:-}" "$("$here/scripts/pyright.sh")"
}

if [ -n "${PYTHON:-}" ] && have_py314 "$PYTHON"; then
  # A debug interpreter beside it (or on PATH) serves the leak check.
  debug="$(dirname "$PYTHON")/python3.14d"
  [ -x "$debug" ] || debug=$(command -v python3.14d || true)
  emit "$PYTHON" "$debug"; exit 0
fi
if [ -z "${PELMONT_PRIVATE_PYTHON:-}" ] && command -v python3.14 >/dev/null && have_py314 python3.14; then
  emit "$(command -v python3.14)" "$(command -v python3.14d || true)"; exit 0
fi

py="$root/usr/bin/python3.14"
pyd="$root/usr/bin/python3.14d"
stamp="$here/.toolchain/ready"
packages=(
  python3.14 python3.14-minimal libpython3.14 libpython3.14-minimal libpython3.14-stdlib
  libpython3.14-dev python3.14-dev python3.14-dbg libpython3.14-dbg libc6 libbz2-1.0 libdb5.3t64
  libexpat1 libffi8 liblzma5 libncursesw6 libreadline8t64 libsqlite3-0 libssl3t64 libtinfo6
  libuuid1 libzstd1 zlib1g libmpdec4 libgcc-s1 libstdc++6 libyaml-0-2 media-types
  python3-yaml python3-pytest python3-iniconfig python3-packaging python3-pluggy python3-pygments
  python3-hypothesis python3-sortedcontainers python3-dateutil python3-six python3-attr
  python3-pip python3-wheel python3-scikit-build-core python3-pathspec python3-pyproject-metadata
  python3-mypy python3-ast-serialize python3-librt python3-mypy-extensions python3-typing-extensions
)

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ] && have_py314 "$py"; then
  emit "$py" "$pyd" "$root/usr/include"; exit 0
fi

command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
  die "no CPython 3.14 found. Install Python 3.14 with its development headers (and the debug interpreter python3.14d for the leak check), or set PYTHON to one, then run again."

. "$here/scripts/debian.sh"
uri=$(debian_uri)
[ -n "$uri" ] || die "no Debian archive in the apt sources; install Python 3.14 with headers or set PYTHON."

say "toolchain: setting up a private CPython 3.14 in .toolchain/ (one time, a few minutes)"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs" "$root"
debian_sources "$state" "$uri"
debian_aptopts "$state" "$state/cache"

if ! command -v patchelf >/dev/null; then
  say "toolchain: installing patchelf"
  { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y patchelf; } >>"$log" 2>&1 ||
    die "could not install patchelf with apt-get (see $log)"
fi
apt-get "${aptopts[@]}" update >>"$log" 2>&1 || die "apt-get update of the private list failed (see $log)"
( cd "$state/debs" && rm -f ./*.deb && apt-get "${aptopts[@]}" download "${packages[@]}" ) >>"$log" 2>&1 ||
  die "downloading the Python 3.14 packages failed (see $log)"
rm -rf "$root"; mkdir -p "$root"
for deb in "$state/debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
libdir="$root/usr/lib/x86_64-linux-gnu"
ld="$libdir/ld-linux-x86-64.so.2"
[ -e "$ld" ] || ld=$(ls "$root"/lib*/ld-linux-x86-64.so.2 2>/dev/null | head -1)
for exe in "$py" "$pyd"; do
  [ -e "$exe" ] || continue
  exe=$(readlink -f "$exe")
  patchelf --set-interpreter "$ld" --force-rpath --set-rpath "$libdir" "$exe"
done
have_py314 "$py" || die "the unpacked interpreter does not run (see $log)"
printf '%s' "${packages[*]}" > "$stamp"
emit "$py" "$pyd" "$root/usr/include"
