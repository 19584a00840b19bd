"""Whose crash it was: a child process died with allocations failing, and its
fault handler printed the C stack."""

import re

OUR_CODE = re.compile(r'Binary file "[^"]*/pelmont/datastructures/[^"]*\.so"')


def in_our_code(stderr):
    """Whether the crash happened in a function of the package (the C stack as
    the fault handler prints it shows one of ours before, that is inside, any
    frame of Python code being run), or was a C++ throw it let escape or a
    sanitizer's report.  With allocations failing in Python code (the
    standard library's, PyYAML's, a callback's) the debug interpreter trips
    over its own assertions as well, also when that code was called by ours;
    those crashes show Python code running innermost.  (Calling Python code
    with an exception set, or returning one unreported, trips the debug
    interpreter's checks at the call, with our function innermost.)"""
    if "terminate called" in stderr or "AddressSanitizer" in stderr or "runtime error:" in stderr:
        return True
    at = stderr.find("C stack trace")
    if at < 0:
        return bool(OUR_CODE.search(stderr))
    for line in stderr[at:].splitlines():
        if OUR_CODE.search(line):
            return True
        if "_PyEval_EvalFrameDefault" in line:
            return False
    return False
