"""Stability codes of many samples of a planetary system at once.

``classify_samples`` runs the procedure of ``tellamir.AMD_stable`` natively
over an array of samples (for example the posterior samples of a fit), with
the interpreter lock released and on several threads; given a dask array it
builds a dask array of codes, computed chunk by chunk wherever dask runs.
"""

from __future__ import annotations

import importlib
import operator
import os
import sys
import threading
import warnings
from typing import TYPE_CHECKING, Any, Optional, SupportsFloat, SupportsIndex, Tuple, Union

from novaru import _native

try:
    import numpy as np
except ImportError:  # novaru itself does not need NumPy; this module does
    np = None  # type: ignore[assignment]

if TYPE_CHECKING:
    from numpy.typing import ArrayLike

# What NumPy < 1.24 warns with when it makes an object array of ragged
# nested sequences (numpy.exceptions from NumPy 1.25 on).
_RAGGED_WARNING: Any = (
    getattr(getattr(np, "exceptions", np), "VisibleDeprecationWarning", DeprecationWarning)
    if np is not None
    else DeprecationWarning
)

__all__ = ["classify_samples", "NO_PLANETS"]

#: Code of a sample without planets (``n_planets[i] == 0``).
NO_PLANETS: int = _native.NO_PLANETS

_MAX_THREADS = 1024


def _is_dask(x: object) -> bool:
    return type(x).__module__.startswith("dask.")


def _usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _check_real(dtype: "np.dtype[Any]", name: str) -> None:
    if dtype.kind not in "iuf":
        raise TypeError(
            f"classify_samples(): {name} must hold real numbers (integers or floats), not {dtype}"
        )


def _as_float64(x: Any, name: str) -> np.ndarray:
    """x as an ndarray of native float64: the same memory when it already is
    one (any strides, read-only or not), else converted once."""
    try:
        with warnings.catch_warnings():
            # NumPy < 1.24 makes an object array of ragged nested sequences,
            # with a deprecation warning; newer NumPy raises ValueError.
            warnings.simplefilter("error", _RAGGED_WARNING)
            a = np.asarray(x)
    except (ValueError, _RAGGED_WARNING) as e:  # ragged nested sequences
        raise ValueError(f"classify_samples(): {name} is not an array: {e}") from None
    if a.dtype.kind == "O" and a.ndim == 0:
        try:  # one number of a type NumPy does not know (Fraction, Decimal, ...)
            a = np.asarray(float(x))
        except (TypeError, ValueError, OverflowError):  # 10**400: refused as AMD_stable does
            pass
    _check_real(a.dtype, name)
    if isinstance(x, np.ma.MaskedArray) and np.ma.getmask(x) is not np.ma.nomask:
        # A masked element has no value: NaN, as float() of it gives, not
        # the number that np.asarray() would expose beneath the mask.
        return np.ma.filled(np.ma.asarray(x).astype(np.float64), np.nan)
    if a.dtype.kind == "f" and a.dtype.itemsize == 8 and a.dtype.isnative:
        return a
    return a.astype(np.float64)


def _threads(threads: Optional[SupportsIndex]) -> int:
    if threads is None:
        return _usable_cpus()
    if isinstance(threads, bool):
        raise TypeError("classify_samples(): threads must be an int or None, not bool")
    try:
        t = operator.index(threads)
    except TypeError:
        raise TypeError(
            f"classify_samples(): threads must be an int or None, not {type(threads).__name__}"
        ) from None
    if not 1 <= t <= _MAX_THREADS:
        raise ValueError(
            f"classify_samples(): threads must be between 1 and {_MAX_THREADS}, not {t}"
        )
    return t


def _check_samples_shape(shape: Tuple[int, ...], single_allowed: bool = True) -> None:
    dims = "(N, P, k) or (P, k)" if single_allowed else "(N, P, k)"
    if len(shape) not in ((2, 3) if single_allowed else (3,)):
        raise ValueError(f"classify_samples(): samples must have shape {dims}, not {tuple(shape)}")
    if shape[-1] < 4:
        raise ValueError(
            f"classify_samples(): samples have {shape[-1]} column(s) (k); each "
            "planet row needs at least 4 (period, semi-amplitude, unused, "
            "eccentricity)"
        )


def _star_masses(star_mass: Any, n: int, single: bool) -> np.ndarray:
    m = _as_float64(star_mass, "star_mass")
    if m.ndim == 0 or (single and m.shape == (1,)):
        return np.broadcast_to(m.reshape(()), (n,))
    if single:
        raise ValueError(
            "classify_samples(): star_mass must be a number for one system, "
            f"not an array of shape {m.shape}"
        )
    if m.shape != (n,):
        raise ValueError(
            f"classify_samples(): star_mass has shape {m.shape}; it must be a "
            f"number or have shape ({n},), one mass per sample"
        )
    return m


def _check_count_dtype(dtype: "np.dtype[Any]") -> None:
    if dtype.kind not in "iu":
        raise TypeError(f"classify_samples(): n_planets must hold integers, not {dtype}")


def _planet_counts(
    n_planets: Any, n: int, max_planets: int, single: bool, first_index: int = 0
) -> np.ndarray:
    if n_planets is None:
        return np.broadcast_to(np.int64(max_planets), (n,))
    if np.ma.is_masked(n_planets):
        raise ValueError(
            "classify_samples(): n_planets has masked counts; a count must be "
            "given for every sample"
        )
    c = np.asarray(n_planets)
    if c.size == 0 and not isinstance(n_planets, np.ndarray):
        c = c.astype(np.int64)  # an empty list has no dtype of its own
    _check_count_dtype(c.dtype)
    if c.ndim == 0 or (single and c.shape == (1,)):
        c = np.broadcast_to(c.reshape(()), (n,))
    elif single:
        raise ValueError(
            "classify_samples(): n_planets must be an int for one system, "
            f"not an array of shape {c.shape}"
        )
    elif c.shape != (n,):
        raise ValueError(
            f"classify_samples(): n_planets has shape {c.shape}; it must have "
            f"shape ({n},), one count per sample"
        )
    if n:
        bad = (c < 0) | (c > max_planets)
        if bad.any():
            i = int(np.argmax(bad))
            raise ValueError(
                f"classify_samples(): n_planets[{first_index + i}] = {int(c[i])} is outside "
                f"0..{max_planets} (P, the planet rows per sample)"
            )
    return c.astype(np.int64, copy=False)


class _Progress:
    """tqdm when it is installed, else one line on standard error.

    Best effort: a display that fails to write (standard error on a full
    disk, a closed pipe or file, or None: tqdm then raises AttributeError)
    is dropped, and the classification goes on.
    """

    def __init__(self, total: int) -> None:
        self.total, self.done, self.bar, self.shown = total, 0, None, True
        try:
            tqdm = importlib.import_module("tqdm.auto").tqdm
        except ImportError:
            self._show(self._line)
        else:
            self.bar = self._show(tqdm, total=total, unit="sample", desc="classify_samples")

    def _show(self, f: Any, *args: Any, **kwargs: Any) -> Any:
        if not self.shown:
            return None
        try:
            return f(*args, **kwargs)
        except Exception:  # a closed file, a full disk, tqdm with sys.stderr None
            self.shown = False
            return None

    def _line(self, end: str = "") -> None:
        if sys.stderr is None:  # no standard error (pythonw, closed at start)
            return
        share = 100.0 * self.done / self.total if self.total else 100.0
        sys.stderr.write(
            f"\rclassify_samples: {self.done:,} of {self.total:,} samples ({share:.0f}%){end}"
        )
        sys.stderr.flush()

    def to(self, done: int) -> None:
        """Shows `done` samples classified."""
        k, self.done = done - self.done, done
        if self.bar is not None:
            self._show(self.bar.update, k)
        else:
            self._show(self._line)

    def close(self) -> None:
        if self.bar is not None:
            self._show(self.bar.close)
        else:
            self._show(self._line, "\n")


def classify_samples(
    samples: "ArrayLike",
    star_mass: "Union[ArrayLike, SupportsFloat]",
    *,
    n_planets: "Union[ArrayLike, SupportsIndex, None]" = None,
    threads: Optional[SupportsIndex] = None,
    progress: bool = False,
) -> Any:
    """AMD stability code of every sample of a planetary system.

    Element ``i`` of the result is ``tellamir.AMD_stable(samples[i][:n_planets[i]],
    star_mass[i])``, computed by the same native procedure, NaN and
    infinities included, with the interpreter lock released.

    Parameters
    ----------
    samples : array_like, shape (N, P, k) or (P, k)
        Planet rows of each sample, columns as the rows of ``AMD_stable``
        (0 period [d], 1 semi-amplitude [m/s], 3 eccentricity; the others
        are not read), ``k >= 4``. A 2-D array is one system. float64 is
        read in place whatever its strides (read-only arrays too: nothing is
        written); integers and other floats are converted to float64 once.
        A masked element of a masked array counts as NaN, as ``float()``
        of it gives. A dask array gives a dask array of codes (see Notes).
    star_mass : float or array_like, shape (N,)
        Mass of the star in solar masses: one for every sample, or one per
        sample. A number for one system.
    n_planets : array_like of int, shape (N,), optional
        Sample ``i`` uses its first ``n_planets[i]`` planet rows (samplers
        with a variable number of planets pad the rest, which is not read).
        Each count is between 0 and P; an int applies to every sample.
        Default: all P rows.
    threads : int, optional
        Threads to split the work over, 1 to 1024; 1 runs on the calling
        thread. Default: the CPUs this process may use
        (``os.sched_getaffinity``); for a dask array, 1 per chunk, since
        dask already runs chunks in parallel.
    progress : bool, default False
        Show a progress bar (tqdm when installed, else a line on standard
        error). Ignored for a dask array.

    Returns
    -------
    numpy.ndarray of int8, shape (N,) or ()
        The codes: 0 stable, 1 collision, 2 too close, 3 resonance overlap,
        and ``NO_PLANETS`` (-1), the only value outside 0-3, for a sample
        with ``n_planets[i] == 0``. One system (2-D ``samples``) gives a
        0-d array. For a dask ``samples``, a dask array of shape (N,).

    Raises
    ------
    TypeError
        A complex, object, boolean or otherwise non-real ``samples`` or
        ``star_mass``; ``n_planets`` not of an integer dtype; ``threads``
        not an int.
    ValueError
        A wrong shape, fewer than 4 columns, lengths that differ, an
        ``n_planets`` count below 0 or above P, ``threads`` out of range.
        Every argument is checked before any work (for dask arrays, the
        counts are checked as each chunk is computed).
    KeyboardInterrupt
        Ctrl-C during the call stops it within a fraction of a second.

    Notes
    -----
    Given a dask array (of samples, star masses or counts), the samples are
    rechunked to whole systems (one chunk along the planet and column axes)
    and star masses and counts to the chunks of the samples; every chunk of
    codes is computed by this function on whichever worker dask picks, so
    the result is the same as in one process. dask is imported only then.

    Examples
    --------
    >>> import numpy as np
    >>> from novaru import classify_samples
    >>> system = [[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.10]]
    >>> samples = np.array([system, system[::-1]])
    >>> classify_samples(samples, 1.0)
    array([0, 0], dtype=int8)
    >>> classify_samples(samples, [1.0, 1.0], n_planets=[1, 0])
    array([ 0, -1], dtype=int8)
    """
    if np is None:
        raise ImportError("classify_samples() needs NumPy")
    if _is_dask(samples) or _is_dask(star_mass) or _is_dask(n_planets):
        return _classify_dask(samples, star_mass, n_planets, threads)
    return _classify(samples, star_mass, n_planets, threads, progress)


def _classify(
    samples: Any,
    star_mass: Any,
    n_planets: Any,
    threads: Optional[SupportsIndex],
    progress: bool,
    first_index: int = 0,
) -> Any:
    # classify_samples() of in-memory arrays; messages name sample i as
    # first_index + i (a dask chunk names the index in the whole array).
    arr = _as_float64(samples, "samples")
    _check_samples_shape(arr.shape)
    single = arr.ndim == 2
    if single:
        arr = arr[np.newaxis]
    n, max_planets = arr.shape[0], arr.shape[1]
    masses = _star_masses(star_mass, n, single)
    counts = _planet_counts(n_planets, n, max_planets, single, first_index)
    nthreads = _threads(threads)

    out = np.empty(n, dtype=np.int8)
    # Signal handlers run on the main thread only: elsewhere the call does
    # not take the interpreter lock to look for them.
    signals = threading.get_ident() == threading.main_thread().ident
    bar = _Progress(n) if progress else None
    try:
        _native.classify_samples(
            arr, masses, counts, out, nthreads, first_index, signals, bar and bar.to
        )
        if bar is not None:
            bar.to(n)
    finally:
        if bar is not None:
            bar.close()
    return out.reshape(()) if single else out


# ------------------------------------------------------------------ dask


def _classify_chunk(
    block: np.ndarray, masses: Any, counts: Any, index: np.ndarray, threads: int
) -> np.ndarray:
    # `index`: the indices of the chunk's samples in the whole array.
    first = int(index[0]) if len(index) else 0
    codes: np.ndarray = _classify(block, masses, counts, threads, False, first)
    return codes


def _classify_dask(
    samples: Any, star_mass: Any, n_planets: Any, threads: Optional[SupportsIndex]
) -> Any:
    da: Any = importlib.import_module("dask.array")

    x = samples if _is_dask(samples) else da.asarray(np.asarray(samples))
    _check_real(np.dtype(x.dtype), "samples")
    _check_samples_shape(x.shape, single_allowed=False)
    nthreads = 1 if threads is None else _threads(threads)
    if not _is_dask(samples):
        # Follow the chunks of whichever other argument is a 1-D dask array.
        for other in (star_mass, n_planets):
            if _is_dask(other) and other.ndim == 1 and other.shape[0] == x.shape[0]:
                x = x.rechunk({0: other.chunks[0]})
                break
    x = x.rechunk({1: -1, 2: -1})
    n, chunks = x.shape[0], x.chunks[0]

    def along_samples(v: Any, name: str) -> Any:
        # a 1-D argument as a dask array chunked like the samples
        if v.ndim != 1 or v.shape[0] != n:
            raise ValueError(
                f"classify_samples(): {name} has shape {tuple(v.shape)}; it must "
                f"be a number or have shape ({n},), one per sample"
            )
        if _is_dask(v):
            return v.rechunk((chunks,))
        return da.from_array(v, chunks=(chunks,))

    args = [x, "ijk"]
    if _is_dask(star_mass):
        m = star_mass
        _check_real(np.dtype(m.dtype), "star_mass")
    else:
        m = _as_float64(star_mass, "star_mass")
    args += [float(m), None] if m.ndim == 0 else [along_samples(m, "star_mass"), "i"]
    if n_planets is None:
        args += [None, None]
    else:
        c = n_planets if _is_dask(n_planets) else np.asarray(n_planets)
        _check_count_dtype(np.dtype(c.dtype))
        args += [int(c), None] if c.ndim == 0 else [along_samples(c, "n_planets"), "i"]
    args += [da.arange(n, chunks=(chunks,)), "i"]
    return da.blockwise(
        _classify_chunk,
        "i",
        *args,
        threads=nthreads,
        dtype=np.int8,
        concatenate=True,
        meta=np.empty((0,), dtype=np.int8),
    )
