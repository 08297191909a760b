"""AMD stability by name: ``amd_stability`` and ``amd_stability_report``.

Each quantity is its own keyword argument, in its own unit, so that no
column can be read as another: planet quantities have shape
``(..., n_planets)``, the star mass shape ``(...)``, and they broadcast as
NumPy arrays do. Lists, NumPy arrays, pandas Series and DataFrame columns
and astropy Quantities are accepted. The codes come from the same native
procedure as ``tellamir.AMD_stable`` and ``classify_samples``, which reads
each quantity in place as the planet rows it reads from one array.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Optional, Sequence, SupportsIndex, Tuple, Union, overload

from novaru import batch
from novaru.inputs import FIELDS, as_numbers, check_errors, is_pandas
from novaru.report import StabilityReport, check_domain, stability_report

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike

__all__ = ["amd_stability", "amd_stability_report"]

_PLANET_FIELDS = FIELDS[:3]


def _array(x: Any, name: str, where: str) -> np.ndarray:
    if x is None:
        raise TypeError(f"{where}(): {name} is required")
    if type(x) in (list, float):  # the usual call, read by NumPy directly
        try:
            numpy = batch._np()
            a: np.ndarray = numpy.array(x, dtype=numpy.float64)
            return a
        except (TypeError, ValueError):
            pass  # refused or explained by the general conversion below
    return batch._as_float64(as_numbers(x, name, where), name)


def _where_in(batch_shape: Tuple[int, ...], sample: int) -> str:
    if not batch_shape:
        return ""
    index = tuple(int(i) for i in batch._np().unravel_index(sample, batch_shape))
    return f"system {index[0] if len(index) == 1 else index}, "


@overload
def amd_stability(
    *,
    period: Sequence[float],
    semi_amplitude: Sequence[float],
    eccentricity: Union[Sequence[float], float],
    star_mass: float,
    n_planets: Optional[int] = None,
    errors: batch.Errors = "warn",
    threads: Optional[SupportsIndex] = None,
) -> int: ...


@overload
def amd_stability(
    *,
    period: ArrayLike,
    semi_amplitude: ArrayLike,
    eccentricity: ArrayLike,
    star_mass: ArrayLike,
    n_planets: Union[ArrayLike, SupportsIndex, None] = None,
    errors: batch.Errors = "warn",
    threads: Optional[SupportsIndex] = None,
) -> Any: ...


def amd_stability(
    *,
    period: ArrayLike,
    semi_amplitude: ArrayLike,
    eccentricity: ArrayLike,
    star_mass: ArrayLike,
    n_planets: Union[ArrayLike, SupportsIndex, None] = None,
    errors: batch.Errors = "warn",
    threads: Optional[SupportsIndex] = None,
) -> Any:
    """AMD stability code of one planetary system or of many, by name.

    The code of each system is ``tellamir.AMD_stable`` of its planets,
    computed by the same native procedure (and on several threads, as
    ``classify_samples`` does).

    Parameters
    ----------
    period : array_like, shape (..., n_planets)
        Orbital periods [days] (an astropy Quantity of time is converted).
    semi_amplitude : array_like, shape (..., n_planets)
        Radial-velocity semi-amplitudes K [m/s] (a Quantity of speed is
        converted).
    eccentricity : array_like, shape (..., n_planets)
        Eccentricities, in [0, 1) (a dimensionless Quantity, such as a
        percentage, is converted).
    star_mass : array_like, shape (...)
        Mass of the star [solar masses] (a Quantity of mass is converted).
    n_planets : array_like of int, shape (...), optional
        System ``i`` is made of its first ``n_planets[i]`` planets (for
        samplers that pad the rest; those are not read). Default: all.
    errors : {"warn", "raise", "ignore"}, default "warn"
        What to do about values outside the physical domain (see Notes):
        issue a `PhysicalDomainWarning` and compute anyway, raise a
        `PhysicalDomainError` before any work, or say nothing.
    threads : int, optional
        Threads to split the work over (default: every usable CPU).

    Returns
    -------
    int or numpy.ndarray of int8, shape (...)
        The codes: 0 stable, 1 collision, 2 too close, 3 resonance overlap
        (-1 for a system with ``n_planets == 0``). A Python int when the
        broadcast shape is ``()``, one system.

    Raises
    ------
    TypeError
        A quantity that is not made of real numbers, or missing.
    ValueError
        Shapes that do not broadcast, a Quantity of the wrong dimension
        (naming the argument), an ``n_planets`` count out of range, an
        ``errors`` that is none of the three; `PhysicalDomainError` with
        ``errors="raise"``.

    Warns
    -----
    PhysicalDomainWarning
        With ``errors="warn"``: for each quantity with values outside the
        physical domain, the first of them (argument, system, planet and
        value) and how many there are.

    Notes
    -----
    The four quantities broadcast together as NumPy arrays do, the star
    mass against the leading axes of the planet quantities: for instance
    periods of shape (N, 3) with one star mass, or one eccentricity for
    every planet. Lists, NumPy arrays, pandas Series and DataFrames (a
    DataFrame's columns are planets: ``df[["P1", "P2"]]``; missing values
    are NaN) and astropy Quantities (astropy is imported only then) are
    accepted.

    The physical domain: finite values, positive periods and
    semi-amplitudes, eccentricities in [0, 1), star masses from
    ``novaru.MIN_STAR_MASS`` to ``novaru.MAX_STAR_MASS`` (0.01 to 200)
    solar masses (a mass in kilograms or in Jupiter masses falls outside).
    The AMD criterion is sufficient, not necessary: a system it calls
    unstable may still be long-lived (resonant systems such as GJ 876).
    Masses are minimum masses (sin i = 1) and orbits are taken as coplanar.

    Examples
    --------
    >>> from novaru import amd_stability
    >>> amd_stability(period=[10.0, 30.0], semi_amplitude=[3.0, 3.0],
    ...               eccentricity=[0.05, 0.1], star_mass=1.0)
    0
    >>> import numpy as np
    >>> amd_stability(period=[[10.0, 30.0], [10.0, 10.5]], semi_amplitude=3.0,
    ...               eccentricity=0.1, star_mass=[1.0, 0.8])
    array([0, 2], dtype=int8)
    """
    where = "amd_stability"
    check_errors(errors, where)
    np: Any = batch._np()
    planets = [
        _array(x, name, where)
        for x, name in zip((period, semi_amplitude, eccentricity), _PLANET_FIELDS)
    ]
    mass = _array(star_mass, "star_mass", where)
    shapes = [a.shape or (1,) for a in planets]
    try:
        if shapes[0] == shapes[1] == shapes[2] and mass.shape in ((), shapes[0][:-1]):
            shape = shapes[0]  # the usual call: nothing to broadcast
        else:
            shape = np.broadcast_shapes(*shapes, mass.shape + (1,))
    except ValueError:
        given = ", ".join(f"{name} {a.shape}" for name, a in zip(FIELDS, planets + [mass]))
        raise ValueError(
            f"{where}(): the shapes do not broadcast: {given}; the planet quantities "
            "need shape (..., n_planets) and star_mass shape (...)"
        ) from None
    batch_shape, max_planets = shape[:-1], shape[-1]
    n = math.prod(batch_shape)
    # Each quantity read in place by the native classification, as an (N, P)
    # view (a copy only where the systems' axes cannot be flattened).
    quantities = tuple(np.broadcast_to(a, shape).reshape(n, max_planets) for a in planets)
    # One star mass, or one count, applies to every system natively.
    masses = mass.reshape(1) if mass.ndim == 0 else np.broadcast_to(mass, batch_shape).reshape(n)
    if n_planets is None:
        counts = batch._all_planets(max_planets)
    else:
        c = np.asarray(n_planets)
        batch._check_count_dtype(c.dtype)
        try:
            c = np.broadcast_to(c, batch_shape)
        except ValueError:
            raise ValueError(
                f"{where}(): n_planets has shape {c.shape}, which does not broadcast to the "
                f"systems' shape {batch_shape}"
            ) from None
        counts = batch._planet_counts(c.reshape(n), n, max_planets)

    def label(field: int, sample: int, planet: int) -> str:
        at = _where_in(batch_shape, sample)
        if field == 3:
            return f"star_mass ({at.rstrip(', ')})" if at else "star_mass"
        return f"{FIELDS[field]} ({at}planet {planet})"

    nthreads = 1 if threads is None and n <= batch._ONE_THREAD else batch._threads(threads)
    codes = batch._classify_block(quantities, masses, counts, nthreads, False, errors, where, label)
    return int(codes[0]) if not batch_shape else codes.reshape(batch_shape)


def amd_stability_report(
    data: Any = None,
    /,
    *,
    period: Optional[ArrayLike] = None,
    semi_amplitude: Optional[ArrayLike] = None,
    eccentricity: Optional[ArrayLike] = None,
    star_mass: ArrayLike,
    errors: batch.Errors = "warn",
) -> StabilityReport:
    """The stability report of one planetary system, by name.

    The same report as `stability_report` (every planet as derived, every
    neighbouring pair with its critical values), from quantities named and
    in units as for `amd_stability`.

    Parameters
    ----------
    data : pandas.DataFrame, optional
        One row per planet, with columns ``period``, ``semi_amplitude`` and
        ``eccentricity`` (other columns are ignored); instead of the
        keywords of the same names.
    period, semi_amplitude, eccentricity : array_like, shape (n_planets,)
        Periods [days], semi-amplitudes K [m/s] and eccentricities of the
        planets (astropy Quantities are converted); they broadcast against
        each other (one eccentricity for every planet, say).
    star_mass : float
        Mass of the star [solar masses] (a Quantity is converted).
    errors : {"warn", "raise", "ignore"}, default "warn"
        Values outside the physical domain: warn, raise, or say nothing,
        as for `amd_stability`.

    Returns
    -------
    StabilityReport
        Its code equals ``amd_stability`` of the same arguments.

    Raises
    ------
    TypeError
        A missing quantity, or one given both in `data` and by keyword.
    ValueError
        Shapes that are not one system's, a Quantity of the wrong
        dimension, `PhysicalDomainError` with ``errors="raise"``.

    Examples
    --------
    >>> from novaru import amd_stability_report
    >>> r = amd_stability_report(period=[10.0, 30.0], semi_amplitude=[3.0, 3.0],
    ...                          eccentricity=0.05, star_mass=1.0)
    >>> r.code
    0
    """
    where = "amd_stability_report"
    check_errors(errors, where)
    np: Any = batch._np()
    given = {"period": period, "semi_amplitude": semi_amplitude, "eccentricity": eccentricity}
    if data is not None:
        if not (is_pandas(data) and data.__class__.__name__ == "DataFrame"):
            raise TypeError(
                f"{where}(): the positional argument must be a pandas DataFrame with columns "
                f"period, semi_amplitude and eccentricity, not {type(data).__name__}"
            )
        for name in _PLANET_FIELDS:
            if given[name] is not None:
                raise TypeError(f"{where}(): {name} is given both in the DataFrame and by name")
            if name not in data.columns:
                raise ValueError(
                    f"{where}(): the DataFrame has no column {name!r} (its columns: "
                    f"{', '.join(map(str, data.columns))})"
                )
            given[name] = data[name]
    planets = [_array(given[name], name, where) for name in _PLANET_FIELDS]
    mass = _array(star_mass, "star_mass", where)
    if mass.ndim != 0:
        raise ValueError(
            f"{where}(): star_mass must be one number for one system, not shape {mass.shape}"
        )
    try:
        (n,) = np.broadcast_shapes(*(a.shape or (1,) for a in planets))
    except ValueError:
        shapes = ", ".join(f"{name} {a.shape}" for name, a in zip(FIELDS, planets))
        raise ValueError(
            f"{where}(): the planet quantities must be 1-D, one value per planet, and "
            f"broadcast together: {shapes} (for many systems use amd_stability)"
        ) from None
    columns = [np.broadcast_to(a, (n,)).tolist() for a in planets]
    report = stability_report(
        [[p, k, 0.0, e] for p, k, e in zip(*columns)], float(mass), errors="ignore"
    )
    if errors != "ignore":
        check_domain(
            report,
            errors,
            where,
            lambda field, _, planet: "star_mass" if field == 3 else f"{FIELDS[field]}[{planet}]",
        )
    return report
