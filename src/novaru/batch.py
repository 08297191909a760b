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
from typing import (
    TYPE_CHECKING,
    Any,
    Literal,
    Optional,
    SupportsFloat,
    SupportsIndex,
    Tuple,
    Union,
)

from novaru import _native
from novaru.inputs import (
    COLUMNS,
    ERRORS,
    FIELDS,
    Label,
    as_numbers,
    check_errors,
    is_pandas,
    is_quantity,
    report_domain,
)

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike
else:
    # NumPy is imported on the first call that needs it, not with novaru
    # (the command line never needs it).
    np = None


class _NotYet:
    """Stands for ndarray and float64 until NumPy is imported."""


# What the fast path of classify_samples compares types against.
_ndarray: Any = _NotYet
_float64: Any = _NotYet
# What NumPy < 1.24 warns with when it makes an object array of ragged
# nested sequences (numpy.exceptions from NumPy 1.25 on).
_RAGGED_WARNING: Any = DeprecationWarning


def _load_numpy() -> None:
    global np, _ndarray, _float64, _RAGGED_WARNING
    try:
        import numpy
    except ImportError:  # novaru itself does not need NumPy; this module does
        raise ImportError("classify_samples() and amd_stability() need NumPy") from None
    _RAGGED_WARNING = getattr(
        getattr(numpy, "exceptions", numpy), "VisibleDeprecationWarning", DeprecationWarning
    )
    _ndarray, _float64 = numpy.ndarray, numpy.dtype(numpy.float64)
    np = numpy


def _np() -> Any:
    """The numpy module, imported on first use."""
    if np is None:
        _load_numpy()
    return np


Errors = Literal["warn", "raise", "ignore"]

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


def _check_samples_shape(shape: Tuple[int, ...]) -> None:
    if len(shape) != 3:
        raise ValueError(
            f"classify_samples(): samples must have shape (N, P, k), not {tuple(shape)}"
        )
    if shape[-1] < 4:
        raise ValueError(
            f"classify_samples(): samples have {shape[-1]} column(s) (k); each "
            "planet row needs at least 4 (period, semi-amplitude, unused, "
            "eccentricity)"
        )


def _star_masses(star_mass: Any, n: int) -> np.ndarray:
    m = _as_float64(star_mass, "star_mass")
    if m.ndim == 0:
        return np.broadcast_to(m, (n,))
    if m.shape != (n,):
        raise ValueError(
            f"classify_samples(): star_mass has shape {m.shape}; it must be a "
            f"number or have shape ({n},), one mass per sample"
        )
    return m


def _check_count_dtype(dtype: "np.dtype[Any]") -> None:
    if dtype.kind not in "iu":
        raise TypeError(f"classify_samples(): n_planets must hold integers, not {dtype}")


def _planet_counts(n_planets: Any, n: int, max_planets: int, first_index: int = 0) -> np.ndarray:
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
    if c.ndim == 0:
        c = np.broadcast_to(c, (n,))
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
    errors: Errors = "warn",
) -> Any:
    """AMD stability code of every sample of a planetary system.

    Element ``i`` of the result is ``tellamir.AMD_stable(samples[i][:n_planets[i]],
    star_mass[i])``, computed by the same native procedure, NaN and
    infinities included, with the interpreter lock released.

    Parameters
    ----------
    samples : array_like, shape (N, P, k)
        Planet rows of each sample, columns as the rows of ``AMD_stable``
        (0 period [d], 1 semi-amplitude [m/s], 3 eccentricity; the others
        are not read), ``k >= 4``. A 2-D array is refused (an emcee flat
        chain would be read as one system of N planets): for columns per
        parameter, or for one system, use `amd_stability`, which takes
        each quantity by name. A pandas DataFrame and an astropy Quantity
        are refused for the same reason. float64 is
        read in place whatever its strides (read-only arrays too: nothing is
        written); integers and other floats are converted to float64 once.
        A masked element of a masked array counts as NaN, as ``float()``
        of it gives. A dask array gives a dask array of codes (see Notes).
    star_mass : float or array_like, shape (N,)
        Mass of the star in solar masses: one for every sample, or one per
        sample. An astropy Quantity is converted to solar masses.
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
    errors : {"warn", "raise", "ignore"}, default "warn"
        Values outside the physical domain (not finite, a period or K not
        positive, an eccentricity outside [0, 1), a star mass outside
        ``novaru.MIN_STAR_MASS`` to ``novaru.MAX_STAR_MASS`` solar masses):
        issue a `PhysicalDomainWarning` per quantity concerned, naming the
        first such value (sample, row, column) and counting the others, and
        classify anyway; raise a `PhysicalDomainError` before any work; or
        say nothing. With "warn" the native classification checks each
        sample as it reads it (the warnings come once the codes are known);
        with "raise" one native pass checks every sample first.

    Returns
    -------
    numpy.ndarray of int8, shape (N,)
        The codes: 0 stable, 1 collision, 2 too close, 3 resonance overlap,
        and ``NO_PLANETS`` (-1), the only value outside 0-3, for a sample
        with ``n_planets[i] == 0``. For a dask ``samples``, a dask array of
        shape (N,).

    Raises
    ------
    TypeError
        A complex, object, boolean or otherwise non-real ``samples`` or
        ``star_mass``; a DataFrame or Quantity ``samples``; ``n_planets``
        not of an integer dtype; ``threads`` not an int.
    ValueError
        A wrong shape (2-D included), fewer than 4 columns, lengths that
        differ, an ``n_planets`` count below 0 or above P, ``threads`` out
        of range, a ``star_mass`` Quantity that is not a mass;
        `PhysicalDomainError` with ``errors="raise"``.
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
    x: Any = samples
    if (
        type(x) is _ndarray
        and x.dtype is _float64
        and x.ndim == 3
        and type(star_mass) is float
        and n_planets is None
        and threads is None
        and not progress
        and errors in ERRORS
    ):
        # The common call, a float64 (N, P, k) array and one star mass: the
        # same native calls without the general argument handling.
        n, p, k = x.shape
        if k >= 4 and errors != "raise":
            masses = np.array((star_mass,))
            counts = _all_planets(p)
            out = np.empty(n, dtype=np.int8)
            nthreads = 1 if n <= _ONE_THREAD else _usable_cpus()
            signals = threading.get_ident() == threading.main_thread().ident
            scan = _native.classify_samples(
                x, masses, counts, out, nthreads, 0, signals, None, errors == "warn"
            )
            if scan is not None:
                report_domain(scan, n, errors, "classify_samples", _samples_label(False, 0))
            return out
    if np is None:
        _load_numpy()
    check_errors(errors, "classify_samples")
    if _is_dask(samples) or _is_dask(star_mass) or _is_dask(n_planets):
        return _classify_dask(samples, star_mass, n_planets, threads, errors)
    return _classify(samples, star_mass, n_planets, threads, progress, errors)


def _classify(
    samples: Any,
    star_mass: Any,
    n_planets: Any,
    threads: Optional[SupportsIndex],
    progress: bool,
    errors: Errors,
    first_index: int = 0,
) -> np.ndarray:
    # classify_samples() of in-memory arrays; messages name sample i as
    # first_index + i (a dask chunk names the index in the whole array).
    _refuse_named_input(samples)
    arr = _as_float64(samples, "samples")
    if arr.ndim == 2:
        raise ValueError(_two_d_message(arr.shape))
    _check_samples_shape(arr.shape)
    n, max_planets = arr.shape[0], arr.shape[1]
    per_sample = is_quantity(star_mass) or np.ndim(star_mass) != 0
    masses = _star_masses(as_numbers(star_mass, "star_mass", "classify_samples"), n)
    counts = _planet_counts(n_planets, n, max_planets, first_index)
    nthreads = _threads(threads)
    label = _samples_label(per_sample, first_index)
    return _classify_block(
        arr, masses, counts, nthreads, progress, errors, "classify_samples", label, first_index
    )


def _samples_label(per_sample: bool, first_index: int) -> Label:
    """How classify_samples' messages name a value: its place in samples,
    or the star mass (per sample when one was given per sample)."""

    def label(field: int, sample: int, planet: int) -> str:
        sample += first_index
        if field == 3:
            return f"star_mass[{sample}]" if per_sample else "star_mass"
        return f"samples[{sample}, {planet}, {COLUMNS[field]}] ({FIELDS[field]})"

    return label


# Samples that one thread classifies by itself (the native work is handed
# out in batches of 64 samples).
_ONE_THREAD = 64

# A one-element int64 array per planet count P, for calls that use every
# planet row: the native call applies a one-element array to every sample.
_ALL_PLANETS: "dict[int, np.ndarray]" = {}


def _all_planets(p: int) -> np.ndarray:
    try:
        return _ALL_PLANETS[p]
    except KeyError:
        counts = np.array((p,), dtype=np.int64)
        counts.flags.writeable = False
        if len(_ALL_PLANETS) < 64:
            _ALL_PLANETS[p] = counts
        return counts


def _classify_block(
    samples: Union[np.ndarray, Tuple[np.ndarray, np.ndarray, np.ndarray]],
    masses: np.ndarray,
    counts: np.ndarray,
    nthreads: int,
    progress: bool,
    errors: str,
    where: str,
    label: Label,
    first_index: int = 0,
) -> np.ndarray:
    """Codes of samples whose arguments are checked: an (N, P, k) float64
    array of planet rows, or three (N, P) float64 arrays (period,
    semi-amplitude, eccentricity), each read in place, classified in one
    native call (a star mass or a count of one element applies to every
    sample). Every entry point of many samples ends here; messages name
    sample i as first_index + i. The domain check: with errors="raise" a
    scan of its own first, so that nothing is classified; with "warn" the
    native call checks each sample as it classifies it (one read of the
    block) and the warnings follow; none with "ignore"."""
    n = samples[0].shape[0] if isinstance(samples, tuple) else samples.shape[0]
    if errors == "raise":
        scan = _native.scan_domain(samples, masses, counts)
        if scan is not None:
            report_domain(scan, n, errors, where, label)
    out = np.empty(n, dtype=np.int8)
    # Signal handlers run on the main thread only: elsewhere the call does
    # not take the interpreter lock to look for them.
    signals = threading.get_ident() == threading.main_thread().ident
    bar = _Progress(n) if progress else None
    try:
        scan = _native.classify_samples(
            samples,
            masses,
            counts,
            out,
            nthreads,
            first_index,
            signals,
            bar and bar.to,
            errors == "warn",
        )
        if bar is not None:
            bar.to(n)
    finally:
        if bar is not None:
            bar.close()
    if scan is not None:
        report_domain(scan, n, errors, where, label)
    return out


def _refuse_named_input(samples: Any) -> None:
    """A DataFrame or a Quantity holds columns of different quantities (and
    units): the named entry point takes them one by one."""
    if is_pandas(samples) and samples.__class__.__name__ == "DataFrame":
        raise TypeError(
            "classify_samples(): samples is a pandas DataFrame, whose columns "
            "classify_samples cannot tell apart; pass its columns by name: "
            'novaru.amd_stability(period=df[["P1", "P2"]], semi_amplitude=df[["K1", "K2"]], '
            'eccentricity=df[["e1", "e2"]], star_mass=...)'
        )
    if is_quantity(samples):
        raise TypeError(
            f"classify_samples(): samples is an astropy Quantity (in {samples.unit}), but its "
            "columns are quantities of different units; pass each quantity with its unit to "
            "novaru.amd_stability(period=..., semi_amplitude=..., eccentricity=..., "
            "star_mass=...)"
        )


def _two_d_message(shape: Tuple[int, ...]) -> str:
    return (
        f"classify_samples(): samples has shape {tuple(shape)}; it takes an (N, P, k) "
        "array of N samples of P planet rows each. A 2-D array is ambiguous: an emcee "
        f"flat chain of {shape[0]} samples would be read as one system of {shape[0]} "
        "planets. For samples with one column per parameter, name the columns: "
        "novaru.amd_stability(period=chain[:, [0, 5]], semi_amplitude=chain[:, [1, 6]], "
        "eccentricity=chain[:, [2, 7]], star_mass=1.0). For one system of planet rows, "
        "use novaru.amd_stability(...) or tellamir.AMD_stable(rows, star_mass), or pass "
        "samples[np.newaxis] (shape (1, P, k))."
    )


# ------------------------------------------------------------------ dask


def _classify_chunk(
    block: np.ndarray, masses: Any, counts: Any, index: np.ndarray, threads: int, errors: Errors
) -> np.ndarray:
    # `index`: the indices of the chunk's samples in the whole array. A
    # worker process may not have imported NumPy for novaru yet.
    if np is None:
        _load_numpy()
    first = int(index[0]) if len(index) else 0
    codes: np.ndarray = _classify(block, masses, counts, threads, False, errors, first)
    return codes


def _classify_dask(
    samples: Any,
    star_mass: Any,
    n_planets: Any,
    threads: Optional[SupportsIndex],
    errors: Errors = "warn",
) -> Any:
    da: Any = importlib.import_module("dask.array")

    x = samples if _is_dask(samples) else da.asarray(np.asarray(samples))
    _check_real(np.dtype(x.dtype), "samples")
    _check_samples_shape(x.shape)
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
        errors=errors,
        dtype=np.int8,
        concatenate=True,
        meta=np.empty((0,), dtype=np.int8),
    )
