"""Per-call cost of every novaru function against what users would use
instead, measured in one run on one machine.

    python benchmarks/run.py            # print the table
    python benchmarks/run.py --docs     # also write it into docs/performance.md

Every figure is the median over repeats of a timeit loop. Ratios compare
timings taken in this same run, so they hold for this machine only.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

import user_code
from novaru import (
    _native,
    _testing,
    amd_stability,
    classify_samples,
    sefta,
    stability_report,
    tellamir,
)
from sample_sets import SETS, TYPICAL, posterior

REPEATS = 15
TARGET_SECONDS = 0.02  # per repeat


def _calibrate(timer: timeit.Timer) -> int:
    """Loop count that makes one repeat last about TARGET_SECONDS."""
    number = 1
    while True:
        t = timer.timeit(number)
        if t >= TARGET_SECONDS / 4 or number >= 1 << 24:
            break
        number *= 4
    return max(1, int(number * TARGET_SECONDS / max(t, 1e-9)))


def measure(*fns: Callable[[], object]) -> List[float]:
    """Median seconds per call of each fn(). The repeats of the functions
    compared with each other are interleaved, so that a burst of load on the
    machine falls on all of them alike rather than on one."""
    timers = [timeit.Timer(fn) for fn in fns]
    numbers = [_calibrate(t) for t in timers]
    samples: List[List[float]] = [[] for _ in fns]
    for _ in range(REPEATS):
        for timer, number, out in zip(timers, numbers, samples):
            out.append(timer.timeit(number) / number)
    return [statistics.median(s) for s in samples]


def per_call(fn: Callable[[], object]) -> float:
    return measure(fn)[0]


def faster(baseline: float, ours: float) -> str:
    if ours <= baseline:
        return f"{baseline / ours:.1f}x faster"
    return f"{ours / baseline:.1f}x slower"


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


# ------------------------------------------------ pure-Python AMD_stable
# Written as a user would write it, with plain operators (the pair criteria
# are in user_code.py, shared with the numba baseline). tests/reference.py
# computes the same values but guards every division and pow against Python's
# exceptions for the test suite's arbitrary inputs, which makes it about a
# third slower: as a baseline it would flatter the extension.


_classify_pair = user_code.pair_classifier()


def py_amd_stable(planets, star_mass):
    n = len(planets)
    periods = [row[0] for row in planets]
    order = sorted(range(n), key=periods.__getitem__)
    mu, a, ecc, inc = [], [], [], []
    for j in order:
        row = planets[j]
        P, K, e, M = row[0], row[1], row[3], star_mass
        t1 = math.pow(M, 0.6666666666666666)
        t2 = math.pow(P, 0.3333333333333333)
        s = math.sqrt(1.0 - e * e)
        m = (s * ((t2 * (t1 * 0.004919)) * K)) * 0.0009545942339693249
        t3 = math.pow(M, 0.3333333333333333)
        t4 = math.pow(P / 6.283185307179586, 0.6666666666666666)
        mu.append(m / M)
        a.append((t3 * 0.0666378476025686) * t4)
        ecc.append(e)
        inc.append(0.0)
    lam = [math.sqrt(a[k]) * mu[k] for k in range(n)]
    amd = 0.0
    for k in range(n):
        amd = lam[k] * (1.0 - math.sqrt((1.0 + ecc[k]) * (1.0 - ecc[k])) * math.cos(inc[k])) + amd
    if amd > lam[0]:
        return 1
    for k in range(1, n):
        code = _classify_pair(mu[k - 1], mu[k], a[k - 1], a[k], amd / lam[k])
        if code:
            return code
    return 0


# ------------------------------------------------------------------ systems


def stable_chain(n: int) -> List[List[float]]:
    """n planets, periods geometric from 1 to 1e6 days, every pair examined."""
    if n == 1:
        return [[10.0, 1e-5, 0.0, 0.0]]
    return [[10.0 ** (6.0 * j / (n - 1)), 1e-5, 0.0, 0.0] for j in range(n)]


def extreme_pair() -> List[List[float]]:
    # axis ratio ~1e-9 and mass ratio ~1e6: the root search reaches its cap.
    p_outer, alpha, gamma, k_outer = 1.0e4, 1e-9, 1e6, 1e-5
    p_inner = p_outer * alpha**1.5
    return [
        [p_inner, gamma * k_outer * (p_outer / p_inner) ** (1 / 3), 0.0, 0.0],
        [p_outer, k_outer, 0.0, 0.0],
    ]


NEGATIVE_K = [[10.0, 3.0, 0.0, 0.1], [25.0, -2.0, 0.0, 0.05]]


# ------------------------------------------------------------------ sections

Row = Tuple[str, str, str, str, str]  # what, ours, baseline, ratio, target


def section_amd() -> List[Row]:
    rows: List[Row] = []
    assert py_amd_stable(TYPICAL, 0.9) == tellamir.AMD_stable(TYPICAL, 0.9)
    loops = 1000
    ours, py, floor, native = measure(
        lambda: tellamir.AMD_stable(TYPICAL, 0.9),
        lambda: py_amd_stable(TYPICAL, 0.9),
        lambda: _testing.noop_amd(TYPICAL, 0.9),
        lambda: _testing.amd_stable_loop(TYPICAL, 0.9, loops),
    )
    native /= loops
    rows.append(
        (
            "AMD_stable, 3 planets, vs pure Python",
            fmt_time(ours),
            fmt_time(py),
            faster(py, ours),
            "≥ 10x",
        )
    )
    rows.append(("  binding floor (no-op, same argument types)", fmt_time(floor), "", "", ""))
    rows.append(("  native procedure alone (C++ loop)", fmt_time(native), "", "", ""))
    rows.append(
        (
            "  AMD_stable / (floor + native)",
            fmt_time(ours),
            fmt_time(floor + native),
            f"{ours / (floor + native):.2f}",
            "≤ 1.10",
        )
    )
    assert stability_report(TYPICAL, 0.9).code == tellamir.AMD_stable(TYPICAL, 0.9)
    report, amd = measure(
        lambda: stability_report(TYPICAL, 0.9), lambda: tellamir.AMD_stable(TYPICAL, 0.9)
    )
    rows.append(
        (
            "stability_report, 3 planets, vs AMD_stable",
            fmt_time(report),
            fmt_time(amd),
            f"{report / amd:.2f}",
            "≤ 3",
        )
    )

    per_planet = {}
    for n in (1, 2, 4, 8, 16, 100, 1000):
        system = stable_chain(n)
        assert tellamir.AMD_stable(system, 1.0) == 0
        t = per_call(lambda: tellamir.AMD_stable(system, 1.0))
        per_planet[n] = t / n
        rows.append(
            (
                f"AMD_stable, {n} planets (all pairs examined)",
                fmt_time(t),
                "",
                f"{fmt_time(t / n)} per planet",
                "",
            )
        )
    flat = [per_planet[n] for n in (8, 16, 100, 1000)]
    rows.append(
        (
            "  per-planet cost spread, 8 to 1000 planets",
            "",
            "",
            f"{max(flat) / min(flat):.2f}",
            "≤ 2.00",
        )
    )

    for name, system in (
        ("extreme pair (α≈1e-9, γ≈1e6)", extreme_pair()),
        ("pair with a negative K", NEGATIVE_K),
    ):
        t = per_call(lambda: tellamir.AMD_stable(system, 1.0))
        rows.append((f"AMD_stable, {name}", fmt_time(t), "5 ms", f"{t / 5e-3:.3f} of limit", "< 1"))
    return rows


def early_failures(n: int) -> Tuple[np.ndarray, np.ndarray]:
    """Broad random systems whose first pair fails after its root search
    while the second pair needs one too: the systems where searching the
    pairs of one system side by side could cost most."""
    x, m = SETS["broad random 3-planet systems"](6 * n)
    keep = []
    for i in range(len(x)):
        code, deciding, _, _, pairs = _testing.decide(x[i].tolist(), float(m[i]), True, True)
        if code != 0 and deciding == 0 and not pairs[0][2] and not pairs[1][2]:
            keep.append(i)
    keep = keep[:n]
    return x[keep], m[keep]


def section_lanes() -> List[Row]:
    """AMD_stable against the procedure as it ran before its pairs' searches
    went side by side and ended at their code (one pair at a time, every
    search to its root), then, in native loops over the same systems, the
    searches side by side against one pair at a time, and searches ending
    at their code against searches to the root."""
    rows: List[Row] = []
    planets = np.array(TYPICAL)
    for kind, system in (("lists", TYPICAL), ("array", planets)):
        want = tellamir.AMD_stable(system, 0.9)
        assert _testing.amd_stable_one_pair_at_a_time(system, 0.9, to_the_root=True) == want
        ours, before = measure_best(
            lambda: tellamir.AMD_stable(system, 0.9),
            lambda: _testing.amd_stable_one_pair_at_a_time(system, 0.9, to_the_root=True),
        )
        rows.append(
            (
                f"AMD_stable, 3 planets as {kind}, vs one pair at a time, every search to its root",
                fmt_time(ours),
                fmt_time(before),
                f"{ours / before:.2f}",
                "≤ 0.80",
            )
        )
    n = 20_000
    sets = [("3-planet benchmark system", *posterior(TYPICAL, n, scatter=0.0))]
    sets += [(name, *make(n)) for name, make in SETS.items()]
    sets.append(("systems failing at their first searched pair", *early_failures(n)))
    for name, x, m in sets:
        want = _testing.decide_samples(x, m, True, to_the_root=True)
        assert _testing.decide_samples(x, m, False) == _testing.decide_samples(x, m, True) == want
        lanes, one, to_root = measure_long(
            lambda: _testing.decide_samples(x, m, False),
            lambda: _testing.decide_samples(x, m, True),
            lambda: _testing.decide_samples(x, m, False, to_the_root=True),
            repeats=7,
            clock=time.thread_time,
        )
        rows += [
            (
                f"AMD_stable procedure, {name}: pairs in lanes vs one at a time",
                fmt_time(lanes / len(x)),
                fmt_time(one / len(x)),
                f"{lanes / one:.2f}",
                "≤ 1.05",
            ),
            (
                f"  {name}: searches ending at their code vs every search to its root",
                fmt_time(lanes / len(x)),
                fmt_time(to_root / len(x)),
                f"{lanes / to_root:.2f}",
                "",
            ),
        ]
    return rows


def section_reductions() -> List[Row]:
    rows: List[Row] = []
    rng = np.random.default_rng(0)
    for n in (10, 1000, 1_000_000):
        x = rng.standard_normal(n)
        for name, ours_fn, np_fn in (("mean", sefta.mean, np.mean), ("std", sefta.std, np.std)):
            ours, theirs = measure(lambda: ours_fn(x), lambda: np_fn(x))
            target = ("≥ 20x" if name == "mean" else "≥ 5x") if n == 10 else ""
            rows.append(
                (
                    f"{name}, {n:,} float64 vs numpy.{name}",
                    fmt_time(ours),
                    fmt_time(theirs),
                    faster(theirs, ours),
                    target,
                )
            )
        if n == 1_000_000:
            plain, m, s = measure(
                lambda: _testing.plain_strict_mean(x), lambda: sefta.mean(x), lambda: sefta.std(x)
            )
            rows.append(
                (
                    "  plain C++ strict loop, 1,000,000",
                    fmt_time(plain),
                    "",
                    f"{plain / n * 1e9:.2f} ns/element",
                    "",
                )
            )
            rows.append(
                (
                    "  mean / plain loop",
                    fmt_time(m),
                    fmt_time(plain),
                    f"{m / plain:.2f} ({m / n * 1e9:.2f} ns/element)",
                    "≤ 1.20",
                )
            )
            rows.append(
                (
                    "  std / (2 × plain loop)",
                    fmt_time(s),
                    fmt_time(2 * plain),
                    f"{s / (2 * plain):.2f} ({s / n * 1e9:.2f} ns/element)",
                    "≤ 1.20",
                )
            )
    return rows


def _gauss_listcomp(v, c, s):
    return [math.exp(((x - c) / s) * (-0.5 * ((x - c) / s))) for x in v]


def _box_listcomp(v, c, w):
    return [1.0 if abs((x - c) / w) < 0.5 else 0.0 for x in v]


def _gauss_numpy(v, c, s):
    z = (np.asarray(v) - c) / s
    return np.exp(z * (-0.5 * z)).tolist()


def _box_numpy(v, c, w):
    z = (np.asarray(v) - c) / w
    return np.where(np.abs(z) < 0.5, 1.0, 0.0).tolist()


def section_profiles() -> List[Row]:
    rows: List[Row] = []
    rng = np.random.default_rng(1)
    for n in (10, 1000, 100_000):
        v = (rng.standard_normal(n) * 2.0).tolist()
        for name, ours_fn, comp, via_np, target in (
            ("gaussian", sefta.gaussian, _gauss_listcomp, _gauss_numpy, "≥ 3x"),
            ("boxcar", sefta.boxcar, _box_listcomp, _box_numpy, "≥ 2x"),
        ):
            assert ours_fn(v, 0.3, 1.2) == comp(v, 0.3, 1.2)
            ours, lc, rt = measure(
                lambda: ours_fn(v, 0.3, 1.2), lambda: comp(v, 0.3, 1.2), lambda: via_np(v, 0.3, 1.2)
            )
            rows.append(
                (
                    f"{name}, {n:,} floats vs list comprehension",
                    fmt_time(ours),
                    fmt_time(lc),
                    faster(lc, ours),
                    target,
                )
            )
            rows.append(
                (
                    f"{name}, {n:,} floats vs NumPy round trip",
                    fmt_time(ours),
                    fmt_time(rt),
                    faster(rt, ours),
                    "> 1x",
                )
            )
    return rows


# ------------------------------------------------------------------ many samples


def measure_long(
    *fns: Callable[[], object], repeats: int = 5, clock: Callable[[], float] = time.perf_counter
) -> List[float]:
    """Median seconds of one call of each fn(), for calls long enough to be
    timed one at a time; repeats interleaved as in measure()."""
    samples: List[List[float]] = [[] for _ in fns]
    for _ in range(repeats):
        for fn, out in zip(fns, samples):
            t = clock()
            fn()
            out.append(clock() - t)
    return [statistics.median(s) for s in samples]


def _pool_recipe(systems, star_masses, workers=None):
    # The process-pool recipe the README showed before classify_samples.
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        return list(pool.map(tellamir.AMD_stable, systems, star_masses, chunksize=2000))


def section_samples() -> List[Row]:
    rows: List[Row] = []
    n = 1_000_000
    # The same system over and over against the single-system procedure run
    # as often. CPU time of the calling thread: both run there, and time that
    # other processes take from this shared machine is not counted. Samples
    # and AMD_stable share the lanes and end their searches at the code, so
    # a sample costs what a native AMD_stable evaluation costs plus its share
    # of the domain scan (the target was 0.80 while AMD_stable searched its
    # pairs one after another, to their roots).
    cases = [
        ("3 planets", TYPICAL, 0.9, n, "≤ 1.10"),
        ("6 planets (5 pairs searched)", stable_chain(6), 1.0, 300_000, ""),
    ]
    for label, system, star_mass, count, target in cases:
        block = np.ascontiguousarray(np.broadcast_to(np.array(system), (count, len(system), 4)))
        want = tellamir.AMD_stable(system, star_mass)
        assert want == 0  # stable: every pair is searched
        assert (classify_samples(block, star_mass, threads=1) == want).all()
        one, native = measure_long(
            lambda: classify_samples(block, star_mass, threads=1),
            lambda: _testing.amd_stable_loop(system, star_mass, count),
            clock=time.thread_time,
        )
        rows.append(
            (
                f"classify_samples, {label}, 1 thread, CPU per sample",
                fmt_time(one / count),
                fmt_time(native / count),
                f"{one / native:.2f} of native procedure",
                target,
            )
        )

    x, masses = posterior(TYPICAL, n)
    one, two = measure_long(
        lambda: classify_samples(x, masses, threads=1),
        lambda: classify_samples(x, masses, threads=2),
    )
    rows.append(
        (
            "classify_samples, 1,000,000 posterior samples, 1 thread",
            fmt_time(one),
            "",
            f"{fmt_time(one / n)} per sample",
            "",
        )
    )
    rows.append(
        (
            "classify_samples, 1,000,000 posterior samples, 2 threads",
            fmt_time(two),
            fmt_time(one),
            f"{one / two:.2f}x the throughput of 1",
            "≥ 1.8x",
        )
    )
    # The same in CPU time of the whole process: what the threads cost in
    # contention, whatever else runs on the machine (1.11 = 2 / 1.8).
    cpu_one, cpu_two = measure_long(
        lambda: classify_samples(x, masses, threads=1),
        lambda: classify_samples(x, masses, threads=2),
        clock=time.process_time,
    )
    rows.append(
        (
            "  CPU time, 2 threads / 1 thread",
            fmt_time(cpu_two),
            fmt_time(cpu_one),
            f"{cpu_two / cpu_one:.2f}",
            "≤ 1.11",
        )
    )
    # Cores the system gave the 2-thread run: below 2 when other processes
    # share the machine, and the throughput ratio above is bounded by it.
    used = []
    for _ in range(3):
        wall, cpu = time.perf_counter(), time.process_time()
        classify_samples(x, masses, threads=2)
        used.append((time.process_time() - cpu) / (time.perf_counter() - wall))
    rows.append(
        (
            "  cores used by the 2-thread run (CPU time / wall time)",
            "",
            "",
            f"{statistics.median(used):.2f}",
            "",
        )
    )

    # The slow baselines run on the first 100,000 samples, scaled to 10^6.
    small = 100_000
    xs, ms = x[:small], masses[:small]
    codes = classify_samples(x, masses)
    listed = [tellamir.AMD_stable(s.tolist(), float(m)) for s, m in zip(xs, ms)]
    assert codes[:small].tolist() == listed
    scale = n / small
    rows_loop, tolist_loop, pool = measure_long(
        lambda: [tellamir.AMD_stable(s, m) for s, m in zip(xs, ms)],
        lambda: [tellamir.AMD_stable(s, m) for s, m in zip(xs.tolist(), ms.tolist())],
        lambda: _pool_recipe(xs.tolist(), ms.tolist(), 2),
        repeats=3,
    )
    for name, t in (
        ("loop over ndarray rows", rows_loop),
        (".tolist() then a loop", tolist_loop),
        ("process pool, 2 workers (old README recipe)", pool),
    ):
        t *= scale
        rows.append(
            (
                f"1,000,000 samples: classify_samples (2 threads) vs {name}, scaled from 100,000",
                fmt_time(two),
                fmt_time(t),
                faster(t, two),
                "",
            )
        )
    return rows


# A child that classifies samples of a system whose every pair search
# reaches its pass cap, and says when it is under way.
_INTERRUPTED_CHILD = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from novaru import classify_samples
system = np.array({system!r})
print("ready", flush=True)
try:
    classify_samples(np.broadcast_to(system, (100_000, *system.shape)), 1.0, threads={threads})
except KeyboardInterrupt:
    sys.exit(3)
"""


def capped_chain() -> List[List[float]]:
    """A stable system of 40 planets whose every pair search reaches the pass
    cap, even where only the code is asked for: each planet 10**4 times
    farther out and 100 times lighter, and an eccentricity that puts every
    pair's relative AMD just below its collision critical value, inside the
    range the search's bracket leaves open until the end."""
    return [[10.0 ** (-40.0 + 6.0 * k), 10.0 ** (-4.0 * k), 0.0, 0.220644] for k in range(40)]


def section_interrupt() -> List[Row]:
    # Ctrl-C during a call on samples of 40 capped pairs: the time from the
    # signal to the child's exit, against the time of one such sample.
    import signal
    import subprocess

    system = capped_chain()
    assert tellamir.AMD_stable(system, 1.0) == 0
    start = time.perf_counter()
    tellamir.AMD_stable(system, 1.0)
    one = time.perf_counter() - start
    rows: List[Row] = []
    for threads in (1, 2):
        waits = []
        for _ in range(5):
            code = _INTERRUPTED_CHILD.format(system=system, threads=threads)
            proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
            assert proc.stdout is not None and proc.stdout.readline() == "ready\n"
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            sent = time.perf_counter()
            assert proc.wait(timeout=120) == 3
            waits.append(time.perf_counter() - sent)
            proc.stdout.close()
        wait = statistics.median(waits)
        rows.append(
            (
                f"Ctrl-C to exit, samples of 40 capped pairs, {threads} thread(s)",
                fmt_time(wait),
                fmt_time(one),
                f"{wait / one:.2f} of one sample",
                "≤ 0.5 s",
            )
        )
    return rows


# ------------------------------------------------ sample sets against numba

HERE = Path(__file__).resolve().parent
SET_SIZE = 1_000_000
FLOOR_SIZE = 100_000  # samples whose pow calls are recorded and replayed


def _numba_classify() -> Optional[Callable[[np.ndarray, np.ndarray], np.ndarray]]:
    try:
        from numba_baseline import classify
    except ImportError:  # numba is a benchmark-only dependency
        return None
    return classify


def _with_numba_threads(threads: int, fn: Callable[[], object]) -> Callable[[], object]:
    import numba

    def run() -> object:
        numba.set_num_threads(threads)
        return fn()

    return run


def _build(source: str, workdir: str, *libs: str) -> Optional[str]:
    """benchmarks/<source> built into a shared library in workdir, or None
    where it cannot be built or loaded as the floor needs (no C compiler,
    not Linux)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or platform.system() != "Linux":
        return None
    lib = os.path.join(workdir, Path(source).stem + ".so")
    cmd = [compiler, "-O2", "-shared", "-fPIC", str(HERE / source), "-o", lib, *libs]
    if subprocess.run(cmd, capture_output=True).returncode != 0:
        return None
    return lib


KINDS = ("procedure", "own")


def pow_calls() -> Dict[str, Dict[str, np.ndarray]]:
    """The pow calls of the first FLOOR_SIZE samples of each set, recorded
    in a child process with pow_floor.c preloaded: {set: {"procedure": xy,
    "own": xy}}, xy the arguments x0, y0, x1, y1, ... The procedure's are
    the pow calls of AMD_stable's procedure as written, every search run to
    its root, pair after pair; the own ones are those that classify_samples
    (one thread) makes, whose searches end as soon as their pair's code is
    known."""
    with tempfile.TemporaryDirectory() as workdir:
        lib = _build("pow_floor.c", workdir, "-ldl")
        if lib is None:
            return {}
        env = dict(os.environ, LD_PRELOAD=lib)
        subprocess.run(
            [sys.executable, __file__, "--pow-floor-child", workdir],
            env=env,
            capture_output=True,
            check=True,
        )
        return {
            name: {kind: np.load(os.path.join(workdir, f"{i}-{kind}.npy")) for kind in KINDS}
            for i, name in enumerate(SETS)
        }


def pow_floor_child(workdir: str) -> None:
    import ctypes

    lib = ctypes.CDLL(None)
    lib.pow_floor_count.restype = ctypes.c_size_t
    lib.pow_floor_args.restype = ctypes.POINTER(ctypes.c_double)

    def record(run: Callable[[], object], path: str) -> None:
        lib.pow_floor_record(1)
        run()
        lib.pow_floor_record(0)
        n = lib.pow_floor_count()
        xy = np.ctypeslib.as_array(lib.pow_floor_args(), (2 * n,)) if n else np.empty(0)
        np.save(path, np.array(xy))

    for i, make in enumerate(SETS.values()):
        x, m = make(FLOOR_SIZE)
        x = np.ascontiguousarray(x)
        runs = {
            "procedure": lambda: _testing.decide_samples(x, m, True, to_the_root=True),
            "own": lambda: classify_samples(x, m, threads=1),
        }
        for kind in KINDS:
            record(runs[kind], os.path.join(workdir, f"{i}-{kind}.npy"))


def pow_replay() -> Optional[Callable[[np.ndarray], float]]:
    """pow_replay.c loaded into this process: replay(xy) calls pow on the
    recorded arguments back to back and returns the thread CPU seconds of
    that pass. None where it cannot be built."""
    import ctypes

    with tempfile.TemporaryDirectory() as workdir:
        lib = _build("pow_replay.c", workdir, "-lm")
        if lib is None:
            return None
        replay = ctypes.CDLL(lib).pow_replay  # stays loaded once its file is gone
    replay.restype = ctypes.c_double
    replay.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]

    def run(xy: np.ndarray) -> float:
        return float(replay(xy.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(xy) // 2))

    return run


def section_sets() -> List[Row]:
    """classify_samples on the three sample sets against the numba loop a
    user would write, on one and two threads, and against the pow floor."""
    rows: List[Row] = []
    numba_classify = _numba_classify()
    calls = pow_calls()
    replay = pow_replay()
    for name, make in SETS.items():
        x, m = make(SET_SIZE)
        codes = classify_samples(x, m)
        assert (codes >= 0).all()
        counts = np.bincount(codes, minlength=4) / SET_SIZE
        shares = ", ".join(f"{c}: {f:.0%}" for c, f in enumerate(counts) if f)
        label = f"{name}, {SET_SIZE:,} (codes {shares})"
        ours = measure_long(
            lambda: classify_samples(x, m, threads=1),
            lambda: classify_samples(x, m, threads=2),
            repeats=3,
        )
        if numba_classify is not None:
            assert (numba_classify(x, m) == codes).all()
            theirs = measure_long(
                _with_numba_threads(1, lambda: numba_classify(x, m)),
                _with_numba_threads(2, lambda: numba_classify(x, m)),
                repeats=3,
            )
            for threads, t, base in zip((1, 2), ours, theirs):
                rows.append(
                    (
                        f"{label}: {threads} thread(s) vs numba",
                        fmt_time(t),
                        fmt_time(base),
                        faster(base, t),
                        "≥ 1.5x",
                    )
                )
        else:
            rows.append((f"{label}: numba not installed", "", "", "", ""))
        # Cores the system gave the 2-thread run (CPU time over wall time):
        # below 2 when other processes share the machine, and the
        # throughput ratio is bounded by it.
        wall, cpu = time.perf_counter(), time.process_time()
        classify_samples(x, m, threads=2)
        used = (time.process_time() - cpu) / (time.perf_counter() - wall)
        rows.append(
            (
                f"  {name}: 2 threads vs 1 (cores used by the 2-thread run: {used:.2f})",
                fmt_time(ours[1]),
                fmt_time(ours[0]),
                f"{ours[0] / ours[1]:.2f}x the throughput of 1",
                "≥ 1.8x",
            )
        )
        if name in calls and replay is not None:
            # The replays and the classification in turns, in this process:
            # whatever the machine does meanwhile slows them alike. The
            # fastest turn of each.
            xs, ms = x[:FLOOR_SIZE], m[:FLOOR_SIZE]
            best = {"procedure": math.inf, "own": math.inf, "ours": math.inf}
            for _ in range(7):
                for kind in KINDS:
                    best[kind] = min(best[kind], replay(calls[name][kind]))
                t = time.thread_time()
                classify_samples(xs, ms, threads=1)
                best["ours"] = min(best["ours"], time.thread_time() - t)
            per_sample, procedure, own = (
                best[k] / FLOOR_SIZE for k in ("ours", "procedure", "own")
            )
            rows += [
                (
                    f"  {name}: 1 thread per sample vs the pow calls of the procedure"
                    " (every search to its root)",
                    fmt_time(per_sample),
                    fmt_time(procedure),
                    f"{per_sample / procedure:.2f} of the pow floor",
                    "≤ 1.40",
                ),
                (
                    f"  {name}: 1 thread per sample vs the pow calls it makes",
                    fmt_time(per_sample),
                    fmt_time(own),
                    f"{per_sample / own:.2f} of its own pow calls",
                    "",
                ),
            ]
    return rows


def measure_best(*fns: Callable[[], object], repeats: int = 60) -> List[float]:
    """Like measure(), but the fastest repeat of each fn(): for ratios of two
    costs that differ by a few per cent, the least disturbed repeats compare
    best on a shared machine."""
    timers = [timeit.Timer(fn) for fn in fns]
    numbers = [max(1, _calibrate(t) // 4) for t in timers]
    best = [math.inf] * len(fns)
    for _ in range(repeats):
        for k, (timer, number) in enumerate(zip(timers, numbers)):
            best[k] = min(best[k], timer.timeit(number) / number)
    return best


def section_arrays() -> List[Row]:
    """NumPy arrays against the same values as lists, and the list conversion
    against the borrowed-pointer reads it replaced (fastest repeats)."""
    rows: List[Row] = []
    planets = np.array(TYPICAL)
    assert tellamir.AMD_stable(planets, 0.9) == tellamir.AMD_stable(TYPICAL, 0.9)
    arr, lst = measure_best(
        lambda: tellamir.AMD_stable(planets, 0.9), lambda: tellamir.AMD_stable(TYPICAL, 0.9)
    )
    rows.append(
        (
            "AMD_stable, (3, 4) float64 array vs the same rows as lists",
            fmt_time(arr),
            fmt_time(lst),
            f"{arr / lst:.2f}",
            "≤ 1.30",
        )
    )
    rng = np.random.default_rng(2)
    for n in (10, 1000, 100_000):
        x = rng.standard_normal(n) * 2.0
        v = x.tolist()
        for name, fn in (("gaussian", sefta.gaussian), ("boxcar", sefta.boxcar)):
            assert fn(x, 0.3, 1.2) == fn(v, 0.3, 1.2)
            arr, lst = measure_best(lambda: fn(x, 0.3, 1.2), lambda: fn(v, 0.3, 1.2))
            rows.append(
                (
                    f"{name}, {n:,} float64 array vs the same values as a list",
                    fmt_time(arr),
                    fmt_time(lst),
                    f"{arr / lst:.2f}",
                    "≤ 1.00",
                )
            )
    # A user holding a NumPy array who wants a list of floats would compute
    # the profile with NumPy and call .tolist() (NumPy's vectorised exp may
    # differ from the C library's in the last bit; boxcar's values are equal).
    x = rng.standard_normal(1_000_000) * 2.0
    for name, fn, via_np in (
        ("gaussian", sefta.gaussian, _gauss_numpy),
        ("boxcar", sefta.boxcar, _box_numpy),
    ):
        ours, numpy_tolist = measure(lambda: fn(x, 0.3, 1.2), lambda: via_np(x, 0.3, 1.2))
        rows.append(
            (
                f"{name}, 1,000,000 float64 array vs NumPy + .tolist()",
                fmt_time(ours),
                fmt_time(numpy_tolist),
                f"{ours / numpy_tolist:.2f}",
                "≤ 1.00",
            )
        )
    for n in (10, 1000, 100_000):
        v = (rng.standard_normal(n) * 2.0).tolist()
        ours, borrowed = measure_best(
            lambda: _testing.as_floats(v), lambda: _testing.borrowed_floats(v)
        )
        rows.append(
            (
                f"list of {n:,} floats converted: snapshot-safe vs borrowed reads",
                fmt_time(ours),
                fmt_time(borrowed),
                f"{ours / borrowed:.2f}",
                "≤ 1.05",
            )
        )
    return rows


def _best_start(code: str, runs: int = 20, module: bool = False) -> float:
    """Fastest wall-clock time of a fresh interpreter running `code` (the
    module `code` with module=True), its output discarded."""
    best = math.inf
    args = [sys.executable, "-m" if module else "-c", code]
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
    return best


def section_entry_points() -> List[Row]:
    """The named entry point against classify_samples on the same samples,
    the fixed cost of a classify_samples call, and the import."""
    rows: List[Row] = []
    n = 1_000_000
    x, masses = posterior(TYPICAL, n)

    def named():
        return amd_stability(
            period=x[..., 0],
            semi_amplitude=x[..., 1],
            eccentricity=x[..., 3],
            star_mass=masses,
            threads=1,
        )

    # One thread, CPU time of the process: the cost of laying the named
    # quantities out as planet rows, whatever else runs on the machine.
    assert (named() == classify_samples(x, masses)).all()
    ours, base = measure_long(
        named, lambda: classify_samples(x, masses, threads=1), repeats=7, clock=time.process_time
    )
    rows.append(
        (
            "amd_stability by name vs classify_samples, 1,000,000 posterior samples, 1 thread, CPU",
            fmt_time(ours),
            fmt_time(base),
            f"{ours / base:.3f}",
            "≤ 1.10",
        )
    )

    # One sample of one planet: what a call costs beyond the native work,
    # against the bare native call (classification with its domain scan) on
    # prepared arguments.
    one = np.array([[[10.0, 3.0, 0.0, 0.05]]])
    m1, c1, out = np.ones(1), np.ones(1, dtype=np.int64), np.empty(1, dtype=np.int8)

    def bare():
        _native.classify_samples(one, m1, c1, out, 1, 0, True, None, True)

    call, native = measure_best(lambda: classify_samples(one, 1.0), bare)
    rows.append(
        (
            "classify_samples, 1 sample: fixed cost over the bare native calls",
            fmt_time(call - native),
            fmt_time(native),
            f"{fmt_time(call)} per call",
            "≤ 3 µs",
        )
    )

    bare_start = _best_start("pass")
    rows.append(
        (
            "import novaru (fresh interpreter, best of 20, minus python -c pass)",
            fmt_time(_best_start("import novaru") - bare_start),
            fmt_time(_best_start("import numpy") - bare_start),
            "baseline: import numpy",
            "≤ 35 ms",
        )
    )
    rows.append(
        (
            "python -m novaru, the example systems (fresh interpreter, best of 20)",
            fmt_time(_best_start("novaru", module=True)),
            fmt_time(bare_start),
            "baseline: python -c pass",
            "≤ 60 ms",
        )
    )
    return rows


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (
        f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.machine()}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}"
    )


def table(rows: Sequence[Row]) -> str:
    head = ("measurement", "novaru", "baseline", "ratio", "target")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


BEGIN, END = "<!-- benchmark table begin -->", "<!-- benchmark table end -->"


def write_docs(text: str) -> None:
    page = Path(__file__).resolve().parent.parent / "docs" / "performance.md"
    content = page.read_text(encoding="utf-8")
    start, stop = content.index(BEGIN) + len(BEGIN), content.index(END)
    page.write_text(content[:start] + "\n" + text + "\n" + content[stop:], encoding="utf-8")


SECTIONS: Dict[str, Callable[[], List[Row]]] = {
    "amd": section_amd,
    "lanes": section_lanes,
    "samples": section_samples,
    "interrupt": section_interrupt,
    "sets": section_sets,
    "reductions": section_reductions,
    "profiles": section_profiles,
    "arrays": section_arrays,
    "entry-points": section_entry_points,
}


def main(argv: Sequence[str] = ()) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--docs",
        "--readme",  # the table's former home
        dest="docs",
        action="store_true",
        help="write the table into docs/performance.md",
    )
    parser.add_argument(
        "--only",
        choices=sorted(SECTIONS),
        action="append",
        help="run these sections only (repeatable); the table is not written then",
    )
    parser.add_argument("--pow-floor-child", metavar="DIR", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.pow_floor_child:
        pow_floor_child(args.pow_floor_child)
        return 0
    if args.only and args.docs:
        parser.error("--docs writes the whole table: leave out --only")
    rows = [row for name in args.only or SECTIONS for row in SECTIONS[name]()]
    text = f"Measured on: {machine()}.\n\n{table(rows)}"
    print(text)
    if args.docs:
        write_docs(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
