"""AMD_stable through the public module: conversions, refusals, system codes."""

import itertools
import math
import random

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from internals import _testing as t
from novaru import tellamir

AMD_stable = tellamir.AMD_stable
NAN = math.nan
INF = math.inf

TWO = [[10.0, 1.0, 0.0, 0.0], [1000.0, 100.0, 0.0, 0.9]]  # innermost test fires: 1
TRIO = [[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]]  # 2


def test_signature_and_registration():
    assert AMD_stable.__nb_signature__ == (
        (
            "def AMD_stable(arg0: collections.abc.Sequence[collections.abc.Sequence[float]], "
            "arg1: float, /) -> int",
            None,
            None,
        ),
    )
    assert AMD_stable.__name__ == "AMD_stable"
    assert tellamir.__doc__ is None
    assert [n for n in dir(tellamir) if not n.startswith("__")] == ["AMD_stable"]


@pytest.mark.parametrize(
    "planets, star_mass, code",
    [
        ([[365.25, 1.0, 0.0, 0.0]], 1.0, 0),
        ([[365.25, 30.0, 0.0, 0.6]], 1.0, 0),
        ([[365.25, 30.0, 0.0, 1.0]], 1.0, 0),
        (TWO, 1.0, 1),
        (TWO[::-1], 1.0, 1),
        ([[50.0, 2.0, 0.0, 0.0], [50.0, 3.0, 0.0, 0.0]], 1.0, 2),
        (TRIO, 1.0, 2),
        (TRIO[:2], 1.0, 0),
        ([[10.0, 3.0, 0.0, 0.0], [100.0, 3.0, 0.0, 0.0], [1000.0, 3.0, 0.0, 0.0]], 1.0, 0),
        # e = 0 everywhere: the AMD is exactly 0 and every pair sees 0
        ([[5.0, 50.0, 0.0, 0.0], [12.0, 50.0, 0.0, 0.0]], 0.8, 0),
    ],
)
def test_system_codes(planets, star_mass, code):
    result = AMD_stable(planets, star_mass)
    assert type(result) is int and result == code


@pytest.mark.parametrize(
    "convert",
    [
        lambda rows: [tuple(r) for r in rows],
        lambda rows: tuple(tuple(r) for r in rows),
        lambda rows: tuple(rows),
        lambda rows: [list(r) if i % 2 else tuple(r) for i, r in enumerate(rows)],
        lambda rows: [[int(x) if x == int(x) else x for x in r] for r in rows],
        lambda rows: np.array(rows),
        lambda rows: [np.array(r) for r in rows],
        lambda rows: [[np.float32(x) if x == np.float32(x) else x for x in r] for r in rows],
    ],
    ids=[
        "tuple rows",
        "tuple of tuples",
        "tuple of lists",
        "mixed rows",
        "ints",
        "2-D array",
        "array rows",
        "numpy scalars",
    ],
)
def test_conversions_match_lists(convert):
    for rows in (TWO, TRIO, [[365.25, 30.0, 0.0, 0.2]]):
        assert AMD_stable(convert(rows), 1) == AMD_stable(rows, 1.0)


def test_range_rows_and_integer_mass():
    rows = [range(10, 14), range(1000, 1004)]
    assert AMD_stable(rows, 1) == AMD_stable(
        [[10.0, 11.0, 12.0, 13.0], [1000.0, 1001.0, 1002.0, 1003.0]], 1.0
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("not planets", 1.0), {}),
        ((["10 1 0 0"], 1.0), {}),
        (([[10.0, 1.0, 0.0, "0"]], 1.0), {}),
        (([["10", "1", "0", "0"]], 1.0), {}),
        (([[10.0, 1.0, 0.0, 0.0]], "1.0"), {}),
        (([[10.0, 1.0, 0.0, 10**400]], 1.0), {}),
        (([[10.0, 1.0, 0.0, 0.0]], 10**400), {}),
        ((None, 1.0), {}),
        (([[10.0, 1.0, 0.0, 0.0]], None), {}),
        (([[10.0, 1.0, 0.0, None]], 1.0), {}),
        (([[10.0, 1.0, 0.0, 0.0], None], 1.0), {}),
        (([[10.0, 1.0, 0.0, 0.0]],), {}),
        (([[10.0, 1.0, 0.0, 0.0]], 1.0, 1.0), {}),
        ((), {"planets": [[10.0, 1.0, 0.0, 0.0]], "star_mass": 1.0}),
        (([[10.0, 1.0, 0.0, 0.0]],), {"star_mass": 1.0}),
        (([[10.0, 1.0, 0.0, 0.0]], 1.0j), {}),
        (([b"abcd"], 1.0), {}),
        ((b"abcd", 1.0), {}),
        (({1: 2}, 1.0), {}),
        ((42, 1.0), {}),
    ],
)
def test_argument_mismatch(args, kwargs):
    with pytest.raises(
        TypeError,
        match=r"^AMD_stable\(\): incompatible function arguments\. "
        r"The following argument types are supported:",
    ):
        AMD_stable(*args, **kwargs)


@pytest.mark.parametrize("planets", [[], (), range(0)])
def test_empty_system_is_a_value_error(planets):
    with pytest.raises(ValueError, match="no planets"):
        AMD_stable(planets, 1.0)


@pytest.mark.parametrize(
    "planets, position, length",
    [
        ([[10.0, 1.0, 0.0]], 0, 3),
        ([[10.0, 1.0, 0.0, 0.0], []], 1, 0),
        ([[10.0, 1.0, 0.0, 0.0], [20.0, 1.0, 0.0, 0.0], [30.0]], 2, 1),
    ],
)
def test_short_row_is_a_value_error_naming_it(planets, position, length):
    with pytest.raises(ValueError, match=rf"planet row {position} has {length} element"):
        AMD_stable(planets, 1.0)


def test_columns_two_and_beyond_four_are_not_read():
    base = AMD_stable([[10.0, 3.0, 0.0, 0.1], [30.0, 3.0, 0.0, 0.2]], 1.0)
    for extra in ([NAN], [INF, -1.0, 7.0], list(range(50))):
        rows = [[10.0, 3.0, NAN, 0.1] + extra, [30.0, 3.0, -INF, 0.2] + extra]
        assert AMD_stable(rows, 1.0) == base


def test_negative_eccentricity_acts_as_its_absolute_value():
    for e in (0.05, 0.3, 0.9):
        pos = [[10.0, 5.0, 0.0, e], [25.0, 5.0, 0.0, e / 2]]
        neg = [[10.0, 5.0, 0.0, -e], [25.0, 5.0, 0.0, -e / 2]]
        assert AMD_stable(pos, 1.0) == AMD_stable(neg, 1.0)


def _random_system(rng, n):
    periods = rng.sample(range(2, 5000), n)
    return [[float(p), rng.uniform(0.5, 60.0), 0.0, rng.uniform(0.0, 0.5)] for p in periods]


def test_permutation_invariance_with_distinct_periods():
    rng = random.Random(1234)
    seen = set()
    for n in (2, 3, 4, 5):
        for _ in range(40):
            rows = _random_system(rng, n)
            star = rng.uniform(0.3, 1.5)
            code = AMD_stable(rows, star)
            seen.add(code)
            for perm in itertools.islice(itertools.permutations(rows), 30):
                assert AMD_stable(list(perm), star) == code
    assert seen >= {0, 1, 3}


def test_input_is_not_modified():
    rows = [[10.0, 3.0, 0.0, 0.1], (30.0, 3.0, 0.0, 0.2)]
    copy = [list(rows[0]), tuple(rows[1])]
    AMD_stable(rows, 1.0)
    assert rows == copy


@pytest.mark.parametrize(
    "planets, star_mass, allowed",
    [
        ([[10.0, 3.0, 0.0, 1.5]], 1.0, {1}),  # |e| > 1: NaN AMD
        ([[10.0, 3.0, 0.0, 0.1], [30.0, 3.0, 0.0, 2.0]], 1.0, {1, 3}),
        ([[-10.0, 3.0, 0.0, 0.1], [30.0, 3.0, 0.0, 0.1]], 1.0, {0, 1, 2, 3}),
        ([[10.0, 3.0, 0.0, 0.1], [30.0, 3.0, 0.0, 0.1]], -1.0, {0, 1, 2, 3}),
        ([[10.0, 3.0, 0.0, 0.1], [30.0, 3.0, 0.0, 0.1]], 0.0, {0, 1, 2, 3}),
        ([[INF, 3.0, 0.0, 0.1], [30.0, INF, 0.0, 0.1]], INF, {0, 1, 2, 3}),
    ],
)
def test_out_of_range_values_flow_through(planets, star_mass, allowed):
    assert AMD_stable(planets, star_mass) in allowed


@pytest.mark.parametrize(
    "row, star_mass",
    [
        ([NAN, 3.0, 0.0, 0.1], 1.0),
        ([10.0, NAN, 0.0, 0.1], 1.0),
        ([10.0, 3.0, 0.0, NAN], 1.0),
        ([10.0, 3.0, 0.0, 1.5], 1.0),  # |e| > 1
        ([-10.0, 3.0, 0.0, 0.1], 1.0),  # negative period
        ([10.0, 3.0, 0.0, 0.1], NAN),
        ([10.0, 3.0, 0.0, 0.1], 0.0),
        ([10.0, 3.0, 0.0, 0.1], -1.0),
    ],
)
def test_single_planet_with_undecided_star_test_is_not_stable(row, star_mass):
    # The innermost test compares with NaN, and there is no pair to decide:
    # the system is reported as failing that test (1), never as stable.
    assert AMD_stable([row], star_mass) == 1
    assert AMD_stable([row, [1e4, 1.0, 0.0, 0.0]], star_mass) != 0


def test_zero_stellar_mass_gives_nan_ratios_and_code_3():
    # m = 0 and mu = 0/0: every critical value is NaN, the pair is not stable.
    assert AMD_stable([[10.0, 3.0, 0.0, 0.1], [30.0, 3.0, 0.0, 0.1]], 0.0) == 3


@pytest.mark.parametrize(
    "planets",
    [
        [[10.0, 3.0, 0.0, 0.0], [30.0, -3.0, 0.0, 0.0]],
        [[10.0, -3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0]],
        [[10.0, 30.0, 0.0, 0.3], [20.0, -1.0, 0.0, 0.2], [40.0, 5.0, 0.0, 0.1]],
        [[10.0, 1e-3, 0.0, 0.9], [25.0, -1e-6, 0.0, 0.0]],
    ],
)
def test_negative_semi_amplitude_returns_and_is_never_stable(planets):
    assert AMD_stable(planets, 1.0) in (1, 2, 3)


def _system_with(alpha, gamma):
    # Two circular planets whose axis ratio is alpha and mass ratio gamma.
    p_outer = 1.0e4
    p_inner = p_outer * alpha**1.5
    k_outer = 1e-5  # small enough that the pair stays inside the spacing limit
    k_inner = gamma * k_outer * (p_outer / p_inner) ** (1.0 / 3.0)
    return [[p_inner, k_inner, 0.0, 0.0], [p_outer, k_outer, 0.0, 0.0]]


def test_extreme_pair_returns():
    # alpha ~ 1e-9, gamma ~ 1e6: the search hits its pass cap and bisects.
    rows = _system_with(1e-9, 1e6)
    assert t.collision_search(1e6, 1e-9)[1] == t.MAX_NEWTON_PASSES
    assert AMD_stable(rows, 1.0) == 0


def test_argsort_is_stable_at_every_length():
    for n in (3, 16, 17, 40, 300):
        values = [float(i % 4) for i in range(n)]
        order = t.argsort(values)
        assert order == sorted(range(n), key=lambda i: (values[i], i))


def test_argsort_of_three_is_the_insertion_sort_with_nan_and_ties():
    # Three keys are sorted without branches; the order must be the
    # insertion sort's, whose comparisons with NaN are all false.
    def insertion(keys):
        order = list(range(len(keys)))
        for i in range(1, len(order)):
            v, j = order[i], i
            while j > 0 and keys[v] < keys[order[j - 1]]:
                order[j] = order[j - 1]
                j -= 1
            order[j] = v
        return order

    values = [NAN, -math.inf, -1.0, -0.0, 0.0, 2.0, math.inf]
    for keys in itertools.product(values, repeat=3):
        assert t.argsort(list(keys)) == insertion(keys), keys


# ---------------------------------- the innermost test without the orbits


def around_a_tie(ratio, inner_period, outer_period, e):
    """Two planets, the inner one on a circular orbit (so the AMD is the
    outer planet's alone), the outer planet's share of the AMD `ratio`
    times Lambda of the inner one (in exact arithmetic)."""
    h_inner = inner_period ** (2 / 3)
    factor = outer_period ** (2 / 3) * math.sqrt(1 - e * e) * (1 - math.sqrt((1 + e) * (1 - e)))
    return [[inner_period, 1.0, 0.0, 0.0], [outer_period, ratio * h_inner / factor, 0.0, e]]


@given(
    st.one_of(st.floats(-1e-5, 1e-5), st.floats(-1e-2, 1e-2), st.floats(-0.5, 1.0)),
    st.floats(1.0, 1e3),
    st.floats(1.1, 100.0),
    st.floats(0.05, 0.9),
    st.floats(0.5, 1.5),
)
def test_innermost_test_fails_surely_only_where_it_fails(offset, inner, spread, e, star_mass):
    # Either side of the tie, down to ties within rounding: a sure failure
    # must be a failure of the test as decide() makes it, and a clear one is
    # found.
    planets = around_a_tie(1.0 + offset, inner, inner * spread, e)
    surely, fails = t.innermost_test(planets, star_mass)
    assert fails or not surely
    if offset > 5e-3:
        assert surely


any_value = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1.0, 2.0),
    st.sampled_from([1e-6, 1e12, 1e-12, 1e6, 0.0, -0.0, 1.0, math.nextafter(1.0, 0.0)]),
)


@given(
    st.lists(st.lists(any_value, min_size=4, max_size=4), min_size=1, max_size=6),
    any_value,
)
def test_innermost_test_fails_surely_on_any_values(planets, star_mass):
    surely, fails = t.innermost_test(planets, star_mass)
    assert fails or not surely


FAILING = [[3.0, 2.0, 0.0, 0.0], [9.5, 50.0, 0.0, 0.3], [9.0, 2.0, 0.0, 0.0]]


@pytest.mark.parametrize(
    "planets, star_mass, surely",
    [
        (FAILING, 1.0, True),
        (around_a_tie(1.01, 10.0, 30.0, 0.5), 1.0, True),
        (around_a_tie(2.0, 10.0, 30.0, 0.5), 1e-6, True),
        # within the margin, or not failing
        (around_a_tie(1.0005, 10.0, 30.0, 0.5), 1.0, False),
        (around_a_tie(0.5, 10.0, 30.0, 0.5), 1.0, False),
        ([[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1], [38.0, 3.2, 0.0, 0.08]], 1.0, False),
        # outside the ranges its bounds cover: left to the procedure
        (FAILING[:1], 1.0, False),
        (FAILING, 1e7, False),
        (FAILING, NAN, False),
        ([[3.0, 2.0, 0.0, 0.0], [9.5, 50.0, 0.0, 0.3], [9.0, 0.0, 0.0, 0.0]], 1.0, False),
        ([[3.0, 2.0, 0.0, 0.0], [9.5, 50.0, 0.0, 0.3], [9.0, -2.0, 0.0, 0.0]], 1.0, False),
        ([[3.0, 2.0, 0.0, 0.0], [9.5, 50.0, 0.0, 1.0], [9.0, 2.0, 0.0, 0.0]], 1.0, False),
        ([[3.0, 2.0, 0.0, 0.0], [9.5, 50.0, 0.0, 0.3], [2e12, 2.0, 0.0, 0.0]], 1.0, False),
        ([[3.0, 2.0, 0.0, NAN], [9.5, 50.0, 0.0, 0.3], [9.0, 2.0, 0.0, 0.0]], 1.0, False),
    ],
)
def test_innermost_test_fails_surely_table(planets, star_mass, surely):
    got, fails = t.innermost_test(planets, star_mass)
    assert got == surely
    assert fails or not got


@pytest.mark.parametrize("n", [1, 5, 16, 17, 33, 200])
def test_nan_periods_stay_in_bounds(n):
    rng = random.Random(n)
    values = [NAN if rng.random() < 0.3 else rng.uniform(1, 100) for _ in range(n)]
    order = t.argsort(values)
    assert sorted(order) == list(range(n))
    rows = [[v, 3.0, 0.0, 0.05] for v in values]
    assert AMD_stable(rows, 1.0) in (0, 1, 2, 3)


def test_argsort_empty():
    assert t.argsort([]) == []


def test_worked_planet_values():
    mu, a = t.planet_orbit(365.25, 1.0, 0.0, 1.0)
    assert f"{mu:.8g}" == "3.3565442e-05"
    assert f"{mu / 0.0009545942339693249:.5g}" == "0.035162"  # Jupiter masses
    assert f"{a:.8g}" == "0.99998741"
    assert f"{math.sqrt(a) * mu:.8g}" == "3.3565231e-05"
    assert f"{t.planet_orbit(365.2569, 1.0, 0.0, 1.0)[1]:.8g}" == "1"
    # the same bits as the formulas written out, order of operations included
    for P, K, e, M in [(4.2, 8.5, 0.05, 0.9), (1000.0, 100.0, 0.9, 1.3), (10.0, -3.0, -0.2, 0.5)]:
        m = (
            math.sqrt(1.0 - e * e)
            * ((math.pow(P, 0.3333333333333333) * (math.pow(M, 0.6666666666666666) * 0.004919)) * K)
        ) * 0.0009545942339693249
        axis = (math.pow(M, 0.3333333333333333) * 0.0666378476025686) * math.pow(
            P / 6.283185307179586, 0.6666666666666666
        )
        assert t.planet_orbit(P, K, e, M) == (m / M, axis)


def test_system_helpers():
    mu = [3.3565442e-05, 1e-3]
    a = [0.99998741, 4.0]
    assert t.circular_angular_momenta(mu, a) == [math.sqrt(0.99998741) * 3.3565442e-05, 2.0 * 1e-3]
    e = [0.1, 0.5]
    expected = 0.0
    for lam, ek in zip(t.circular_angular_momenta(mu, a), e):
        expected = lam * (1.0 - math.sqrt((1.0 + ek) * (1.0 - ek)) * math.cos(0.0)) + expected
    assert t.total_amd(mu, a, e) == expected
    assert t.total_amd(mu, a, [0.0, 0.0]) == 0.0
