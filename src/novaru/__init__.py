"""novaru: exact, fast building blocks for planetary systems found by radial velocity.

Public API
----------
``novaru.amd_stability(*, period, semi_amplitude, eccentricity, star_mass, ...)``
    The stability code of one system (an int) or of many (an int8 array),
    each quantity named and in its unit (astropy Quantities are converted),
    broadcasting as NumPy does; inputs outside the physical domain give a
    ``PhysicalDomainWarning`` (or, with errors="raise", a
    ``PhysicalDomainError``).
``novaru.amd_stability_report(dataframe=None, /, *, period, ..., star_mass)``
    The stability report of one system, by name (or from a DataFrame).
``novaru.tellamir.AMD_stable(planets, star_mass)``
    Stability code (0 stable, 1 collision, 2 too close, 3 resonance overlap)
    of a planetary system under the angular momentum deficit criterion.
``novaru.stability_report(planets, star_mass, *, errors="warn")``
    The same code as ``AMD_stable`` with everything behind it: every planet
    as derived, every neighbouring pair with its critical values and beta,
    and warnings about unusual input (an immutable ``StabilityReport``).
``novaru.classify_samples(samples, star_mass, *, n_planets=None, threads=None, ...)``
    The code of every sample of an (N, P, k) array of posterior samples, by
    the same native procedure, on every CPU; dask arrays give dask arrays.
``novaru.sefta.mean(a)``, ``novaru.sefta.std(a)``
    Mean and population standard deviation of a one-dimensional float64
    array, summed strictly left to right.
``novaru.sefta.gaussian(values, centre, sigma)``
    exp(-z**2/2) with z = (value - centre) / sigma, for each value.
``novaru.sefta.boxcar(values, centre, width)``
    1.0 where abs(value - centre) / width < 0.5, else 0.0, for each value.

Notes
-----
AMD stability is sufficient, not necessary: code 0 proves that no planet
can collide with its neighbour or the star and that no first-order
mean-motion resonances overlap, whatever exchanges of AMD take place; a
non-zero code does not prove instability. Resonant systems such as GJ 876
are long-term stable and still come out as code 1. Masses are minimum masses
(sin i = 1) and the orbits are taken as coplanar. Pairs closer than
a_in/a_out > 1 - 1.46 (mu_in + mu_out)**(2/7) get code 2 without the
criterion being applied. See the documentation's science page for the
equations and the papers: Laskar & Petit (2017), A&A 605, A72; Petit,
Laskar & Boué (2017), A&A 607, A35.

Every result is rounded operation by operation in a fixed order; the
documentation's reproducibility page says where results are the same bits
across machines. Each function has a numpydoc docstring (those of
``tellamir`` and ``sefta`` are in the installed type stubs, which IDEs show).
``python -m novaru FILE.csv`` classifies a CSV catalogue of planets.
"""

import copyreg as _copyreg


def _in_subinterpreter() -> bool:
    import importlib

    for name in ("_interpreters", "_xxsubinterpreters"):  # CPython 3.13+, 3.9-3.12
        try:
            interpreters = importlib.import_module(name)
        except ImportError:
            continue
        current, main = interpreters.get_current(), interpreters.get_main()
        if isinstance(current, tuple):  # (id, whence) from 3.13 on
            current, main = current[0], main[0]
        return bool(current != main)
    return False


# The extension modules share nanobind's per-interpreter state, and a module
# imported once is handed to every later interpreter as a copy of its
# namespace: in a sub-interpreter its functions would run against the main
# interpreter's state, and releasing an array would wait forever for the
# interpreter lock that the calling thread already holds.
if _in_subinterpreter():
    raise ImportError(
        "novaru cannot be imported in a Python sub-interpreter (for example "
        "mod_wsgi's default application group); import it in the main "
        "interpreter (mod_wsgi: WSGIApplicationGroup %{GLOBAL})"
    )

from novaru import sefta, tellamir  # noqa: E402
from novaru.batch import classify_samples as classify_samples  # noqa: E402
from novaru.inputs import (  # noqa: E402
    MAX_STAR_MASS,
    MIN_STAR_MASS,
    PhysicalDomainError,
    PhysicalDomainWarning,
)
from novaru.report import StabilityReport, stability_report  # noqa: E402
from novaru.stability import amd_stability, amd_stability_report  # noqa: E402

__version__ = "0.1.0"
__all__ = [
    "MAX_STAR_MASS",
    "MIN_STAR_MASS",
    "PhysicalDomainError",
    "PhysicalDomainWarning",
    "StabilityReport",
    "amd_stability",
    "amd_stability_report",
    "classify_samples",
    "sefta",
    "stability_report",
    "tellamir",
]


def _reduce_function(fn: object) -> str:
    # Pickle by reference, as for any module-level function: the receiving
    # process imports the module named by fn.__module__ and looks the name up.
    # (nanobind's function type has no stub; importing typing for a Callable
    # annotation would make importing the package several times slower.)
    name: str = fn.__qualname__  # type: ignore[attr-defined]
    return name


# Both modules share one nanobind function type (their binding domain), so one
# reducer lets pickle, multiprocessing, concurrent.futures, Dask and Ray ship
# every novaru function to worker processes.
_copyreg.pickle(type(tellamir.AMD_stable), _reduce_function)
