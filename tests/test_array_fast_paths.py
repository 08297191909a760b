"""Arrays read through their buffer give exactly what their elements give.

A NumPy array or array.array with a native numeric buffer is read directly,
without making a Python object per element. Every value, NaN payloads and
signed zeros included, must be the one that the element-by-element path
(PyFloat_AsDouble of each item, as for a tuple of the array's items) gives,
and every other array must keep that path's outcome, acceptance or refusal.
"""

import array
import math
import struct
import sys
import textwrap
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from child import run_python
from internals import _testing
from novaru import sefta, tellamir

NATIVE = [
    "float64",
    "float32",
    "float16",
    "int8",
    "int16",
    "int32",
    "int64",
    "uint8",
    "uint16",
    "uint32",
    "uint64",
    "bool",
]


def bits(values):
    """The float64 bit patterns of a list of floats."""
    return [struct.unpack("<Q", struct.pack("<d", v))[0] for v in values]


def outcome(fn, arg):
    """fn(arg) as comparable bits, or the type of the error it raised."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = fn(arg)
        except Exception as exc:
            return type(exc)
    if result and isinstance(result[0], list):
        return [bits(row) for row in result]
    return bits(result)


def element_path(a):
    """The same elements, as a tuple of the array's own items."""
    return tuple(a)


@st.composite
def raw_arrays(draw, dtypes, max_rows=1):
    """Arrays of any bit patterns (NaN payloads, signalling NaNs, bool bytes
    other than 0 and 1), possibly strided, reversed or read-only."""
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    rows = draw(st.integers(1, max_rows))
    cols = draw(st.integers(0, 12))
    data = draw(
        st.binary(min_size=rows * cols * dtype.itemsize, max_size=rows * cols * dtype.itemsize)
    )
    a = np.frombuffer(data, dtype=dtype).reshape((rows, cols) if max_rows > 1 else (cols,))
    a = a.copy() if draw(st.booleans()) else a  # writable or read-only
    step = draw(st.sampled_from([1, 1, 2, -1, -3]))
    a = a[..., ::step]
    if max_rows > 1 and draw(st.booleans()):
        a = a[::-1]
    return a


@settings(max_examples=300)
@given(raw_arrays(NATIVE))
def test_flat_arrays_give_their_elements_values(a):
    assert outcome(_testing.as_floats, a) == outcome(_testing.as_floats, element_path(a))


@settings(max_examples=300)
@given(raw_arrays(NATIVE, max_rows=5))
def test_two_dimensional_arrays_give_their_rows_values(a):
    by_elements = tuple(tuple(row) for row in a)
    assert outcome(_testing.as_rows, a) == outcome(_testing.as_rows, by_elements)
    assert outcome(_testing.as_rows, a.T) == outcome(
        _testing.as_rows, tuple(tuple(row) for row in a.T)
    )


def test_every_float16_widens_as_numpy_widens_it():
    a = np.arange(1 << 16, dtype=np.uint16).view(np.float16)
    assert bits(_testing.as_floats(a)) == bits([float(x) for x in a])


@pytest.mark.parametrize(
    "dtype, values",
    [
        ("int64", [2**53 + 1, 2**53 + 3, -(2**53) - 1, 2**63 - 1, -(2**63), 2**62 + 2**9]),
        ("uint64", [2**64 - 1, 2**63 + 1, 2**63 + 2**10, 2**53 + 1, 0]),
        ("float32", [0.1, -0.0, 3.4028234663852886e38, 1e-45]),
        ("bool", [True, False]),
    ],
)
def test_integers_round_like_the_interpreter(dtype, values):
    a = np.array(values, dtype=dtype)
    # Python ints through PyLong_AsDouble: correctly rounded, ties to even.
    assert bits(_testing.as_floats(a)) == bits([float(v) for v in a.tolist()])
    assert bits(_testing.as_floats(a)) == bits(_testing.as_floats(element_path(a)))


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.arange(6.0).astype(">f8"),
        lambda: np.arange(6).astype(">i4"),
        lambda: np.array([1 + 2j, 3 - 1j]),
        lambda: np.array([1.0, 2.5], dtype=object),
        lambda: np.array([1.0, "x"], dtype=object),
        lambda: np.array(["1.5", "2"]),
        lambda: np.array([1, 2], dtype="datetime64[s]"),
        lambda: np.array([(1.0, 2)], dtype=[("a", "f8"), ("b", "i4")]),
        lambda: np.arange(8.0).reshape(2, 2, 2),
        lambda: np.arange(4.0).reshape(4, 1),
        lambda: np.arange(4.0).reshape(1, 4),
        lambda: np.array(3.5),
        lambda: np.arange(4, dtype=np.longdouble) / 3,
        lambda: np.arange(4.0).view(np.matrix),
        lambda: np.ma.masked_array([1.0, 2.0], mask=[0, 1]),
    ],
    ids=[
        "big-endian float64",
        "big-endian int32",
        "complex",
        "object numbers",
        "object mixed",
        "str",
        "datetime64",
        "structured",
        "3-D",
        "column",
        "row",
        "0-d",
        "longdouble",
        "matrix",
        "masked array",
    ],
)
@pytest.mark.parametrize("conversion", ["as_floats", "as_rows"], ids=["float list", "rows"])
def test_other_arrays_keep_the_element_path(make, conversion):
    convert = getattr(_testing, conversion)
    a = make()
    by_elements = element_path(a) if a.ndim else a
    if conversion == "as_rows" and a.ndim:
        by_elements = tuple(tuple(r) if np.ndim(r) else r for r in a)
    assert outcome(convert, a) == outcome(convert, by_elements)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_is_not_read_as_a_plain_array():
    # Its buffer is 2-D, but iterating a matrix gives 1 x n matrices, which
    # do not convert to a float: refused, as before.
    planets = np.matrix([[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.1]])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tellamir.AMD_stable(planets, 1.0)


# Classes that only carry the name of an array type: a class statement can
# name a class anything, so the name alone must not select the fast path.
# Each is the first object of that name the fresh interpreter sees.
@pytest.mark.parametrize(
    "fake, call, expected",
    [
        # A ctypes structure is laid out unlike a NumPy array: read as one, its
        # fields give null dimensions and dtype pointers.
        (
            "type('numpy.ndarray', (ctypes.Structure,), {'_fields_': [('x', ctypes.c_double)]})()",
            "tellamir.AMD_stable([fake], 1.0)",
            "TypeError",
        ),
        (
            "type('numpy.ndarray', (ctypes.Structure,), {'_fields_': [('x', ctypes.c_double)]})()",
            "sefta.gaussian(fake, 0.0, 1.0)",
            "TypeError",
        ),
        (
            "type('numpy.ndarray', (ctypes.Structure,), {'_fields_': [('x', ctypes.c_double)]})()",
            "sefta.mean(fake)",
            "TypeError",
        ),
        # Its elements are what it iterates to, not the bytes of its buffer.
        (
            "type('array.array', (bytearray,), {'__iter__': lambda self: iter([0.5, 2.0])})(b'ab')",
            "sefta.gaussian(fake, 0.0, 1.0) == sefta.gaussian([0.5, 2.0], 0.0, 1.0)",
            "True",
        ),
    ],
    ids=[
        "ndarray-named structure as a row",
        "ndarray-named structure to gaussian",
        "ndarray-named structure to mean",
        "array-named bytearray",
    ],
)
def test_classes_named_like_arrays_take_the_element_path(fake, call, expected):
    code = textwrap.dedent(f"""
        import ctypes
        from novaru import sefta, tellamir
        fake = {fake}
        try:
            print({call})
        except TypeError:
            print("TypeError")
    """)
    proc = run_python(code)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stderr[-3000:]}"
    assert proc.stdout.strip() == expected, proc.stdout + proc.stderr[-3000:]


def _integer_extremes(code):
    """Values that tell signed from unsigned and show rounding above 2**53."""
    bits = 8 * array.array(code).itemsize
    if code.islower():  # signed
        lo, hi = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
        values = [lo, lo + 1, -100, -1, 0, 1, 7, hi]
    else:
        lo, hi = 0, 2**bits - 1
        values = [0, 1, 7, 2 ** (bits - 1), hi]
    if bits == 64:  # beyond 2**53 a double rounds: ties to even
        values += [2**53 + 1, 2**53 + 3, 2**62 + 2**9, 2**63 - 1]
        values += [] if code.islower() else [2**64 - 1, 2**63 + 2**10]
        values += [-(2**53) - 1, -(2**53) - 3] if code.islower() else []
    return values


@pytest.mark.parametrize("code", ["b", "B", "h", "H", "i", "I", "l", "L", "q", "Q", "f", "d"])
def test_array_module_arrays(code):
    values = _integer_extremes(code) if code not in "fd" else [0.1, -2.5, math.inf, math.nan]
    a = array.array(code, values)
    assert outcome(_testing.as_floats, a) == outcome(_testing.as_floats, tuple(a))
    assert outcome(_testing.as_rows, [a, a]) == outcome(_testing.as_rows, [tuple(a)] * 2)
    if code not in "fd":
        # Exact values, not only agreement with the element path: a reader that
        # took a signed type as unsigned, or truncated above 2**53, fails here.
        assert _testing.as_floats(a) == [float(v) for v in values]


def test_profiles_and_systems_on_arrays_equal_lists():
    rng = np.random.default_rng(5)
    x = rng.standard_normal(1000) * 3.0
    for fn in (sefta.gaussian, sefta.boxcar):
        assert fn(x, 0.2, 1.1) == fn(x.tolist(), 0.2, 1.1)
        assert fn(x[::-7], 0.2, 1.1) == fn(x[::-7].tolist(), 0.2, 1.1)
        assert fn(x.astype(np.float32), 0.2, 1.1) == fn(x.astype(np.float32).tolist(), 0.2, 1.1)
    planets = np.array([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1], [38.0, 3.2, 0.0, 0.08]])
    for star_mass in (0.3, 0.9, 1.4):
        expected = tellamir.AMD_stable(planets.tolist(), star_mass)
        assert tellamir.AMD_stable(planets, star_mass) == expected
        assert tellamir.AMD_stable(list(planets), star_mass) == expected
        assert tellamir.AMD_stable(np.asfortranarray(planets), star_mass) == expected


def test_short_array_rows_are_still_refused_by_position():
    with pytest.raises(ValueError, match="planet row 0 has 3 element"):
        tellamir.AMD_stable(np.ones((2, 3)), 1.0)
    with pytest.raises(ValueError, match="no planets"):
        tellamir.AMD_stable(np.ones((0, 4)), 1.0)


# gaussian and boxcar read a NumPy array in place once every argument is
# converted. Python code that runs in between (here the centre's __float__)
# may write into the array, which is then read as it is, or resize or retype
# it, which is refused: never a read of memory the array gave up.
class Centre:
    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.5


def _retype(x, dtype):
    x.dtype = dtype


ARRAY_CHANGES = {
    "rewritten": (lambda x: x.fill(7.25), None),
    "retyped to int64": (lambda x: _retype(x, np.int64), None),
    "grown": (lambda x: x.resize(4 * len(x), refcheck=False), ValueError),
    "shrunk": (lambda x: x.resize(3, refcheck=False), ValueError),
    "retyped to complex": (lambda x: _retype(x, np.complex128), ValueError),
    "byte-swapped": (lambda x: _retype(x, x.dtype.newbyteorder()), ValueError),
}


@pytest.mark.parametrize("change", list(ARRAY_CHANGES), ids=list(ARRAY_CHANGES))
@pytest.mark.parametrize("fn", [sefta.gaussian, sefta.boxcar])
def test_array_changed_by_another_argument(fn, change):
    action, error = ARRAY_CHANGES[change]
    x = np.arange(1000.0) / 300.0  # owns its memory
    if error:
        with pytest.raises(error, match=rf"^{fn.__name__}\(\): the array changed length or type"):
            fn(x, Centre(lambda: action(x)), 1.0)
    else:
        got = fn(x, Centre(lambda: action(x)), 1.0)
        assert got == fn(x.tolist(), 0.5, 1.0)  # the array as it is now


# ------------------------------------------------------------ mean and std


class Subclass(np.ndarray):
    """Not exactly numpy.ndarray: always taken through nanobind's array import."""


@st.composite
def float64_arrays(draw):
    n = draw(st.integers(0, 40))
    x = np.array(
        draw(st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=n, max_size=n)),
        dtype=np.float64,
    )
    kind = draw(
        st.sampled_from(
            [
                "plain",
                "strided",
                "reversed",
                "unaligned",
                "read-only",
                "big-endian",
                "2-D",
                "stride 0",
            ]
        )
    )
    if kind == "strided":
        x = x[:: draw(st.sampled_from([2, 3]))]
    elif kind == "reversed":
        x = x[::-1]
    elif kind == "unaligned":
        buf = bytearray(8 * n + 1)
        u = np.frombuffer(buf, dtype=np.float64, offset=1, count=n)
        u[:] = x
        x = u
    elif kind == "read-only":
        x.flags.writeable = False
    elif kind == "big-endian":
        x = x.astype(">f8")
    elif kind == "2-D":
        x = x.reshape(1, n)
    elif kind == "stride 0" and n:
        x = np.lib.stride_tricks.as_strided(x, (n,), (0,))
    return x


def reduction_outcome(fn, a):
    try:
        return bits([fn(a)])
    except TypeError as exc:
        return str(exc).split("\n")[0]


@settings(max_examples=300)
@given(float64_arrays())
def test_mean_and_std_take_float64_arrays_as_the_array_import_does(x):
    for fn in (sefta.mean, sefta.std):
        assert reduction_outcome(fn, x) == reduction_outcome(fn, x.view(Subclass))


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: np.array([1, 2, 3, 4], dtype=np.int64), 2.5),
        (lambda: np.array([0.5, 1.5], dtype=np.float32), 1.0),
        (lambda: np.arange(10.0)[::-3], 4.5),
        (lambda: np.frombuffer(bytearray(np.array([1.0, 4.0]).tobytes()), dtype=np.float64), 2.5),
    ],
)
def test_mean_of_other_arrays_unchanged(make, expected):
    assert sefta.mean(make()) == expected


def test_mean_holds_the_buffer_only_during_the_call():
    x = np.arange(4.0)
    assert sefta.mean(x) == 1.5
    x.resize(8, refcheck=False)  # refused while a buffer is exported
    assert x.shape == (8,)
    assert sys.getrefcount(x) == 2
