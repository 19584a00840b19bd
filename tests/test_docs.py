"""The documents show what the package does: every ```pycon block of the
README and DEVELOPING.md runs as a doctest from the checkout's root, and every
sample file a document shows is the file it names."""

import doctest
import os
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = ("README.md", "DEVELOPING.md")
# A fenced block, with its language and the line before its fence.
FENCE = re.compile(r"^(?P<indent> *)```(?P<lang>\w*)\n(?P<body>.*?)^(?P=indent)```$", re.S | re.M)
# Languages a block may be written in; Python is only ever shown as pycon, so
# that no example escapes the run below.
LANGUAGES = {"pycon", "sh", "ini", "yaml", "text"}


def blocks():
    for name in DOCUMENTS:
        text = (ROOT / name).read_text()
        for m in FENCE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            indent = len(m["indent"])
            body = "".join(row[indent:] for row in m["body"].splitlines(keepends=True))
            caption = text[: m.start()].rstrip().rpartition("\n")[2]
            yield pytest.param(name, line, m["lang"], body, caption, id=f"{name}:{line}")


BLOCKS = list(blocks())
EXAMPLES = [p for p in BLOCKS if p.values[2] == "pycon"]
SAMPLES = [p for p in BLOCKS if p.values[2] in ("ini", "yaml")]


def test_every_block_has_a_known_language():
    wrong = [p.id for p in BLOCKS if p.values[2] not in LANGUAGES]
    assert not wrong, f"blocks tagged with another language than {sorted(LANGUAGES)}: {wrong}"
    assert EXAMPLES and SAMPLES


# doctest compiles every example afresh on each run; under the leak check the
# same examples run against the classes written in Python drift by as many
# references, so these are checked once (the operations they show are the
# modules' own tests').
@pytest.mark.interpreter_caches
@pytest.mark.parametrize(("name", "line", "lang", "body", "caption"), EXAMPLES)
def test_example_runs_as_shown(name, line, lang, body, caption, monkeypatch):
    monkeypatch.chdir(ROOT)
    saved = dict(os.environ)
    test = doctest.DocTestParser().get_doctest(body, {"__name__": "__main__"}, f"{name}:{line}", name, line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    try:
        runner.run(test, out=report.append)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    assert test.examples
    assert not runner.failures, "".join(report)


@pytest.mark.parametrize(("name", "line", "lang", "body", "caption"), SAMPLES)
def test_sample_file_is_shown_as_it_is(name, line, lang, body, caption):
    shown = re.fullmatch(r"`([\w./-]+)`:", caption)
    assert shown, f"{name}:{line}: a sample file's block follows a line naming the file, not {caption!r}"
    assert (ROOT / shown[1]).read_text() == body
