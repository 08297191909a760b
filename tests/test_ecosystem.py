"""Pickling for process pools, type stubs and the installed package's typing."""

import concurrent.futures
import multiprocessing
import pickle
import random
import subprocess
import sys
from pathlib import Path

import pytest

import novaru
from novaru import sefta, tellamir

PUBLIC = [tellamir.AMD_stable, sefta.mean, sefta.std, sefta.gaussian, sefta.boxcar]


@pytest.mark.parametrize("fn", PUBLIC, ids=lambda f: f.__name__)
def test_functions_pickle_by_reference(fn):
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(fn, protocol)
        assert fn.__name__.encode() in data and len(data) < 100
        assert pickle.loads(data) is fn


def random_systems(count, seed=11):
    rng = random.Random(seed)
    systems = []
    for _ in range(count):
        n = rng.randint(1, 6)
        periods = sorted(rng.uniform(1.0, 3000.0) for _ in range(n))
        rows = [[p, rng.uniform(0.1, 80.0), 0.0, rng.uniform(0.0, 0.6)] for p in periods]
        rng.shuffle(rows)
        systems.append(rows)
    masses = [rng.uniform(0.2, 1.6) for _ in range(count)]
    return systems, masses


def test_process_pool_matches_serial():
    systems, masses = random_systems(10_000)
    serial = [tellamir.AMD_stable(s, m) for s, m in zip(systems, masses)]
    assert len(set(serial)) >= 3
    ctx = multiprocessing.get_context("spawn")  # workers import novaru afresh
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as pool:
        parallel = list(pool.map(tellamir.AMD_stable, systems, masses, chunksize=500))
        gauss = pool.submit(sefta.gaussian, [0.0, 1.0], 1.0, 1.0).result()
    assert parallel == serial
    assert gauss == sefta.gaussian([0.0, 1.0], 1.0, 1.0)


EXAMPLE = """\
import numpy as np
from novaru import sefta, tellamir

code: int = tellamir.AMD_stable([[10.0, 3.0, 0.0, 0.0], (30.0, 3.0, 0.0, 0.1)], 1.0)
x = np.arange(10.0)
m: float = sefta.mean(x)
s: float = sefta.std(x[::2])
g: list[float] = sefta.gaussian([0.0, 1.0], 0.5, 1.0)
b: list[float] = sefta.boxcar((0.0, 1.0), 0.5, 1.0)
print(code, m, s, g, b)
"""


def test_stubs_are_installed():
    here = Path(novaru.__file__).parent
    assert (here / "py.typed").exists()
    assert (
        "def AMD_stable(arg0: Sequence[Sequence[float]], arg1: float, /) -> int"
        in (here / "tellamir.pyi").read_text()
    )
    stub = (here / "sefta.pyi").read_text()
    for name in ("mean", "std", "gaussian", "boxcar"):
        assert f"def {name}(" in stub


def test_mypy_strict_accepts_typed_use(tmp_path):
    pytest.importorskip("mypy")
    example = tmp_path / "example.py"
    example.write_text(EXAMPLE)
    bad = tmp_path / "bad.py"
    bad.write_text("from novaru import tellamir\nx: str = tellamir.AMD_stable([[1.0]], 1.0)\n")
    cmd = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-incremental",
        "--python-version",
        f"{sys.version_info[0]}.{sys.version_info[1]}",
    ]
    ok = subprocess.run(cmd + [str(example)], capture_output=True, text=True, cwd=tmp_path)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    wrong = subprocess.run(cmd + [str(bad)], capture_output=True, text=True, cwd=tmp_path)
    assert wrong.returncode == 1 and "Incompatible types in assignment" in wrong.stdout
