"""Runs Python code in a fresh interpreter, for faults that end a process.

Tests import ``run_python`` from here instead of each module keeping its own
subprocess helper.
"""

import subprocess
import sys
import textwrap
from typing import Optional, Sequence


def run_python(
    code: str,
    *args: str,
    timeout: float = 120,
    stdin: Optional[int] = None,
    input: Optional[str] = None,
    env: Optional[dict] = None,
    module: bool = False,
) -> subprocess.CompletedProcess:
    """Runs ``python -c code args...`` (or ``python -m code`` with ``module``).

    ``code`` is dedented; the result carries text stdout and stderr.
    """
    command: Sequence[str] = (
        [sys.executable, "-m", code, *args]
        if module
        else [sys.executable, "-c", textwrap.dedent(code), *args]
    )
    return subprocess.run(
        command,
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=stdin,
        input=input,
        env=env,
    )
