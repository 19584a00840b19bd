"""A differential fuzzer that drives every class of the package and its twin
written in Python (``benchmarks/pure``) side by side.

Each state machine (one per class family) runs random sequences of ordinary
operations mixed with hostile ones on two worlds, ours and the twin's, and
compares after every step what each side returned or raised, the calls seen
by instrumented callbacks (in order) and the state of every object it holds.

    world.py     the two worlds, helper objects, normalisation, restore
    hostile.py   the base machine: the comparison and the hostile actions
    machines.py  one machine per class family
    run.py       the runner: batches in child processes, crash triage, report

Run it through ``./dev fuzz [seconds] [release|debug|asan]``.
"""
