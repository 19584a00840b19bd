#!/usr/bin/env bash
# Every test and gate, in order; stops at the first failure.
#   1. release build and the test suite (with the README's examples as doctests),
#      then the exception-escape check (scripts/tidy.sh: clang-tidy finds no
#      C++ exception leaving noexcept code)
#   2. packaging (./dev wheel): an sdist, a wheel built from it and tagged
#      manylinux, installed into a fresh virtual environment, and an import of
#      every module from there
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

step "no C++ exception leaves noexcept code (clang-tidy)"
scripts/tidy.sh

step "wheel: sdist, manylinux wheel, installed into a fresh virtual environment"
./dev wheel
target=$(mktemp -d)
trap 'rm -rf "$target"' EXIT
wheel=$(ls dist/pelmont_datastructures-*-manylinux_*_x86_64.whl) || { echo "no manylinux wheel in dist/" >&2; exit 1; }
# No package index is reachable: the one dependency, PyYAML, comes from the
# interpreter's own site-packages, and so does pip.
"$PY" -m venv --without-pip --system-site-packages "$target/venv"
venv_py="$target/venv/bin/python"
"$venv_py" -m pip install -q --no-index --root-user-action=ignore "$wheel" >"$target/pip.log" 2>&1 ||
  { cat "$target/pip.log"; exit 1; }
site=$("$venv_py" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
modules=(pelmont.utils.strings pelmont.utils.import_utils)
for stub in src/pelmont/datastructures/*.pyi; do
  modules+=("pelmont.datastructures.$(basename "$stub" .pyi)")
done
(cd "$target" && "$venv_py" - "$site" "${modules[@]}" <<'PY'
import importlib, sys
from importlib import metadata
from packaging.specifiers import SpecifierSet
site = sys.argv[1]
for name in sys.argv[2:]:
    module = importlib.import_module(name)
    assert module.__file__.startswith(site + "/"), module.__file__
import pelmont
assert pelmont.__file__ is None, f"pelmont is a regular package: {pelmont.__file__}"
dist = metadata.distribution("pelmont.datastructures")
assert any(f.name == "LICENSE" for f in dist.files or ()), "no LICENSE in the wheel"
python = SpecifierSet(dist.metadata["Requires-Python"])
assert "3.14.0" in python and "3.15.0" not in python, python
print("wheel installs; imports:", ", ".join(sys.argv[2:]))
PY
)
tar -tzf dist/pelmont_datastructures-*.tar.gz >"$target/sdist.txt"
grep -q '^[^/]*/LICENSE$' "$target/sdist.txt" || { echo "no LICENSE in the sdist" >&2; exit 1; }

step "typing: stubtest, mypy, pyright"
scripts/typing.sh "$site"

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
