"""Property tests: arbitrary input never crashes or hangs, and results match
the pure-Python reference bit for bit."""

import math

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import reference
from internals import _testing
from novaru import sefta, tellamir

any_float = st.floats(allow_nan=True, allow_infinity=True)
special = st.sampled_from(
    [
        0.0,
        -0.0,
        1.0,
        -1.0,
        0.5,
        1e-300,
        -1e-300,
        1e300,
        -1e300,
        5e-324,
        math.inf,
        -math.inf,
        math.nan,
        2.0**1023,
    ]
)
wild = st.one_of(any_float, special)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def same_list(xs, ys):
    return len(xs) == len(ys) and all(same(x, y) for x, y in zip(xs, ys))


# ------------------------------------------------------------------ AMD_stable

rows_any = st.lists(st.lists(wild, min_size=0, max_size=7), min_size=0, max_size=40)


@given(rows_any, wild)
def test_amd_stable_total_on_arbitrary_doubles(planets, star_mass):
    expect_error = not planets or any(len(r) < 4 for r in planets)
    if expect_error:
        with pytest.raises(ValueError):
            tellamir.AMD_stable(planets, star_mass)
    else:
        assert tellamir.AMD_stable(planets, star_mass) in (0, 1, 2, 3)


@st.composite
def systems(draw, min_size=1, max_size=12, period=st.floats(0.5, 1e4)):
    """Mostly plausible systems (so every code occurs), with now and then a
    negative semi-amplitude or eccentricity; distinct periods."""
    periods = draw(st.lists(period, min_size=min_size, max_size=max_size, unique=True))
    semi_amplitude = st.one_of(st.floats(0.01, 300.0), st.floats(-5.0, 5.0))
    eccentricity = st.one_of(st.floats(0.0, 0.3), st.floats(-0.99, 0.99))
    return [
        [p, draw(semi_amplitude), draw(wild), draw(eccentricity)] + draw(st.lists(wild, max_size=2))
        for p in periods
    ]


@given(systems(), st.floats(0.05, 3.0))
def test_amd_stable_matches_reference(planets, star_mass):
    assert tellamir.AMD_stable(planets, star_mass) == reference.amd_stable(planets, star_mass)


@given(
    systems(
        max_size=40,
        period=st.one_of(st.floats(0.05, 1e5), wild.filter(lambda x: not math.isnan(x))),
    ),
    wild,
    st.randoms(use_true_random=False),
)
def test_permutations_give_the_same_code(planets, star_mass, rnd):
    code = tellamir.AMD_stable(planets, star_mass)
    for _ in range(3):
        shuffled = list(planets)
        rnd.shuffle(shuffled)
        assert tellamir.AMD_stable(shuffled, star_mass) == code


@given(systems(min_size=1, max_size=6), st.floats(0.05, 3.0), st.data())
def test_a_nan_that_is_read_never_makes_a_system_stable(planets, star_mass, data):
    # NaN in a period, a semi-amplitude, an eccentricity or the star mass
    # leaves some comparison undecided; the system is then never called
    # stable, whether or not it has a pair to classify.
    where = data.draw(st.sampled_from(["star", 0, 1, 3]))
    if where == "star":
        star_mass = math.nan
    else:
        row = data.draw(st.integers(0, len(planets) - 1))
        planets[row][where] = math.nan
    assert tellamir.AMD_stable(planets, star_mass) != 0


mass_ratio = st.one_of(st.floats(0.0, 0.01), st.floats(-1e-3, 1e-3), wild)
axis = st.one_of(st.floats(0.01, 50.0), wild)
relative = st.one_of(st.floats(0.0, 2.0), wild)


@given(mass_ratio, mass_ratio, axis, axis, relative)
def test_classify_pair_matches_reference(mi, mo, ai, ao, rel):
    assert _testing.classify_pair(mi, mo, ai, ao, rel) == reference.classify_pair(
        mi, mo, ai, ao, rel
    )


@given(mass_ratio, mass_ratio, axis, axis)
def test_critical_values_match_reference(mi, mo, ai, ao):
    assert same(
        _testing.collision_critical_amd(mi, mo, ai, ao),
        reference.collision_critical_amd(mi, mo, ai, ao),
    )
    assert same(
        _testing.resonance_critical_amd(mi, mo, ai, ao),
        reference.resonance_critical_amd(mi, mo, ai, ao),
    )


@given(st.one_of(st.floats(0.0, 1e6), wild), st.one_of(st.floats(0.0, 1.0), wild))
def test_collision_search_matches_reference(gamma, alpha):
    ours = _testing.collision_search(gamma, alpha)
    ref = reference.collision_search(gamma, alpha)
    assert same(ours[0], ref[0]) and ours[1:] == ref[1:]


# ----------------------------------------------------------------------- sefta

float_arrays = hnp.arrays(np.float64, st.integers(0, 60), elements=wild)


@given(float_arrays, st.integers(-4, 4).filter(bool), st.integers(0, 5))
def test_reductions_match_reference_on_views(x, step, start):
    view = x[start::step]
    values = view.tolist()
    assert same(sefta.mean(view), reference.mean(values))
    assert same(sefta.std(view), reference.std(values))


@given(st.lists(wild, max_size=60), wild, wild)
def test_profiles_match_reference(values, centre, scale):
    assert same_list(
        sefta.gaussian(values, centre, scale), reference.gaussian(values, centre, scale)
    )
    assert same_list(sefta.boxcar(values, centre, scale), reference.boxcar(values, centre, scale))


@given(float_arrays, wild, wild)
def test_profiles_accept_arrays_as_lists(x, centre, scale):
    assume(x.size > 0)
    assert same_list(sefta.gaussian(x, centre, scale), sefta.gaussian(x.tolist(), centre, scale))


# ------------------------------------------------------------ garbage arguments


class Raises:
    """Objects whose protocol methods raise an error that is not a conversion
    failure: it must reach the caller unchanged."""

    class Float:
        def __float__(self):
            raise RuntimeError("no float")

    class Index:
        def __index__(self):
            raise RuntimeError("no index")

    class Len:
        def __len__(self):
            raise RuntimeError("no len")

        def __getitem__(self, i):
            return 1.0

    class GetItem:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            raise RuntimeError("no item")

    class Dlpack:
        def __dlpack__(self, *a, **k):
            raise RuntimeError("no dlpack")

    class Huge:
        def __float__(self):
            return 10**400


garbage = st.one_of(
    st.none(),
    st.text(max_size=5),
    st.binary(max_size=5),
    st.complex_numbers(),
    st.integers(min_value=10**309),
    st.dictionaries(st.integers(), st.integers(), max_size=2),
    st.sets(st.integers(), max_size=2),
    st.just(object()),
    st.just(Raises.Float()),
    st.just(Raises.Index()),
    st.just(Raises.Len()),
    st.just(Raises.GetItem()),
    st.just(Raises.Dlpack()),
    st.just(Raises.Huge()),
    st.just(float),
    st.just(sefta),
)
nested = st.one_of(
    garbage,
    st.lists(garbage, max_size=3),
    st.lists(st.lists(st.one_of(garbage, st.floats()), max_size=5), max_size=3),
)


RAISED = {"no float", "no index", "no len", "no item"}


@given(nested, st.one_of(garbage, st.floats()))
def test_amd_stable_refuses_garbage(planets, star_mass):
    try:
        tellamir.AMD_stable(planets, star_mass)
    except TypeError as exc:
        assert "incompatible function arguments" in str(exc)
    except ValueError as exc:
        assert "planet" in str(exc)
    except RuntimeError as exc:
        assert str(exc) in RAISED


@given(st.one_of(nested, st.lists(st.floats(), max_size=3)))
def test_reductions_refuse_garbage(arg):
    for fn in (sefta.mean, sefta.std):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fn(arg)


@given(nested, st.one_of(garbage, st.floats()), st.one_of(garbage, st.floats()))
def test_profiles_refuse_garbage(values, centre, scale):
    for fn in (sefta.gaussian, sefta.boxcar):
        try:
            out = fn(values, centre, scale)
        except TypeError as exc:
            assert "incompatible function arguments" in str(exc)
        except RuntimeError as exc:
            assert str(exc) in RAISED
        else:
            assert isinstance(out, list)


def test_interpreter_keeps_working_after_garbage():
    assert tellamir.AMD_stable([[10.0, 3.0, 0.0, 0.0]], 1.0) == 0
    assert sefta.mean(np.arange(4.0)) == 1.5
