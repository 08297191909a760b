"""novaru: AMD stability of radial-velocity planetary systems (``tellamir``)
and small exact numeric kernels (``sefta``)."""

import copyreg as _copyreg

from novaru import tellamir as _tellamir
from novaru.report import StabilityReport, stability_report
from novaru.batch import classify_samples as classify_samples

__version__ = "0.1.0"
__all__ = ["stability_report", "StabilityReport", "classify_samples"]


def _reduce_function(fn):
    # Pickle by reference, as for any module-level function: the receiving
    # process imports the module named by fn.__module__ and looks the name up.
    return fn.__qualname__


# Both modules share one nanobind function type (their binding domain), so one
# reducer lets pickle, multiprocessing, concurrent.futures, Dask and Ray ship
# every novaru function to worker processes.
_copyreg.pickle(type(_tellamir.AMD_stable), _reduce_function)
