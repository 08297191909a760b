"""Pair criteria and the collision root search, through the test-only module."""

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from internals import _testing as t

NAN = math.nan
INF = math.inf


def g12(x):
    return f"{x:.12g}"


def test_collision_condition_ends():
    for gamma in (0.0, 0.1, 1.0, 10.0, 1e3):
        for alpha in (0.05, 0.3, 0.5, 0.99):
            assert t.collision_condition(0.0, gamma, alpha) == alpha - 1.0
    assert t.collision_condition(1.0, 1.0, 0.3) == 0.6000000000000001


@pytest.mark.parametrize(
    "gamma, alpha, root, passes",
    [
        (1.0, 0.5, 0.2679491924311227, 5),
        (0.1, 0.7, 0.362277027402983, 5),
        (10.0, 0.3, 0.051372467354081394, 11),
        (100.0, 0.05, 0.006778166170663394, 79),
        (0.0, 0.4, 0.5, 1),
        (0.0, 0.8, 0.24999999999999994, 2),
    ],
)
def test_collision_search_table(gamma, alpha, root, passes):
    assert t.collision_search(gamma, alpha) == (root, passes, 0)
    assert t.collision_eccentricity(gamma, alpha) == root


def test_collision_search_returns_point_before_last():
    # gamma = 10, alpha = 0.3: the last point computed is 0.051372467354082095.
    assert t.collision_eccentricity(10.0, 0.3) != 0.051372467354082095


def test_pass_counts_of_ordinary_pairs_stay_small():
    worst_narrow = worst_wide = 0
    for i in range(16):
        alpha = 0.05 + 0.9 * i / 15
        for j in range(21):
            gamma = 10 ** (-2 + 4 * j / 20)
            _, passes, bisections = t.collision_search(gamma, alpha)
            assert bisections == 0
            worst_wide = max(worst_wide, passes)
            if alpha >= 0.2 and 0.1 <= gamma <= 10:
                worst_narrow = max(worst_narrow, passes)
    assert worst_narrow <= 14
    assert worst_wide <= 79


@pytest.mark.parametrize("alpha, passes", [(0.01, 591), (0.001, 5822)])
def test_slow_search_within_cap_is_kept_exact(alpha, passes):
    # gamma = 1000: slow false-position steps, all run as prescribed.
    root, ran, bisections = t.collision_search(1000.0, alpha)
    assert (ran, bisections) == (passes, 0)
    assert t.MAX_NEWTON_PASSES >= 5822
    assert abs(t.collision_condition(root, 1000.0, alpha)) < 1e-9


def _is_root(root, gamma, alpha):
    f = t.collision_condition
    below = math.nextafter(root, -INF)
    above = math.nextafter(root, INF)
    return f(below, gamma, alpha) < 0.0 <= f(above, gamma, alpha)


@pytest.mark.parametrize("gamma, alpha", [(1000.0, 1e-5), (1e6, 1e-9), (1e9, 1e-12)])
def test_extreme_pairs_finish_by_bisection_at_full_precision(gamma, alpha):
    root, passes, bisections = t.collision_search(gamma, alpha)
    assert passes == t.MAX_NEWTON_PASSES
    assert 0 < bisections < 2200
    assert _is_root(root, gamma, alpha)


def test_ordinary_roots_are_roots():
    for gamma, alpha in [(1.0, 0.5), (0.1, 0.7), (10.0, 0.3), (100.0, 0.05)]:
        root = t.collision_eccentricity(gamma, alpha)
        # Newton stops within 1e-15 of the zero.
        assert abs(t.collision_condition(root, gamma, alpha)) < 1e-13


@pytest.mark.parametrize(
    "gamma, alpha",
    [(-1.0, 0.5), (-1e-3, 0.9), (-5.0, 0.01), (-INF, 0.5), (-1e-300, 0.3)],
)
def test_negative_mass_ratio_gives_nan_at_once(gamma, alpha):
    root, passes, bisections = t.collision_search(gamma, alpha)
    assert math.isnan(root) and passes == 0 and bisections == 0


@pytest.mark.parametrize(
    "gamma, alpha, expected",
    [
        (0.0, 0.3, 0.5),  # alpha <= 1/2: F(1) is NaN, the search gives 0.5
        (0.0, 0.5, 0.5),
        (INF, 0.5, 0.5),  # F(0.5) is NaN
        (NAN, 0.5, 0.5),
        (1.0, 0.0, 0.5),  # alpha = 0
    ],
)
def test_degenerate_searches(gamma, alpha, expected):
    assert t.collision_eccentricity(gamma, alpha) == expected


@pytest.mark.parametrize("alpha", [-0.5, 1.5, 3.0, INF, -INF])
def test_axis_ratio_outside_unit_interval_terminates(alpha):
    root, passes, _ = t.collision_search(1.0, alpha)
    assert passes <= t.MAX_NEWTON_PASSES
    assert isinstance(root, float)


# mu_inner, mu_outer, a_inner, a_outer, alpha, limit, e, e', collision, resonance, codes
PAIRS = [
    (
        0.001,
        0.0003,
        1.0,
        2.0,
        "0.5",
        "0.781342065083",
        "0.105486905278",
        "0.447256547361",
        "0.118744841128",
        "7.84448987959",
        [(0.1, 0), (0.2, 1), (NAN, 1)],
    ),
    (
        0.001,
        0.0003,
        1.0,
        1.3,
        "0.769230769231",
        "0.781342065083",
        "0.0512309927523",
        "0.191360774806",
        "0.0223193187482",
        "0.000328658209469",
        [(0.0001, 0), (0.001, 3), (NAN, 3)],
    ),
    (
        0.00003,
        0.00003,
        1.0,
        1.25,
        "0.8",
        "0.909194875983",
        "0.104356076261",
        "0.116515138991",
        "0.0116946577171",
        "0.259172087105",
        [(0.01, 0), (0.05, 1), (NAN, 1)],
    ),
    (
        0.0,
        0.0003,
        1.0,
        2.0,
        "0.5",
        "0.856181064006",
        "0.5",
        "0.25",
        "0.0317541634481",
        "0",
        [(0.0, 3)],
    ),
]


@pytest.mark.parametrize("row", PAIRS, ids=range(len(PAIRS)))
def test_critical_values_and_codes(row):
    mi, mo, ai, ao, alpha, limit, e, e2, cc, cr, codes = row
    a = ai / ao
    gamma = mi / mo
    assert g12(a) == alpha
    assert g12(1.0 - 1.46 * math.pow(mi + mo, 0.2857142857142857)) == limit
    ecc = t.collision_eccentricity(gamma, a)
    assert g12(ecc) == e
    assert g12((1.0 - a) - a * ecc) == e2
    assert g12(t.collision_critical_amd(mi, mo, ai, ao)) == cc
    assert g12(t.resonance_critical_amd(mi, mo, ai, ao)) == cr
    for relative_amd, code in codes:
        assert t.classify_pair(mi, mo, ai, ao, relative_amd) == code


@pytest.mark.parametrize("relative_amd", [0.0, 1e-3, 1e9, INF, -INF, NAN])
def test_too_close_pair_ignores_amd(relative_amd):
    assert t.classify_pair(0.001, 0.001, 1.0, 1.15, relative_amd) == 2


def test_amd_equal_to_threshold_is_not_stable():
    assert t.collision_critical_amd(0.001, 0.0003, 1.0, 2.0) == 0.11874484112770672
    assert t.classify_pair(0.001, 0.0003, 1.0, 2.0, 0.11874484112770672) == 1
    below = math.nextafter(0.11874484112770672, 0.0)
    assert t.classify_pair(0.001, 0.0003, 1.0, 2.0, below) == 0


# Pairs whose two critical values are the same double (found by bisecting
# a_inner for the crossing of the two curves, then stepping through the
# neighbouring doubles): a tie selects the collision value as the minimum but
# is reported as resonance overlap.
TIES = [
    (3.279830964973278e-05, 5.8479920553210564e-05, 0.8470573461711209),
    (1.5009124104243218e-06, 7.867157573628902e-06, 0.9145854475111798),
    (9.463177030136643e-06, 0.0004119689857373151, 0.7659536453374927),
]


@pytest.mark.parametrize("mu_inner, mu_outer, a_inner", TIES)
def test_equal_critical_values_give_resonance_overlap(mu_inner, mu_outer, a_inner):
    args = (mu_inner, mu_outer, a_inner, 1.0)
    c = t.collision_critical_amd(*args)
    assert t.resonance_critical_amd(*args) == c
    assert t.classify_pair(*args, math.nextafter(c, 0.0)) == 0
    for relative_amd in (c, math.nextafter(c, INF), 2 * c, NAN):
        assert t.classify_pair(*args, relative_amd) == 3


def test_spacing_limit_is_strict():
    limit = 1.0 - 1.46 * math.pow(0.001 + 0.0003, 0.2857142857142857)
    resonance = t.resonance_critical_amd(0.001, 0.0003, limit, 1.0)
    assert 1.0e-6 < resonance < 1.1e-6
    assert t.classify_pair(0.001, 0.0003, limit, 1.0, 0.0) == 0
    assert t.classify_pair(0.001, 0.0003, math.nextafter(limit, 2.0), 1.0, 0.0) == 2


@pytest.mark.parametrize(
    "mu_inner, mu_outer, a_inner, a_outer, relative_amd, code",
    [
        # gamma = 0: resonance value 0, so any non-negative or NaN AMD gives 3
        (0.0, 0.001, 1.0, 2.0, 0.0, 3),
        (0.0, 0.001, 1.0, 2.0, NAN, 3),
        # mu_outer = 0: collision value +inf, resonance value NaN
        (0.001, 0.0, 1.0, 2.0, 0.5, 0),
        (0.001, 0.0, 1.0, 2.0, 1e300, 0),
        (0.001, 0.0, 1.0, 2.0, INF, 3),
        (0.001, 0.0, 1.0, 2.0, NAN, 3),
        # both mass ratios 0
        (0.0, 0.0, 1.0, 2.0, 0.0, 3),
        # a_inner = 0: collision value 1, resonance value 0
        (0.001, 0.0003, 0.0, 2.0, 0.0, 3),
        (0.001, 0.0003, 0.0, 2.0, 2.0, 3),
        # one negative mass ratio: the search reports NaN, never stable
        (0.001, -0.0003, 1.0, 2.0, 0.0, 3),
        (-0.0003, 0.001, 1.0, 2.0, 0.0, 3),
        (0.001, -0.0003, 1.0, 2.0, NAN, 3),
    ],
)
def test_degenerate_pairs(mu_inner, mu_outer, a_inner, a_outer, relative_amd, code):
    assert t.classify_pair(mu_inner, mu_outer, a_inner, a_outer, relative_amd) == code


def test_degenerate_critical_values():
    assert t.collision_critical_amd(0.001, 0.0, 1.0, 2.0) == INF
    assert math.isnan(t.resonance_critical_amd(0.001, 0.0, 1.0, 2.0))
    assert t.collision_critical_amd(0.001, 0.0003, 0.0, 2.0) == 1.0
    assert t.resonance_critical_amd(0.001, 0.0003, 0.0, 2.0) == 0.0
    assert t.resonance_critical_amd(0.0, 0.0003, 1.0, 2.0) == 0.0


# --------------------------------------------- spacing test without its pow

SPACING_EXPONENT = 0.2857142857142857


def spacing_limit(epsilon):
    """The spacing limit as the procedure computes it (the C library's pow)."""
    return 1.0 - 1.46 * math.pow(epsilon, SPACING_EXPONENT)


def ulps_from(x, k):
    for _ in range(abs(k)):
        x = math.nextafter(x, INF if k > 0 else -INF)
    return x


epsilons = st.one_of(
    st.floats(1e-300, 1.0),
    st.floats(1e-9, 1e-2),
    st.sampled_from([1e-300, 5e-300, 1e-200, 1e-20, 1e-6, 0.5, 1.0]),
)


where = st.one_of(
    st.tuples(st.just("ulps"), st.integers(-40, 40)),
    st.tuples(st.just("relative"), st.floats(-1e-6, 1e-6)),
    st.tuples(st.just("anywhere"), st.floats(0.0, 1.0)),
)


@given(epsilons, where)
def test_spacing_test_without_its_pow_is_the_test_with_it(epsilon, where):
    # alpha a few ulps or a small relative step either side of the limit,
    # or anywhere in [0, 1]: a decided test equals the one with the pow.
    limit = spacing_limit(epsilon)
    kind, v = where
    if kind == "ulps":
        alpha = ulps_from(limit, v)
    elif kind == "relative":
        alpha = limit * (1.0 + v)
    else:
        alpha = v
    settled = t.spacing_settled(alpha, epsilon)
    assert settled in (-1, 0, 1)
    if settled != -1:
        assert settled == int(alpha > limit), (alpha, epsilon, limit)


@pytest.mark.parametrize(
    "alpha, epsilon, settled",
    [
        # clear of the limit: decided without the pow
        (0.5, 1e-5, 0),
        (0.99, 1e-5, 1),
        (0.0, 1e-9, 0),
        (1.0, 1e-9, 1),
        (0.5, 1e-300, 0),
        (0.2, 1.0, 1),
        (spacing_limit(1e-4) * (1.0 - 1e-9), 1e-4, 0),
        (spacing_limit(1e-4) * (1.0 + 1e-9), 1e-4, 1),
        # at the limit, or outside what the bound covers: the pow decides
        (spacing_limit(1e-4), 1e-4, -1),
        (math.nextafter(spacing_limit(1e-4), 2.0), 1e-4, -1),
        (NAN, 1e-5, -1),
        (-0.1, 1e-5, -1),
        (1.5, 1e-5, -1),
        (0.5, NAN, -1),
        (0.5, 0.0, -1),
        (0.5, -1e-5, -1),
        (0.5, 1e-301, -1),
        (0.5, 2.0, -1),
        (0.5, INF, -1),
    ],
)
def test_spacing_test_decided_without_its_pow(alpha, epsilon, settled):
    assert t.spacing_settled(alpha, epsilon) == settled
