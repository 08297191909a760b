"""Root searches run in lanes side by side, in steps: AMD_stable runs the
pair searches of one system together, classify_samples one sample per lane
(a lane whose sample is decided takes the next sample for the next step).
Every lane must give the bits that the one-at-a-time path (collision_search,
the pair scan one pair at a time) gives for the same input, and a system's
lanes stop once its code is known."""

import math
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import reference
from internals import _testing as t
from novaru import classify_samples, tellamir

# Arbitrary doubles on purpose: the domain warnings are tested in test_named.py.
pytestmark = pytest.mark.filterwarnings("ignore::novaru.PhysicalDomainWarning")

INF, NAN = math.inf, math.nan
LANES = t.SEARCH_LANES


def bits(search):
    """(root, passes, bisections) with the root as its bytes: NaN equals
    NaN, and -0.0 differs from 0.0."""
    root, passes, bisections = search
    return struct.pack("<d", root), passes, bisections


# ------------------------------------------------------------ lane searches

gammas = st.one_of(
    st.floats(0.0, 1e12),
    st.floats(-1e3, 0.0),
    st.sampled_from(
        [0.0, -0.0, 5e-324, 1e-300, 1e-3, 1.0, 1000.0, 1e6, 1e9, 1e300, INF, -INF, NAN]
    ),
)
alphas = st.one_of(
    st.floats(0.0, 1.0),
    st.floats(-2.0, 3.0),
    st.sampled_from(
        [
            0.0,
            -0.0,
            5e-324,
            1e-300,
            1e-12,
            1e-9,
            1e-5,
            1e-3,
            0.5,
            1.0 - 2.0**-53,
            1.0,
            1e300,
            INF,
            -INF,
            NAN,
        ]
    ),
)


@given(st.lists(st.tuples(gammas, alphas), min_size=1, max_size=3 * LANES))
def test_every_lane_equals_the_scalar_search(pairs):
    lanes = t.collision_search_lanes([g for g, _ in pairs], [a for _, a in pairs])
    assert [bits(s) for s in lanes] == [bits(t.collision_search(g, a)) for g, a in pairs]


# Searches of very different lengths side by side: lanes that end early
# (NaN at once, a few passes) must keep their result while a capped search
# goes on to its bisection, and the capped lane must not be cut short.
CAPPED = (1e6, 1e-9)  # MAX_NEWTON_PASSES passes, then bisection
SLOW = (1000.0, 0.001)  # 5822 passes
ORDINARY = (0.8, 0.45)
NEGATIVE = (-2.0, 0.5)  # NaN without a pass


@pytest.mark.parametrize(
    "pairs",
    [
        [CAPPED, ORDINARY],
        [ORDINARY, CAPPED],
        [NEGATIVE, CAPPED, SLOW, ORDINARY],
        [SLOW, NEGATIVE, (NAN, 0.5), (1.0, NAN)],
        [ORDINARY] * LANES,
        [(0.0, 0.3), (INF, 0.3), (1.0, 0.0), (1.0, 1.0)],
        # More pairs than lanes: later steps after one with a long search.
        [CAPPED] + [ORDINARY, NEGATIVE, SLOW] * LANES,
        [ORDINARY, NEGATIVE] * LANES + [CAPPED, ORDINARY],
    ],
    ids=[
        "capped-last",
        "capped-first",
        "four-lengths",
        "slow-and-nan",
        "same",
        "edges",
        "steps-after-capped",
        "capped-late",
    ],
)
def test_lanes_of_different_lengths(pairs):
    lanes = t.collision_search_lanes([g for g, _ in pairs], [a for _, a in pairs])
    for (g, a), got in zip(pairs, lanes):
        assert bits(got) == bits(t.collision_search(g, a)), (g, a)
    if CAPPED in pairs:
        got = lanes[pairs.index(CAPPED)]
        assert got[1] == t.MAX_NEWTON_PASSES and got[2] > 0
    if NEGATIVE in pairs:
        got = lanes[pairs.index(NEGATIVE)]
        assert math.isnan(got[0]) and got[1:] == (0, 0)


# ------------------------------------------------------------ whole samples

EXTREME = [
    [1.0e4 * 1e-9**1.5, 1e6 * 1e-5 * (1e-9**-1.5) ** (1 / 3), 0.0, 0.0],
    [1.0e4, 1e-5, 0.0, 0.0],
]
# Systems that are decided at different steps: (code, deciding pair) at
# M = 1 in the comments; every pair of the first one and the capped one is
# searched.
SYSTEMS = [
    [[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1], [38.0, 3.2, 0.0, 0.08]],  # 0, -
    [[10.0, 3.0, 0.0, 0.1], [25.0, -2.0, 0.0, 0.05], [60.0, 2.0, 0.0, 0.1]],  # 3, 0 (K < 0)
    [[10.0, 3.0, 0.0, 0.05], [10.0, 4.0, 0.0, 0.1], [30.0, 2.0, 0.0, 0.0]],  # 2, 0 (equal P)
    [[3.0, 2.0, 0.0, 0.0], [9.0, 2.0, 0.0, 0.0], [11.0, 2.0, 0.0, 0.2]],  # 1, 1
    [[3.0, 2.0, 0.0, 0.0], [9.5, 50.0, 0.0, 0.3], [9.0, 2.0, 0.0, 0.0]],  # 1, innermost test
    [[3.0, 2.0, 0.0, 0.6], [9.0, 2.0, 0.0, 0.5], [30.0, 2.0, 0.0, 0.0]],  # 1, 0
    EXTREME + [[3e4, 1.0, 0.0, 0.0]],  # 0, - (capped)
    [[NAN, 3.0, 0.0, 0.1], [20.0, 3.0, 0.0, 0.1], [50.0, 3.0, 0.0, 0.1]],  # NaN period
    [[10.0, INF, 0.0, 0.1], [20.0, 3.0, 0.0, 0.1], [50.0, -INF, 0.0, 0.1]],
    [[1e-300, 1e300, 0.0, 0.0], [1e300, 1e-300, 0.0, 0.0], [INF, 0.0, 0.0, -1.0]],
]
special = st.sampled_from(
    [0.0, -0.0, 1.0, -1.0, 0.5, 5e-324, 1e-300, 1e300, -1e300, INF, -INF, NAN]
)
value = st.one_of(st.floats(-5.0, 2000.0), st.floats(-5.0, 2000.0), special)
random_row = st.lists(value, min_size=4, max_size=4)
row_source = st.one_of(st.sampled_from([row for s in SYSTEMS for row in s]), random_row)
sample = st.one_of(
    st.sampled_from(SYSTEMS),
    st.lists(row_source, min_size=3, max_size=3),
)


@given(
    st.lists(
        st.tuples(sample, st.integers(0, 3), st.one_of(st.sampled_from([0.9, 1.0]), value)),
        min_size=1,
        max_size=3 * LANES + 1,
    ),
    st.sampled_from([1, 2]),
)
def test_classify_samples_equals_amd_stable(samples, threads):
    # Samples of different planet counts (0 included) and different fates
    # share the lanes of one group; each code must be AMD_stable's.
    x = np.array([s for s, _, _ in samples], dtype=np.float64)
    counts = np.array([c for _, c, _ in samples])
    masses = np.array([m for _, _, m in samples], dtype=np.float64)
    want = [
        tellamir.AMD_stable(x[i][: counts[i]].tolist(), float(masses[i])) if counts[i] else -1
        for i in range(len(samples))
    ]
    got = classify_samples(x, masses, n_planets=counts, threads=threads)
    assert got.tolist() == want


def test_long_search_in_one_lane_leaves_the_others_exact():
    # The capped pair in every position of a run of samples of every fate
    # (lanes taking new samples around it as theirs end), and runs of it: the
    # samples around it keep their own codes.
    mixed = [SYSTEMS[k] for k in (0, 3, 4, 1, 2, 5, 7)] * 2
    extreme = SYSTEMS[6]
    groups = []
    for position in range(len(mixed) + 1):
        groups += mixed[:position] + [extreme] + mixed[position:]
    groups += [extreme] * (LANES + 1) + mixed
    x = np.array(groups)
    want = [tellamir.AMD_stable(s, 1.0) for s in groups]
    assert len(set(want)) > 1
    assert classify_samples(x, 1.0, threads=1).tolist() == want


# Searches of one pair position that fill the lane width's window.
WINDOW = t.LANE_WIDTH_GROUPS * LANES


@pytest.mark.parametrize(
    "passes, lanes",
    [
        # searches of one length keep every lane busy
        ([0], LANES),
        ([5], LANES),
        # one long search in each group leaves most lanes idle
        ([0] * (LANES - 1) + [8], 1),
        # busy two thirds of the time: the lanes stay
        ([1] * (LANES - 1) + [2], LANES),
        ([0] * (LANES - 2) + [2, 2], LANES),
    ],
)
def test_lane_width_follows_the_lengths_of_the_searches(passes, lanes):
    # Judged once a window of searches has ended, from the searches of
    # that window alone.
    window = [(1, p) for p in (passes * WINDOW)[:WINDOW]]
    widths = t.lane_widths(window + [(1, 0)] * WINDOW)
    assert set(widths[: WINDOW - 1]) == {LANES}
    assert widths[WINDOW - 1 : 2 * WINDOW - 1] == [lanes] * WINDOW
    assert widths[-1] == LANES


def test_lane_width_compares_searches_of_one_pair_position():
    # Samples of five pairs whose searches differ from pair to pair but not
    # from sample to sample (a posterior): one lane runs them one after
    # another, four lanes side by side, and either way the lanes widen
    # again after unrelated samples narrowed them.
    unrelated = [(1, p) for p in ([0] * (LANES - 1) + [8]) * (WINDOW // LANES)]
    posterior = [(k, p) for _ in range(WINDOW) for k, p in zip(range(1, 6), [0, 1, 1, 0, 3])]
    widths = t.lane_widths(unrelated + posterior)
    assert widths[len(unrelated) - 1] == 1
    assert widths[-1] == LANES


CHECK_WINDOW = t.INNERMOST_CHECK_WINDOW


@pytest.mark.parametrize(
    "every, wanted",
    [(0, False), (2, True), (8, True), (9, False)],
)
def test_innermost_check_is_asked_where_the_innermost_test_often_fails(every, wanted):
    # One sample in `every` failing the innermost test (0: none), judged
    # once a window of samples has been decided; a window without
    # failures turns it off again.
    window = [every > 0 and i % every == 0 for i in range(CHECK_WINDOW)]
    checks = t.innermost_checks(window + [False] * CHECK_WINDOW)
    assert not any(checks[: CHECK_WINDOW - 1])
    assert checks[CHECK_WINDOW - 1 : 2 * CHECK_WINDOW - 1] == [wanted] * CHECK_WINDOW
    assert not checks[-1]


@pytest.mark.parametrize("threads", [1, 2])
def test_classify_samples_equals_amd_stable_as_the_lanes_narrow_and_widen(threads):
    # Runs of posterior samples (searches of one length) between runs of
    # unrelated systems (searches of any length, half of them failing the
    # innermost test): the lanes a thread fills narrow and widen along the
    # block, lanes past the width finishing the samples they hold, and the
    # innermost test is tried first without the orbits in the unrelated
    # runs; every code must stay AMD_stable's.
    rng = np.random.default_rng(5)

    def posterior(n):
        return np.array(SYSTEMS[0]) * (1.0 + 0.02 * rng.standard_normal((n, 3, 4)))

    def unrelated(n):
        x = np.zeros((n, 3, 4))
        x[:, :, 0] = 10.0 ** rng.uniform(0.0, 3.0, (n, 3))
        x[:, :, 1] = 10.0 ** rng.uniform(-0.3, 2.7, (n, 3))
        x[:, :, 3] = rng.uniform(0.0, 0.6, (n, 3))
        return x

    x = np.concatenate([posterior(700), unrelated(3000), posterior(700), unrelated(1500)])
    masses = rng.uniform(0.5, 1.5, len(x))
    want = [tellamir.AMD_stable(s.tolist(), float(m)) for s, m in zip(x, masses)]
    assert set(want) == {0, 1, 2, 3}
    assert classify_samples(x, masses, threads=threads).tolist() == want


# ------------------------------------------------------------ one system's pairs


def scan(planets, star_mass, every_pair, one_pair_at_a_time):
    """decide() on the planets: (code, deciding pair, pairs passed to the
    sink with every double as its bytes) and the rounds its lanes ran."""
    code, deciding, rounds, _, pairs = t.decide(planets, star_mass, every_pair, one_pair_at_a_time)
    pairs = [
        (k, c, close, tuple(struct.pack("<d", v) for v in values)) for k, c, close, values in pairs
    ]
    return (code, deciding, pairs), rounds


mass = st.one_of(st.sampled_from([0.9, 1.0]), value)
system_row = st.one_of(row_source, st.sampled_from(EXTREME))


@given(st.lists(system_row, min_size=1, max_size=9), mass, st.booleans())
def test_pair_scan_in_lanes_equals_one_pair_at_a_time(planets, star_mass, every_pair):
    # Pairs of one system searched side by side and taken in order: the
    # code, the deciding pair and every pair the sink receives are those of
    # the scan one pair at a time, and the lanes never run more rounds than
    # it (the lanes stop once the code is known).
    got, rounds = scan(planets, star_mass, every_pair, False)
    want, rounds_one = scan(planets, star_mass, every_pair, True)
    assert got == want
    assert rounds <= rounds_one
    if not every_pair:
        assert tellamir.AMD_stable(planets, star_mass) == got[0]


# A pair that fails (code 1) after a short search, known to fail only from
# its search and looking stable before it (so the next search starts beside
# it), and then the capped pair.
EARLY_COLLISION = [
    [1.1402218024567531e-10, 164044.25193239565, 0.0, 0.6001337276338768],
    EXTREME[0][:3] + [0.20638961396245195],
    EXTREME[1],
]


def inner_planets(count, semi_amplitude):
    """Planets inside EARLY_COLLISION, each a hundred times the period of
    the next, that move its failure `count` pairs out."""
    p = EARLY_COLLISION[0][0]
    return [[p / 100.0 ** (count - j), semi_amplitude, 0.0, 0.0] for j in range(count)]


@pytest.mark.parametrize(
    "planets, deciding",
    [
        (EARLY_COLLISION, 0),
        (inner_planets(1, 1e6) + EARLY_COLLISION, 1),
        (inner_planets(2, 1e8) + EARLY_COLLISION, 2),
    ],
    ids=["pair-0", "pair-1", "pair-2"],
)
def test_capped_search_past_an_early_failure_is_stopped(planets, deciding):
    # The capped search (MAX_NEWTON_PASSES passes) starts in a lane beside
    # the failing pair's, and must stop with it.
    code, at, rounds, searches, _ = t.decide(planets, 1.0, False, False)
    _, _, rounds_one, searches_one, _ = t.decide(planets, 1.0, False, True)
    assert (code, at) == (1, deciding)
    assert searches == searches_one + 1
    assert rounds <= rounds_one < t.MAX_NEWTON_PASSES // 100
    # With every pair asked for, the capped search runs to its end.
    assert scan(planets, 1.0, True, False)[1] > t.MAX_NEWTON_PASSES


# ------------------------------------------------------------ codes before the root
# Without a sink only the code is asked for, and a search ends as soon as its
# bracket settles its pair's code. The code must be the one the search to the
# root gives, however near the collision critical value lies to the values
# it is compared with.


def around(c):
    """Doubles at and near c: a few units in the last place either side,
    then relative and absolute offsets up to a thousandth."""
    near = [c]
    up = down = c
    for _ in range(3):
        up, down = math.nextafter(up, INF), math.nextafter(down, -INF)
        near += [up, down]
    for r in (1e-15, 1e-13, 1e-11, 1e-9, 1e-7, 1e-5, 1e-3):
        near += [c * (1.0 + r), c * (1.0 - r), c + r, c - r]
    return near


pair_gammas = st.one_of(st.floats(1e-6, 1e6), st.sampled_from([0.0, 1e-12, 1.0, 1e9]))
pair_alphas = st.one_of(
    st.floats(1e-9, 1.0), st.sampled_from([1e-12, 1e-6, 0.5, 0.9, 0.999, 1.0 - 2.0**-53, 1.0])
)


def code_at_the_root(collision, resonance, rel):
    """The pair's code from its two critical values (the collision one from
    the search to its root)."""
    smaller = resonance if resonance < collision else collision
    if smaller > rel:
        return 0
    return 1 if resonance > collision else 3


@given(pair_gammas, pair_alphas)
def test_pair_code_before_the_root_equals_the_code_at_the_root(gamma, alpha):
    c = t.collision_critical_amd(gamma, 1.0, alpha, 1.0)
    # The search to the root does not depend on the values it is compared
    # with: one run gives its passes for every case below.
    want, settled, passes_to_root = t.pair_code(gamma, alpha, 0.0, 1.0, False)
    assert (want, settled) == (code_at_the_root(c, 1.0, 0.0), False)
    for v in around(c) if math.isfinite(c) else [0.0, 0.5, 1.0]:
        # The resonance value above the relative AMD (the collision value
        # decides between 0 and 1), then at or below it (between 1 and 3,
        # a tie included).
        for rel, res in ((v, max(2.0 * v, v + 1.0)), (v, v), (v + 1.0, v)):
            code, _, passes = t.pair_code(gamma, alpha, rel, res, True)
            assert code == code_at_the_root(c, res, rel), (rel, res)
            assert passes <= passes_to_root


@pytest.mark.parametrize(
    "gamma, alpha, rel, res, code",
    [
        (1.6, 0.42, 1e-4, 0.05, 0),  # a posterior's pair: stable by far
        (1.6, 0.42, 0.5, 0.9, 1),  # far past its collision value
        (1.6, 0.42, 0.5, 0.3, 1),  # resonance value above the collision one
        (1.6, 0.42, 0.5, 1e-3, 3),  # resonance value below it
        (1e6, 1e-9, 0.0, 1.0, 0),  # the capped search: decided at once
    ],
)
def test_a_clear_code_ends_the_search_before_its_root(gamma, alpha, rel, res, code):
    got, settled, passes = t.pair_code(gamma, alpha, rel, res, True)
    _, _, passes_to_root = t.pair_code(gamma, alpha, rel, res, False)
    assert (got, settled) == (code, True)
    assert passes < passes_to_root


def adjacent_doubles_where_the_code_changes(code_of, lo, hi):
    first = code_of(lo)
    assert code_of(hi) != first
    while True:
        mid = lo + (hi - lo) / 2.0
        if mid in (lo, hi):
            return lo, hi
        if code_of(mid) == first:
            lo = mid
        else:
            hi = mid


@pytest.mark.parametrize(
    "make, lo, hi, codes",
    [
        # The inner eccentricity where a pair stops being stable: by
        # collision, by resonance overlap, and where the smaller critical
        # value changes from the resonance value to the collision one.
        (lambda e: [[10.0, 3.0, 0.0, e], [15.0, 3.0, 0.0, 0.0]], 0.2, 0.21, {0, 1}),
        (lambda e: [[10.0, 30.0, 0.0, e], [15.0, 30.0, 0.0, 0.0]], 0.14, 0.15, {0, 3}),
        (lambda e: [[10.0, 30.0, 0.0, e], [15.0, 30.0, 0.0, 0.0]], 0.91, 0.92, {1, 3}),
        # A third planet outside, its pair deciding.
        (
            lambda e: [[4.0, 2.0, 0.0, 0.0], [10.0, 3.0, 0.0, e], [15.0, 3.0, 0.0, 0.0]],
            0.1,
            0.3,
            {0, 1},
        ),
    ],
    ids=["collision", "resonance", "collision-resonance", "second-pair"],
)
def test_codes_at_a_stability_boundary(make, lo, hi, codes):
    def to_the_root(e):
        return t.decide(make(e), 1.0, False, True, to_the_root=True)[0]

    lo, hi = adjacent_doubles_where_the_code_changes(to_the_root, lo, hi)
    es = [lo, hi]
    for _ in range(40):
        es = [math.nextafter(es[0], -INF)] + es + [math.nextafter(es[-1], INF)]
    want = [to_the_root(e) for e in es]
    assert set(want) == codes
    assert [reference.amd_stable(make(e), 1.0) for e in es[38:-38]] == want[38:-38]
    assert [tellamir.AMD_stable(make(e), 1.0) for e in es] == want
    assert classify_samples(np.array([make(e) for e in es]), 1.0).tolist() == want


@given(st.lists(system_row, min_size=1, max_size=9), mass, st.booleans())
def test_system_codes_before_the_root_equal_the_codes_at_the_root(planets, star_mass, one):
    code, deciding, rounds, _, _ = t.decide(planets, star_mass, False, one)
    want, at, rounds_to_root, _, _ = t.decide(planets, star_mass, False, one, to_the_root=True)
    assert (code, deciding) == (want, at)
    assert rounds <= rounds_to_root
