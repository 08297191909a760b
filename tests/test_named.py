"""amd_stability and amd_stability_report: quantities by name, in their units,
broadcasting; every easy way to misread the inputs fails loudly or answers
correctly; values outside the physical domain warn, raise or pass by errors=."""

import math
import pickle
import pydoc
import tracemalloc
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import novaru
from novaru import (
    PhysicalDomainError,
    PhysicalDomainWarning,
    _native,
    amd_stability,
    amd_stability_report,
    classify_samples,
    stability_report,
    tellamir,
)

pd = pytest.importorskip("pandas")
u = pytest.importorskip("astropy.units")

# Two planets, stable: periods [d], K [m/s], eccentricities, star mass [Msun].
P, K, E, M = [10.0, 30.0], [3.0, 3.0], [0.05, 0.10], 1.0
ROWS = [[p, k, 0.0, e] for p, k, e in zip(P, K, E)]


def named(**kw):
    args = {"period": P, "semi_amplitude": K, "eccentricity": E, "star_mass": M}
    args.update(kw)
    return amd_stability(**args)


def rows_of(period, semi_amplitude, eccentricity):
    return [[p, k, 0.0, e] for p, k, e in zip(period, semi_amplitude, eccentricity)]


# ------------------------------------------------------------ the traps

# An emcee-style fit of two planets, parameters (P, K, e, omega) per planet:
# the flat chain is (N, 8), get_chain() (steps, walkers, 8).
_rng = np.random.default_rng(1)
_N = 64
CHAIN = np.column_stack(
    [
        _rng.normal(10.0, 0.01, _N),
        _rng.normal(3.0, 0.1, _N),
        _rng.uniform(0.0, 0.2, _N),
        _rng.uniform(0.0, 2 * np.pi, _N),
        _rng.normal(30.0, 0.05, _N),
        _rng.normal(3.0, 0.1, _N),
        _rng.uniform(0.0, 0.2, _N),
        _rng.uniform(0.0, 2 * np.pi, _N),
    ]
)
# rows in fit order (P, K, e, omega): omega would be read as e
FIT_ORDER = CHAIN.reshape(_N, 2, 4)
GET_CHAIN = CHAIN.reshape(8, 8, 8)  # (steps, walkers, ndim): walkers read as planets


def _kg(x):
    return x * 1.98841e30


TRAPS = [
    # (name, call, outcome): outcome is an exception type, a warning class,
    # or the expected answer
    ("transposed rows", lambda: classify_samples(np.array([P, K, [0.0, 0.0], E]), M), ValueError),
    (
        "transposed samples (N, 4, P)",
        lambda: classify_samples(
            np.array([[[5.0, 10.0, 20.0, 40.0], [3.0] * 4, [0.0] * 4, [0.1] * 4]]), M
        ),
        PhysicalDomainWarning,
    ),
    ("one system as 2-D", lambda: classify_samples(np.array(ROWS), M), ValueError),
    ("emcee flat chain", lambda: classify_samples(CHAIN, M), ValueError),
    ("rows in fit order", lambda: classify_samples(FIT_ORDER, M), PhysicalDomainWarning),
    ("get_chain 3-D", lambda: classify_samples(GET_CHAIN, M), PhysicalDomainWarning),
    ("star mass in kg", lambda: named(star_mass=_kg(1.0)), PhysicalDomainWarning),
    (
        "star mass in kg, classify_samples",
        lambda: classify_samples(np.array([ROWS]), _kg(1.0)),
        PhysicalDomainWarning,
    ),
    ("star mass in Jupiter masses", lambda: named(star_mass=1047.6), PhysicalDomainWarning),
    ("e = -0.1", lambda: named(eccentricity=[0.05, -0.1]), PhysicalDomainWarning),
    ("e = 1.2", lambda: named(eccentricity=[1.2, 0.1]), PhysicalDomainWarning),
    ("e = 50 (percent)", lambda: named(eccentricity=[50.0, 10.0]), PhysicalDomainWarning),
    ("e = NaN", lambda: named(eccentricity=[math.nan, 0.1]), PhysicalDomainWarning),
    ("star mass 0", lambda: named(star_mass=0.0), PhysicalDomainWarning),
    ("star mass negative", lambda: named(star_mass=-1.0), PhysicalDomainWarning),
    ("K = 0", lambda: named(semi_amplitude=[3.0, 0.0]), PhysicalDomainWarning),
    ("P negative", lambda: named(period=[-10.0, 30.0]), PhysicalDomainWarning),
    (
        "report, e = 1.2",
        lambda: stability_report([[10.0, 3.0, 0.0, 1.2]], 1.0),
        PhysicalDomainWarning,
    ),
    ("Quantity in kg", lambda: named(star_mass=_kg(1.0) * u.kg), 0),
    ("Quantity in Msun", lambda: named(star_mass=1.0 * u.M_sun), 0),
    ("Quantity in Jupiter masses", lambda: named(star_mass=1047.57 * u.M_jup), 0),
    (
        "Quantity star mass, classify_samples",
        lambda: classify_samples(np.array([ROWS]), _kg(1.0) * u.kg).tolist(),
        [0],
    ),
    ("Quantity of the wrong dimension", lambda: named(star_mass=1.0 * u.m), ValueError),
    ("period in years", lambda: named(period=[10.0 / 365.25, 30.0 / 365.25] * u.yr), 0),
    ("e in percent", lambda: named(eccentricity=[5.0, 10.0] * u.percent), 0),
    ("K in km/s", lambda: named(semi_amplitude=[0.003, 0.003] * u.km / u.s), 0),
    ("period in m/s", lambda: named(period=P * u.m / u.s), ValueError),
    (
        "Quantity samples",
        lambda: classify_samples(np.array([ROWS]) * u.d, M),
        TypeError,
    ),
    (
        "DataFrame samples",
        lambda: classify_samples(pd.DataFrame(CHAIN), M),
        TypeError,
    ),
    (
        "DataFrame columns by name",
        lambda: amd_stability(
            period=pd.DataFrame(CHAIN)[[0, 4]],
            semi_amplitude=pd.DataFrame(CHAIN)[[1, 5]],
            eccentricity=pd.DataFrame(CHAIN)[[2, 6]],
            star_mass=M,
        ).tolist(),
        classify_samples(CHAIN[:, [0, 1, 4, 2, 4, 5, 4, 6]].reshape(_N, 2, 4), M).tolist(),
    ),
]


@pytest.mark.parametrize("call, outcome", [t[1:] for t in TRAPS], ids=[t[0] for t in TRAPS])
def test_every_trap_fails_loudly_or_answers_correctly(call, outcome):
    if isinstance(outcome, type) and issubclass(outcome, Warning):
        with pytest.warns(outcome):
            call()
    elif isinstance(outcome, type) and issubclass(outcome, Exception):
        with pytest.raises(outcome, match=r"\w+\(\): "):
            call()
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert call() == outcome


@pytest.mark.parametrize(
    "call, names",
    [
        (lambda: classify_samples(CHAIN, M), ["amd_stability(period=", "np.newaxis"]),
        (lambda: classify_samples(pd.DataFrame(CHAIN), M), ["amd_stability(period="]),
        (lambda: classify_samples(np.ones((1, 2, 4)) * u.d, M), ["amd_stability("]),
        (lambda: named(star_mass=1.0 * u.m), ["star_mass", "solMass"]),
        (lambda: named(eccentricity=[1.0, 2.0] * u.d), ["eccentricity", "dimensionless"]),
    ],
)
def test_refusals_show_the_way(call, names):
    with pytest.raises((TypeError, ValueError)) as info:
        call()
    for name in names:
        assert name in str(info.value)


# ------------------------------------------------------------ domain messages


@pytest.mark.parametrize(
    "call, words",
    [
        (
            lambda e: classify_samples(np.array([ROWS, rows_of(P, K, [0.05, 1.2])]), M, errors=e),
            ["samples[1, 1, 3] (eccentricity) = 1.2", "1 of 2 samples"],
        ),
        (
            lambda e: classify_samples(np.array([ROWS, ROWS]), [1.0, 2e30], errors=e),
            ["star_mass[1] = 2e+30", "kilograms"],
        ),
        (
            lambda e: named(eccentricity=[[0.05, 0.1], [0.05, 50.0]], errors=e),
            ["eccentricity (system 1, planet 1) = 50.0", "percentage"],
        ),
        (lambda e: named(star_mass=0.0, errors=e), ["star_mass = 0.0", "positive"]),
        (
            lambda e: stability_report([[10.0, -3.0, 0.0, 0.1]], 1.0, errors=e),
            ["planets[0][1] (semi_amplitude) = -3.0"],
        ),
        (
            lambda e: amd_stability_report(
                period=P, semi_amplitude=K, eccentricity=[0.1, math.inf], star_mass=M, errors=e
            ),
            ["eccentricity[1] = inf", "finite"],
        ),
    ],
)
def test_domain_messages_name_argument_sample_and_value(call, words):
    with pytest.warns(PhysicalDomainWarning) as record:
        warned = call("warn")
    assert record[0].filename == __file__  # the caller's line, whichever entry point
    message = str(record[0].message)
    for word in words:
        assert word in message
    with pytest.raises(PhysicalDomainError) as info:
        call("raise")
    assert isinstance(info.value, ValueError) and words[0] in str(info.value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ignored = call("ignore")
    # the warning changes nothing in the answer
    same = getattr(warned, "code", warned) == getattr(ignored, "code", ignored)
    assert np.all(same)


@pytest.mark.parametrize(
    "name",
    [5, "novaru_user", "<absent>"],
    ids=["int", "novaru_user", "absent"],
)
def test_domain_warning_from_code_of_any_module_name(name):
    # exec() runs code with whatever globals it is given: the warning still
    # comes, at that code's line, whatever its __name__ (a caller outside
    # novaru whose name starts with "novaru" included). (A __name__ of None
    # is left out: Python drops every warning attributed to such a module.)
    scope = {"classify_samples": classify_samples, "rows": np.array([ROWS]), "M": 1e40}
    if name != "<absent>":
        scope["__name__"] = name
    with pytest.warns(PhysicalDomainWarning, match="star_mass") as record:
        exec(compile("classify_samples(rows, M)", "<caller>", "exec"), scope)
    assert {w.filename for w in record} == {"<caller>"}


def test_one_warning_per_quantity_counting_the_rest():
    bad = np.array([rows_of(P, [-1.0, 3.0], [0.05, 1.5])] * 3 + [ROWS])
    with pytest.warns(PhysicalDomainWarning) as record:
        classify_samples(bad, M)
    messages = sorted(str(w.message) for w in record)
    assert len(messages) == 2
    assert "samples[0, 0, 1] (semi_amplitude) = -1.0" in messages[0]
    assert "samples[0, 1, 3] (eccentricity) = 1.5" in messages[1]
    assert all("3 of 4 samples" in m for m in messages)


# One system with values outside the domain; rows out of period order, a
# row longer than four, several per quantity, NaN and infinities.
ONE_SYSTEM_OUTSIDE = [
    ([[10.0, 3.0, 0.0, 0.1]], 0.0),
    ([[10.0, 3.0, 0.0, 0.1]], 0.005),
    ([[30.0, 3.0, 0.0, 0.1], [-5.0, 3.0, 0.0, 0.1]], 1.0),
    ([[math.nan, 0.0, 0.0, 1.0], [20.0, -math.inf, 0.0, -0.1]], 2e30),
    ([[30.0, 3.0, 0.0, 50.0], [10.0, 3.0, 0.0, 5.0, 7.0], [20.0, -3.0, 0.0, 0.1]], 1047.6),
    ([[10.0, 3.0, 0.0, 0.1], [20.0, 3.0, 0.0, 0.2]], math.nan),
    ([[10.0, 3.0, 0.0, 0.1], [20.0, 3.0, 0.0, 0.2]], 1.0),
]


@pytest.mark.parametrize("rows, star_mass", ONE_SYSTEM_OUTSIDE)
def test_report_scan_is_the_scan_of_its_rows_as_one_sample(rows, star_mass):
    # The report call scans the rows it read itself: it must find what the
    # scan of the same rows as a block of one sample finds (the command
    # line and the warnings read the report's), unpickled reports too.
    block = np.array([[row[:4] for row in rows]])
    want = _native.scan_domain(block, np.array([star_mass]), np.array([len(rows)]))
    report = stability_report(rows, star_mass, errors="ignore")
    for r in (report, pickle.loads(pickle.dumps(report))):
        assert repr(r._domain_scan()) == repr(want)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        stability_report(rows, star_mass)
    assert len(record) == (0 if want is None else sum(f is not None for f in want[1]))


@pytest.mark.parametrize(
    "call, messages",
    [
        (
            lambda: stability_report(
                [[30.0, 3.0, 0.0, 0.1], [10.0, -3.0, 0.0, 1.2], [20.0, 0.0, 0.0, 0.1]], 1.0
            ),
            [
                "stability_report(): planets[1][1] (semi_amplitude) = -3.0: a semi-amplitude K "
                "must be positive (m/s); it gives the planet's mass (2 semi-amplitude values "
                "outside the domain; 1 of 1 sample has such values)",
                "stability_report(): planets[1][3] (eccentricity) = 1.2: an eccentricity must "
                "lie in [0, 1) (a percentage? 5% is 0.05)",
            ],
        ),
        (
            lambda: stability_report([[10.0, 3.0, 0.0, 0.1]], 2e30),
            [
                "stability_report(): star_mass = 2e+30: implausible for a star: novaru expects "
                "0.01 to 200 solar masses; a mass in kilograms? The Sun is 1.9884e+30 kg"
            ],
        ),
        (
            lambda: amd_stability_report(
                period=[20.0, -10.0], semi_amplitude=3.0, eccentricity=0.1, star_mass=0.0
            ),
            [
                "amd_stability_report(): period[1] = -10.0: a period must be positive (days)",
                "amd_stability_report(): star_mass = 0.0: a star mass must be positive "
                "(solar masses)",
            ],
        ),
    ],
)
def test_one_system_warning_texts(call, messages):
    with pytest.warns(PhysicalDomainWarning) as record:
        call()
    assert [str(w.message) for w in record] == messages
    assert all(w.filename == __file__ for w in record)  # the caller's line


def test_padded_rows_and_empty_samples_are_not_checked():
    padded = np.array([rows_of(P, K, [0.05, math.nan]), rows_of(P, K, E)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert classify_samples(padded, M, n_planets=[1, 2]).tolist() == [0, 0]
        assert classify_samples(padded, [-1.0, 1.0], n_planets=[0, 2]).tolist() == [-1, 0]


@pytest.mark.parametrize("errors", ["WARN", None, 1, "strict"])
def test_errors_must_be_one_of_three(errors):
    for call in (
        lambda: named(errors=errors),
        lambda: classify_samples(np.array([ROWS]), M, errors=errors),
        lambda: stability_report(ROWS, M, errors=errors),
        lambda: amd_stability_report(
            period=P, semi_amplitude=K, eccentricity=E, star_mass=M, errors=errors
        ),
    ):
        with pytest.raises(
            TypeError if errors in (None, 1) else ValueError, match="errors must be"
        ):
            call()


# ------------------------------------------------------------ shapes


def test_broadcasting_and_int_for_one_system():
    assert named() == tellamir.AMD_stable(ROWS, M) and type(named()) is int
    periods = np.array([[10.0, 30.0], [10.0, 10.5], [5.0, 40.0]])
    masses = np.array([1.0, 0.8, 1.2])
    got = amd_stability(period=periods, semi_amplitude=3.0, eccentricity=0.1, star_mass=masses)
    want = [
        tellamir.AMD_stable(rows_of(p, [3.0] * 2, [0.1] * 2), m) for p, m in zip(periods, masses)
    ]
    assert got.dtype == np.int8 and got.tolist() == want
    grid = amd_stability(
        period=periods[np.newaxis], semi_amplitude=3.0, eccentricity=0.1, star_mass=masses[:, None]
    )
    assert grid.shape == (3, 3)
    assert grid[2, 0] == tellamir.AMD_stable(rows_of(periods[0], [3.0] * 2, [0.1] * 2), 1.2)


def test_one_star_mass_over_several_native_chunks():
    # Many more systems than one batch of the native work (64 samples), on
    # every thread: the one star mass and the one count apply to each.
    n = 64 * 40 + 5
    periods = np.linspace(5.0, 50.0, n)[:, None] * [1.0, 1.3]
    got = amd_stability(period=periods, semi_amplitude=3.0, eccentricity=0.1, star_mass=0.9)
    samples = np.zeros((n, 2, 4))
    samples[..., 0], samples[..., 1], samples[..., 3] = periods, 3.0, 0.1
    want = classify_samples(samples, np.full(n, 0.9))
    assert got.tolist() == want.tolist() and set(want[[0, -1]].tolist()) <= {0, 1, 2, 3}


def _laid_out(a, layout):
    """The (N, P) array `a` in another memory layout, as named quantities
    arrive: each is read in place with its own strides."""
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "reversed":
        r = np.empty_like(a)[::-1, ::-1]
        r[...] = a
        return r
    if layout == "column of rows":  # samples[..., c] of an (N, P, 5) block
        rows = np.full(a.shape + (5,), np.nan)
        rows[..., 2] = a
        return rows[..., 2]
    if layout == "unaligned":
        rec = np.zeros(a.size, np.dtype([("pad", "i1"), ("v", "f8")]))
        rec["v"] = a.ravel()
        return rec["v"].reshape(a.shape)
    if layout == "read-only":
        ro = a.copy()
        ro.flags.writeable = False
        return ro
    return a


LAYOUTS = ["C", "F", "reversed", "column of rows", "unaligned", "read-only"]


@pytest.mark.parametrize("layouts", [(x, x, x) for x in LAYOUTS] + [("F", "reversed", "unaligned")])
def test_each_quantity_read_in_place_in_its_layout(layouts):
    rng = np.random.default_rng(3)
    n = 150
    period = np.exp(rng.uniform(1.0, 5.0, (n, 3)))
    k = rng.uniform(0.5, 40.0, (n, 3))
    e = rng.uniform(0.0, 0.6, (n, 3))
    e[7, 2] = 1.5  # outside the domain: named as in the row layout
    masses = rng.uniform(0.5, 1.5, n)
    samples = np.stack([period, k, np.zeros_like(k), e], axis=-1)
    with pytest.warns(PhysicalDomainWarning, match=r"samples\[7, 2, 3\]"):
        want = classify_samples(samples, masses).tolist()
    assert set(want) == {0, 1, 2, 3}
    quantities = [_laid_out(a, x) for a, x in zip((period, k, e), layouts)]
    with pytest.warns(PhysicalDomainWarning) as record:
        got = amd_stability(
            period=quantities[0],
            semi_amplitude=quantities[1],
            eccentricity=quantities[2],
            star_mass=masses,
            threads=2,
        )
    assert got.tolist() == want
    assert [str(w.message).split(":")[1] for w in record] == [
        " eccentricity (system 7, planet 2) = 1.5"
    ]


@pytest.mark.parametrize(
    "shape, broadcast, copies",
    [
        ((20_000, 3), {}, 0),
        ((20_000, 3), {"eccentricity": 0.1, "semi_amplitude": [3.0, 2.0, 4.0]}, 0),
        # axes of systems that cannot be flattened into one without a copy
        ((200, 100, 3), {"eccentricity": np.full((100, 3), 0.1)}, 1),
    ],
)
def test_named_quantities_are_not_copied(shape, broadcast, copies):
    # The quantities are read in place: a copy of them as planet rows would
    # take n * P * 32 bytes; the codes (n bytes) are what the call allocates,
    # and a copy of the quantities whose axes cannot be flattened.
    rng = np.random.default_rng(4)
    args = {
        "period": np.exp(rng.uniform(1.0, 5.0, shape)),
        "semi_amplitude": rng.uniform(0.5, 40.0, shape),
        "eccentricity": rng.uniform(0.0, 0.6, shape),
    }
    args.update(broadcast)
    n = math.prod(shape[:-1])
    tracemalloc.start()
    try:
        got = amd_stability(**args, star_mass=0.9, threads=1)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    quantity = n * shape[-1] * 8
    assert peak < (copies + 0.5) * quantity + n
    rows = np.stack(
        [
            np.broadcast_to(args[q], shape)
            for q in ("period", "semi_amplitude", "semi_amplitude", "eccentricity")
        ],
        axis=-1,
    ).reshape(n, shape[-1], 4)
    assert got.reshape(n).tolist() == classify_samples(rows, 0.9).tolist()


def test_n_planets_as_in_classify_samples():
    periods = np.array([[10.0, 30.0, 31.0], [10.0, 30.0, 31.0]])
    got = amd_stability(
        period=periods, semi_amplitude=3.0, eccentricity=0.1, star_mass=1.0, n_planets=[2, 0]
    )
    assert got.tolist() == [tellamir.AMD_stable(rows_of(P, K, [0.1, 0.1]), 1.0), -1]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"period": [[10.0, 30.0]] * 3, "star_mass": [1.0, 1.0]}, "do not broadcast"),
        ({"n_planets": [1, 2]}, "n_planets has shape"),
        ({"n_planets": 3}, r"outside 0\.\.2"),
        ({"period": ["a", "b"]}, "real numbers"),
    ],
)
def test_bad_shapes_and_values_are_refused(kwargs, message):
    with pytest.raises((TypeError, ValueError), match=message):
        named(**kwargs)


def test_keywords_only():
    with pytest.raises(TypeError):
        amd_stability(P, K, E, M)  # type: ignore[misc]
    with pytest.raises(TypeError):
        named(period=None)


# ------------------------------------------------------------ the report


def test_report_by_name_and_from_a_dataframe():
    want = stability_report(ROWS, M)
    by_name = amd_stability_report(period=P, semi_amplitude=K, eccentricity=E, star_mass=M)
    df = pd.DataFrame({"period": P, "semi_amplitude": K, "eccentricity": E, "name": ["b", "c"]})
    from_df = amd_stability_report(df, star_mass=1.0 * u.M_sun)
    for r in (by_name, from_df):
        assert r.code == want.code and r.to_dict() == want.to_dict()


def test_report_refuses_what_is_not_one_system():
    df = pd.DataFrame({"period": P, "semi_amplitude": K, "eccentricity": E})
    with pytest.raises(ValueError, match="no column 'eccentricity'"):
        amd_stability_report(df.drop(columns="eccentricity"), star_mass=M)
    with pytest.raises(TypeError, match="both"):
        amd_stability_report(df, period=P, star_mass=M)
    with pytest.raises(ValueError, match="one number"):
        amd_stability_report(period=P, semi_amplitude=K, eccentricity=E, star_mass=[1.0, 1.0])


# ------------------------------------------------------------ equal to AMD_stable

positive = st.floats(0.5, 3000.0)
ecc = st.floats(0.0, 0.95)


@settings(max_examples=60, deadline=None)
@given(
    st.integers(1, 4).flatmap(
        lambda n: st.tuples(
            st.lists(
                st.tuples(
                    st.lists(positive, min_size=n, max_size=n),
                    st.lists(st.floats(0.1, 300.0), min_size=n, max_size=n),
                    st.lists(ecc, min_size=n, max_size=n),
                    st.floats(0.1, 3.0),
                ),
                min_size=1,
                max_size=6,
            )
        )
    ),
    st.sampled_from(["plain", "units", "pandas", "broadcast"]),
)
def test_equal_to_amd_stable_on_every_sample(systems, form):
    (systems,) = systems
    period = np.array([s[0] for s in systems])
    k = np.array([s[1] for s in systems])
    e = np.array([s[2] for s in systems])
    m = np.array([s[3] for s in systems])
    want = [tellamir.AMD_stable(rows_of(*s[:3]), s[3]) for s in systems]
    if form == "units":
        got = amd_stability(
            period=period * 86400.0 * u.s,
            semi_amplitude=k * u.m / u.s,
            eccentricity=e * 100.0 * u.percent,
            star_mass=m * u.M_sun,
        )
        # the conversions round; compare with AMD_stable of the converted values
        pc = (period * 86400.0 * u.s).to_value(u.day)
        ec = (e * 100.0 * u.percent).to_value(u.dimensionless_unscaled)
        want = [tellamir.AMD_stable(rows_of(*r), mm) for r, mm in zip(zip(pc, k, ec), m)]
    elif form == "pandas":
        got = amd_stability(
            period=pd.DataFrame(period),
            semi_amplitude=pd.DataFrame(k),
            eccentricity=pd.DataFrame(e),
            star_mass=pd.Series(m),
        )
    elif form == "broadcast":
        # one star mass and one eccentricity row for every system
        got = amd_stability(period=period, semi_amplitude=k, eccentricity=e[0], star_mass=m[0])
        want = [tellamir.AMD_stable(rows_of(p, kk, e[0]), m[0]) for p, kk in zip(period, k)]
    else:
        got = amd_stability(
            period=period.tolist(), semi_amplitude=k.tolist(), eccentricity=e, star_mass=m
        )
    assert got.tolist() == want
    samples = np.stack([period, k, np.zeros_like(k), e], axis=-1)
    if form == "plain":
        assert classify_samples(samples, m).tolist() == want
        one = amd_stability(
            period=period[0], semi_amplitude=k[0], eccentricity=e[0], star_mass=m[0]
        )
        assert one == want[0]
        code = amd_stability_report(
            period=period[0], semi_amplitude=k[0], eccentricity=e[0], star_mass=m[0]
        ).code
        assert code == want[0]


# ------------------------------------------------------------ documentation


@pytest.mark.parametrize(
    "fn",
    [amd_stability, amd_stability_report, classify_samples, stability_report],
)
def test_help_shows_the_documentation(fn):
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert "Parameters" in text and "errors" in text and "Examples" in text


def test_warning_classes_are_exported():
    assert issubclass(novaru.PhysicalDomainWarning, UserWarning)
    assert issubclass(novaru.PhysicalDomainError, ValueError)
    assert (novaru.MIN_STAR_MASS, novaru.MAX_STAR_MASS) == (0.01, 200.0)


def test_command_line_shows_domain_warnings_by_default(tmp_path):
    import subprocess
    import sys

    csv = tmp_path / "systems.csv"
    csv.write_text(
        "system,period,semi_amplitude,eccentricity,star_mass\n"
        "b,10,3,1.2,1.0\nb,30,3,0.1,1.0\nc,10,3,0.1,2e30\nd,10,3,0.1,1.0\n"
    )
    run = subprocess.run(
        [sys.executable, "-m", "novaru", str(csv)], capture_output=True, text=True, check=True
    )
    lines = run.stdout.splitlines()
    assert lines[0].startswith("b: ") and "eccentricity = 1.2" in lines[1]
    assert lines[2].startswith("c: ") and "star mass = 2e+30" in lines[3]
    assert "kilograms" in lines[3] and lines[4].startswith("d: 0 stable") and len(lines) == 5
    assert "Warning" not in run.stderr and "Traceback" not in run.stderr
