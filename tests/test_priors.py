"""Sampler priors: 0 for an AMD-stable sample, -inf otherwise, by AMD_stable's procedure."""

import doctest
import math
import os
import pickle

import numpy as np
import pytest

import novaru.masses
import novaru.priors
import novaru.report
from novaru import tellamir
from novaru.priors import AMDStabilityPrior, PlanetColumns, RadVelAMDPrior

# Two planets as (P, K, sqrt(e) cos w, sqrt(e) sin w), then an offset and a
# jitter that the prior does not read.
TWO = [
    PlanetColumns(period=0, semi_amplitude=1, sqrt_e_cos_omega=2, sqrt_e_sin_omega=3),
    PlanetColumns(period=4, semi_amplitude=5, sqrt_e_cos_omega=6, sqrt_e_sin_omega=7),
]
# A posterior stand-in around a pair of planets at a period ratio of 1.6,
# about half of it AMD-unstable (collision).
MEAN = np.array([10.0, 20.0, 0.3, 0.1, 16.0, 15.0, -0.2, 0.3, 0.0, 1.0])
SD = np.array([0.01, 2.0, 0.12, 0.12, 0.02, 2.0, 0.12, 0.12, 1.0, 0.1])


def oracle(theta, star_mass):
    """The code of one parameter vector of the TWO layout, by AMD_stable."""
    rows = [[theta[j], theta[j + 1], 0.0, theta[j + 2] ** 2 + theta[j + 3] ** 2] for j in (0, 4)]
    return tellamir.AMD_stable(rows, star_mass)


def physical(theta):
    return all(
        0.0 < theta[j] < math.inf
        and 0.0 < theta[j + 1] < math.inf
        and theta[j + 2] ** 2 + theta[j + 3] ** 2 < 1.0
        for j in (0, 4)
    )


# ------------------------------------------------------------- the columns


@pytest.mark.parametrize(
    "columns, theta, expected",
    [
        (
            {"period": 0, "semi_amplitude": 1, "eccentricity": 2},
            [10.0, 3.0, 0.25],
            (10.0, 3.0, 0.25),
        ),
        (
            {"period": 2, "semi_amplitude": 0, "sqrt_e_cos_omega": 3, "sqrt_e_sin_omega": 1},
            [3.0, -0.25, 10.0, 0.5],
            (10.0, 3.0, 0.3125),
        ),
        (
            {"period": 0, "semi_amplitude": 1, "e_cos_omega": 2, "e_sin_omega": 3},
            [10.0, 3.0, 0.375, -0.5],
            (10.0, 3.0, 0.625),
        ),
        (
            {"log_period": 0, "log_semi_amplitude": 1, "circular": True},
            [0.0, math.log(3.0)],
            (1.0, math.exp(math.log(3.0)), 0.0),
        ),
    ],
    ids=["P K e", "sqrt(e) cos/sin, shuffled", "e cos/sin", "log P, log K, circular"],
)
def test_columns_give_period_amplitude_and_eccentricity(columns, theta, expected):
    planet = PlanetColumns(**columns)
    got = planet.elements(np.array([theta, theta]))
    assert [list(x) for x in got] == [[v, v] for v in expected]
    assert sorted(planet.columns()) == list(range(len(theta)))


@pytest.mark.parametrize(
    "columns, error, message",
    [
        (
            {"semi_amplitude": 1, "eccentricity": 2},
            ValueError,
            "exactly one of period and log_period",
        ),
        (
            {"period": 0, "log_period": 3, "semi_amplitude": 1, "eccentricity": 2},
            ValueError,
            "not period and log_period",
        ),
        ({"period": 0, "eccentricity": 2}, ValueError, "semi_amplitude and log_semi_amplitude"),
        ({"period": 0, "semi_amplitude": 1}, ValueError, "exactly one form"),
        (
            {"period": 0, "semi_amplitude": 1, "eccentricity": 2, "circular": True},
            ValueError,
            "exactly one form",
        ),
        (
            {"period": 0, "semi_amplitude": 1, "sqrt_e_cos_omega": 2},
            ValueError,
            "sqrt_e_cos_omega needs sqrt_e_sin_omega as well",
        ),
        (
            {"period": 0, "semi_amplitude": 1, "e_sin_omega": 2},
            ValueError,
            "e_cos_omega needs e_cos_omega",
        ),
        (
            {"period": 0, "semi_amplitude": 0, "eccentricity": 2},
            ValueError,
            "column 0 is named twice",
        ),
        (
            {"period": -1, "semi_amplitude": 1, "eccentricity": 2},
            ValueError,
            "period must be a column",
        ),
        ({"period": 1.0, "semi_amplitude": 0, "eccentricity": 2}, TypeError, "not 1.0"),
        ({"period": True, "semi_amplitude": 0, "eccentricity": 2}, TypeError, "not True"),
        ({"period": 0, "semi_amplitude": 1, "circular": 1}, TypeError, "circular must be True or"),
    ],
)
def test_columns_refuse_what_they_cannot_read(columns, error, message):
    with pytest.raises(error, match=message):
        PlanetColumns(**columns)


def test_columns_repr_shows_the_fields_given():
    assert repr(TWO[0]) == (
        "PlanetColumns(period=0, semi_amplitude=1, sqrt_e_cos_omega=2, sqrt_e_sin_omega=3)"
    )


@pytest.mark.parametrize(
    "planets, kwargs, error, message",
    [
        ([], {"star_mass": 1.0}, ValueError, "planets is empty"),
        (TWO, {}, ValueError, "exactly one of star_mass and star_mass_column"),
        (TWO, {"star_mass": 1.0, "star_mass_column": 9}, ValueError, "exactly one of"),
        (TWO, {"star_mass": 0.0}, ValueError, "positive number \\[solar masses\\], not 0.0"),
        (TWO, {"star_mass": math.nan}, ValueError, "not nan"),
        (TWO, {"star_mass": "1"}, TypeError, "star_mass must be a number"),
        (TWO, {"star_mass_column": 3}, ValueError, "star_mass_column 3 also belongs to planets"),
        ([TWO[0], TWO[0]], {"star_mass": 1.0}, ValueError, "column 0 belongs to planets\\[0\\]"),
        ([{"period": 0, "amplitude": 1}], {"star_mass": 1.0}, TypeError, "planets\\[0\\]: "),
        ([3], {"star_mass": 1.0}, TypeError, "planets\\[0\\] must be a PlanetColumns"),
        (TWO[0], {"star_mass": 1.0}, TypeError, "a sequence of PlanetColumns"),
    ],
)
def test_prior_refuses_what_it_cannot_read(planets, kwargs, error, message):
    with pytest.raises(error, match=message):
        AMDStabilityPrior(planets, **kwargs)


# --------------------------------------------------------------- the prior


@pytest.fixture(scope="module")
def draws():
    """Samples around MEAN, with a few outside the physical domain."""
    theta = MEAN + SD * np.random.default_rng(11).standard_normal((400, len(MEAN)))
    theta[:8, 1] = [-3.0, 0.0, math.nan, math.inf, 20.0, 20.0, 20.0, 20.0]
    theta[4:8, 0] = [-10.0, 0.0, math.nan, math.inf]
    theta[8:10, 2] = [1.0, 0.9]  # e >= 1
    return theta


@pytest.mark.parametrize("star_mass", [1.0, 0.5])
def test_prior_is_zero_exactly_for_stable_physical_samples(draws, star_mass):
    prior = AMDStabilityPrior(TWO, star_mass=star_mass)
    codes = prior.codes(draws)
    log_prior = prior(draws)
    assert codes.dtype == np.int8 and log_prior.dtype == np.float64
    assert codes.shape == log_prior.shape == (len(draws),)
    expected = [oracle(t, star_mass) for t in draws]
    assert codes.tolist() == expected
    for t, lp, code in zip(draws, log_prior, expected):
        assert lp == (0.0 if code == 0 and physical(t) else -math.inf)
    assert 0 < (log_prior == 0.0).sum() < len(draws)  # both outcomes occur


@pytest.mark.parametrize(
    "row", [[10.0, 3.0, -0.1], [10.0, 3.0, 1.0], [10.0, 0.0, 0.1]], ids=["e < 0", "e = 1", "K = 0"]
)
def test_prior_rejects_unphysical_samples_that_the_criterion_passes(row):
    prior = AMDStabilityPrior(
        [{"period": 0, "semi_amplitude": 1, "eccentricity": 2}], star_mass=1.0
    )
    assert tellamir.AMD_stable([[row[0], row[1], 0.0, row[2]]], 1.0) == 0
    assert prior.codes(row) == 0 and prior(row) == -math.inf


def test_prior_shapes(draws):
    prior = AMDStabilityPrior(TWO, star_mass=1.0)
    flat = prior(draws)
    assert prior(draws.reshape(20, 20, -1)).tolist() == flat.reshape(20, 20).tolist()
    one = prior(draws[10])
    assert type(one) is float and one == flat[10]
    assert prior(draws[10].tolist()) == one
    assert prior(draws[:0]).shape == (0,) and prior.codes(draws[:0]).shape == (0,)


def test_sampled_star_mass(draws):
    masses = np.linspace(0.2, 2.0, len(draws))
    theta = np.column_stack([draws, masses])
    prior = AMDStabilityPrior(TWO, star_mass_column=len(MEAN))
    assert prior.codes(theta).tolist() == [oracle(t, m) for t, m in zip(draws, masses)]
    theta[3, -1] = -1.0  # a star mass <= 0 is outside the domain
    assert prior(theta)[3] == -math.inf


@pytest.mark.parametrize(
    "theta, error, message",
    [
        (np.zeros((5, 7)), ValueError, "at least 8 columns \\(the highest column named is 7\\)"),
        (np.float64(1.0), ValueError, "shape \\(\\)"),
        (np.zeros(8, dtype=complex), TypeError, "theta must hold real numbers, not complex128"),
        (["a"] * 8, TypeError, "theta must hold real numbers"),
    ],
)
def test_prior_refuses_parameter_vectors_it_cannot_read(theta, error, message):
    with pytest.raises(error, match=message):
        AMDStabilityPrior(TWO, star_mass=1.0)(theta)


def test_prior_pickles():
    prior = AMDStabilityPrior(TWO, star_mass_column=8)
    back = pickle.loads(pickle.dumps(prior))
    theta = np.column_stack([MEAN[None, :8], [[1.0]]])
    assert back(theta).tolist() == prior(theta).tolist() == [0.0]
    assert repr(back) == repr(prior)


# ------------------------------------------------------------------ emcee


def run_emcee(log_prob, seed=5, steps=300, walkers=32):
    emcee = pytest.importorskip("emcee")
    sampler = emcee.EnsembleSampler(walkers, len(MEAN), log_prob, vectorize=True)
    sampler.random_state = np.random.RandomState(seed).get_state()
    start = MEAN + 0.01 * SD * np.random.default_rng(seed).standard_normal((walkers, len(MEAN)))
    sampler.run_mcmc(start, steps)
    return sampler


def gaussian(theta):
    return -0.5 * np.sum(((theta - MEAN) / SD) ** 2, axis=-1)


def test_emcee_run_keeps_only_stable_samples():
    prior = AMDStabilityPrior(TWO, star_mass=1.0)

    def log_prob(theta):
        return prior(theta) + gaussian(theta)

    assert prior(MEAN) == 0.0  # the walkers start in the stable region
    chain = run_emcee(log_prob).get_chain(discard=100, flat=True)
    assert chain.shape == (200 * 32, len(MEAN))
    assert {oracle(t, 1.0) for t in chain} == {0}
    # without the prior, the same run keeps unstable samples
    free = run_emcee(gaussian).get_chain(discard=100, flat=True)
    assert sum(oracle(t, 1.0) != 0 for t in free) > len(free) // 10


# ------------------------------------------------------------------ RadVel

K2_24_MASS = 1.07  # solar masses (Petigura et al. 2016)


def k2_24_posterior(*extra_priors):
    """RadVel's bundled K2-24 data (EPIC 203771098): two transiting planets
    near the 2:1 resonance, periods and times of conjunction fixed from the
    transits, eccentricities free."""
    radvel = pytest.importorskip("radvel")
    import pandas as pd

    data = pd.read_csv(os.path.join(radvel.DATADIR, "epic203771098.csv"))
    params = radvel.Parameters(2, basis="per tc secosw sesinw logk")
    for n, (per, tc) in enumerate([(20.885258, 2072.79438), (42.363011, 2082.62516)], 1):
        params[f"per{n}"] = radvel.Parameter(value=per, vary=False)
        params[f"tc{n}"] = radvel.Parameter(value=tc, vary=False)
        params[f"secosw{n}"] = radvel.Parameter(value=0.01)
        params[f"sesinw{n}"] = radvel.Parameter(value=0.01)
        params[f"logk{n}"] = radvel.Parameter(value=1.1)
    params["dvdt"] = radvel.Parameter(value=-0.02, vary=False)
    params["curv"] = radvel.Parameter(value=0.01, vary=False)
    model = radvel.RVModel(params, time_base=2420)
    like = radvel.likelihood.RVLikelihood(model, data.t.values, data.vel.values, data.errvel.values)
    like.params["gamma"] = radvel.Parameter(value=0.1)
    like.params["jit"] = radvel.Parameter(value=1.0)
    post = radvel.posterior.Posterior(like)
    post.priors += [
        radvel.prior.EccentricityPrior(2),
        radvel.prior.PositiveKPrior(2),
        radvel.prior.HardBounds("jit", 0.0, 10.0),
        *extra_priors,
    ]
    return post


def vary(post, **values):
    """The posterior's varied parameters with some of them set."""
    names = post.name_vary_params()
    x = post.get_vary_params().copy()
    for name, value in values.items():
        x[names.index(name)] = value
    return x


def radvel_code(post):
    """The code of the posterior's current parameters, by AMD_stable."""
    synth = post.params.basis.to_synth(post.params)
    rows = [
        [synth[f"per{n}"].value, synth[f"k{n}"].value, 0.0, synth[f"e{n}"].value] for n in (1, 2)
    ]
    return tellamir.AMD_stable(rows, K2_24_MASS)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_radvel_prior_rejects_unstable_proposals():
    prior = RadVelAMDPrior(K2_24_MASS)
    post = k2_24_posterior(prior)
    free = k2_24_posterior()
    stable = vary(post)  # nearly circular orbits
    unstable = vary(post, secosw1=0.6, sesinw1=0.3)  # e1 = 0.45
    for x, code in ((stable, 0), (unstable, 1)):
        free.logprob_array(x)
        free.vector.vector_to_dict()
        assert radvel_code(free) == code
        assert math.isfinite(free.logprob_array(x))
        assert post.logprob_array(x) == (free.logprob_array(x) if code == 0 else -math.inf)
        assert prior(post.params, post.vector, finite=True) == (0.0 if code == 0 else -1e100)
    with pytest.raises(NotImplementedError, match="extra constraint"):
        prior.transform(0.5)
    assert prior.extra_constraint is True
    # a posterior with the prior pickles as RadVel saves it
    assert pickle.loads(pickle.dumps(post)).priors[-1].star_mass == K2_24_MASS


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_radvel_fit_keeps_only_stable_samples(capsys):
    radvel = pytest.importorskip("radvel")
    prior = RadVelAMDPrior(K2_24_MASS)
    free = radvel.fitting.maxlike_fitting(k2_24_posterior(), verbose=False)
    assert radvel_code(free) != 0  # the data alone prefer AMD-unstable orbits
    post = radvel.fitting.maxlike_fitting(k2_24_posterior(prior), verbose=False)
    assert radvel_code(post) == 0 and math.isfinite(post.logprob())
    np.random.seed(2)
    chain = radvel.mcmc(
        post, nwalkers=14, nrun=60, ensembles=1, serial=True, headless=True, minsteps=10**6
    )
    # Walkers that started on an unstable orbit (the fit lies on the edge of
    # the stable region) keep -inf until they move: they are not kept.
    kept = np.isfinite(chain["lnprobability"].to_numpy())
    assert kept.sum() > len(chain) // 2
    codes = prior.codes(chain, post.params)
    assert (codes == 0).tolist() == kept.tolist()
    # kept samples checked by AMD_stable itself
    for _, sample in chain[kept].iloc[:: max(1, kept.sum() // 50)].iterrows():
        post.logprob_array(sample[post.name_vary_params()].to_numpy())
        post.vector.vector_to_dict()
        assert radvel_code(post) == 0
    # codes() reads the chain: e1 = 0.9 makes every sample unstable
    assert 0 not in set(prior.codes(chain.assign(secosw1=0.9, sesinw1=0.3), post.params))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"star_mass": -1.0}, "positive number"),
        ({"star_mass": 1.0, "planets": [0]}, "distinct RadVel planet numbers"),
        ({"star_mass": 1.0, "planets": [1, 1]}, "distinct RadVel planet numbers"),
        ({"star_mass": 1.0, "planets": []}, "distinct RadVel planet numbers"),
    ],
)
def test_radvel_prior_refuses_bad_arguments(kwargs, message):
    with pytest.raises(ValueError, match=message):
        RadVelAMDPrior(**kwargs)


def test_radvel_prior_planet_numbers_must_fit_the_model():
    post = k2_24_posterior(RadVelAMDPrior(K2_24_MASS, planets=[1, 3]))
    with pytest.raises(ValueError, match=r"planets \[1, 3\] do not fit a model of 2 planet"):
        post.logprob()
    assert str(RadVelAMDPrior(1.0, planets=[2])) == (
        "AMD stability of planets [2] around a star of 1 solar masses"
    )


# --------------------------------------------------------- documentation


@pytest.mark.parametrize("module", [novaru.priors, novaru.masses, novaru.report])
def test_docstring_examples_hold(module):
    if module is novaru.report:
        pytest.importorskip("pandas")
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0
