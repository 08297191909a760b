"""Calls that type checkers must accept, and calls they must refuse, as the
runtime does.

tests/test_typing.py checks this file with ``mypy --strict`` and pyright
(strict) and also runs it, so the installed stubs and the extension modules
agree both ways. A refused call carries ``# type: ignore[...]``: mypy's
warn_unused_ignores (part of --strict) and pyright's
reportUnnecessaryTypeIgnoreComment turn a call that the stubs wrongly accept
into an error, and ``refused()`` fails if the runtime accepts it.
"""

from __future__ import annotations

import array
from collections.abc import Generator
from contextlib import contextmanager
from decimal import Decimal
from fractions import Fraction

import numpy as np
import numpy.typing as npt

from novaru import (
    amd_stability,
    amd_stability_report,
    classify_samples,
    sefta,
    stability_report,
    tellamir,
)
from novaru.masses import minimum_mass
from novaru.priors import AMDStabilityPrior, PlanetColumns, RadVelAMDPrior

ROWS = [[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.10]]


def accepted() -> None:
    # AMD_stable: rows as lists, tuples, ranges or arrays; numbers of any kind.
    codes: list[int] = [
        tellamir.AMD_stable(ROWS, 1.0),
        tellamir.AMD_stable([(10, 3, 0, 0), range(30, 34)], 1),
        tellamir.AMD_stable(np.array(ROWS), 1.0),
        tellamir.AMD_stable(list(np.array(ROWS)), np.float64(1.0)),
        tellamir.AMD_stable([np.array(r, dtype=np.float32) for r in ROWS], np.float32(1.0)),
        tellamir.AMD_stable(np.array(ROWS, dtype=np.int64), np.int64(1)),
        tellamir.AMD_stable([[np.float32(10.0), np.int64(3), 0, Decimal("0.1")]], Fraction(1)),
        tellamir.AMD_stable(((10.0, 3.0, 0.0, 0.05, -1.0, 7),), True),
    ]
    assert all(code in (0, 1, 2, 3) for code in codes)

    # mean and std: arrays of any real type, strided views, float64 buffers.
    x = np.arange(10.0)  # NumPy 2.1+ types it as an array of floating[Any]
    means: list[float] = [
        sefta.mean(x),
        sefta.mean(x[::-2]),
        sefta.mean(np.arange(10)),
        sefta.mean(np.linspace(0.0, 1.0, 5, dtype=np.float32)),
        sefta.mean(np.array([True, False])),
        sefta.mean(array.array("d", [1.0, 2.0])),
        sefta.mean(memoryview(array.array("d", [1.0, 2.0]))),
        sefta.std(x),
        sefta.std(np.zeros(3, dtype=np.int16)),
        sefta.std(array.array("d", [1.0, 2.0])),
    ]
    assert len(means) == 10

    # gaussian and boxcar: sequences and 1-D arrays of numbers.
    profiles: list[list[float]] = [
        sefta.gaussian([0.0, 1.0], 0.5, 1.0),
        sefta.gaussian((0, 1), 0, 1),
        sefta.gaussian(range(3), np.float32(1.0), np.int64(2)),
        sefta.gaussian(x, np.float64(4.5), Decimal(2)),
        sefta.gaussian(np.arange(3), True, Fraction(1, 2)),
        sefta.gaussian(array.array("d", [1.0]), 1.0, 1.0),
        sefta.boxcar([np.float32(0.25), np.int64(1)], 0.0, 1.0),
        sefta.boxcar(x[::3], 4, 3),
        sefta.boxcar(np.array([0.0, 0.5], dtype=np.float32), 0.5, 1.0),
    ]
    assert [len(p) for p in profiles] == [2, 2, 3, 10, 3, 1, 2, 4, 2]

    # stability_report takes what AMD_stable takes; classify_samples arrays.
    reports = [
        stability_report(ROWS, 1.0),
        stability_report(np.array(ROWS), np.float32(1.0)),
        stability_report([(10, 3, 0, 0), range(30, 34)], Fraction(1), errors="ignore"),
    ]
    assert all(r.code == tellamir.AMD_stable(ROWS, 1.0) for r in reports[:2])
    samples = np.array([ROWS, ROWS])
    batch: list[object] = [
        classify_samples(samples, 1.0),
        classify_samples(samples, np.array([1.0, 0.9]), n_planets=np.array([2, 1]), threads=1),
        classify_samples(samples[:1], np.float64(1.0), progress=False, errors="raise"),
        classify_samples(
            np.ones((2, 1, 4)), np.float32(0.5), n_planets=np.int64(1), threads=np.int64(1)
        ),
    ]
    typed: npt.NDArray[np.int8] = classify_samples(samples, 1.0, n_planets=[1, 2], threads=2)
    assert len(batch) == 4 and typed.dtype == np.int8

    # Minimum masses and the sampler priors.
    earth: float = minimum_mass(reports[0].planets[0].mass_ratio, 1.0, "earth")
    jupiter: float = reports[0].planets[0].minimum_mass_jupiter
    prior = AMDStabilityPrior(
        [PlanetColumns(period=0, semi_amplitude=1, eccentricity=2)], star_mass=np.float64(1.0)
    )
    one: float = prior([10.0, 3.0, 0.1])
    many = prior(np.array([[10.0, 3.0, 0.1], [10.0, 3.0, 1.5]]))
    codes_of_chain = prior.codes(np.zeros((2, 3, 3)))
    radvel_prior = RadVelAMDPrior(0.87, planets=[1, 2])
    assert earth > 0.0 and jupiter > 0.0 and one == 0.0 and codes_of_chain.shape == (2, 3)
    assert radvel_prior.star_mass == 0.87 and not isinstance(many, float)
    # The named entry points: an int for one system of lists, else arrays.
    one_code: int = amd_stability(
        period=[10.0, 30.0], semi_amplitude=[3.0, 3.0], eccentricity=0.05, star_mass=1.0
    )
    many_codes: object = amd_stability(
        period=np.array([[10.0, 30.0]]),
        semi_amplitude=3.0,
        eccentricity=np.zeros((1, 2)),
        star_mass=np.ones(1),
        n_planets=np.array([1]),
        errors="ignore",
        threads=1,
    )
    report = amd_stability_report(
        period=[10.0, 30.0], semi_amplitude=[3.0, 3.0], eccentricity=0.05, star_mass=1.0
    )
    assert one_code == report.code and many_codes is not None
    assert stability_report(ROWS, 1.0, errors="raise").code == one_code


@contextmanager
def refused() -> Generator[None, None, None]:
    """The call inside must raise TypeError at run time."""
    try:
        yield
    except TypeError:
        return
    raise AssertionError("the runtime accepted a call that the stubs refuse")


def rejected() -> None:
    # Strings, None, keywords: refused by the runtime and by the stubs.
    with refused():
        tellamir.AMD_stable("abcd", 1.0)  # type: ignore[arg-type]
    with refused():
        tellamir.AMD_stable(["abcd"], 1.0)  # type: ignore[list-item]
    with refused():
        tellamir.AMD_stable([[10.0, 3.0, 0.0, "0.1"]], 1.0)  # type: ignore[list-item]
    with refused():
        tellamir.AMD_stable(None, 1.0)  # type: ignore[arg-type]
    with refused():
        tellamir.AMD_stable(ROWS, "1.0")  # type: ignore[arg-type]
    with refused():
        tellamir.AMD_stable(ROWS, None)  # type: ignore[arg-type]
    with refused():
        tellamir.AMD_stable(planets=ROWS, star_mass=1.0)  # type: ignore[call-arg]
    with refused():
        tellamir.AMD_stable(ROWS)  # type: ignore[call-arg]

    # mean and std take arrays, not lists, strings or numbers.
    with refused():
        sefta.mean([1.0, 2.0])  # type: ignore[arg-type]
    with refused():
        sefta.mean("1.0")  # type: ignore[arg-type]
    with refused():
        sefta.std(None)  # type: ignore[arg-type]
    with refused():
        sefta.std(2.0)  # type: ignore[arg-type]
    with refused():
        sefta.mean(a=np.arange(3.0))  # type: ignore[call-arg]

    with refused():
        stability_report("abcd", 1.0)  # type: ignore[arg-type]
    with refused():
        stability_report(ROWS, None)  # type: ignore[arg-type]
    with refused():
        stability_report(planets=ROWS, star_mass=1.0)  # type: ignore[call-arg]
    with refused():
        classify_samples(np.ones((2, 1, 4)), 1.0, threads="2")  # type: ignore[arg-type]

    with refused():
        PlanetColumns(period=0.5, semi_amplitude=1, eccentricity=2)  # type: ignore[arg-type]
    with refused():
        AMDStabilityPrior([PlanetColumns(period=0, semi_amplitude=1, eccentricity=2)], 1.0)  # type: ignore[call-arg]
    with refused():
        RadVelAMDPrior("0.87")  # type: ignore[arg-type]
    with refused():
        amd_stability([10.0], [3.0], [0.1], 1.0)  # type: ignore[call-overload]
    with refused():
        amd_stability(period=[10.0], semi_amplitude=[3.0], star_mass=1.0)  # type: ignore[call-overload]
    with refused():
        amd_stability_report(ROWS, star_mass=1.0, errors=None)  # type: ignore[arg-type]

    with refused():
        sefta.gaussian("012", 0.0, 1.0)  # type: ignore[arg-type]
    with refused():
        sefta.gaussian([0.0, "1"], 0.0, 1.0)  # type: ignore[list-item]
    with refused():
        sefta.gaussian(None, 0.0, 1.0)  # type: ignore[arg-type]
    with refused():
        sefta.gaussian([0.0], "0", 1.0)  # type: ignore[arg-type]
    with refused():
        sefta.boxcar([0.0], 0.0, None)  # type: ignore[arg-type]
    with refused():
        sefta.boxcar(values=[0.0], centre=0.0, width=1.0)  # type: ignore[call-arg]


def wrong_result_types() -> None:
    code: str = tellamir.AMD_stable(ROWS, 1.0)  # type: ignore[assignment]
    m: int = sefta.mean(np.arange(3.0))  # type: ignore[assignment]
    g: tuple[float, ...] = sefta.gaussian([0.0], 0.0, 1.0)  # type: ignore[assignment]
    results: list[object] = [code, m, g]
    assert [type(r) for r in results] == [int, float, list]


if __name__ == "__main__":
    accepted()
    rejected()
    wrong_result_types()
