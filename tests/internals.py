"""novaru._testing, the test-only native module, or a stand-in that skips.

novaru._testing exposes the core's internals (pair criteria, root search,
system helpers, the argument conversions alone) and the benchmarks'
baselines. Wheels leave it out; a development install builds it:

    pip install --config-settings=cmake.define.NOVARU_TESTING=ON '.[test]'

Without it, every test that touches ``_testing`` is skipped with the reason
below (a module that uses it at import time, for its parameters, is skipped
whole), and the rest of the suite runs. With ``NOVARU_REQUIRE_TESTING=1`` in
the environment, as CI sets it, its absence is an error instead.
"""

import os
from types import ModuleType
from typing import NoReturn

import pytest

REASON = (
    "novaru._testing is not built; install with "
    "--config-settings=cmake.define.NOVARU_TESTING=ON to run this test"
)


class _Absent(ModuleType):
    """Stands for the missing module: any of its functions or constants skips
    the caller (special names are looked up by pytest itself, and missing)."""

    def __getattr__(self, name: str) -> NoReturn:
        if name.startswith("__"):
            raise AttributeError(name)
        pytest.skip(f"{REASON} (needs _testing.{name})", allow_module_level=True)


try:
    from novaru import _testing
except ImportError:
    if os.environ.get("NOVARU_REQUIRE_TESTING"):
        raise
    _testing = _Absent("novaru._testing")

AVAILABLE = not isinstance(_testing, _Absent)


def require() -> None:
    """Skips the calling test when novaru._testing is absent (for tests that
    use it only in a child process)."""
    if not AVAILABLE:
        pytest.skip(REASON)
