#!/usr/bin/env bash
# The exception-escape gate: clang-tidy's bugprone-exception-escape over
# every C++ source (the frame, the modules, tests/probe.cpp, tests/stale.cpp);
# any finding fails it.
#
# Inside module code a failure is a thrown pm::Error or std::bad_alloc, and
# every function the interpreter calls is noexcept and catches them (mostly
# through pm::guard): one that lets an exception out ends the process in
# std::terminate.  The check reports each noexcept function (and destructor,
# and module init function) through which an exception may leave, with the
# chain of calls from the throw.
#
# How the check is set up to report real faults only:
#  * It reads each module (and each test module) as one unit together with
#    every source of the frame, so it follows calls into frame functions
#    defined in another file and knows what they throw; the frame's sources
#    must therefore keep compiling as one unit (no two of them defining the
#    same internal name).
#  * A function it cannot see and that is not declared noexcept (or the
#    like) counts as throwing (the option set to OnlyUndefined below): what
#    it cannot prove harmless is reported.  The outside
#    code we call is described to it in scripts/tidy-model.hpp: the C API
#    cannot throw, the C++ library's allocation and error helpers throw what
#    they throw, and a failed allocation is reported where nothing catches
#    std::bad_alloc.
#  * std::length_error is left out: the C++ library throws it only for a
#    container asked to grow beyond max_size(), and our containers hold
#    counts of Python objects and bytes of Python strings, which cannot come
#    near that.
#
# It runs Debian's clang-tidy-23 (and the libraries it needs, its own C
# library among them) unpacked into .toolchain/tidy on the first run (a
# 60 MB download from the archive the machine's apt sources name, through a
# private apt configuration, 300 MB unpacked; later runs only check), or the
# clang-tidy named by $CLANG_TIDY (version 23 or later).  The compile
# commands come from a CMake configure of its own in build/tidy.  To rerun
# one unit by hand after a run:
#   .toolchain/tidy/clang-tidy --config-file=build/tidy/units/config.yaml \
#     -p build/tidy/units build/tidy/units/<module>.cpp
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
eval "$(scripts/toolchain.sh)"
. scripts/debian.sh

say() { printf 'tidy: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

tools="$here/.toolchain/tidy"
stamp="$tools/ready"
runner="$tools/clang-tidy"
packages=(
  clang-tidy-23 libclang-cpp23 libllvm23 libclang-common-23-dev
  libc6 libstdc++6 libgcc-s1 libedit2 libffi8 libxml2-16 libz3-4 libzstd1 zlib1g
  libtinfo6 libbsd0 libmd0
)

# Unpacks the packages into .toolchain/tidy/root and writes the runner,
# which starts the program through the unpacked C library's loader (the
# program needs a newer C library than the system's) and names the unpacked
# clang headers as its resource directory (the program looks for them next
# to itself, which it cannot find when the loader is the process's program).
setup() {
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    die "clang-tidy 23 is needed: set CLANG_TIDY to one, or run on Debian (apt-get) to have it unpacked into .toolchain/tidy."
  local uri state="$tools/apt" root="$tools/root" log="$tools/setup.log"
  uri=$(debian_uri)
  [ -n "$uri" ] || die "no Debian archive in the apt sources; set CLANG_TIDY to a clang-tidy 23."
  say "unpacking Debian's clang-tidy-23 into .toolchain/tidy (one time, about a minute)"
  rm -rf "$tools"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs" "$root"
  debian_sources "$state" "$uri"
  local aptopts
  debian_aptopts "$state" "$state/cache"
  apt-get "${aptopts[@]}" update >>"$log" 2>&1 || die "apt-get update of the private list failed (see $log)"
  ( cd "$state/debs" && apt-get "${aptopts[@]}" download "${packages[@]}" ) >>"$log" 2>&1 ||
    die "downloading clang-tidy-23 failed (see $log)"
  for f in "$state/debs"/*.deb; do dpkg-deb -x "$f" "$root"; done
  rm -rf "$state/debs" "$state/cache"
  cat > "$runner" <<'SH'
#!/bin/sh
root="$(cd "$(dirname "$0")" && pwd)/root"
lib="$root/usr/lib/x86_64-linux-gnu"
exec "$lib/ld-linux-x86-64.so.2" --library-path "$lib" "$root/usr/lib/llvm-23/bin/clang-tidy" \
  --extra-arg="-resource-dir=$root/usr/lib/llvm-23/lib/clang/23" "$@"
SH
  chmod +x "$runner"
  "$runner" --version >>"$log" 2>&1 || die "the unpacked clang-tidy does not run (see $log)"
  printf '%s' "${packages[*]}" > "$stamp"
}

if [ -n "${CLANG_TIDY:-}" ]; then
  tidy=$CLANG_TIDY
else
  tidy=$runner
  if ! [ -f "$stamp" ] || [ "$(cat "$stamp")" != "${packages[*]}" ] || ! "$runner" --version >/dev/null 2>&1; then
    setup
  fi
fi

# The compile commands of every source, from a configure of its own.
work="$here/build/tidy"
mkdir -p "$work"
cmake -S . -B "$work" -DPython_EXECUTABLE="$PY" -DPM_TEST_PROBE=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }

# One unit per module: the model, every frame source, the module; with the
# module's compile command.  Prints the units' paths.
units=$("$PY" - "$work" "$here/scripts/tidy-model.hpp" <<'PY'
import json, os, shlex, sys
work, model = sys.argv[1:]
db = json.load(open(os.path.join(work, "compile_commands.json")))
frame = sorted(e["file"] for e in db if os.sep + "frame" + os.sep in e["file"])
out = os.path.join(work, "units")
os.makedirs(out, exist_ok=True)
entries = []
for e in sorted(db, key=lambda e: e["file"]):
    if e["file"] in frame:
        continue
    unit = os.path.join(out, os.path.basename(e["file"]))
    with open(unit, "w") as f:
        for path in [model, *frame, e["file"]]:
            f.write(f'#include "{path}"\n')
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    keep = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        else:
            keep.append(unit if a == e["file"] else a)
    entries.append({"directory": e["directory"], "file": unit, "arguments": keep})
    print(unit)
json.dump(entries, open(os.path.join(out, "compile_commands.json"), "w"), indent=1)
PY
)

# Module init functions are called by the interpreter too, and are not
# declared noexcept (PyMODINIT_FUNC): named here.
inits=$(for unit in $units; do printf 'PyInit_%s,' "$(basename "$unit" .cpp)"; done)
cat > "$work/units/config.yaml" <<YAML
Checks: '-*,bugprone-exception-escape'
HeaderFilterRegex: '^$here/(src|tests)/'
CheckOptions:
  bugprone-exception-escape.TreatFunctionsWithoutSpecificationAsThrowing: OnlyUndefined
  bugprone-exception-escape.IgnoredExceptions: length_error
  bugprone-exception-escape.FunctionsThatShouldNotThrow: '${inits%,}'
YAML

logs="$work/logs"
rm -rf "$logs"; mkdir -p "$logs"
# Both cores, one unit each at a time.
printf '%s\n' $units | xargs -P "$(nproc)" -I{} sh -c \
  '"$1" --quiet --config-file="$2/config.yaml" -p "$2" "$3" >"$4/$(basename "$3").log" 2>&1 \
   || touch "$4/$(basename "$3").failed"' sh "$tidy" "$work/units" {} "$logs"

failed=false
for f in "$logs"/*.failed; do
  [ -e "$f" ] || continue
  failed=true
  log=${f%.failed}.log
  say "clang-tidy could not read $(basename "$log" .log):"
  grep -E ': (fatal )?error: |^Error ' "$log" | sed "s#$here/##g" >&2 || cat "$log" >&2
done
# Each frame function is read once per unit: every finding printed once,
# with its notes (the call chain down to the throw), without the source
# lines, paths shortened.
findings=$(cat "$logs"/*.log | awk -v root="$here/" '
  /^[^ ].*:[0-9]+:[0-9]+: warning: / { keep = !($0 in seen); seen[$0] = 1 }
  keep && /^[^ ].*:[0-9]+:[0-9]+: (warning|note): / {
    gsub(root, "")
    while (sub(/\/[^\/ .][^\/ ]*\/\.\.\//, "/")) {}
    print
  }')
count=$(printf '%s\n' "$findings" | grep -c ': warning: ' || true)
if [ "$count" -gt 0 ]; then
  printf '%s\n' "$findings"
  say "$count function(s) may let a C++ exception out of noexcept code"
  exit 1
fi
$failed && exit 1
echo "tidy: no exception escapes noexcept code ($(printf '%s\n' $units | wc -l) units)"
