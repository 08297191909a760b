"""classify_samples: every element equals AMD_stable of that sample, for every
layout and dtype; bad arguments are refused before any work; the call reads
float64 in place, releases the interpreter lock and stops on Ctrl-C."""

import errno
import io
import math
import os
import re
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
from internals import _testing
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


def test_many_samples_over_threads():
    x, masses, counts = random_samples(20_000, 5, seed=1)
    want = expected(x, masses, counts)
    assert set(want.tolist()) == {-1, 0, 1, 2, 3}
    for threads in (1, 2, 3, 5):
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
def _apart(p=None, k=None, e=None):
    """Three (3, 2) quantities held apart, one of them replaced."""
    return tuple(np.ones((3, 2)) if q is None else q for q in (p, k, e))


def _raw(samples=None, masses=None, counts=None, out=None, threads=1):
    samples = np.ones((3, 2, 4)) if samples is None else samples
    n = samples.shape[0] if hasattr(samples, "shape") else 3
    masses = np.ones(n) if masses is None else masses
    counts = np.full(n, 2, np.int64) if counts is None else counts
    out = np.zeros(n, np.int8) if out is None else out
    _native.classify_samples(samples, masses, counts, out, threads, 0, False, None, False)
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
        # the quantities held apart (period, semi-amplitude, eccentricity)
        ({"samples": (np.ones((3, 2)),) * 2}, ValueError, "tuple of 3 arrays"),
        ({"samples": (np.ones((3, 2)),) * 4}, ValueError, "tuple of 3 arrays"),
        ({"samples": _apart(k=np.ones((2, 2)))}, ValueError, "differ in shape"),
        ({"samples": _apart(e=np.ones((3, 1)))}, ValueError, "differ in shape"),
        ({"samples": _apart(p=np.ones((3, 3)))}, ValueError, "differ in shape"),
        (
            {"samples": _apart(k=np.ones((3, 2), np.float32))},
            ValueError,
            "semi_amplitude must hold",
        ),
        ({"samples": _apart(e=np.ones((3, 2, 1)))}, ValueError, "eccentricity must have 2 dim"),
        ({"samples": _apart(p=[1.0, 2.0])}, TypeError, "bytes-like object"),
        ({"samples": _apart(), "masses": np.ones(2)}, ValueError, "differ in length"),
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


@pytest.mark.parametrize(
    "shape, strides",
    [
        ((3, 1, 4), (2**62, 8, 8)),  # 2 * 2**62
        ((3, 1, 4), (-(2**62) - 8, 8, 8)),  # below -2**63
        ((3, 3, 4), (2**61, 2**61, 8)),  # 2**62 + 2**62
        ((3, 3, 4), (2**62 - 16, 4, 8)),  # 2**63 - 32 + 8 + 24
        ((3, 3, 4), (-(2**61) - 8, -(2**61) - 8, 8)),  # the negative extents' sum
    ],
)
def test_binding_refuses_strides_that_overflow(shape, strides):
    huge = np.lib.stride_tricks.as_strided(np.ones(4), shape=shape, strides=strides)
    with pytest.raises(ValueError, match="strides of samples overflow"):
        _raw(samples=huge)


def test_binding_refuses_quantity_strides_that_overflow():
    huge = np.lib.stride_tricks.as_strided(np.ones(4), shape=(3, 2), strides=(2**62, 8))
    with pytest.raises(ValueError, match="strides of eccentricity overflow"):
        _raw(samples=_apart(e=huge))


def test_binding_takes_strides_at_the_limits():
    # offsets from -2**63 to 2**63 - 2 are representable; no sample has a
    # planet, so no row is read
    for strides in ((-(2**61), -(2**61), 8), (2**62 - 16, 3, 8)):
        edge = np.lib.stride_tricks.as_strided(np.ones(4), shape=(3, 3, 4), strides=strides)
        assert _raw(samples=edge, counts=np.zeros(3, np.int64)).tolist() == [-1, -1, -1]
    # a stride of 0 reads one element for every sample
    zero = np.lib.stride_tricks.as_strided(
        np.array([10.0, 3.0, 0.0, 0.1]), shape=(3, 1, 4), strides=(0, 0, 8)
    )
    assert _raw(samples=zero, counts=np.ones(3, np.int64)).tolist() == [0, 0, 0]
    # and so for quantities held apart
    p, k, e = (
        np.lib.stride_tricks.as_strided(np.array([v]), (3, 1), (0, 0)) for v in (10.0, 3.0, 0.1)
    )
    assert _raw(samples=(p, k, e), counts=np.ones(3, np.int64)).tolist() == [0, 0, 0]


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


class FakeTqdm:
    bars = []

    def __init__(self, total, **kwargs):
        self.total, self.updates, self.closed = total, [], False
        FakeTqdm.bars.append(self)

    def update(self, k):
        self.updates.append(k)

    def close(self):
        self.closed = True


class WritesCount(FakeTqdm):
    """A progress bar whose first update, from inside the work, breaks the
    last count."""

    counts = None

    def update(self, k):
        super().update(k)
        WritesCount.counts[-1] = 10**9


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("writer", ["another thread", "progress display"])
def test_counts_changed_during_the_call_are_caught(monkeypatch, threads, writer):
    # A count is written out of range while the lock is released: the call
    # raises instead of reading past the samples, and names the function and
    # the range 0..P (six rows per sample, two used). The progress display
    # writes it during the work; another thread writes it as soon as it gets
    # the lock once the native call has begun. The work lasts about a second
    # (a third of the samples under the sanitizers, which run it 5-10 times
    # slower).
    n = 1_000_000 if os.environ.get("NOVARU_SANITIZED") else 3_000_000
    rows = np.full((6, 4), np.nan)
    rows[:2] = [[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]
    view = np.broadcast_to(rows, (n, 6, 4))
    counts = np.full(n, 2, dtype=np.int64)
    message = rf"^classify_samples\(\): n_planets\[{n - 1}\] = 1000000000 is outside 0\.\.6"
    during = r" \(changed during the call\)"
    if writer == "progress display":
        fake = types.ModuleType("tqdm.auto")
        fake.tqdm = WritesCount
        WritesCount.counts = counts
        monkeypatch.setitem(sys.modules, "tqdm.auto", fake)
        with pytest.raises(ValueError, match=message + during + "$"):
            classify_samples(view, 0.9, n_planets=counts, threads=threads, progress=True)
        return
    native_call = _native.classify_samples

    def native_call_begins(*args):
        began.set()
        return native_call(*args)

    def write_once_begun():
        if began.wait(timeout=120):
            counts[n - 1] = 10**9

    monkeypatch.setattr(_native, "classify_samples", native_call_begins)
    # On a loaded machine the other thread may still get the lock first (the
    # call then refuses the count before its work, without the suffix) or
    # only after the last count was read (the call then returns): each is
    # right, and the run is repeated until the write lands during the work.
    for _ in range(5):
        counts[n - 1] = 2
        began = threading.Event()
        other = threading.Thread(target=write_once_begun)
        other.start()
        try:
            classify_samples(view, 0.9, n_planets=counts, threads=threads)
            continue
        except ValueError as error:
            assert re.match(message + f"(?:{during})?$", str(error)), str(error)
            if re.search(during, str(error)):
                break
        finally:
            other.join()
    else:
        pytest.fail("in five runs the other thread never wrote the count during the work")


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
    # Long enough (about half a second) for the signal to arrive mid-call.
    n = 8_000_000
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


def slow_system():
    """A valid system of 40 planets whose every pair is stable and whose
    every pair search reaches its pass cap, even where only the code is
    asked for: each planet 10**4 times farther out and 100 times lighter
    than the one inside it, and an eccentricity that puts every pair's
    relative AMD just below its collision critical value, inside the range
    that the search's bracket leaves open until the end (milliseconds a
    pair)."""
    k = np.arange(40)
    rows = np.zeros((40, 4))
    rows[:, 0] = 10.0 ** (-40.0 + 6.0 * k)
    rows[:, 1] = 10.0 ** (-4.0 * k)
    rows[:, 3] = 0.220644
    return rows


def test_the_slow_system_is_slow_and_stable():
    rows = slow_system().tolist()
    assert tellamir.AMD_stable(rows, 1.0) == 0
    pairs = novaru.stability_report(rows, 1.0).pairs
    assert len(pairs) == 39
    for p in pairs:
        assert _testing.collision_search(p.gamma, p.alpha)[1] == _testing.MAX_NEWTON_PASSES
        assert p.relative_amd < p.collision_critical < p.resonance_critical
    # Asked for the code only, one pair at a time, every search still runs
    # to its cap.
    code, _, rounds, searches, _ = _testing.decide(rows, 1.0, False, True)
    assert (code, searches) == (0, 39)
    assert rounds >= 39 * _testing.MAX_NEWTON_PASSES


# A child that sets the SIGINT handler it relies on (a test run in the
# background inherits SIGINT ignored), starts a call of minutes and reports
# how it ended.
INTERRUPTED = textwrap.dedent("""
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from novaru import classify_samples
    system = np.array({system!r})
    view = np.broadcast_to(system, ({n}, *system.shape))
    print("ready", flush=True)
    try:
        classify_samples(view, 0.9, threads=int(sys.argv[1]))
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("finished", flush=True)
""")


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("kind", ["ordinary", "slow"])
def test_ctrl_c_stops_a_long_call(threads, kind):
    # Ordinary samples, and samples of 40 planets whose every pair search
    # reaches its cap (tenths of a second each): a batch of them lasts
    # seconds, so the threads must stop between pair steps, not batches.
    if kind == "ordinary":
        system, n = [[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]], 200_000_000
    else:
        system, n = slow_system().tolist(), 100_000
    proc = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED.format(system=system, n=n), str(threads)],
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
    # A generous bound for "it stopped promptly" on a loaded machine: it
    # stops within 0.1 s here, where waiting for a batch to end took 7 s.
    assert stopped < 2.5, f"stopped {stopped:.2f} s after the signal"


# A daemon thread classifies while the interpreter shuts down: the process
# must exit with its own status however shutdown meets the call. The main
# thread either keeps the interpreter lock busy until the end of the script
# (shutdown then begins while the daemon thread may wait for the lock), or an
# exit handler written in C holds the lock across the start of shutdown (a
# catastrophic regular expression, a tenth of a second of matching: longer
# than the calling thread's 50 ms between polls, so the daemon thread waits
# for the lock when shutdown begins).
DAEMON = textwrap.dedent("""
    import atexit, re, sys, threading, time
    import numpy as np
    from novaru import classify_samples
    threads, progress, trigger = int(sys.argv[1]), sys.argv[2] == "progress", sys.argv[3]
    view = np.broadcast_to(np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]),
                           (20_000_000, 2, 4))
    if progress:
        sys.modules["tqdm.auto"] = None   # the progress line, on standard error
    # errors="ignore": no domain scan (the lock held over 4 * 10^7 values)
    # before the classification that shutdown is to meet.
    threading.Thread(target=classify_samples, args=(view, 0.9), daemon=True,
                     kwargs={"threads": threads, "progress": progress, "errors": "ignore"}).start()
    if trigger == "exit handler":
        atexit.register(re.compile(r"(a+)+$").match, "a" * 21 + "b")
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("trigger", ["busy", "exit handler"])
@pytest.mark.parametrize("progress", ["", "progress"])
@pytest.mark.parametrize("threads", [1, 2])
def test_interpreter_exits_while_a_daemon_thread_classifies(threads, progress, trigger):
    # Shutdown meets the call at a different point in every run: two runs
    # side by side (CI runs each case on five interpreters and under the
    # sanitizers, twelve runs of it in all).
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", DAEMON, str(threads), progress, trigger],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(2)
    ]
    for proc in runs:
        try:
            out, err = proc.communicate(timeout=120)
        finally:
            proc.kill()
            proc.wait()
        assert (proc.returncode, out) == (0, "exiting\n"), err[-3000:]


# About 0.3 s of work or more: progress is shown while it runs, not only at the end.
LONG = np.broadcast_to(np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1]]), (2_000_000, 2, 4))


@pytest.mark.parametrize("with_tqdm", [False, True])
def test_progress(monkeypatch, capsys, with_tqdm):
    fake = types.ModuleType("tqdm.auto")
    fake.tqdm = FakeTqdm
    FakeTqdm.bars = []
    monkeypatch.setitem(sys.modules, "tqdm.auto", fake if with_tqdm else None)
    got = classify_samples(LONG, 0.9, progress=True, threads=1)
    assert (got == tellamir.AMD_stable(LONG[0].tolist(), 0.9)).all()
    err = capsys.readouterr().err
    if with_tqdm:
        [bar] = FakeTqdm.bars
        assert (bar.total, sum(bar.updates), bar.closed) == (2_000_000, 2_000_000, True)
        assert len(bar.updates) >= 2 and min(bar.updates) >= 0
        assert err == ""
    else:
        lines = err.split("\r")[1:]
        assert lines[0] == "classify_samples: 0 of 2,000,000 samples (0%)"
        assert len(lines) >= 3  # at least one while the work runs
        assert lines[-1] == "classify_samples: 2,000,000 of 2,000,000 samples (100%)\n"


class FailsAfter(io.StringIO):
    """A stream whose writes fail (as on a full disk) after the first `ok`."""

    def __init__(self, ok):
        super().__init__()
        self.ok = ok

    def write(self, text):
        self.ok -= 1
        if self.ok < 0:
            raise OSError(errno.ENOSPC, "No space left on device")
        return super().write(text)


def failing_stream(kind, tmp_path):
    if kind == "full disk":
        return open("/dev/full", "w")
    if kind == "closed pipe":
        r, w = os.pipe()
        os.close(r)
        return os.fdopen(w, "w")
    if kind == "closed file":
        f = open(tmp_path / "progress.txt", "w")
        f.close()
        return f
    return FailsAfter(ok=2)


# Progress is best effort: a standard error that cannot be written stops the
# display, never the classification.
@pytest.mark.parametrize("kind", ["full disk", "closed pipe", "closed file", "fails later"])
def test_progress_write_errors_keep_the_results(monkeypatch, tmp_path, kind):
    if kind == "full disk" and not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    stream = failing_stream(kind, tmp_path)
    monkeypatch.setattr(sys, "stderr", stream)
    try:
        got = classify_samples(LONG, 0.9, progress=True, threads=1)
    finally:
        monkeypatch.undo()
        try:
            stream.close()
        except OSError:
            pass
    assert got.shape == (2_000_000,)
    assert (got == tellamir.AMD_stable(LONG[0].tolist(), 0.9)).all()


class FailingTqdm(FakeTqdm):
    def update(self, k):
        raise BrokenPipeError(errno.EPIPE, "Broken pipe")

    def close(self):
        raise BrokenPipeError(errno.EPIPE, "Broken pipe")


def test_progress_bar_errors_keep_the_results(monkeypatch):
    fake = types.ModuleType("tqdm.auto")
    fake.tqdm = FailingTqdm
    monkeypatch.setitem(sys.modules, "tqdm.auto", fake)
    got = classify_samples(LONG[:300_000], 0.9, progress=True)
    assert (got == tellamir.AMD_stable(LONG[0].tolist(), 0.9)).all()


def test_progress_line_without_standard_error(monkeypatch):
    # sys.stderr is None under pythonw or with standard error closed at start.
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    monkeypatch.setattr(sys, "stderr", None)
    x, masses, counts = random_samples(100, 3, seed=6)
    got = classify_samples(x, masses, n_planets=counts, progress=True)
    assert got.tolist() == expected(x, masses, counts).tolist()


class StderrTqdm(FakeTqdm):
    """A progress bar that writes to standard error as tqdm does: with
    ``sys.stderr`` None, ``None.write`` raises AttributeError."""

    def __init__(self, total, **kwargs):
        super().__init__(total, **kwargs)
        sys.stderr.write("classify_samples:   0%|")

    def update(self, k):
        super().update(k)
        sys.stderr.write("\r")


@pytest.mark.parametrize("bar", ["writes to stderr", "tqdm"])
def test_progress_bar_without_standard_error(monkeypatch, bar):
    # Under pythonw or with standard error closed at start, a bar that
    # writes to sys.stderr fails: the codes must come back all the same.
    if bar == "tqdm":
        pytest.importorskip("tqdm")
    else:
        fake = types.ModuleType("tqdm.auto")
        fake.tqdm = StderrTqdm
        monkeypatch.setitem(sys.modules, "tqdm.auto", fake)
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


# ------------------------------------------------------------ domain scan during the work
# With errors="warn" the samples are scanned for the physical domain as they
# are classified, each thread over its own batches, the scans merged at the
# end: the result must be the scan of the whole block before the work.

BAD_VALUES = [math.nan, math.inf, -math.inf, -1.0, 0.0, 1.5, 2e30]


@given(
    n=st.integers(1, 700),
    planets=st.integers(1, 4),
    seed=st.integers(0, 2**32 - 1),
    bad_fraction=st.sampled_from([0.0, 0.002, 0.05, 0.5]),
    threads=st.sampled_from([1, 2, 3]),
    apart=st.booleans(),
)
def test_scan_during_the_work_equals_the_scan_before_it(
    n, planets, seed, bad_fraction, threads, apart
):
    rng = np.random.default_rng(seed)
    rows = np.empty((n, planets, 4))
    rows[..., 0] = rng.uniform(1.0, 300.0, (n, planets))
    rows[..., 1] = rng.uniform(0.5, 50.0, (n, planets))
    rows[..., 2] = 0.0
    rows[..., 3] = rng.uniform(0.0, 0.6, (n, planets))
    masses = rng.uniform(0.3, 2.0, n)
    # Values outside the domain anywhere, star masses too; samples without
    # planets (whose star mass is not read) among them.
    for values in (rows[..., 0], rows[..., 1], rows[..., 3], masses):
        hit = rng.random(values.shape) < bad_fraction
        values[hit] = rng.choice(BAD_VALUES, hit.sum())
    counts = rng.integers(0, planets + 1, n)
    block = (rows[..., 0], rows[..., 1], rows[..., 3]) if apart else rows
    before = _native.scan_domain(block, masses, counts)
    plain, scanned = np.empty(n, np.int8), np.empty(n, np.int8)
    _native.classify_samples(block, masses, counts, plain, threads, 0, False, None, False)
    during = _native.classify_samples(block, masses, counts, scanned, threads, 0, False, None, True)
    assert repr(during) == repr(before)  # exact floats; NaN equal to NaN
    assert (scanned == plain).all()
