#!/usr/bin/env bash
# Every test and gate, in order; stops at the first failure.
#   1. release build and the test suite
#   2. packaging: `pip install .` into a fresh folder and an import of every
#      module from outside the source tree
#   3. typing (scripts/typing.sh): stubtest of every module's stub against the
#      installed package, mypy and pyright over the stubs, the README's usage
#      and the mistakes they must report, and pyright --verifytypes
#   4. the test suite under the debug interpreter, failing on reference leaks
#      (one test file per core at a time)
#   5. the test suite with AddressSanitizer and UndefinedBehaviorSanitizer
#   6. a short run of the differential fuzzer (tests/fuzz) on each of the
#      three builds (allocation failures injected on the debug one)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
eval "$(scripts/toolchain.sh)"
export PYTHONDONTWRITEBYTECODE=1 HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-ci}
pytest_args=(-q -p no:cacheprovider tests)
step() { printf '\n==== %s\n' "$*"; }

step "release build and tests"
./dev build release
./dev run release -m pytest "${pytest_args[@]}"

step "pip install . and import"
target=$(mktemp -d)
trap 'rm -rf "$target"' EXIT
"$PY" -m pip install -q --no-build-isolation --no-index --no-deps --root-user-action=ignore \
  --target "$target/site" . >"$target/pip.log" 2>&1 || { cat "$target/pip.log"; exit 1; }
modules=()
for stub in src/pelmont/datastructures/*.pyi; do
  name=$(basename "$stub" .pyi)
  modules+=("pelmont.datastructures.$name")
done
(cd "$target" && PYTHONPATH="$target/site" "$PY" - "${modules[@]}" <<'PY'
import importlib, os, sys
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    assert module.__file__.startswith(os.environ["PYTHONPATH"]), module.__file__
print("installed package imports:", ", ".join(sys.argv[1:]))
PY
)

step "typing: stubtest, mypy, pyright"
scripts/typing.sh "$target/site"

step "debug interpreter, reference-leak check"
./dev build debug
# Every test runs seven times here: each test file gets a pytest of its own,
# as many at once as there are cores, each printing its summary line; the
# whole output of a file that failed follows.
logs=$(mktemp -d)
trap 'rm -rf "$target" "$logs"' EXIT
ls tests/test_*.py | xargs -P "$(nproc)" -I{} sh -c \
  'log="$1/$(basename "$2").log"; ./dev run debug -m pytest -q -p no:cacheprovider "$2" --refleaks >"$log" 2>&1 \
   || touch "$log.failed"; echo "$2: $(tail -n 1 "$log")"' sh "$logs" {}
if ls "$logs"/*.failed >/dev/null 2>&1; then
  for failed in "$logs"/*.failed; do cat "${failed%.failed}"; done
  exit 1
fi

step "AddressSanitizer and UndefinedBehaviorSanitizer"
./dev build asan
./dev run asan -m pytest "${pytest_args[@]}"

step "differential fuzzer, a short run on each build"
fuzz_failed=0
for variant in release debug asan; do
  ./dev fuzz "${FUZZ_SECONDS:-30}" "$variant" --triage-seconds 15 --triage-total 45 || fuzz_failed=1
done
[ "$fuzz_failed" = 0 ]
