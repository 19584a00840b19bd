#!/usr/bin/env bash
# Finds (or sets up) what `./dev wheel` needs to tag a wheel for a package
# index: auditwheel (with pyelftools and packaging) and patchelf.  Debian's
# packages of them are unpacked into .toolchain/wheel (git-ignored) from the
# private Debian sid list that scripts/toolchain.sh keeps in .toolchain/apt,
# set up here when that script found a Python of its own and made none.
# Prints shell assignments on stdout:
#   WHEEL_PYTHONPATH=<folder holding the auditwheel package>
#   WHEEL_PATH=<folder with a working patchelf, to put first on PATH>
# Idempotent: a second run with everything in place only checks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$here/.toolchain/wheel"
root="$dir/root"
state="$here/.toolchain/apt"
log="$dir/setup.log"
stamp="$dir/ready"
packages=(python3-auditwheel python3-pyelftools python3-packaging patchelf)
site="$root/usr/lib/python3/dist-packages"

say() { printf '%s\n' "$*" >&2; }
die() { say "wheeltools: $*"; exit 1; }

. "$here/scripts/debian.sh"

emit() { printf 'WHEEL_PYTHONPATH=%q\nWHEEL_PATH=%q\n' "$site" "$dir/bin"; }

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ] && "$dir/bin/patchelf" --version >/dev/null 2>&1; then
  emit; exit 0
fi

command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
  die "auditwheel and patchelf are set up from Debian's packages, which needs apt-get and dpkg-deb."
say "wheeltools: unpacking auditwheel and patchelf into .toolchain/wheel (one time)"
mkdir -p "$dir" "$state/lists/partial" "$dir/cache/archives/partial" "$dir/debs"
: >"$log"
debian_aptopts "$state" "$dir/cache"

update() {
  if [ ! -f "$state/sources.list" ]; then
    local uri
    uri=$(debian_uri)
    [ -n "$uri" ] || die "no Debian archive in the apt sources."
    debian_sources "$state" "$uri"
  fi
  apt-get "${aptopts[@]}" update >>"$log" 2>&1 || die "apt-get update of the private list failed (see $log)"
}

download() { (cd "$dir/debs" && rm -f ./*.deb && apt-get "${aptopts[@]}" download "${packages[@]}") >>"$log" 2>&1; }

# A list fetched earlier may name files the archive has since replaced.
ls "$state/lists/"*_Packages* >/dev/null 2>&1 || update
download || { update; download; } || die "downloading ${packages[*]} failed (see $log)"
rm -rf "$root" "$dir/bin"; mkdir -p "$root" "$dir/bin"
for deb in "$dir/debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done

# The unpacked patchelf is built for sid's C library: run it directly when
# the system's is recent enough, through the private toolchain's loader when
# there is one, and otherwise use the system's own patchelf.
real="$root/usr/bin/patchelf"
libdir="$here/.toolchain/root/usr/lib/x86_64-linux-gnu"
if "$real" --version >/dev/null 2>&1; then
  ln -s "$real" "$dir/bin/patchelf"
elif [ -x "$libdir/ld-linux-x86-64.so.2" ] &&
     "$libdir/ld-linux-x86-64.so.2" --library-path "$libdir" "$real" --version >/dev/null 2>&1; then
  # Paths from the wrapper's own place, so the folder may move.
  cat >"$dir/bin/patchelf" <<'SH'
#!/bin/sh
top=$(dirname "$(readlink -f "$0")")/../..
lib=$top/root/usr/lib/x86_64-linux-gnu
exec "$lib/ld-linux-x86-64.so.2" --library-path "$lib" "$top/wheel/root/usr/bin/patchelf" "$@"
SH
  chmod +x "$dir/bin/patchelf"
elif command -v patchelf >/dev/null; then
  ln -s "$(command -v patchelf)" "$dir/bin/patchelf"
else
  die "the unpacked patchelf does not run here; install patchelf (0.14 or newer) and run again."
fi
"$dir/bin/patchelf" --version >>"$log" 2>&1 || die "patchelf does not run (see $log)"
printf '%s' "${packages[*]}" >"$stamp"
emit
