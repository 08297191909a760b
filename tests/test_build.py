"""Each extension module links the native code it calls and no other.

The text constants of a core's sources (its error messages) end up in the
binary of every module that links it, so they show what was linked.
"""

import re
from pathlib import Path

import pytest

from novaru import _native, sefta, tellamir

SRC = Path(__file__).resolve().parent.parent / "src"


def literals(*sources):
    """The string literals of C++ sources that reach the binary (not the
    names of included files, not the messages of compile-time checks)."""
    found = set()
    for name in sources:
        text = (SRC / name).read_text(encoding="utf-8")
        text = re.sub(r"^\s*#include.*$", "", text, flags=re.M)
        text = re.sub(r"\bstatic_assert\s*\(.*?\);", "", text, flags=re.S)
        strings = re.findall(r'"((?:[^"\\\n]|\\.)*)"', text)
        found.update(s.encode() for s in strings if len(s) >= 8 and "\\" not in s)
    return found


def binary(module):
    return Path(module.__file__).read_bytes()


@pytest.mark.skipif(not SRC.is_dir(), reason="needs the source tree beside the tests")
def test_modules_link_only_the_cores_they_use():
    # The classification of many samples and the per-pair reports: the
    # private module's alone. The AMD procedure: tellamir's and the private
    # module's.
    batch = literals("tellamir/samples.cpp", "tellamir/report.cpp")
    system = literals("tellamir/system.cpp")
    assert batch and system  # messages to look for
    assert all(text in binary(_native) for text in batch | system)
    assert all(text in binary(tellamir) for text in system)
    assert not [text for text in batch if text in binary(tellamir)]
    assert not [text for text in batch | system if text in binary(sefta)]
