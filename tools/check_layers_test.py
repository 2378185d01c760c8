"""Self-test of check_layers.py on small trees: each case writes one file
into a tree of two layers and says which fault, if any, the check reports."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layers  # noqa: E402

TABLE = """\
core =
relay = core
vldave =
[exceptions]
core/hook.cpp -> relay/relay.h : the hook calls back into the relay
"""

CASES = [
    # (name, file, its text, the text the one fault holds, or None for no fault)
    ("downward include", "relay/relay.cpp", '#include "core/log.h"\n', None),
    ("upward include", "core/log.cpp", '#include "relay/relay.h"\n',
     'src/core/log.cpp:1: #include "relay/relay.h": core may include no other folder'),
    ("listed exception", "core/hook.cpp", '#include "relay/relay.h"\n', None),
    ("unqualified project header", "relay/relay.cpp", '#include "log.h"\n',
     'src/relay/relay.cpp:1: #include "log.h": name the folder ("core/log.h")'),
    ("sibling in the DAVE library", "vldave/mls.cpp", '#include "mls.h"\n', None),
    ("missing header", "relay/relay.cpp", '#include "core/nothing.h"\n',
     'src/relay/relay.cpp:1: #include "core/nothing.h": no such header'),
    ("angle include is a system header", "core/log.cpp", "#include <relay/relay.h>\n", None),
]


def make_tree(root, name, text):
    src = root / "src"
    for header in ("core/log.h", "relay/relay.h", "vldave/mls.h"):
        (src / header).parent.mkdir(parents=True, exist_ok=True)
        (src / header).write_text("#pragma once\n")
    (src / "layers.txt").write_text(TABLE)
    (src / name).write_text(text)
    # The exception must be used, or the check reports it as stale.
    if name != "core/hook.cpp":
        (src / "core/hook.cpp").write_text('#include "relay/relay.h"\n')


@pytest.mark.parametrize("name,path,text,fault", CASES, ids=[c[0] for c in CASES])
def test_check_reports(tmp_path, name, path, text, fault):
    make_tree(tmp_path, path, text)
    faults = check_layers.check(tmp_path)
    if fault is None:
        assert faults == [], name
    else:
        assert len(faults) == 1 and faults[0].startswith(fault), f"{name}: {faults}"


def test_unused_exception_is_reported(tmp_path):
    make_tree(tmp_path, "core/log.cpp", "\n")
    (tmp_path / "src/core/hook.cpp").unlink()
    faults = check_layers.check(tmp_path)
    assert len(faults) == 1 and "core/hook.cpp -> relay/relay.h matches no include" in faults[0], faults
