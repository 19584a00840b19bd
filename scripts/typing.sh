#!/usr/bin/env bash
# The typing gate: the stubs as mypy and pyright read them.
#   scripts/typing.sh [SITE]
# SITE is a folder with the built package (default: the release build's
# staging copy); stubtest and pyright --verifytypes read the package there.
#   0. mypy.stubtest: every module's stub against the runtime module;
#   1. mypy (strict) and pyright (strict) over the stubs, the pelmont.utils
#      helpers and tests/typing/usage.py (the README's usage, with assert_type
#      lines), and over tests/typing/rejected.py, whose planted mistakes carry
#      the error each checker must report (an unused ignore fails the gate);
#   2. mypy and pyright with their default settings over the README's
#      examples (the code of each ```pycon block, less the lines shown
#      raising an exception);
#   3. pyright --verifytypes: every exported symbol of the package typed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
site=$(cd "${1:-build/release/site}" && pwd)
eval "$(scripts/toolchain.sh)"
pyright=$PYRIGHT
[ -n "$pyright" ] || { echo "typing: no pyright to run (see the message above)" >&2; exit 1; }
work="$here/build/typing"
mkdir -p "$work"

modules=()
for stub in "$site"/pelmont/datastructures/*.pyi; do
  modules+=("pelmont.datastructures.$(basename "$stub" .pyi)")
done
echo "stubtest: ${modules[*]}"
# From a folder that holds no copy of the package, so only SITE's is found.
(cd "$work" && PYTHONPATH="$site" MYPYPATH="$site" \
  "$PY" -m mypy.stubtest --allowlist "$here/stubtest-allowlist.txt" "${modules[@]}")

echo "mypy: stubs, helpers, tests/typing"
# pelmont is a namespace package: module names are taken from MYPYPATH.
MYPYPATH=src "$PY" -m mypy --explicit-package-bases --config-file tests/typing/mypy.ini --cache-dir "$work/mypy-cache/strict" \
  src/pelmont tests/typing/usage.py tests/typing/rejected.py

echo "pyright: stubs, helpers, tests/typing"
"$pyright" --pythonpath "$PY" -p tests/typing/pyrightconfig.json

# Each example of the README (a ```pycon block) becomes a module of its own:
# the code of its prompts, less the lines shown raising an exception (those
# are meant to be wrong).
readme="$work/readme"
rm -rf "$readme"; mkdir -p "$readme"
"$PY" - README.md "$readme" <<'PY'
import doctest, pathlib, re, sys
text = pathlib.Path(sys.argv[1]).read_text()
blocks = re.findall(r"^( *)```pycon\n(.*?)^\1```", text, re.S | re.M)
assert blocks, "no Python examples in the README"
for i, (indent, block) in enumerate(blocks, 1):
    block = "".join(line[len(indent):] for line in block.splitlines(keepends=True))
    examples = doctest.DocTestParser().get_examples(block)
    source = "".join(example.source for example in examples if example.exc_msg is None)
    pathlib.Path(sys.argv[2], f"readme_{i:02}.py").write_text(source)
print(f"README: {len(blocks)} Python examples")
PY
printf '[mypy]\npython_version = 3.14\ncache_dir = %s\n' "$work/mypy-cache/readme" >"$readme/mypy.ini"
printf '{ "extraPaths": ["%s/src"], "pythonVersion": "3.14", "reportMissingModuleSource": false }\n' \
  "$here" >"$readme/pyrightconfig.json"
echo "mypy (default settings): README blocks"
(cd "$readme" && MYPYPATH="$here/src" "$PY" -m mypy --config-file mypy.ini ./*.py)
echo "pyright (default settings): README blocks"
(cd "$readme" && "$pyright" --pythonpath "$PY" --level error)

echo "pyright --verifytypes pelmont.datastructures"
report="$work/verifytypes.json"
status=0
(cd "$work" && PYTHONPATH="$site" "$pyright" --pythonpath "$PY" \
  --verifytypes pelmont.datastructures --ignoreexternal --outputjson >"$report") || status=$?
"$PY" - "$report" "$status" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
tc = report["typeCompleteness"]
counts = tc["exportedSymbolCounts"]
print(f"type completeness {tc['completenessScore']:.1%}: {counts['withKnownType']} known, "
      f"{counts['withAmbiguousType']} ambiguous, {counts['withUnknownType']} unknown; "
      f"{tc['missingDefaultParamCount']} defaults not spelled out")
problems = [f"{s['name']}: {d['message']}" for s in tc["symbols"] for d in s["diagnostics"]
            if d["severity"] == "error"]
for line in problems:
    print("  " + line)
if tc["completenessScore"] < 1 or tc["missingDefaultParamCount"] or problems or sys.argv[2] != "0":
    sys.exit("pyright --verifytypes: the package is not completely typed")
PY
