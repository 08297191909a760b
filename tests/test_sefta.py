"""sefta: mean, std, gaussian and boxcar."""

import array
import ctypes
import math

import numpy as np
import pytest

import reference
from novaru import sefta, tellamir

NAN = math.nan
INF = math.inf


def same(a, b):
    """Bit-level float equality, NaN equal to NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def test_signatures_and_registration_order():
    arr = "def {}(arg: ndarray[dtype=float64, shape=(*)], /) -> float"
    lst = (
        "def {}(arg0: collections.abc.Sequence[float], arg1: float, arg2: float, /) -> list[float]"
    )
    for fn, sig in [
        (sefta.mean, arr),
        (sefta.std, arr),
        (sefta.gaussian, lst),
        (sefta.boxcar, lst),
    ]:
        assert fn.__nb_signature__ == ((sig.format(fn.__name__), None, None),)
    assert [n for n in sefta.__dict__ if not n.startswith("__")] == [
        "mean",
        "std",
        "gaussian",
        "boxcar",
    ]
    assert sefta.__doc__ is None


# ---------------------------------------------------------------- mean / std


@pytest.mark.parametrize(
    "values, mean, std",
    [
        ([1.0, 2.0, 3.0, 4.0], 2.5, 1.118033988749895),
        ([2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0], 5.0, 2.0),
        ([42.5], 42.5, 0.0),
        ([-0.0], 0.0, 0.0),  # the sum starts at +0.0
        ([], NAN, NAN),
        ([1e16, 1.0, -1e16], 0.0, None),
        ([1e16, -1e16, 1.0], 0.3333333333333333, None),
        ([1.0, 1e16, -1e16], 0.0, None),
        ([1.0, NAN, 3.0], NAN, NAN),
        ([1.0, INF, 3.0], INF, NAN),
        ([1.0, -INF, 3.0], -INF, NAN),
        ([INF, -INF], NAN, NAN),
        ([1e308, 1e308], INF, INF),
    ],
)
def test_mean_and_std_values(values, mean, std):
    x = np.array(values, dtype=np.float64)
    assert same(sefta.mean(x), mean)
    if std is not None:
        assert same(sefta.std(x), std)


def _reference(values):
    return reference.mean(values), reference.std(values)


def test_strict_left_to_right_order():
    rng = np.random.default_rng(7)
    for n in (3, 17, 1000, 4099):
        x = rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)
        m, s = _reference(x.tolist())
        assert sefta.mean(x) == m
        assert sefta.std(x) == s
    # population divisor, not n - 1
    assert sefta.std(np.array([2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0])) != 2.138089935299395


@pytest.mark.parametrize(
    "view, mean, std",
    [
        (lambda x: x, 4.5, 2.8722813232690143),
        (lambda x: x[::2], 4.0, 2.8284271247461903),
        (lambda x: x[::-1], 4.5, None),
        (lambda x: x[1::3], 4.0, None),
        (lambda x: x[::-3], None, None),
        (lambda x: x[5:5], NAN, NAN),
        (lambda x: np.lib.stride_tricks.as_strided(x[3:], (6,), (0,)), 3.0, 0.0),
        (lambda x: x.reshape(2, 5)[:, 1], 3.5, 2.5),
    ],
    ids=["whole", "::2", "::-1", "1::3", "::-3", "empty", "stride 0", "column"],
)
def test_views_read_in_place(view, mean, std):
    x = np.arange(10, dtype=np.float64)
    before = x.copy()
    v = view(x)
    if mean is None:
        mean, _ = _reference(v.tolist())
    assert same(sefta.mean(v), mean)
    if std is not None:
        assert same(sefta.std(v), std)
    assert np.array_equal(x, before)


def test_negative_stride_reverses_order():
    x = np.array([1.0, 1e16, -1e16])
    assert sefta.mean(x) == 0.0
    assert sefta.mean(x[::-1]) == 0.3333333333333333


def test_unaligned_array():
    # NumPy arrays over a byte buffer at an odd offset are not aligned for a double.
    buf = bytearray(8 * 6 + 3)
    x = np.frombuffer(buf, dtype=np.float64, offset=3, count=6)
    assert not x.flags.aligned
    x[:] = [1.0, 1e16, -1e16, 2.0, 3.0, 4.0]
    assert sefta.mean(x) == reference.mean(x.tolist())
    assert sefta.mean(x[::-2]) == reference.mean(x[::-2].tolist())
    assert sefta.std(x[1::2]) == reference.std(x[1::2].tolist())


def test_views_are_read_in_place_not_copied():
    # 200 million elements over one stored double: a copy would need 1.6 GB.
    import resource

    base = np.array([3.0, 5.0])
    view = np.lib.stride_tricks.as_strided(base, shape=(200_000_000,), strides=(0,))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    assert sefta.mean(view) == 3.0
    assert sefta.std(view[::-1]) == 0.0
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown < 100 * 1024
    assert base.tolist() == [3.0, 5.0]


@pytest.mark.parametrize(
    "make, mean",
    [
        (lambda: np.array([1, 2, 3, 4], dtype=np.int64), 2.5),
        (lambda: np.array([1, 2, 3, 4], dtype=np.int32), 2.5),
        (lambda: np.array([0.5, 1.5], dtype=np.float32), 1.0),
        (lambda: np.array([True, False, True, True]), 0.75),
        (lambda: array.array("d", [1.0, 2.0, 3.0, 4.0]), 2.5),
        (lambda: memoryview(bytearray(np.array([1.0, 3.0]).tobytes())).cast("d"), 2.0),
    ],
    ids=["int64", "int32", "float32", "bool", "array.array", "writable memoryview"],
)
def test_accepted_arrays(make, mean):
    assert sefta.mean(make()) == mean


def _readonly_array():
    x = np.array([1.0, 2.0])
    x.flags.writeable = False
    return x


@pytest.mark.parametrize(
    "arg",
    [
        [1.0, 2.0],
        (1.0, 2.0),
        1.0,
        None,
        "1.0",
        np.float64(2.0),
        np.array(3.0),
        np.ones((2, 2)),
        np.ones((2, 1, 1)),
        np.array([1 + 2j, 3 + 0j]),
        memoryview(np.array([1.0, 2.0]).tobytes()).cast("d"),
        _readonly_array(),
        np.broadcast_to(np.ones(1), (3,)),
        np.array(["a", "b"]),
    ],
    ids=[
        "list",
        "tuple",
        "float",
        "None",
        "str",
        "numpy scalar",
        "0-d",
        "2-D",
        "3-D",
        "complex",
        "read-only memoryview",
        "read-only array",
        "read-only broadcast",
        "str array",
    ],
)
@pytest.mark.parametrize("fn", [sefta.mean, sefta.std])
def test_refused_arrays(fn, arg):
    with pytest.raises(TypeError, match=rf"^{fn.__name__}\(\): incompatible function arguments"):
        fn(arg)


@pytest.mark.parametrize("fn", [sefta.mean, sefta.std])
def test_refused_calls(fn):
    x = np.ones(3)
    for args, kwargs in [((), {}), ((x, x), {}), ((), {"arg": x}), ((x,), {"x": 1})]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fn(*args, **kwargs)


# Masked arrays (numpy.ma): a masked element counts as NaN, as everywhere in
# novaru; the value beneath the mask is never read as data. With nothing
# masked, the result is the data's own.
@pytest.mark.parametrize(
    "dtype", ["float64", "float32", "float16", "int64", "int32", "uint8", "bool"]
)
@pytest.mark.parametrize("fn", [sefta.mean, sefta.std])
def test_masked_elements_count_as_nan(fn, dtype):
    data = np.array([1, 2, 100, 3, 0], dtype=dtype)
    filled = data.astype(np.float64)
    filled[2] = NAN
    masked = np.ma.masked_array(data, mask=[0, 0, 1, 0, 0])
    assert math.isnan(fn(masked)) and math.isnan(fn(masked[::-1]))
    assert same(fn(masked), fn(filled))
    assert same(fn(np.ma.masked_array(data, mask=[0] * 5)), fn(data))
    assert same(fn(np.ma.masked_array(data)), fn(data))  # no mask at all
    assert same(fn(masked[[0, 1, 3, 4]]), fn(data[[0, 1, 3, 4]]))


def test_masked_value_is_not_read_as_data():
    assert math.isnan(sefta.mean(np.ma.array([1.0, 2.0, 1e6], mask=[0, 0, 1])))
    assert math.isnan(sefta.std(np.ma.masked_invalid([1.0, INF, 3.0])))


@pytest.mark.parametrize(
    "arg",
    [
        np.ma.masked_array([1 + 2j, 3 + 0j], mask=[0, 1]),
        np.ma.masked_array(np.ones((2, 2)), mask=[[0, 1], [0, 0]]),
        np.ma.masked_array(_readonly_array(), mask=[0, 1]),
        np.ma.masked,
    ],
    ids=["complex", "2-D", "read-only", "the masked constant"],
)
@pytest.mark.parametrize("fn", [sefta.mean, sefta.std])
def test_masked_arrays_refused_as_their_data(fn, arg):
    with pytest.raises(TypeError, match=rf"^{fn.__name__}\(\): incompatible function arguments"):
        fn(arg)


# ----------------------------------------------------- device (DLPack) refusal


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [
        ("dl_tensor", _DLTensor),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
    ]


_PyCapsule_New = ctypes.pythonapi.PyCapsule_New
_PyCapsule_New.restype = ctypes.py_object
_PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def dlpack_capsule(device_type, address, n, keep):
    """A DLPack capsule for n float64 at `address`, claiming `device_type`."""
    shape = (ctypes.c_int64 * 1)(n)
    strides = (ctypes.c_int64 * 1)(1)
    managed = _DLManagedTensor()
    managed.dl_tensor = _DLTensor(
        address, _DLDevice(device_type, 0), 1, _DLDataType(2, 64, 1), shape, strides, 0
    )
    keep.extend([shape, strides, managed])
    return _PyCapsule_New(ctypes.addressof(managed), b"dltensor", None)


KDL_CPU, KDL_CUDA, KDL_CUDA_HOST, KDL_ROCM = 1, 2, 3, 10
# Never mapped: reading it as host memory would crash the interpreter.
UNREADABLE = 0x10


def test_cpu_capsule_is_read():
    keep = []
    host = (ctypes.c_double * 4)(1.0, 2.0, 3.0, 4.0)
    capsule = dlpack_capsule(KDL_CPU, ctypes.addressof(host), 4, keep)
    assert sefta.mean(capsule) == 2.5


@pytest.mark.parametrize("device", [KDL_CUDA, KDL_CUDA_HOST, KDL_ROCM])
@pytest.mark.parametrize("fn", [sefta.mean, sefta.std])
def test_device_arrays_are_refused_not_read(fn, device):
    keep = []
    capsule = dlpack_capsule(device, UNREADABLE, 1000, keep)
    with pytest.raises(TypeError, match=r"must be in CPU memory.*copy it to the host"):
        fn(capsule)

    class DeviceArray:
        def __dlpack__(self, *args, **kwargs):
            return dlpack_capsule(device, UNREADABLE, 1000, keep)

    with pytest.raises(TypeError, match="must be in CPU memory"):
        fn(DeviceArray())


# ---------------------------------------------------------- gaussian / boxcar


@pytest.mark.parametrize(
    "values, centre, scale, expected",
    [
        (
            [0.0, 1.0, 2.0, 3.0],
            1.0,
            1.0,
            [0.6065306597126334, 1.0, 0.6065306597126334, 0.1353352832366127],
        ),
        ([3.0], 1.0, -2.0, [0.6065306597126334]),
        ([3.0], 1.0, 2.0, [0.6065306597126334]),
        ([0.0, 1.0, 2.0], 1.0, 0.0, [0.0, NAN, 0.0]),
        ([-1e300, 0.0, 5.0, 1e300], 1.0, INF, [1.0, 1.0, 1.0, 1.0]),
        ([INF, -INF], 0.0, 1.0, [0.0, 0.0]),
        ([0.0, NAN, 1.0], 0.0, 1.0, [1.0, NAN, 0.6065306597126334]),
        ([0.0, 1.0], NAN, 1.0, [NAN, NAN]),
        ([0.0, 1.0], 0.0, NAN, [NAN, NAN]),
        ([], 0.0, 1.0, []),
    ],
)
def test_gaussian(values, centre, scale, expected):
    out = sefta.gaussian(values, centre, scale)
    assert type(out) is list and len(out) == len(expected)
    assert all(type(v) is float and same(v, w) for v, w in zip(out, expected))


@pytest.mark.parametrize(
    "values, centre, scale, expected",
    [
        ([-1.0, -0.5, 0.0, 0.49, 0.5, 1.0], 0.0, 1.0, [0.0, 0.0, 1.0, 1.0, 0.0, 0.0]),
        ([0.0, 0.5, 1.0, 1.999, 2.0], 1.0, 2.0, [0.0, 1.0, 1.0, 1.0, 0.0]),
        ([0.0, 0.5, 1.0, 1.999, 2.0], 1.0, -2.0, [0.0, 1.0, 1.0, 1.0, 0.0]),
        ([-1.0, 0.0, 1.0], 0.0, 0.0, [0.0, 0.0, 0.0]),
        ([-1e300, 0.0, 1e300], 0.0, INF, [1.0, 1.0, 1.0]),
        ([0.0, NAN, 0.1], 0.0, 1.0, [1.0, 0.0, 1.0]),
        ([0.0, 0.1], NAN, 1.0, [0.0, 0.0]),
        ([0.0, 0.1], 0.0, NAN, [0.0, 0.0]),
        ([], 0.0, 1.0, []),
    ],
)
def test_boxcar(values, centre, scale, expected):
    out = sefta.boxcar(values, centre, scale)
    assert type(out) is list and len(out) == len(expected)
    assert all(type(v) is float and same(v, w) for v, w in zip(out, expected))


def test_gaussian_operation_order():
    rng = np.random.default_rng(3)
    xs = (rng.standard_normal(2000) * 7.0).tolist()
    for c, s in [(0.3, 1.7), (-2.0, 0.1), (1e-3, 3e4)]:
        assert sefta.gaussian(xs, c, s) == reference.gaussian(xs, c, s)
        assert sefta.boxcar(xs, c, s) == reference.boxcar(xs, c, s)


class _Floaty:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize(
    "make",
    [
        lambda v: v,
        lambda v: tuple(v),
        lambda v: [int(x) for x in v],
        lambda v: np.array(v),
        lambda v: np.array(v, dtype=np.int64),
        lambda v: [np.float32(x) for x in v],
        lambda v: array.array("d", v),
    ],
    ids=["list", "tuple", "ints", "array", "int array", "numpy scalars", "array.array"],
)
@pytest.mark.parametrize("fn", [sefta.gaussian, sefta.boxcar])
def test_accepted_sequences(fn, make):
    values = [0.0, 1.0, 2.0]
    assert fn(make(values), 1, 2) == fn(values, 1.0, 2.0)


@pytest.mark.parametrize("fn", [sefta.gaussian, sefta.boxcar])
def test_range_and_float_protocol(fn):
    assert fn(range(3), 1.0, 2.0) == fn([0.0, 1.0, 2.0], 1.0, 2.0)
    assert fn([_Floaty()], _Floaty(), 1.0) == fn([0.5], 0.5, 1.0)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("012", 0.0, 1.0), {}),
        ((b"012", 0.0, 1.0), {}),
        (([0.0, "1"], 0.0, 1.0), {}),
        (([0.0, None], 0.0, 1.0), {}),
        (([0.0, 1j], 0.0, 1.0), {}),
        (([0.0], "0", 1.0), {}),
        (([0.0], 0.0, None), {}),
        ((None, 0.0, 1.0), {}),
        ((5.0, 0.0, 1.0), {}),
        (({1.0, 2.0}, 0.0, 1.0), {}),
        (([[0.0]], 0.0, 1.0), {}),
        (([10**400], 0.0, 1.0), {}),
        (([0.0], 0.0), {}),
        (([0.0], 0.0, 1.0, 1.0), {}),
        (([0.0], 0.0), {"sigma": 1.0}),
    ],
)
@pytest.mark.parametrize("fn", [sefta.gaussian, sefta.boxcar])
def test_refused_profiles(fn, args, kwargs):
    with pytest.raises(TypeError, match=rf"^{fn.__name__}\(\): incompatible function arguments"):
        fn(*args, **kwargs)


def test_inputs_unchanged_and_lengths_kept():
    values = [0.0, 1.5, -2.0, NAN, INF]
    copy = list(values)
    x = np.linspace(-3, 3, 7)
    x_copy = x.copy()
    for fn in (sefta.gaussian, sefta.boxcar):
        assert len(fn(values, 0.0, 1.0)) == len(values)
        assert len(fn(x, 0.0, 1.0)) == len(x)
    sefta.mean(x), sefta.std(x)
    assert values[:3] == copy[:3] and math.isnan(values[3]) and values[4] == INF
    assert np.array_equal(x, x_copy)


# --------------------------------------------------------- shared nanobind state


def _interpreter_dict():
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.restype = ctypes.py_object
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    d = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
    # ctypes takes a py_object result as a new reference, but this one is
    # borrowed: add the reference that ctypes will drop.
    api.Py_IncRef(ctypes.py_object(d))
    return d


def test_both_modules_share_one_domain_state():
    keys = [
        k for k in _interpreter_dict() if isinstance(k, str) and k.startswith("__nb_internals_")
    ]
    ours = [k for k in keys if k.endswith("_novaru__")]
    assert len(ours) == 1
    assert ours[0].startswith("__nb_internals_v16_")
    assert type(sefta.mean) is type(tellamir.AMD_stable)
    assert type(sefta.gaussian) is type(tellamir.AMD_stable)
