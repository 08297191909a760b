"""novaru: AMD stability of radial-velocity planetary systems (``tellamir``)
and small exact numeric kernels (``sefta``)."""

import copyreg as _copyreg


def _in_subinterpreter():
    try:
        import _interpreters as interpreters  # CPython 3.13+
    except ImportError:
        try:
            import _xxsubinterpreters as interpreters  # CPython 3.9-3.12
        except ImportError:
            return False
    current, main = interpreters.get_current(), interpreters.get_main()
    if isinstance(current, tuple):  # (id, whence) from 3.13 on
        current, main = current[0], main[0]
    return current != main


# The extension modules share nanobind's per-interpreter state, and a module
# imported once is handed to every later interpreter as a copy of its
# namespace: in a sub-interpreter its functions would run against the main
# interpreter's state, and releasing an array would wait forever for the
# interpreter lock that the calling thread already holds.
if _in_subinterpreter():
    raise ImportError(
        "novaru cannot be imported in a Python sub-interpreter (for example "
        "mod_wsgi's default application group); import it in the main "
        "interpreter (mod_wsgi: WSGIApplicationGroup %{GLOBAL})")

from novaru import tellamir as _tellamir  # noqa: E402
from novaru.report import StabilityReport, stability_report  # noqa: E402
from novaru.batch import classify_samples as classify_samples  # noqa: E402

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
