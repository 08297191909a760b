"""classify_samples: every element equals AMD_stable of that sample, for every
layout and dtype; bad arguments are refused before any work; the call reads
float64 in place, releases the interpreter lock and stops on Ctrl-C."""

import math
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import types
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import novaru
from novaru import _native, batch, classify_samples, tellamir

# Arbitrary doubles on purpose: the domain warnings are tested in test_named.py.
pytestmark = pytest.mark.filterwarnings("ignore::novaru.PhysicalDomainWarning")


def expected(samples, star_mass, n_planets=None):
    """The codes one AMD_stable call per sample gives (-1 for no planets)."""
    samples = np.asarray(samples, dtype=np.float64)
    n = samples.shape[0]
    masses = np.broadcast_to(np.asarray(star_mass, dtype=np.float64), (n,))
    counts = np.broadcast_to(samples.shape[1] if n_planets is None else n_planets, (n,))
    return np.array(
        [
            tellamir.AMD_stable(samples[i][: counts[i]].tolist(), float(masses[i]))
            if counts[i]
            else -1
            for i in range(n)
        ],
        dtype=np.int8,
    )


def random_samples(n, max_planets, seed, k=4):
    """Plausible posterior samples: every code occurs, and padded rows hold
    garbage that must not be read."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, max_planets, k))
    x[:, :, 0] = np.exp(rng.uniform(0.0, 7.0, (n, max_planets)))
    x[:, :, 1] = rng.uniform(0.1, 60.0, (n, max_planets))
    x[:, :, 2:] = rng.standard_normal((n, max_planets, k - 2))
    x[:, :, 3] = rng.uniform(0.0, 0.7, (n, max_planets))
    counts = rng.integers(0, max_planets + 1, n)
    for i, c in enumerate(counts):
        x[i, c:] = np.nan
    masses = rng.uniform(0.3, 1.5, n)
    return x, masses, counts


# ------------------------------------------------------------ equals AMD_stable

special = st.sampled_from(
    [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e300, -1e300, math.inf, -math.inf, math.nan, 5e-324]
)
physical = st.floats(-5.0, 2000.0)
value = st.one_of(physical, physical, special)


def layouts(a):
    """The same logical array in other memory layouts (views of new blocks)."""
    n, p, k = a.shape
    yield "C", a
    yield "F", np.asfortranarray(a)
    rev = np.empty_like(a)[::-1, ::-1, ::-1]
    rev[...] = a
    yield "reversed", rev
    wide = np.full((n, 2 * p + 1, k + 3), np.nan)
    wide[:, 1::2, 2 : 2 + k] = a
    yield "strided", wide[:, 1::2, 2 : 2 + k]
    rec = np.zeros(n * p, np.dtype([("pad", "i1"), ("row", a.dtype, (k,))]))
    rec["row"] = a.reshape(n * p, k)
    un = rec["row"].reshape(n, p, k)
    assert un.size == 0 or not un.flags.aligned
    yield "unaligned", un
    ro = a.copy()
    ro.flags.writeable = False
    yield "read-only", ro


@given(st.integers(0, 6), st.integers(0, 5), st.integers(4, 6), st.data())
def test_equals_amd_stable_for_every_layout(n, p, k, data):
    flat = data.draw(st.lists(value, min_size=n * p * k, max_size=n * p * k))
    # other float dtypes are converted once: compare with the converted values
    dtype = data.draw(st.sampled_from(["f8", "f8", "f4", ">f8", "f2"]))
    with np.errstate(over="ignore"):
        a = np.array(flat, dtype=np.float64).reshape(n, p, k).astype(dtype)
    if data.draw(st.booleans()):
        star_mass = data.draw(st.lists(value, min_size=n, max_size=n))
    else:
        star_mass = data.draw(value)
    counts = data.draw(st.one_of(st.none(), st.lists(st.integers(0, p), min_size=n, max_size=n)))
    want = expected(a.astype(np.float64), star_mass, counts)
    for name, view in layouts(a):
        for threads in (1, 2):
            got = classify_samples(view, star_mass, n_planets=counts, threads=threads)
            assert got.dtype == np.int8 and got.shape == (n,)
            assert got.tolist() == want.tolist(), name


@pytest.mark.parametrize("dtype", ["f4", ">f8", "f2", "i4", "u2", "i8"])
def test_other_real_dtypes_are_converted(dtype):
    x, masses, counts = random_samples(300, 4, seed=2)
    x = np.nan_to_num(x, nan=0.0) * 3
    a = x.astype(dtype)
    want = expected(a.astype(np.float64), masses.astype(np.float32), counts.astype(np.int16))
    got = classify_samples(a, masses.astype(np.float32), n_planets=counts.astype(np.int16))
    assert got.tolist() == want.tolist()


def test_many_samples_over_threads_and_chunks(monkeypatch):
    x, masses, counts = random_samples(20_000, 5, seed=1)
    want = expected(x, masses, counts)
    assert set(want.tolist()) == {-1, 0, 1, 2, 3}
    for chunk in (batch._CHUNK, 777):
        monkeypatch.setattr(batch, "_CHUNK", chunk)
        for threads in (1, 2, 3):
            got = classify_samples(x, masses, n_planets=counts, threads=threads)
            assert got.tolist() == want.tolist()


def test_negative_semi_amplitude_and_extreme_pair():
    # a negative K (the root search reports NaN) and a pair whose search
    # reaches the pass cap, among ordinary samples
    extreme = [
        [1.0e4 * 1e-9**1.5, 1e6 * 1e-5 * (1e-9**-1.5) ** (1 / 3), 0.0, 0.0],
        [1.0e4, 1e-5, 0.0, 0.0],
    ]
    negative = [[10.0, 3.0, 0.0, 0.1], [25.0, -2.0, 0.0, 0.05]]
    ordinary = [[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.1]]
    a = np.array([extreme, negative, ordinary] * 3)
    got = classify_samples(a, 1.0, threads=2)
    assert got.tolist() == expected(a, 1.0).tolist()


def test_one_system_as_one_sample():
    system = [[10.0, 1.0, 0.0, 0.0], [1000.0, 100.0, 0.0, 0.9]]
    one = np.array(system)[np.newaxis]
    assert classify_samples(one, 1.0).tolist() == [tellamir.AMD_stable(system, 1.0)] == [1]
    assert classify_samples(one, 1.0, n_planets=1).tolist() == [
        tellamir.AMD_stable(system[:1], 1.0)
    ]
    assert classify_samples(one, np.array([1.0]), n_planets=0).tolist() == [-1]
    # a number of a type NumPy keeps as an object, as AMD_stable takes it
    assert classify_samples(one, Fraction(1, 2)).tolist() == [tellamir.AMD_stable(system, 0.5)]


@pytest.mark.parametrize("shape", [(0, 3, 4), (5, 0, 4), (0, 0, 4)])
def test_empty_dimensions(shape):
    got = classify_samples(np.zeros(shape), 1.0)
    assert got.dtype == np.int8 and got.tolist() == [-1] * shape[0]


def test_no_planets_code_is_exported():
    assert batch.NO_PLANETS == -1 and novaru.classify_samples is classify_samples
    with pytest.raises(ValueError, match="no planets"):
        tellamir.AMD_stable([], 1.0)


@pytest.mark.filterwarnings("ignore:Warning. converting a masked element")
@pytest.mark.parametrize("dtype", ["f8", "i4"])
def test_masked_elements_are_nan_as_amd_stable_reads_them(dtype):
    # float() of a masked element is NaN; the data beneath the mask is not
    # the sample's value and must not decide its code.
    x, masses, _ = random_samples(200, 3, seed=4)
    x = np.nan_to_num(x, nan=5.0).astype(dtype)
    mask = np.random.default_rng(4).random(x.shape) < 0.1
    samples = np.ma.masked_array(x, mask=mask)
    star_mass = np.ma.masked_array(masses, mask=np.arange(200) % 7 == 0)
    want = [tellamir.AMD_stable(samples[i], star_mass[i]) for i in range(200)]
    assert classify_samples(samples, star_mass).tolist() == want
    assert classify_samples(samples[:1], star_mass[7]).tolist() == want[:1]


# ------------------------------------------------------------ bad arguments

GOOD = np.ones((3, 2, 4))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"samples": np.ones((3, 2, 3))}, ValueError, r"3 column\(s\)"),
        ({"samples": np.ones(4)}, ValueError, r"samples must have shape"),
        ({"samples": np.ones((1, 3, 2, 4))}, ValueError, r"samples must have shape"),
        ({"samples": GOOD.astype(complex)}, TypeError, r"samples must hold real numbers"),
        ({"samples": GOOD.astype(object)}, TypeError, r"samples must hold real numbers"),
        ({"samples": GOOD.astype(bool)}, TypeError, r"samples must hold real numbers"),
        ({"samples": [[[1.0] * 4], [[1.0] * 4] * 2]}, ValueError, r"samples is not an array"),
        ({"samples": "abcd"}, TypeError, r"samples must hold real numbers"),
        ({"star_mass": np.ones(4)}, ValueError, r"star_mass has shape \(4,\)"),
        ({"star_mass": np.ones((3, 1))}, ValueError, r"star_mass has shape"),
        ({"star_mass": 1j}, TypeError, r"star_mass must hold real numbers"),
        ({"star_mass": None}, TypeError, r"star_mass must hold real numbers"),
        ({"star_mass": 10**400}, TypeError, r"star_mass must hold real numbers"),
        ({"n_planets": [1.0, 2.0, 0.0]}, TypeError, r"n_planets must hold integers"),
        ({"n_planets": [True, False, True]}, TypeError, r"n_planets must hold integers"),
        ({"n_planets": [1, 2]}, ValueError, r"n_planets has shape \(2,\)"),
        ({"n_planets": [1, 2, 3]}, ValueError, r"n_planets\[2\] = 3 is outside 0\.\.2"),
        ({"n_planets": [0, -1, 1]}, ValueError, r"n_planets\[1\] = -1 is outside"),
        ({"n_planets": np.array([0, 2**63, 1], np.uint64)}, ValueError, r"n_planets\[1\]"),
        (
            {"n_planets": np.ma.masked_array([1, 2, 0], mask=[0, 1, 0])},
            ValueError,
            r"n_planets has masked counts",
        ),
        ({"threads": 0}, ValueError, r"threads must be between 1 and"),
        ({"threads": 1.5}, TypeError, r"threads must be an int"),
        ({"threads": True}, TypeError, r"threads must be an int"),
    ],
)
def test_bad_arguments_name_the_argument(kwargs, error, message):
    args = {"samples": GOOD, "star_mass": 1.0, **kwargs}
    with pytest.raises(error, match=message):
        classify_samples(args.pop("samples"), args.pop("star_mass"), **args)


# The private binding checks what it is given by itself, whoever calls it.
def _raw(samples=None, masses=None, counts=None, out=None, threads=1):
    samples = np.ones((3, 2, 4)) if samples is None else samples
    n = samples.shape[0] if hasattr(samples, "shape") else 3
    masses = np.ones(n) if masses is None else masses
    counts = np.full(n, 2, np.int64) if counts is None else counts
    out = np.zeros(n, np.int8) if out is None else out
    _native.classify_samples(samples, masses, counts, out, threads, 0)
    return out


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"samples": np.ones((3, 2, 4), np.float32)}, ValueError, "samples must hold float64"),
        ({"samples": np.ones((3, 2, 4)).astype(">f8")}, ValueError, "native byte order"),
        ({"samples": np.ones((3, 8))}, ValueError, r"samples must have 3 dimension"),
        ({"samples": np.ones((3, 2, 3))}, ValueError, "at least 4 columns"),
        ({"samples": [1.0, 2.0]}, TypeError, "bytes-like object"),
        ({"masses": np.ones(2)}, ValueError, "differ in length"),
        ({"counts": np.full(4, 1, np.int64)}, ValueError, "differ in length"),
        ({"counts": np.array([0, 3, 0], np.int64)}, ValueError, r"n_planets\[1\] = 3 is outside"),
        ({"counts": np.array([0, -5, 0], np.int64)}, ValueError, r"n_planets\[1\] = -5"),
        ({"counts": np.array([0, 1, 2], np.int32)}, ValueError, "n_planets must hold int64"),
        ({"out": np.zeros(6, np.int8)[::2]}, (ValueError, BufferError), "contiguous"),
        ({"out": np.zeros(3, np.int16)}, ValueError, "out must hold int8"),
    ],
)
def test_binding_refuses_what_it_cannot_read(kwargs, error, message):
    with pytest.raises(error, match=message):
        _raw(**kwargs)


def test_binding_writes_only_a_writable_out():
    assert _raw().tolist() == expected(np.ones((3, 2, 4)), 1.0).tolist()
    ro = np.zeros(3, np.int8)
    ro.flags.writeable = False
    with pytest.raises((ValueError, BufferError), match="writ|read-only"):
        _raw(out=ro)
    assert ro.tolist() == [0, 0, 0]


def test_binding_refuses_strides_that_overflow():
    base = np.ones(4)
    huge = np.lib.stride_tricks.as_strided(base, shape=(3, 1, 4), strides=(2**62, 8, 8))
    with pytest.raises(ValueError, match="strides of samples overflow"):
        _raw(samples=huge)
    # a stride of 0 reads one element for every sample
    zero = np.lib.stride_tricks.as_strided(
        np.array([10.0, 3.0, 0.0, 0.1]), shape=(3, 1, 4), strides=(0, 0, 8)
    )
    assert _raw(samples=zero, counts=np.ones(3, np.int64)).tolist() == [0, 0, 0]


@pytest.mark.parametrize("threads", [1, 2])
def test_memory_follows_the_counts_not_the_padding(threads):
    # Zero strides give 2**40 planet rows per sample without memory; every
    # sample uses at most 2 (copies of the first row), so the call needs no
    # more memory than AMD_stable does.
    rows = np.array([[10.0, 3.0, 0.0, 0.1], [30.0, 3.0, 0.0, 0.2]])
    samples = np.lib.stride_tricks.as_strided(rows, shape=(300, 2**40, 4), strides=(0, 0, 8))
    counts = np.arange(300) % 3
    got = classify_samples(samples, 1.0, n_planets=counts, threads=threads)
    want = [tellamir.AMD_stable(rows[:1].tolist() * c, 1.0) if c else -1 for c in counts]
    assert got.tolist() == want


# ------------------------------------------------------------ in place, lock, signals


@pytest.mark.parametrize("threads", [1, 2])
def test_counts_changed_during_the_call_are_caught(threads):
    # Another thread writes a count out of range while the lock is
    # released: the call raises instead of reading past the samples.
    n = 3_000_000
    view = np.broadcast_to(np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]), (n, 2, 4))
    counts = np.full(n, 2, dtype=np.int64)
    writer = threading.Timer(0.2, counts.__setitem__, (n - 1, 10**9))
    writer.start()
    try:
        with pytest.raises(ValueError, match=rf"n_planets\[{n - 1}\] = 1000000000 is outside"):
            classify_samples(view, 0.9, n_planets=counts, threads=threads)
    finally:
        writer.join()


def test_float64_is_read_in_place():
    # A read-only view of 200,000 samples that repeats one system: a copy of
    # it would take 19 MB; the codes (200 kB) are all the call allocates.
    system = np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1], [38.0, 3.2, 0.0, 0.08]])
    view = np.broadcast_to(system, (200_000, 3, 4))
    assert not view.flags.writeable
    tracemalloc.start()
    try:
        codes = classify_samples(view, 0.9, threads=2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000
    assert (codes == tellamir.AMD_stable(system.tolist(), 0.9)).all()


def test_other_python_threads_run_during_the_call():
    view = np.broadcast_to(
        np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]), (1_000_000, 2, 4)
    )
    done = []
    worker = threading.Thread(target=lambda: done.append(classify_samples(view, 0.9, threads=1)))
    worker.start()
    steps = 0
    while worker.is_alive():
        steps += 1
    worker.join()
    assert len(done[0]) == 1_000_000
    # With the lock held for the whole call this loop would only run once
    # the call has ended.
    assert steps > 10_000


def test_interrupt_wins_over_a_worker_error_it_races_with():
    # The handler of a signal that arrives mid-call breaks every count and
    # raises: the helper thread then fails on a count while the calling
    # thread stops for the KeyboardInterrupt, which must reach the caller.
    n = 2_000_000
    view = np.broadcast_to(np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]), (n, 2, 4))
    counts = np.full(n, 2, dtype=np.int64)

    def handler(signum, frame):
        counts[:] = -1
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(KeyboardInterrupt):
            classify_samples(view, 0.9, n_planets=counts, threads=2)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


INTERRUPTED = textwrap.dedent("""
    import sys, time
    import numpy as np
    from novaru import classify_samples
    view = np.broadcast_to(np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]),
                           (200_000_000, 2, 4))
    print("ready", flush=True)
    try:
        classify_samples(view, 0.9, threads=int(sys.argv[1]))
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("finished", flush=True)
""")


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_call(threads):
    proc = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, str(threads)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=60)
        stopped = time.monotonic() - sent
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 3 and out.strip() == "interrupted", err
    # The whole call would last minutes; a generous bound for "it stopped".
    assert stopped < 5.0


DAEMON = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    from novaru import classify_samples
    view = np.broadcast_to(np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]),
                           (200_000_000, 2, 4))
    threading.Thread(target=classify_samples, args=(view, 0.9),
                     kwargs={"threads": int(sys.argv[1])}, daemon=True).start()
    time.sleep(0.3)
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("threads", [1, 2])
def test_interpreter_exits_while_a_daemon_thread_classifies(threads):
    proc = subprocess.run(
        [sys.executable, "-c", DAEMON, str(threads)], capture_output=True, text=True, timeout=120
    )
    assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr[-3000:]


class FakeTqdm:
    bars = []

    def __init__(self, total, **kwargs):
        self.total, self.updates, self.closed = total, [], False
        FakeTqdm.bars.append(self)

    def update(self, k):
        self.updates.append(k)

    def close(self):
        self.closed = True


@pytest.mark.parametrize("with_tqdm", [False, True])
def test_progress(monkeypatch, capsys, with_tqdm):
    fake = types.ModuleType("tqdm.auto")
    fake.tqdm = FakeTqdm
    FakeTqdm.bars = []
    monkeypatch.setitem(sys.modules, "tqdm.auto", fake if with_tqdm else None)
    monkeypatch.setattr(batch, "_CHUNK", 1000)
    x, masses, counts = random_samples(2500, 3, seed=5)
    got = classify_samples(x, masses, n_planets=counts, progress=True)
    assert got.tolist() == expected(x, masses, counts).tolist()
    err = capsys.readouterr().err
    if with_tqdm:
        [bar] = FakeTqdm.bars
        assert (bar.total, bar.updates, bar.closed) == (2500, [1000, 1000, 500], True)
        assert err == ""
    else:
        assert "1,000 of 2,500 samples (40%)" in err
        assert err.endswith("2,500 of 2,500 samples (100%)\n")


def test_progress_line_without_standard_error(monkeypatch):
    # sys.stderr is None under pythonw or with standard error closed at start.
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    monkeypatch.setattr(sys, "stderr", None)
    x, masses, counts = random_samples(100, 3, seed=6)
    got = classify_samples(x, masses, n_planets=counts, progress=True)
    assert got.tolist() == expected(x, masses, counts).tolist()


def test_numpy_input_does_not_import_dask():
    code = (
        "import sys, numpy as np, novaru\n"
        "novaru.classify_samples(np.ones((2, 1, 4)), 1.0)\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[]"


TYPED_USE = """\
import numpy as np
import numpy.typing as npt
from novaru import classify_samples

codes: npt.NDArray[np.int8] = classify_samples(np.ones((5, 2, 4)), 1.0,
                                               n_planets=[1, 2, 0, 1, 2], threads=2)
one = classify_samples([[10.0, 3.0, 0.0, 0.0]], np.ones(1), progress=True)
half = classify_samples(np.ones((2, 1, 4)), np.float32(0.5), n_planets=np.int64(1),
                        threads=np.int64(1))
"""


def test_mypy_strict_accepts_typed_use(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(TYPED_USE)
    (tmp_path / "bad.py").write_text(
        "from novaru import classify_samples\nclassify_samples([], 1.0, threads='2')\n"
    )
    cmd = [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-incremental",
        "--python-version",
        f"{sys.version_info[0]}.{sys.version_info[1]}",
    ]
    ok = subprocess.run(cmd + ["use.py"], capture_output=True, text=True, cwd=tmp_path)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    bad = subprocess.run(cmd + ["bad.py"], capture_output=True, text=True, cwd=tmp_path)
    assert bad.returncode == 1 and 'Argument "threads"' in bad.stdout
