"""200,000 calls of every function, valid and refused: the process's resident
memory must not grow beyond noise, and the inputs' reference counts must come
back unchanged."""

import fractions
import gc
import itertools
import os
import sys

import numpy as np
import pytest

from child import run_python
from novaru import sefta, tellamir

CALLS = 200_000
# A leak of one small object per call would be several MiB over CALLS calls.
ALLOWED_GROWTH = 2 * 1024 * 1024

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or os.environ.get("NOVARU_SANITIZED"),
    reason="resident memory is read from /proc, and sanitizer runtimes keep freed memory",
)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def call_all(calls, n):
    for fn, args in itertools.islice(itertools.cycle(calls), n):
        try:
            fn(*args)
        except (TypeError, ValueError, RuntimeError):
            pass


ROWS = [[10.0, 3.0, 0.0, 0.05], (30.0, 3.0, 0.0, 0.1), range(100, 104)]
SHORT = [[10.0, 3.0, 0.0, 0.05], [30.0, 3.0]]
X = np.linspace(-2.0, 2.0, 64)
X_INT = np.arange(64, dtype=np.int64)
VALUES = [0.5 * i for i in range(64)]
VALUES_MIXED = tuple(range(32)) + (0.5,) * 32
# Elements whose conversion runs Python code: the lists are read from
# snapshots holding references to them.
FRACTIONS = [fractions.Fraction(i, 3) for i in range(64)]
ROWS_SLOW = [
    [10.0, 3.0, 0.0, fractions.Fraction(1, 20)],
    [30.0, 3.0, 0.0, 0.1],
    [fractions.Fraction(100), 3.0, 0.0, 0.1],
]


class _Raises:
    def __float__(self):
        raise RuntimeError("not a conversion failure")


RAISING = FRACTIONS[:8] + [_Raises()] + FRACTIONS[8:16]


def _amd():
    return [
        (tellamir.AMD_stable, (ROWS, 1.0)),
        (tellamir.AMD_stable, (ROWS, 1)),
        (tellamir.AMD_stable, ([[1e-4, 3e5, 0.0, 0.0], [1e4, -1e-5, 0.0, 0.0]], 1.0)),
        (tellamir.AMD_stable, (SHORT, 1.0)),  # ValueError
        (tellamir.AMD_stable, ([], 1.0)),  # ValueError
        (tellamir.AMD_stable, ([[1.0, "2", 3.0, 4.0]], 1.0)),  # TypeError
        (tellamir.AMD_stable, (ROWS, None)),
        (tellamir.AMD_stable, (ROWS_SLOW, 1.0)),
        (tellamir.AMD_stable, ([ROWS[0], RAISING], 1.0)),  # RuntimeError
        (tellamir.AMD_stable, (np.array(ROWS, dtype=float), 1.0)),
        (tellamir.AMD_stable, ([np.array(r, dtype=float) for r in ROWS], 1.0)),
    ]


def _reductions(fn):
    return [
        (fn, (X,)),
        (fn, (X[::-3],)),
        (fn, (X_INT,)),
        (fn, (X.astype(np.float32),)),
        (fn, (VALUES,)),
        (fn, (np.ones((2, 2)),)),
        (fn, (None,)),
    ]


def _profiles(fn):
    return [
        (fn, (VALUES, 0.5, 2.0)),
        (fn, (VALUES_MIXED, 1, 3)),
        (fn, (X, 0.0, 1.0)),
        (fn, (range(64), 0.0, 1.0)),
        (fn, ([0.0, "1"], 0.0, 1.0)),
        (fn, (VALUES, None, 1.0)),
        (fn, (FRACTIONS, 0.0, 1.0)),
        (fn, (RAISING, 0.0, 1.0)),
        (fn, (X_INT, 0.0, 1.0)),
    ]


CASES = {
    "AMD_stable": _amd,
    "mean": lambda: _reductions(sefta.mean),
    "std": lambda: _reductions(sefta.std),
    "gaussian": lambda: _profiles(sefta.gaussian),
    "boxcar": lambda: _profiles(sefta.boxcar),
}


@pytest.mark.parametrize("name", list(CASES))
def test_no_growth_and_no_reference_leaks(name):
    calls = CASES[name]()
    inputs = [
        a for _, args in calls for a in args if not isinstance(a, (int, float, str, type(None)))
    ]
    inputs += list(ROWS) + [X, X_INT, VALUES] + FRACTIONS + ROWS_SLOW

    call_all(calls, CALLS // 10)  # warm caches, free lists and arenas
    gc.collect()
    before_refs = [sys.getrefcount(o) for o in inputs]
    start = resident_bytes()
    call_all(calls, CALLS)
    gc.collect()
    growth = resident_bytes() - start

    assert [sys.getrefcount(o) for o in inputs] == before_refs
    assert growth < ALLOWED_GROWTH, f"resident memory grew by {growth / 2**20:.1f} MiB"


OUT_OF_MEMORY = """
import resource
from novaru import sefta, tellamir

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

big = [1.0] * 40_000_000          # 320 MB of references to one float
limit = address_space() + 200 * 2**20   # less than one more copy of it
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for call in (lambda: sefta.gaussian(big, 0.0, 1.0),
             lambda: sefta.boxcar(big[:3], 0.0, 1.0),      # small calls still work
             lambda: tellamir.AMD_stable([big], 1.0),
             lambda: tellamir.AMD_stable([[1.0, 2.0, 3.0, 4.0]] * 10_000_000, 1.0)):
    try:
        call()
        print("returned")
    except MemoryError:
        print("MemoryError")
print(tellamir.AMD_stable([[10.0, 3.0, 0.0, 0.0]], 1.0))
"""


def test_running_out_of_memory_while_converting_is_a_memory_error():
    proc = run_python(OUT_OF_MEMORY, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "returned", "MemoryError", "MemoryError", "0"]
