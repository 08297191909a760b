"""novaru: exact, fast building blocks for planetary systems found by radial velocity.

Public API
----------
novaru.tellamir.AMD_stable(planets, star_mass)
    Stability code (0 stable, 1 collision, 2 too close, 3 resonance overlap)
    of a planetary system under the angular momentum deficit criterion.
novaru.sefta.mean(a), novaru.sefta.std(a)
    Mean and population standard deviation of a one-dimensional float64
    array, summed strictly left to right.
novaru.sefta.gaussian(values, centre, sigma)
    exp(-z**2/2) with z = (value - centre) / sigma, for each value.
novaru.sefta.boxcar(values, centre, width)
    1.0 where abs(value - centre) / width < 0.5, else 0.0, for each value.
novaru.stability_report
    The stability of one planetary system with the quantities behind its
    code (see its docstring).
novaru.classify_samples
    The classification of the sample systems that ``python -m novaru``
    prints.

Every result is rounded operation by operation in a fixed order; see the
README for where results are the same bits across machines. Each function
has a numpydoc docstring in the installed type stubs, which IDEs show.
``python -m novaru FILE.csv`` classifies a CSV catalogue of planets.
"""

import copyreg as _copyreg

from novaru import sefta, tellamir

__all__ = ["sefta", "tellamir"]
__version__ = "0.1.0"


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
