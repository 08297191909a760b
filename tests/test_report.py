"""novaru.stability_report: the same procedure as AMD_stable, every pair recorded."""

import copy
import json
import math
import multiprocessing
import pickle
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import novaru
from internals import _testing
from novaru import stability_report, tellamir
from novaru.report import Pair, Planet, StabilityReport

# Arbitrary doubles on purpose: the domain warnings are tested in test_named.py.
pytestmark = pytest.mark.filterwarnings("ignore::novaru.PhysicalDomainWarning")

any_float = st.floats(allow_nan=True, allow_infinity=True)
special = st.sampled_from(
    [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 1e300, -1e300, math.inf, -math.inf, math.nan]
)
wild = st.one_of(any_float, special)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def div(a, b):
    """IEEE 754 division (Python's raises for a zero divisor)."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


@st.composite
def systems(draw, max_size=40):
    """Plausible systems (every code occurs) mixed with wild values: NaN,
    infinities, negative K and eccentricities, equal periods."""
    n = draw(st.integers(1, max_size))
    period = st.one_of(st.floats(0.5, 1e4), st.floats(0.5, 1e4), wild)
    semi_amplitude = st.one_of(st.floats(0.01, 300.0), st.floats(-5.0, 5.0), wild)
    eccentricity = st.one_of(st.floats(0.0, 0.3), st.floats(-0.99, 1.5), wild)
    return [[draw(period), draw(semi_amplitude), 0.0, draw(eccentricity)] for _ in range(n)]


star_masses = st.one_of(st.floats(0.05, 3.0), wild)


def check_against_procedure(planets, star_mass):
    r = stability_report(planets, star_mass)
    assert r.code == tellamir.AMD_stable(planets, star_mass)
    n = len(planets)
    assert len(r.planets) == n and len(r.pairs) == n - 1
    assert sorted(p.index for p in r.planets) == list(range(n))
    for p in r.planets:
        row = planets[p.index]
        assert (
            same(p.period, row[0])
            and same(p.semi_amplitude, row[1])
            and same(p.eccentricity, row[3])
        )
        mu, a = _testing.planet_orbit(row[0], row[1], row[3], star_mass)
        assert same(p.mass_ratio, mu) and same(p.semi_major_axis, a)
        # m sin i from the same mass ratio, with the IAU 2015 nominal GM values
        assert same(p.minimum_mass_earth, (mu * star_mass) * (1.3271244e20 / 3.986004e14))
        assert same(p.minimum_mass_jupiter, (mu * star_mass) * (1.3271244e20 / 1.2668653e17))
    lambdas = _testing.circular_angular_momenta(
        [p.mass_ratio for p in r.planets], [p.semi_major_axis for p in r.planets]
    )
    for p, lam in zip(r.planets, lambdas):
        assert same(p.circular_angular_momentum, lam)
    assert same(
        r.amd,
        _testing.total_amd(
            [p.mass_ratio for p in r.planets],
            [p.semi_major_axis for p in r.planets],
            [p.eccentricity for p in r.planets],
        ),
    )
    assert same(r.star_lambda, r.planets[0].circular_angular_momentum)
    assert same(r.star_beta, div(r.amd, r.star_lambda))

    for k, pair in enumerate(r.pairs):
        inner, outer = r.planets[k], r.planets[k + 1]
        assert (pair.inner, pair.outer) == (inner.index, outer.index)
        args = (inner.mass_ratio, outer.mass_ratio, inner.semi_major_axis, outer.semi_major_axis)
        assert same(pair.relative_amd, div(r.amd, outer.circular_angular_momentum))
        assert same(pair.collision_critical, _testing.collision_critical_amd(*args))
        assert same(pair.resonance_critical, _testing.resonance_critical_amd(*args))
        assert same(
            pair.collision_eccentricity, _testing.collision_eccentricity(pair.gamma, pair.alpha)
        )
        assert pair.code == _testing.classify_pair(*args, pair.relative_amd)
        assert pair.too_close == (pair.code == 2)
        critical = (
            pair.resonance_critical
            if pair.resonance_critical < pair.collision_critical
            else pair.collision_critical
        )
        assert same(pair.beta, div(pair.relative_amd, critical))
        assert pair.in_overlap_band == (not pair.too_close and pair.resonance_k < 0.0)

    # deciding_pair: the first failing pair, unless the innermost test fails
    failing = [k for k, p in enumerate(r.pairs) if p.code != 0]
    if r.star_test == 1 or r.code == 0 or (r.star_test == -1 and n == 1):
        assert r.deciding_pair is None
    else:
        assert r.deciding_pair == failing[0]
        assert r.code == r.pairs[r.deciding_pair].code
    assert r.star_test == (1 if r.amd > r.star_lambda else 0 if r.amd <= r.star_lambda else -1)
    return r


@settings(max_examples=150)
@given(systems(), star_masses)
def test_report_is_the_procedure_of_amd_stable(planets, star_mass):
    check_against_procedure(planets, star_mass)


@settings(max_examples=150)
@given(systems(max_size=12), st.floats(0.05, 3.0), st.randoms(use_true_random=False))
def test_permuted_rows_give_the_same_report(planets, star_mass, rnd):
    # Distinct, ordered periods give one period order whatever the input order.
    for j, row in enumerate(planets):
        row[0] = 1.0 + j
    rnd.shuffle(planets)
    r = stability_report(planets, star_mass)
    order = list(range(len(planets)))
    rnd.shuffle(order)
    s = stability_report([planets[i] for i in order], star_mass)
    assert s.code == r.code and s.deciding_pair == r.deciding_pair
    assert [order[p.index] for p in s.planets] == [p.index for p in r.planets]
    for a, b in zip(r.pairs, s.pairs):
        assert same(a.beta, b.beta) and a.code == b.code
        assert (order[b.inner], order[b.outer]) == (a.inner, a.outer)


TRIO = [[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]]


@pytest.mark.parametrize(
    "planets, star_mass, code, deciding, star_test",
    [
        # second pair too close; the first is stable and still recorded
        (TRIO, 1.0, 2, 1, 0),
        # AMD above the innermost Lambda: the star decides, yet every pair is assessed
        ([[10.0, 1.0, 0.0, 0.0], [1000.0, 100.0, 0.0, 0.9]], 1.0, 1, None, 1),
        # stable: no deciding pair
        ([[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.1]], 1.0, 0, None, 0),
        # a single planet whose innermost test is undecided is not stable
        ([[math.nan, 1.0, 0.0, 0.0]], 1.0, 1, None, -1),
        ([[365.25, 1.0, 0.0, 0.0]], math.nan, 1, None, -1),
        # undecided innermost test with a pair: the pair decides
        ([[10.0, 3.0, 0.0, math.nan], [30.0, 3.0, 0.0, 0.0]], 1.0, 3, 0, -1),
    ],
    ids=[
        "too close",
        "star fails",
        "stable",
        "nan period alone",
        "nan star mass alone",
        "nan eccentricity with a pair",
    ],
)
def test_deciding_pair_and_star_test(planets, star_mass, code, deciding, star_test):
    r = check_against_procedure(planets, star_mass)
    assert (r.code, r.deciding_pair, r.star_test) == (code, deciding, star_test)
    if code == 1 and deciding is None and star_test == 1:
        assert r.star_beta > 1.0 and r.pairs[0].code == 0  # assessed all the same


def test_too_close_pairs_carry_critical_values():
    r = stability_report(TRIO, 1.0)
    pair = r.pairs[1]
    assert pair.too_close and pair.code == 2
    assert pair.alpha > pair.spacing_limit
    assert math.isfinite(pair.collision_critical) and math.isfinite(pair.resonance_critical)


# --------------------------------------------------------- the overlap band


def overlap_band_pair():
    """A circular pair whose alpha lies between 1 - 1.4646 eps^(2/7), where K
    changes sign, and the spacing limit 1 - 1.46 eps^(2/7)."""
    inner = [10.0, 3.0, 0.0, 0.0]
    # K = 3 m/s around one solar mass: eps near 6.6e-5; the band lies
    # between P_out = 11.5 d (too close) and 11.8 d (K > 0).
    for step in range(300):
        outer = [11.5 + step * 1e-3, 3.0, 0.0, 0.0]
        r = stability_report([inner, outer], 1.0)
        if r.pairs[0].in_overlap_band:
            return [inner, outer], r
    raise AssertionError("no pair in the overlap band")


def test_overlap_band_is_flagged():
    planets, r = overlap_band_pair()
    pair = r.pairs[0]
    eps = pair.epsilon
    assert 1.0 - 1.4646 * eps ** (2 / 7) < pair.alpha <= pair.spacing_limit
    assert not pair.too_close and pair.resonance_k < 0.0
    assert 0.0 < pair.resonance_critical < pair.collision_critical
    assert r.code == 0 == tellamir.AMD_stable(planets, 1.0)  # the code is kept
    assert pair.in_overlap_band
    assert [w for w in r.warnings if "resonances already overlap" in w and "Pair 0" in w]


# --------------------------------------------------------------- warnings

GOOD = [10.0, 3.0, 0.0, 0.1]


@pytest.mark.parametrize(
    "row, star_mass, fragment",
    [
        ([math.nan, 3.0, 0.0, 0.1], 1.0, "Planet row 1: the period is nan, which is not a finite"),
        ([math.inf, 3.0, 0.0, 0.1], 1.0, "Planet row 1: the period is inf, which is not a finite"),
        ([-20.0, 3.0, 0.0, 0.1], 1.0, "Planet row 1: the period is -20.0 days; a period must be"),
        ([0.0, 3.0, 0.0, 0.1], 1.0, "Planet row 1: the period is 0.0 days"),
        (
            [20.0, -2.0, 0.0, 0.1],
            1.0,
            "Planet row 1: the semi-amplitude K is -2.0 m/s; K must be "
            "positive (it gives the planet's mass, here negative)",
        ),
        ([20.0, 0.0, 0.0, 0.1], 1.0, "here zero"),
        ([20.0, -math.inf, 0.0, 0.1], 1.0, "the semi-amplitude is -inf, which is not a finite"),
        ([20.0, 3.0, 0.0, 1.0], 1.0, "Planet row 1: the eccentricity is 1.0, outside [0, 1)"),
        ([20.0, 3.0, 0.0, -0.2], 1.0, "the eccentricity is -0.2, outside [0, 1)"),
        ([20.0, 3.0, 0.0, math.nan], 1.0, "the eccentricity is nan, which is not a finite"),
        ([20.0, 3.0, 0.0, 0.1], 0.0, "The star mass is 0.0; a star mass must be positive"),
        ([20.0, 3.0, 0.0, 0.1], -1.0, "The star mass is -1.0; a star mass must be positive"),
        ([20.0, 3.0, 0.0, 0.1], math.nan, "The star mass is nan, which is not a finite number"),
    ],
)
def test_warnings_name_the_input(row, star_mass, fragment):
    planets = [list(GOOD), row]
    r = stability_report(planets, star_mass)
    assert any(fragment in w for w in r.warnings), r.warnings
    # flagged, never dropped or altered: the value is in the report as given
    p = next(p for p in r.planets if p.index == 1)
    for got, given_ in ((p.period, row[0]), (p.semi_amplitude, row[1]), (p.eccentricity, row[3])):
        assert same(got, given_)
    assert same(r.star_mass, star_mass)


def test_undecided_innermost_test_is_a_warning():
    r = stability_report([[math.nan, 1.0, 0.0, 0.0]], 1.0)
    assert any("innermost test is undecided" in w and "code 1" in w for w in r.warnings)


def test_plausible_system_has_no_warnings():
    assert stability_report([GOOD, [30.0, 3.0, 0.0, 0.0]], 1.0).warnings == ()


# ---------------------------------------------------- errors, immutability


@pytest.mark.parametrize(
    "planets, star_mass, error, message",
    [
        ([], 1.0, ValueError, "stability_report(): no planets given"),
        (
            [[1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0]],
            1.0,
            ValueError,
            "stability_report(): planet row 1 has 3 element(s); each row needs at least 4",
        ),
        ([["a", 1.0, 0.0, 0.0]], 1.0, TypeError, "incompatible function arguments"),
        ([[1.0, 1.0, 0.0, 0.0]], "1", TypeError, "incompatible function arguments"),
        ([[1.0, 1.0, 0.0, 0.0]], None, TypeError, "incompatible function arguments"),
        (None, 1.0, TypeError, "incompatible function arguments"),
    ],
)
def test_errors_as_amd_stable(planets, star_mass, error, message):
    with pytest.raises(error) as ours:
        stability_report(planets, star_mass)
    assert message in str(ours.value)
    with pytest.raises(error):
        tellamir.AMD_stable(planets, star_mass)


def test_arguments_are_positional():
    with pytest.raises(TypeError):
        stability_report(planets=[[10.0, 1.0, 0.0, 0.0]], star_mass=1.0)


def test_report_is_immutable():
    r = stability_report(TRIO, 1.0)
    for name in ("code", "amd", "pairs", "_r", "extra"):
        with pytest.raises(AttributeError):
            setattr(r, name, 0)
        with pytest.raises(AttributeError):
            delattr(r, name)
    with pytest.raises(AttributeError):
        r.pairs[0].code = 0
    assert isinstance(r.planets, tuple) and isinstance(r.pairs[0], Pair)
    assert r.pairs is r.pairs and r.planets is r.planets  # built once
    assert isinstance(r.planets[0], Planet)
    with pytest.raises(TypeError):
        StabilityReport()
    assert copy.copy(r) is r and copy.deepcopy(r) is r
    # the caller's rows can change afterwards: the report holds its own copy
    planets = [list(row) for row in TRIO]
    s = stability_report(planets, 1.0)
    planets[0][0] = math.nan
    assert s.planets[0].period == 10.0 and novaru.StabilityReport is StabilityReport


# --------------------------------------------------------------- output


def test_to_dict_is_json_and_flat():
    r = stability_report([[10.0, 1.0, 0.0, 0.0], [20.0, 0.0, 0.0, math.nan]], math.inf)
    d = r.to_dict()
    text = json.dumps(d, allow_nan=False)  # JSON has no NaN: strings instead
    back = json.loads(text)
    assert back["code"] == r.code and back["deciding_pair"] == r.deciding_pair
    assert back["star_mass"] == "Infinity"
    assert back["planets"][1]["eccentricity"] == "NaN"
    assert back["warnings"] == list(r.warnings) and back["warnings"]
    pair = back["pairs"][0]
    assert list(pair) == list(Pair._fields)
    assert all(isinstance(v, (int, float, str, bool)) for v in pair.values())
    for key, value in zip(Pair._fields, r.pairs[0]):
        assert same(float(pair[key]), float(value))
    raw = r.to_dict(json_safe=False)
    assert math.isinf(raw["star_mass"]) and math.isnan(raw["planets"][1]["eccentricity"])


def test_pairs_make_a_data_frame():
    pd = pytest.importorskip("pandas")
    r = stability_report(TRIO, 1.0)
    frame = pd.DataFrame(r.to_dict(json_safe=False)["pairs"])
    assert list(frame.columns) == list(Pair._fields)
    assert list(frame["code"]) == [0, 2] and frame["beta"].dtype == float


@pytest.mark.parametrize("table, fields", [("planets", Planet._fields), ("pairs", Pair._fields)])
def test_to_dataframe(table, fields):
    pytest.importorskip("pandas")
    planets = [[10.0, 3.0, 0.0, 0.05], [20.0, 3.0, 0.0, math.nan], [31.0, 3.0, 0.0, 0.0]]
    r = stability_report(planets, 0.9)
    frame = r.to_dataframe(table)
    records = getattr(r, table)
    assert list(frame.columns) == list(fields) and len(frame) == len(records)
    for column in fields:
        values = list(frame[column])
        assert all(same(a, b) for a, b in zip(values, (getattr(x, column) for x in records)))
    dtypes = {name: frame[name].dtype.kind for name in fields}
    assert {dtypes[f] for f in ("code", "inner", "index") if f in dtypes} <= {"i"}
    assert {dtypes[f] for f in ("too_close", "in_overlap_band") if f in dtypes} <= {"b"}
    assert dtypes["eccentricity" if table == "planets" else "beta"] == "f"
    system = r.to_dict(json_safe=False)
    del system["planets"], system["pairs"]
    assert list(frame.attrs) == list(system) and frame.attrs["code"] == r.code
    assert frame.attrs["warnings"] == list(r.warnings) and frame.attrs["star_mass"] == 0.9


def test_to_dataframe_refuses_an_unknown_table():
    with pytest.raises(ValueError, match="table must be 'planets' or 'pairs', not 'planet'"):
        stability_report(TRIO, 1.0).to_dataframe("planet")  # type: ignore[arg-type]


def test_to_dataframe_without_pandas_says_how_to_install_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas now raises ImportError
    with pytest.raises(
        ImportError, match=r"needs pandas, which is not installed: pip install pandas"
    ):
        stability_report(TRIO, 1.0).to_dataframe()


# ------------------------------------------------------------ minimum masses


def test_minimum_masses_of_the_solar_system():
    from novaru.examples import EXAMPLES

    name, planets, star_mass = EXAMPLES[0]
    assert name == "Solar System, all eight planets"
    masses = {p.index: p for p in stability_report(planets, star_mass).planets}
    # minimum masses (sin i = 1) of the eight planets seen edge-on: the Earth
    # and Jupiter come out near one Earth and one Jupiter mass
    assert f"{masses[2].minimum_mass_earth:.3g}" == "0.999"
    assert f"{masses[4].minimum_mass_jupiter:.3g}" == "0.999"
    assert f"{masses[4].minimum_mass_earth:.4g}" == "317.5"


def test_minimum_mass_units():
    from novaru.masses import GM_JUPITER, GM_SUN, minimum_mass

    # the Jupiter mass in solar masses that the procedure uses is the IAU ratio
    assert GM_JUPITER / GM_SUN == 0.0009545942339693249
    # worked value: P = 365.25 d, K = 1 m/s, e = 0 around one solar mass
    r = stability_report([[365.25, 1.0, 0.0, 0.0]], 1.0)
    assert f"{r.planets[0].minimum_mass_jupiter:.5g}" == "0.035162"
    mu = r.planets[0].mass_ratio
    assert minimum_mass(mu, 1.0, "sun") == mu
    assert list(minimum_mass(np.array([mu, math.nan]), 2.0, "earth")[:1]) == [
        (mu * 2.0) * (1.3271244e20 / 3.986004e14)
    ]
    with pytest.raises(ValueError, match="unit must be one of 'sun', 'earth', 'jupiter', not 'kg'"):
        minimum_mass(mu, 1.0, "kg")  # type: ignore[arg-type]


# ------------------------------------------------------------------- pickle

PICKLED = [
    (TRIO, 1.0),
    ([[10.0, 1.0, 0.0, 0.0], [1000.0, 100.0, 0.0, 0.9]], 1.0),
    ([[math.nan, 1.0, 0.0, 0.0]], 1.0),
    ([[10.0, -3.0, 0.0, math.inf], [30.0, 3.0, 0.0, -0.5]], math.inf),
]


def same_report(a, b):
    """Every value of the two reports is the same double (NaN included)."""
    da, db = a.to_dict(json_safe=False), b.to_dict(json_safe=False)
    assert da.keys() == db.keys()
    for key in da:
        if key in ("planets", "pairs"):
            assert len(da[key]) == len(db[key])
            for x, y in zip(da[key], db[key]):
                assert x.keys() == y.keys()
                assert all(same(x[k], y[k]) and type(x[k]) is type(y[k]) for k in x)
        elif isinstance(da[key], float):
            assert same(da[key], db[key])
        else:
            assert da[key] == db[key]
    assert str(a) == str(b)


@pytest.mark.parametrize("planets, star_mass", PICKLED)
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_report_pickles(planets, star_mass, protocol):
    r = stability_report(planets, star_mass)
    data = pickle.dumps(r, protocol)
    back = pickle.loads(data)
    assert type(back) is StabilityReport and back is not r
    same_report(r, back)
    # the same bytes again, whether the records were built before or not
    assert pickle.dumps(back, protocol) == data == pickle.dumps(r, protocol)
    assert pickle.dumps(stability_report(planets, star_mass), protocol) == data
    # an unpickled report is as immutable as any
    with pytest.raises(AttributeError):
        back.code = 0
    assert copy.copy(back) is back


def test_unknown_pickle_layout_is_refused():
    func, (version, values) = stability_report(TRIO, 1.0).__reduce__()
    with pytest.raises(TypeError, match="layout 99"):
        func(99, values)
    with pytest.raises(TypeError, match="with 3 values"):
        func(version, values[:3])


def test_a_process_pool_returns_reports():
    systems = [planets for planets, _ in PICKLED]
    local = [stability_report(planets, 1.0) for planets in systems]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        remote = pool.starmap(stability_report, [(planets, 1.0) for planets in systems])
    for planets, r, s in zip(systems, local, remote):
        same_report(r, s)
        assert s.code == tellamir.AMD_stable(planets, 1.0)


def test_text_shows_every_pair():
    r = stability_report(TRIO, 1.0)
    text = str(r)
    assert text.startswith("AMD stability: code 2 (too close), 3 planets")
    assert "innermost test passes" in text
    lines = text.splitlines()
    head = next(i for i, ln in enumerate(lines) if ln.split()[:2] == ["pair", "planets"])
    assert lines[head + 2].split()[:2] == ["0", "0-1"] and "0 stable" in lines[head + 2]
    assert lines[head + 3].split()[:2] == ["1", "1-2"]
    assert lines[head + 3].endswith("2 too close *")
    assert f"{r.pairs[0].alpha:.6g}" in lines[head + 2]
    assert repr(r) == (
        "<StabilityReport code=2 (too close), 3 planets, star_beta=0.0, deciding_pair=1>"
    )


@pytest.mark.parametrize(
    "planets, label",
    [
        (TRIO, None),
        ([[10.0, 1.0, 0.0, 0.0], [1000.0, 100.0, 0.0, 0.9]], "star"),
        ([[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.1]], "largest"),
        ([[10.0, 3.0, 0.0, math.nan], [30.0, 3.0, 0.0, 0.0]], "pair"),
    ],
)
def test_deciding_beta(planets, label):
    r = stability_report(planets, 1.0)
    got_label, beta = r.deciding_beta()
    assert got_label == label
    if label == "star":
        assert beta == r.star_beta > 1.0
    elif label == "largest":
        assert beta == max([r.star_beta] + [p.beta for p in r.pairs]) and beta < 1.0
    elif label == "pair":
        assert same(beta, r.pairs[r.deciding_pair].beta)
    else:
        assert math.isnan(beta)
