"""Argument conversion while Python code runs in the middle of it.

Python code runs during a call in an element's __float__ or __index__, in a
user sequence's __len__/__getitem__/__iter__, in finalizers and weakref
callbacks of a garbage collection that any allocation may start, in signal
handlers and in other threads. Whatever that code does to the arguments, a
call reads only memory it owns, converts what each list held when its
conversion began, and lets every error that is not a failed conversion
(KeyboardInterrupt, MemoryError, SystemExit, ...) reach the caller unchanged.

Cases that crashed the interpreter before run in a child process, so that a
regression fails its test instead of ending the test run.
"""

import fractions
import importlib
import os
import sys
import textwrap

import pytest

import internals
from child import run_python
from internals import _testing
from novaru import sefta, tellamir

SANITIZED = bool(os.environ.get("NOVARU_SANITIZED"))


def assert_child_ok(code, timeout=120):
    proc = run_python(code, timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stderr[-3000:]}"
    assert proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr[-3000:]
    return proc


# ------------------------------------------------------------ mutation table

PRELUDE = """
import gc, sys, weakref
from novaru import sefta, tellamir
try:
    from novaru import _testing   # the cases that use it are skipped without it
except ImportError:
    pass

class Hook:
    '''A number whose __float__ runs `action` once, then gives `value`.'''
    def __init__(self, value, action):
        self.value, self.action = value, action
    def __float__(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.value

class IntHook(int):
    def __float__(self):
        action, self.action = self.action, None
        if action:
            action()
        return float(int(self))

class IndexHook:
    def __init__(self, value, action):
        self.value, self.action = value, action
    def __index__(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.value

class Row:
    '''A user sequence whose methods run `action` once.'''
    def __init__(self, values, action):
        self.values, self.action = list(values), action
    def _run(self):
        action, self.action = self.action, None
        if action:
            action()
    def __len__(self):
        self._run()
        return len(self.values)
    def __getitem__(self, i):
        self._run()
        return self.values[i]

def int_hook(value, action):
    h = IntHook(value)
    h.action = action
    return h

def fresh(*values):
    # New float objects held by nothing but the returned list.
    return [float(repr(float(v))) for v in values]

def copy(xs):
    return [x + 0.0 if isinstance(x, (int, float)) else copy(x) for x in xs]

def churn():
    # Reuses the memory of freed floats and item arrays (of every small size)
    # for other values.
    return [[float(i) + 0.25] * (i % 130 + 1) for i in range(20_000)]

def clear(xs):
    xs.clear()
    churn()

def rewrite(xs):
    xs[:] = fresh(*range(len(xs)))
    churn()

def grow(xs):
    xs.extend(fresh(*range(100_000)))   # reallocates the item array
    churn()

def shrink(xs):
    del xs[1:]
    churn()

ROWS = [[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.1], [31.0, 3.0, 0.0, 0.0]]

def rows():
    return [fresh(*r) for r in ROWS]
"""

# Each case builds the arguments, calls, and compares with what the lists
# held when the call began (copies made before the call).
MUTATIONS = {
    # ---- a flat list, changed by one of its elements
    "float clears the list": """
        xs = fresh(0.5, 1.5, 2.5, 3.5) + fresh(*range(100))
        want = copy(xs)
        xs[1] = Hook(1.5, lambda: clear(xs))
        assert sefta.gaussian(xs, 0.0, 1.0) == sefta.gaussian(want, 0.0, 1.0)
    """,
    "float grows the list": """
        xs = fresh(0.5, 1.5, 2.5, 3.5) + fresh(*range(100))
        want = copy(xs)
        xs[1] = Hook(1.5, lambda: grow(xs))
        assert sefta.boxcar(xs, 0.0, 4.0) == sefta.boxcar(want, 0.0, 4.0)
    """,
    "float shrinks the list": """
        xs = fresh(0.5, 1.5, 2.5, 3.5) + fresh(*range(100))
        want = copy(xs)
        xs[0] = Hook(0.5, lambda: shrink(xs))
        assert _testing.as_floats(xs) == want
    """,
    "float rewrites the list": """
        xs = fresh(0.25, 0.5, 1.5, 2.5) + fresh(*range(100))
        want = copy(xs)
        xs[1] = Hook(0.5, lambda: rewrite(xs))
        assert _testing.as_floats(xs) == want
    """,
    "int subclass clears the list": """
        xs = [1, 2, 3] + fresh(*range(100))
        want = copy(xs)
        xs[1] = int_hook(2, lambda: clear(xs))
        assert _testing.as_floats(xs) == [1.0, 2.0, 3.0] + want[3:]
    """,
    "index grows the list": """
        xs = [7] + fresh(8, 9.5) + fresh(*range(100))
        want = copy(xs)
        xs[0] = IndexHook(7, lambda: grow(xs))
        assert _testing.as_floats(xs) == [7.0] + want[1:]
    """,
    "scalar argument rewrites the converted list": """
        xs = fresh(0.5, 1.5, 2.5)
        want = copy(xs)
        assert sefta.gaussian(xs, Hook(1.0, lambda: rewrite(xs)), 2.0) == \\
            sefta.gaussian(want, 1.0, 2.0)
    """,
    # ---- planet rows
    "element clears its own row": """
        p = rows()
        want = copy(p)
        p[1][1] = Hook(3.0, lambda: clear(p[1]))
        assert _testing.as_rows(p) == want
    """,
    "element clears the outer list": """
        p = rows() + [fresh(i, 1, 0, 0) for i in range(100)]
        want = copy(p)
        p[1][0] = Hook(30.0, lambda: clear(p))
        assert _testing.as_rows(p) == want
        p = rows()
        p[1][0] = Hook(30.0, lambda: clear(p))
        assert tellamir.AMD_stable(p, 1.0) == tellamir.AMD_stable(ROWS, 1.0)
    """,
    "element grows the outer list": """
        p = rows() + [fresh(i, 1, 0, 0) for i in range(100)]
        want = copy(p)
        p[0][1] = Hook(3.0, lambda: grow(p))
        assert _testing.as_rows(p) == want
    """,
    "element rewrites every row": """
        p = rows() + [fresh(i, 1, 0, 0) for i in range(100)]
        want = copy(p)
        def rewrite_rows():
            for r in p:
                r[:] = fresh(-1, -1, -1, -1)
            p[:] = []
            churn()
        p[0][0] = Hook(10.0, rewrite_rows)
        # Each row is read as it is when its own conversion begins.
        assert _testing.as_rows(p) == want[:1] + [[-1.0] * 4] * (len(want) - 1)
    """,
    "tuple row element clears the outer list": """
        p = [tuple(r) for r in rows()] + [tuple(fresh(i, 1, 0, 0)) for i in range(100)]
        want = copy(p)
        p[2] = (31.0, 3.0, 0.0, Hook(0.0, lambda: clear(p)))
        assert _testing.as_rows(p) == want
    """,
    "user sequence row clears the outer list in __len__": """
        p = rows() + [fresh(i, 1, 0, 0) for i in range(100)]
        want = copy(p)
        p[1] = Row(p[1], lambda: clear(p))
        assert _testing.as_rows(p) == want
    """,
    "user sequence row grows the outer list in __getitem__": """
        p = rows() + [fresh(i, 1, 0, 0) for i in range(100)]
        want = copy(p)
        p[2] = Row(p[2], lambda: grow(p))
        assert _testing.as_rows(p) == want
    """,
    "star mass clears the rows": """
        p = rows()
        assert tellamir.AMD_stable(p, Hook(1.0, lambda: clear(p))) == \\
            tellamir.AMD_stable(ROWS, 1.0)
    """,
    # ---- garbage collection: the tuple copy of a range row allocates
    "finalizer clears the outer list": """
        class Finalizer:
            def __del__(self):
                clear(p)
        # Tuples this long come from no free list: their allocation collects.
        p = [range(10, 40), range(1000, 1030)] + [fresh(i, 1, 0, 0) for i in range(100)]
        want = [list(map(float, range(10, 40))), list(map(float, range(1000, 1030)))] + \\
            copy(p[2:])
        gc.disable()
        cycle = Finalizer(); cycle.me = cycle; del cycle
        gc.set_threshold(1)
        gc.enable()
        got = _testing.as_rows(p)
        gc.set_threshold(700)
        assert got == want and p == []   # the finalizer ran during the call
    """,
    "weakref callback clears a row": """
        class Node:
            pass
        # The hook's allocations collect: at once on CPython 3.9-3.11, at the
        # hook's next bytecode boundary from 3.12 on.
        allocate = lambda: [[0] for _ in range(200)]
        p = [fresh(1, 2, 3, 4), [Hook(1.0, allocate)] + fresh(2, 3, 4)] + \\
            [fresh(i, 1, 0, 0) for i in range(100)]
        # Row 2 is cleared before its own conversion begins; the outer list's
        # rows are held from before.
        want = [[1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0, 4.0], []] + copy(p[3:])
        gc.disable()
        node = Node(); node.me = node
        ref = weakref.ref(node, lambda r: (clear(p[2]), clear(p)))
        del node
        gc.set_threshold(1)
        gc.enable()
        got = _testing.as_rows(p)
        gc.set_threshold(700)
        assert got == want and p == []   # the callback ran during the call
    """,
    "finalizer rewrites a flat list": """
        class Finalizer:
            def __del__(self):
                rewrite(xs)
        # The hook's allocations (past the free lists) start the collection.
        allocate = lambda: [[0] for _ in range(200)]
        xs = fresh(0.5, 1.5) + [IndexHook(2, allocate)] + fresh(*range(100))
        want = [0.5, 1.5, 2.0] + copy(xs[3:])
        gc.disable()
        cycle = Finalizer(); cycle.me = cycle; del cycle
        gc.set_threshold(1)
        gc.enable()
        got = _testing.as_floats(xs)
        gc.set_threshold(700)
        assert got == want and xs == list(range(len(xs)))   # rewritten during the call
    """,
    # ---- reentrant calls from inside a conversion
    "element calls the function again": """
        p = rows()
        inner = []
        p[1][1] = Hook(3.0, lambda: inner.append(tellamir.AMD_stable(p, 1.0)))
        assert tellamir.AMD_stable(p, 1.0) == tellamir.AMD_stable(ROWS, 1.0)
        assert inner == [tellamir.AMD_stable(ROWS, 1.0)]
    """,
}


@pytest.mark.parametrize("case", list(MUTATIONS), ids=list(MUTATIONS))
def test_python_code_changing_the_arguments_mid_conversion(case):
    if "_testing." in MUTATIONS[case]:
        internals.require()
    assert_child_ok(PRELUDE + textwrap.dedent(MUTATIONS[case]) + "\nprint('ok')\n")


THREAD_RACE = """
import fractions, sys, threading, time
from novaru import sefta, _testing

sys.setswitchinterval(1e-6)
shared = [fractions.Fraction(i, 7) for i in range(200)]
values = {float(fractions.Fraction(i, 7)) for i in range(400)}
stop = False

def mutate():
    while not stop:
        shared.extend([fractions.Fraction(i, 7) for i in range(200, 400)])
        del shared[200:]
        shared[:] = shared[::-1]

thread = threading.Thread(target=mutate)
thread.start()
deadline = time.monotonic() + {seconds}
calls = 0
try:
    while time.monotonic() < deadline:
        got = _testing.as_floats(shared)
        assert set(got) <= values and len(got) in (200, 400), len(got)
        sefta.gaussian(shared, 0.0, 1.0)
        calls += 1
finally:
    stop = True
    thread.join()
print(calls, "ok")
"""


def test_other_thread_mutating_a_shared_list_of_fractions():
    # Before snapshots this crashed within a tenth of a second.
    internals.require()
    assert_child_ok(THREAD_RACE.replace("{seconds}", "3.0" if SANITIZED else "1.5"))


# ------------------------------------------------------------ errors that propagate


class Interrupt(KeyboardInterrupt):
    pass


class RaisingIter:
    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 4

    def __getitem__(self, i):
        raise self.exc


class FloatOnly:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class IndexOnly:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class IntSubclass(int):
    def __float__(self):
        raise self.exc


def int_subclass(exc):
    value = IntSubclass(3)
    value.exc = exc
    return value


ROW = [10.0, 3.0, 0.0, 0.05]

# Calls with an element or scalar argument `bad`, made by each of MAKERS.
ELEMENT_CALLS = {
    "gaussian element": lambda bad: sefta.gaussian([0.0, bad, 1.0], 0.0, 1.0),
    "boxcar element of a tuple": lambda bad: sefta.boxcar((0.0, 1.0, bad), 0.0, 1.0),
    "gaussian centre": lambda bad: sefta.gaussian([0.0, 1.0], bad, 1.0),
    "boxcar width": lambda bad: sefta.boxcar([0.0, 1.0], 0.0, bad),
    "AMD_stable row element": lambda bad: tellamir.AMD_stable([ROW, [30.0, 3.0, bad, 0.1]], 1.0),
    "AMD_stable star mass": lambda bad: tellamir.AMD_stable([ROW], bad),
}
MAKERS = {"__float__": FloatOnly, "__index__": IndexOnly, "int subclass": int_subclass}
# Calls with a user sequence whose __getitem__ raises `exc`.
SEQUENCE_CALLS = {
    "AMD_stable user sequence row": lambda exc: tellamir.AMD_stable([ROW, RaisingIter(exc)], 1.0),
    "profile over a user sequence": lambda exc: sefta.gaussian(RaisingIter(exc), 0.0, 1.0),
}
CASES = [(call, maker) for call in ELEMENT_CALLS for maker in MAKERS] + [
    (call, "__getitem__") for call in SEQUENCE_CALLS
]


def call_raising(call, maker, exc):
    if call in SEQUENCE_CALLS:
        return SEQUENCE_CALLS[call](exc)
    return ELEMENT_CALLS[call](MAKERS[maker](exc))


@pytest.mark.parametrize(
    "exc_type",
    [KeyboardInterrupt, Interrupt, MemoryError, SystemExit, RuntimeError, ZeroDivisionError],
)
@pytest.mark.parametrize("call, maker", CASES)
def test_errors_other_than_failed_conversion_propagate(call, maker, exc_type):
    exc = exc_type("raised by the argument")
    with pytest.raises(exc_type) as info:
        call_raising(call, maker, exc)
    assert info.value is exc
    # The traceback still reaches the frame that raised it.
    raised_in = maker if maker.startswith("__") else "__float__"  # int subclass: __float__
    assert info.traceback[-1].name == raised_in


class NotANumber(TypeError):
    pass


@pytest.mark.parametrize(
    "exc", [TypeError("no"), ValueError("no"), OverflowError("no"), NotANumber("no")]
)
@pytest.mark.parametrize("call, maker", CASES)
def test_failed_conversion_refuses_the_argument(call, maker, exc):
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        call_raising(call, maker, exc)
    assert info.value is not exc


def test_sequences_refused_as_before():
    # Not sequences, or sequences whose iteration fails as a conversion.
    for arg in ("0123", b"0123", {1.0: 2.0}, {1.0, 2.0}, 5.0, RaisingIter(TypeError("no"))):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _testing.as_floats(arg)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _testing.as_rows([arg])


def test_fractions_and_numpy_scalars_convert():
    np = pytest.importorskip("numpy")
    xs = [fractions.Fraction(1, 3), np.float32(0.1), np.int64(2**62 + 1), True, 7, 2.5]
    assert _testing.as_floats(xs) == [1 / 3, float(np.float32(0.1)), float(2**62), 1.0, 7.0, 2.5]
    assert _testing.as_rows([xs, tuple(xs), range(3)]) == [_testing.as_floats(xs)] * 2 + [
        [0.0, 1.0, 2.0]
    ]


SIGINT_DURING_CONVERSION = """
import fractions, os, signal, threading, time
from novaru import sefta

# The handler this relies on (a test run in the background inherits SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)

values = [fractions.Fraction(1, 3)] * 3_000_000   # seconds of Python __float__
timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
timer.start()
start = time.monotonic()
try:
    sefta.gaussian(values, 0.0, 1.0)
    print("returned")
except KeyboardInterrupt as exc:
    frames = []
    tb = exc.__traceback__
    while tb:
        frames.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    # Raised in the Fraction's __float__ (Python code in fractions.py or
    # numbers.py), called by the conversion, called from this module.
    print("KeyboardInterrupt after", round(time.monotonic() - start, 1), "s",
          frames[0].co_name, frames[-1].co_filename.endswith(("fractions.py", "numbers.py")))
timer.join()
print("ok")
"""


def test_ctrl_c_interrupts_a_long_conversion():
    proc = assert_child_ok(SIGINT_DURING_CONVERSION)
    first = proc.stdout.splitlines()[0]
    assert first.startswith("KeyboardInterrupt after"), proc.stdout
    assert first.endswith("<module> True"), proc.stdout


# ------------------------------------------------------------ out of memory

OUT_OF_MEMORY_ON_A_NEW_THREAD = """
import resource, threading
from novaru import sefta, tellamir

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

rows = [[1.0, 2.0, 3.0, 4.0]] * 10_000_000   # 240 MB of rows to reserve, then 10M small vectors
big = [1.0] * 40_000_000                      # 320 MB of references to one float
calls = [lambda: tellamir.AMD_stable(rows, 1.0),
         lambda: sefta.gaussian(big, 0.0, 1.0),
         lambda: tellamir.AMD_stable([big], 1.0),
         lambda: sefta.boxcar(big[:3], 0.0, 1.0)]
results = []

def first_call_on_this_thread(call, go):
    go.wait()
    try:
        call()
        results.append("returned")
    except MemoryError:
        results.append("MemoryError")

# Threads that have never thrown a C++ exception, each waiting for its turn.
threads = [(threading.Thread(target=first_call_on_this_thread, args=(call, go)), go)
           for call, go in zip(calls, [threading.Event() for _ in calls])]
for thread, _ in threads:
    thread.start()
limit = address_space() + 300 * 2**20   # room for the rows' outer vector, not for all of it
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for thread, go in threads:
    go.set()
    thread.join()
print(*results, tellamir.AMD_stable([[10.0, 3.0, 0.0, 0.0]], 1.0))
print("ok")
"""


@pytest.mark.skipif(
    SANITIZED or not sys.platform.startswith("linux"),
    reason="sanitizer runtimes reserve more address space than any limit",
)
def test_out_of_memory_on_a_fresh_thread_is_a_memory_error():
    proc = assert_child_ok(OUT_OF_MEMORY_ON_A_NEW_THREAD, timeout=300)
    assert proc.stdout.split()[:5] == [
        "MemoryError",
        "MemoryError",
        "MemoryError",
        "returned",
        "0",
    ], proc.stdout


# ------------------------------------------------------------ sub-interpreters

SUBINTERPRETER = """
import sys, test.support
from novaru import sefta                  # the main interpreter imports it first
import array
x = array.array("d", [1.0, 2.0, 3.0])
assert sefta.mean(x) == 2.0
for code in ("import novaru", "import novaru.sefta", "from novaru import tellamir"):
    status = test.support.run_in_subinterp(code)
    assert status != 0, code
assert sefta.mean(x) == 2.0               # the main interpreter goes on
print("ok")
"""


@pytest.mark.skipif(
    not hasattr(importlib.import_module("test.support"), "run_in_subinterp"),
    reason="this interpreter cannot run legacy sub-interpreters",
)
def test_sub_interpreter_import_is_refused_not_hung():
    proc = assert_child_ok(SUBINTERPRETER, timeout=120)
    refusals = [line for line in proc.stderr.splitlines() if line.startswith("ImportError")]
    assert len(refusals) == 3, proc.stderr
    assert all("cannot be imported in a Python sub-interpreter" in r for r in refusals)
