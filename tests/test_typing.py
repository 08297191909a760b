"""The installed stubs accept what the runtime accepts and refuse what it refuses.

tests/typing_calls.py holds the calls; here they run against the extension
modules and go through mypy --strict and pyright (strict), each of which
fails on a refused call that the stubs let through (an unused
``# type: ignore``) and on an accepted call that they refuse.
"""

import json
import runpy
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

CALLS = Path(__file__).with_name("typing_calls.py")


def test_calls_behave_at_run_time_as_the_stubs_say():
    runpy.run_path(str(CALLS), run_name="__main__")


def _checked(cmd, cwd):
    result = subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    out = _checked(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--python-version",
            version,
            "--cache-dir",
            str(tmp_path / "cache"),
            str(CALLS),
        ],
        tmp_path,
    )
    assert "no issues found in 1 source file" in out


def _pyright():
    exe = shutil.which("pyright", path=str(Path(sys.executable).parent)) or shutil.which("pyright")
    if exe is None:
        pytest.skip("pyright is not installed (CI installs it)")
    return exe


def test_pyright_strict(tmp_path):
    settings = {
        "typeCheckingMode": "strict",
        "reportUnnecessaryTypeIgnoreComment": "error",
        "pythonVersion": f"{sys.version_info[0]}.{sys.version_info[1]}",
    }
    if int(np.__version__.split(".")[0]) < 2:
        # NumPy 1.x's own stubs leave parts of array, arange and zeros
        # unknown, which strict mode reports at every call of them.
        for rule in (
            "reportUnknownMemberType",
            "reportUnknownArgumentType",
            "reportUnknownVariableType",
        ):
            settings[rule] = "none"
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps(settings))
    out = _checked(
        [_pyright(), "--project", str(config), "--pythonpath", sys.executable, str(CALLS)], tmp_path
    )
    assert "0 errors" in out
