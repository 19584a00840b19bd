"""The top-level package is shared: pelmont is a namespace package, so another
distribution's pelmont.* module imports from its own folder beside ours."""

import os

import pytest


@pytest.mark.subprocess
def test_another_distribution_installs_beside_this_one(tmp_path, run_child):
    other = tmp_path / "pelmont" / "other"
    other.mkdir(parents=True)
    (other / "__init__.py").write_text("NAME = 'other'\n")
    # The other distribution's folder comes first on the path: a regular
    # pelmont package of ours would hide it all the same.
    path = os.pathsep.join([str(tmp_path), *filter(None, [os.environ.get("PYTHONPATH")])])
    proc = run_child(
        """
        import pelmont, pelmont.other
        from pelmont.datastructures.dotbag import Dotbag
        from pelmont.utils.strings import typecast_str
        print(pelmont.__file__, pelmont.other.NAME, Dotbag(a=typecast_str("1")).a)
        """,
        env={"PYTHONPATH": path},
    )
    assert proc.stdout.split() == ["None", "other", "1"]
