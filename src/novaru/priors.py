"""Priors that reject AMD-unstable proposals, for emcee, RadVel and other samplers.

`AMDStabilityPrior` is a vectorised log-prior: given the parameter vectors
of many samples at once (emcee's ``vectorize=True``, or a whole chain) it
returns 0 for each sample whose planetary system is AMD-stable and -inf for
the others. `PlanetColumns` says where each planet's period, semi-amplitude
and eccentricity sit in the parameter vector, in the parameterisations that
radial-velocity fits use.

`RadVelAMDPrior` is the same prior as a RadVel prior object: RadVel's own
basis conversion turns its parameters, in whichever fitting basis, into
period, semi-amplitude and eccentricity.

Both classify with the native procedure of ``classify_samples`` (so, with
``tellamir.AMD_stable``), all samples of a call in one native call. Neither
emcee nor RadVel is imported by this module.

The criterion is sufficient, not necessary: a system that it calls unstable
may still be long-term stable (for example in a mean-motion resonance), so
this prior removes such systems from a posterior on the criterion's
assumptions (minimum masses, sin i = 1, coplanar orbits). Say so where
results rest on it.
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass, fields
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Mapping,
    Optional,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    Tuple,
    Union,
    overload,
)

import numpy as np

from novaru.batch import classify_samples

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["PlanetColumns", "AMDStabilityPrior", "RadVelAMDPrior"]

# The ways a planet's eccentricity can be given: column fields that go
# together (empty for circular orbits).
_ECCENTRICITY_FORMS: Tuple[Tuple[str, ...], ...] = (
    ("eccentricity",),
    ("sqrt_e_cos_omega", "sqrt_e_sin_omega"),
    ("e_cos_omega", "e_sin_omega"),
)


def _planet_rows(period: Any, semi_amplitude: Any, eccentricity: Any) -> NDArray[np.float64]:
    """(N, n) arrays of P [d], K [m/s] and e as an (N, n, 4) block of planet rows."""
    rows = np.zeros(np.broadcast(period, semi_amplitude, eccentricity).shape + (4,))
    rows[..., 0] = period
    rows[..., 1] = semi_amplitude
    rows[..., 3] = eccentricity
    return rows


def _stability_codes(rows: NDArray[np.float64], star_mass: Any) -> NDArray[np.int8]:
    """Stability codes of an (N, n, 4) block of planet rows around a star of
    star_mass solar masses (a number or one per sample).

    The one place where the priors call the native classification.
    """
    codes: NDArray[np.int8] = classify_samples(rows, star_mass)
    return codes


def _log_prior(rows: NDArray[np.float64], star_mass: Any) -> NDArray[np.float64]:
    """0 for each AMD-stable sample of an (N, n, 4) block of planet rows and
    -inf for the others, and for samples outside the physical domain (a
    non-finite value, P <= 0, K <= 0, e outside [0, 1), star mass <= 0),
    which are not classified. (Comparisons with NaN are false.)"""
    p, k, e = rows[..., 0], rows[..., 1], rows[..., 3]
    physical = np.all(
        (p > 0.0) & (p < np.inf) & (k > 0.0) & (k < np.inf) & (e >= 0.0) & (e < 1.0), axis=-1
    ) & ((star_mass > 0.0) & (star_mass < np.inf))
    if physical.all():  # the usual case: no copy
        return np.where(_stability_codes(rows, star_mass) == 0, 0.0, -np.inf)
    out = np.full(physical.shape, -np.inf)
    if physical.any():
        masses = star_mass if np.ndim(star_mass) == 0 else star_mass[physical]
        out[physical] = np.where(_stability_codes(rows[physical], masses) == 0, 0.0, -np.inf)
    return out


def _column(value: object, name: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"PlanetColumns: {name} must be a column index (an int), not {value!r}")
    try:
        index = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"PlanetColumns: {name} must be a column index (an int), not {value!r}"
        ) from None
    if index < 0:
        raise ValueError(f"PlanetColumns: {name} must be a column index >= 0, not {index}")
    return index


@dataclass(frozen=True)
class PlanetColumns:
    """Where one planet's elements sit in a sampler's parameter vector.

    Each field is a column index into the parameter vector (0-based). Give
    the period as ``period`` or ``log_period``, the semi-amplitude as
    ``semi_amplitude`` or ``log_semi_amplitude``, and the eccentricity in
    one of the forms below, or ``circular=True``. Columns not named here
    (time of conjunction, offsets, jitter, ...) are not read.

    Parameters
    ----------
    period : int, optional
        Column of the orbital period P [days].
    log_period : int, optional
        Column of ln P (natural logarithm, P in days).
    semi_amplitude : int, optional
        Column of the semi-amplitude K [m/s].
    log_semi_amplitude : int, optional
        Column of ln K (K in m/s).
    eccentricity : int, optional
        Column of e.
    sqrt_e_cos_omega, sqrt_e_sin_omega : int, optional
        Columns of sqrt(e) cos(omega) and sqrt(e) sin(omega), the usual
        parameterisation of RV fits (uniform in both gives a uniform prior
        on e): e = (sqrt(e) cos)^2 + (sqrt(e) sin)^2.
    e_cos_omega, e_sin_omega : int, optional
        Columns of e cos(omega) and e sin(omega): e = hypot of the two.
    circular : bool, default False
        The orbit is circular (e = 0); no eccentricity column.

    Raises
    ------
    TypeError
        A column that is not an int (bool included), or `circular` not a bool.
    ValueError
        A negative column, none or two of the period or amplitude fields,
        no eccentricity form or more than one, half of a pair, or a column
        named twice.

    Examples
    --------
    >>> PlanetColumns(period=0, semi_amplitude=1, sqrt_e_cos_omega=2, sqrt_e_sin_omega=3)
    PlanetColumns(period=0, semi_amplitude=1, sqrt_e_cos_omega=2, sqrt_e_sin_omega=3)
    >>> PlanetColumns(log_period=5, log_semi_amplitude=6, circular=True).columns()
    (5, 6)
    """

    period: Optional[int] = None
    log_period: Optional[int] = None
    semi_amplitude: Optional[int] = None
    log_semi_amplitude: Optional[int] = None
    eccentricity: Optional[int] = None
    sqrt_e_cos_omega: Optional[int] = None
    sqrt_e_sin_omega: Optional[int] = None
    e_cos_omega: Optional[int] = None
    e_sin_omega: Optional[int] = None
    circular: bool = False

    def __post_init__(self) -> None:
        given: Dict[str, int] = {}
        for f in fields(self):
            value = getattr(self, f.name)
            if f.name == "circular":
                if not isinstance(value, bool):
                    raise TypeError(f"PlanetColumns: circular must be True or False, not {value!r}")
            elif value is not None:
                given[f.name] = _column(value, f.name)
                object.__setattr__(self, f.name, given[f.name])
        for pair in (("period", "log_period"), ("semi_amplitude", "log_semi_amplitude")):
            named = [name for name in pair if name in given]
            if len(named) != 1:
                raise ValueError(
                    f"PlanetColumns: give exactly one of {pair[0]} and {pair[1]}, "
                    f"not {' and '.join(named) or 'neither'}"
                )
        forms = [form for form in _ECCENTRICITY_FORMS if any(name in given for name in form)]
        if self.circular:
            forms.append(())
        if len(forms) != 1:
            raise ValueError(
                "PlanetColumns: give the eccentricity in exactly one form (eccentricity; "
                "sqrt_e_cos_omega and sqrt_e_sin_omega; e_cos_omega and e_sin_omega; or "
                f"circular=True), not {len(forms)}"
            )
        missing = [name for name in forms[0] if name not in given]
        if missing:
            raise ValueError(f"PlanetColumns: {forms[0][0]} needs {missing[0]} as well")
        columns = list(given.values())
        repeated = sorted({c for c in columns if columns.count(c) > 1})
        if repeated:
            raise ValueError(f"PlanetColumns: column {repeated[0]} is named twice")

    def __repr__(self) -> str:
        shown = [
            f"{f.name}={getattr(self, f.name)!r}"
            for f in fields(self)
            if getattr(self, f.name) is not None and getattr(self, f.name) is not False
        ]
        return f"PlanetColumns({', '.join(shown)})"

    def columns(self) -> Tuple[int, ...]:
        """The columns that this planet's elements are read from, in field order."""
        return tuple(
            value
            for f in fields(self)
            if f.name != "circular" and (value := getattr(self, f.name)) is not None
        )

    def elements(self, theta: Any) -> Tuple[Any, Any, Any]:
        """Period [d], semi-amplitude [m/s] and eccentricity from parameter vectors.

        Parameters
        ----------
        theta : numpy.ndarray, shape (..., ndim)
            Parameter vectors, float64.

        Returns
        -------
        tuple of numpy.ndarray, each of shape (...)
            P, K and e of this planet in each parameter vector.
        """
        p = (
            theta[..., self.period]
            if self.period is not None
            else np.exp(theta[..., self.log_period])
        )
        if self.semi_amplitude is not None:
            k = theta[..., self.semi_amplitude]
        else:
            k = np.exp(theta[..., self.log_semi_amplitude])
        if self.eccentricity is not None:
            e = theta[..., self.eccentricity]
        elif self.sqrt_e_cos_omega is not None:
            c, s = theta[..., self.sqrt_e_cos_omega], theta[..., self.sqrt_e_sin_omega]
            e = c * c + s * s
        elif self.e_cos_omega is not None:
            e = np.hypot(theta[..., self.e_cos_omega], theta[..., self.e_sin_omega])
        else:
            e = np.zeros(theta.shape[:-1])
        return p, k, e


def _planet_columns(planet: object, j: int) -> PlanetColumns:
    if isinstance(planet, PlanetColumns):
        return planet
    if isinstance(planet, Mapping):
        try:
            return PlanetColumns(**planet)
        except TypeError as e:  # an unknown field name
            raise TypeError(f"planets[{j}]: {e}") from None
    raise TypeError(
        f"planets[{j}] must be a PlanetColumns or a mapping of its fields, not "
        f"{type(planet).__name__}"
    )


def _star_mass(value: object) -> float:
    try:
        if isinstance(value, (str, bytes)):
            raise TypeError
        mass = float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"star_mass must be a number [solar masses], not {value!r}") from None
    if not (math.isfinite(mass) and mass > 0.0):
        raise ValueError(f"star_mass must be a positive number [solar masses], not {mass!r}")
    return mass


class AMDStabilityPrior:
    """Log-prior of AMD stability: 0 for a stable system, -inf otherwise.

    Vectorised: one call classifies every sample it is given, in one native
    call (the procedure of ``classify_samples`` and ``tellamir.AMD_stable``).
    Use it as emcee's log-probability with ``vectorize=True``, or add it to
    any log-posterior; a sample that it rejects needs no likelihood.

    Parameters
    ----------
    planets : sequence of PlanetColumns (or of mappings of its fields)
        One entry per planet: the columns of the parameter vector that hold
        its period, semi-amplitude and eccentricity (see `PlanetColumns`).
        The order of the planets does not matter.
    star_mass : float, optional
        The star mass [solar masses], fixed.
    star_mass_column : int, optional
        Or the column of the parameter vector that holds the star mass
        [solar masses], when it is sampled. Give exactly one of the two.

    Raises
    ------
    ValueError
        No planets, a column named by two planets, a star mass that is not
        positive and finite, or both or neither of `star_mass` and
        `star_mass_column`.
    TypeError
        A planet entry or a star mass of the wrong type.

    See Also
    --------
    RadVelAMDPrior : the same prior for RadVel fits.
    novaru.classify_samples : stability codes of arrays of planet rows.

    Notes
    -----
    A sample outside the physical domain (a non-finite element, P <= 0,
    K <= 0, e outside [0, 1), a sampled star mass <= 0) gets -inf without
    being classified; so does every sample whose code is not 0 (collision,
    too close, resonance overlap). The criterion takes minimum masses
    (sin i = 1) and coplanar orbits; it is sufficient for stability, not
    necessary (resonant systems such as GJ 876 are long-term stable yet
    not AMD-stable), so state that the posterior is conditioned on AMD
    stability.

    Examples
    --------
    Two planets, each as (P, K, sqrt(e) cos w, sqrt(e) sin w), then an
    offset and a jitter, around a star of 0.87 solar masses:

    >>> import numpy as np
    >>> from novaru.priors import AMDStabilityPrior, PlanetColumns
    >>> prior = AMDStabilityPrior(
    ...     [PlanetColumns(period=0, semi_amplitude=1, sqrt_e_cos_omega=2, sqrt_e_sin_omega=3),
    ...      PlanetColumns(period=4, semi_amplitude=5, sqrt_e_cos_omega=6, sqrt_e_sin_omega=7)],
    ...     star_mass=0.87)
    >>> theta = np.array([[10.0, 3.0, 0.1, 0.2, 30.0, 3.0, 0.0, 0.3, 0.0, 1.0],
    ...                   [10.0, 3.0, 0.9, 0.0, 12.0, 3.0, 0.9, 0.0, 0.0, 1.0]])
    >>> prior(theta)
    array([  0., -inf])
    >>> prior.codes(theta)
    array([0, 3], dtype=int8)
    >>> prior(theta[0])
    0.0
    """

    def __init__(
        self,
        planets: Sequence[Union[PlanetColumns, Mapping[str, Any]]],
        *,
        star_mass: Optional[SupportsFloat] = None,
        star_mass_column: Optional[SupportsIndex] = None,
    ) -> None:
        if isinstance(planets, (str, bytes, Mapping, PlanetColumns)):
            raise TypeError("planets must be a sequence of PlanetColumns, one per planet")
        self.planets: Tuple[PlanetColumns, ...] = tuple(
            _planet_columns(p, j) for j, p in enumerate(planets)
        )
        if not self.planets:
            raise ValueError("planets is empty: give the columns of at least one planet")
        if (star_mass is None) == (star_mass_column is None):
            raise ValueError("give exactly one of star_mass and star_mass_column")
        self.star_mass: Optional[float] = None if star_mass is None else _star_mass(star_mass)
        self.star_mass_column: Optional[int] = (
            None if star_mass_column is None else _column(star_mass_column, "star_mass_column")
        )
        owner: Dict[int, str] = {}
        for j, planet in enumerate(self.planets):
            for c in planet.columns():
                if c in owner:
                    raise ValueError(f"column {c} belongs to {owner[c]} and to planets[{j}]")
                owner[c] = f"planets[{j}]"
        if self.star_mass_column is not None and self.star_mass_column in owner:
            raise ValueError(
                f"star_mass_column {self.star_mass_column} also belongs to "
                f"{owner[self.star_mass_column]}"
            )
        self._needed = max(list(owner) + [self.star_mass_column or 0]) + 1

    def __repr__(self) -> str:
        star = (
            f"star_mass={self.star_mass!r}"
            if self.star_mass is not None
            else f"star_mass_column={self.star_mass_column!r}"
        )
        return f"AMDStabilityPrior({list(self.planets)!r}, {star})"

    def _parameters(self, theta: ArrayLike) -> NDArray[np.float64]:
        a = np.asarray(theta)
        if a.dtype.kind not in "iuf":
            raise TypeError(f"theta must hold real numbers, not {a.dtype}")
        if a.ndim == 0 or a.shape[-1] < self._needed:
            raise ValueError(
                f"theta has shape {a.shape}; its last axis must hold the parameter vector, "
                f"with at least {self._needed} columns (the highest column named is "
                f"{self._needed - 1})"
            )
        return a.astype(np.float64, copy=False)

    def _rows(self, theta: ArrayLike) -> Tuple[NDArray[np.float64], Any, Tuple[int, ...]]:
        """The samples as an (N, n_planets, 4) block of planet rows, the star
        mass (a number or an (N,) array) and the leading shape of theta."""
        a = self._parameters(theta)
        lead = a.shape[:-1]
        flat = a.reshape(-1, a.shape[-1])
        rows = np.zeros((flat.shape[0], len(self.planets), 4))
        for j, planet in enumerate(self.planets):
            rows[:, j, 0], rows[:, j, 1], rows[:, j, 3] = planet.elements(flat)
        m = self.star_mass if self.star_mass_column is None else flat[:, self.star_mass_column]
        return rows, m, lead

    def elements(
        self, theta: ArrayLike
    ) -> Tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], Any]:
        """Period, semi-amplitude, eccentricity and star mass of each sample.

        Parameters
        ----------
        theta : array_like, shape (..., ndim)
            Parameter vectors.

        Returns
        -------
        period, semi_amplitude, eccentricity : numpy.ndarray, shape (..., n_planets)
            P [days], K [m/s] and e of every planet, in the order of `planets`.
        star_mass : float or numpy.ndarray of shape (...)
            The star mass [solar masses].
        """
        rows, m, lead = self._rows(theta)
        shape = lead + (len(self.planets),)
        p, k, e = (rows[..., c].reshape(shape) for c in (0, 1, 3))
        return p, k, e, m if np.ndim(m) == 0 else np.reshape(m, lead)

    def codes(self, theta: ArrayLike) -> NDArray[np.int8]:
        """AMD stability code of each sample (0 stable, 1 collision, 2 too
        close, 3 resonance overlap), as ``tellamir.AMD_stable`` gives it.

        Parameters
        ----------
        theta : array_like, shape (..., ndim)
            Parameter vectors, for example an emcee chain
            (``sampler.get_chain()``, shape (steps, walkers, ndim), or
            ``get_chain(flat=True)``).

        Returns
        -------
        numpy.ndarray of int8, shape (...)
            The codes. Values outside the physical domain are classified as
            they are (no domain check here).
        """
        rows, m, lead = self._rows(theta)
        return np.reshape(_stability_codes(rows, m), lead)

    @overload
    def __call__(self, theta: Sequence[float]) -> float: ...
    @overload
    def __call__(self, theta: ArrayLike) -> Union[float, NDArray[np.float64]]: ...
    def __call__(self, theta: ArrayLike) -> Union[float, NDArray[np.float64]]:
        """The log-prior of each sample: 0.0 when AMD-stable, else -inf.

        Parameters
        ----------
        theta : array_like, shape (ndim,) or (..., ndim)
            One parameter vector, or many (emcee's ``vectorize=True`` passes
            shape (nwalkers, ndim)).

        Returns
        -------
        float or numpy.ndarray of float64, shape (...)
            A float for one parameter vector.
        """
        rows, m, lead = self._rows(theta)
        out = _log_prior(rows, m)
        return float(out[0]) if lead == () else out.reshape(lead)


class RadVelAMDPrior:
    """RadVel prior that rejects AMD-unstable proposals.

    Append it to a ``radvel.Posterior``'s ``priors``: its log-prior is 0
    when the planets of the proposal form an AMD-stable system around the
    star, and -inf otherwise. RadVel's own basis conversion
    (``params.basis.v_to_synth``) turns the proposal, in whichever fitting
    basis, into period, eccentricity and semi-amplitude, so every RadVel
    basis works.

    Parameters
    ----------
    star_mass : float
        The star mass [solar masses].
    planets : sequence of int, optional
        RadVel's planet numbers (1, 2, ...) to test together; default: every
        planet of the model.

    Raises
    ------
    ValueError
        A star mass that is not positive and finite, no planets or a planet
        number below 1 (when the prior is called: a number above the
        model's planets).

    See Also
    --------
    AMDStabilityPrior : the vectorised prior for emcee and other samplers.

    Notes
    -----
    For RadVel's nested samplers the prior is an extra constraint
    (``extra_constraint = True``), not a prior transform: give every
    parameter its own prior as well. There it returns -1e100 instead of
    -inf. A proposal outside the physical domain (K <= 0, e outside
    [0, 1), ...) is rejected like an unstable one. The criterion is
    sufficient for stability, not necessary (see `AMDStabilityPrior`).

    Examples
    --------
    >>> from novaru.priors import RadVelAMDPrior
    >>> RadVelAMDPrior(0.874)
    RadVelAMDPrior(star_mass=0.874)

    With a ``radvel.Posterior`` ``post``::

        post.priors += [RadVelAMDPrior(star_mass=0.874)]
    """

    #: An extra constraint on parameters that have their own priors
    #: (RadVel's nested sampling reads this).
    extra_constraint = True

    def __init__(self, star_mass: SupportsFloat, planets: Optional[Sequence[int]] = None) -> None:
        self.star_mass = _star_mass(star_mass)
        self.planets: Optional[Tuple[int, ...]] = None
        if planets is not None:
            numbers = tuple(_column(n, "planets") for n in planets)
            if not numbers or min(numbers) < 1 or len(set(numbers)) != len(numbers):
                raise ValueError(
                    f"planets must be distinct RadVel planet numbers (1, 2, ...), not {planets!r}"
                )
            self.planets = numbers

    def __repr__(self) -> str:
        shown = "" if self.planets is None else f", planets={list(self.planets)!r}"
        return f"RadVelAMDPrior(star_mass={self.star_mass!r}{shown})"

    def __str__(self) -> str:
        which = "all planets" if self.planets is None else f"planets {list(self.planets)}"
        return f"AMD stability of {which} around a star of {self.star_mass:g} solar masses"

    def _numbers(self, num_planets: int) -> Tuple[int, ...]:
        numbers = self.planets or tuple(range(1, num_planets + 1))
        if not numbers or max(numbers) > num_planets:
            raise ValueError(
                f"RadVelAMDPrior: planets {list(numbers)} do not fit a model of "
                f"{num_planets} planet(s)"
            )
        return numbers

    def __call__(self, params: Any, vector: Any, finite: bool = False) -> float:
        """The log-prior of the proposal: 0.0 when AMD-stable, else -inf.

        Parameters
        ----------
        params : radvel.Parameters
            The model's parameters (their basis converts the proposal).
        vector : radvel.model.Vector
            The proposal, in the fitting basis.
        finite : bool, default False
            Return -1e100 instead of -inf (RadVel's nested samplers ask so).

        Returns
        -------
        float
        """
        basis = params.basis
        synth = basis.v_to_synth(vector)  # rows of value, vary, scale, linear
        numbers = self._numbers(basis.num_planets)
        rows = [[vector.indices[f"{name}{n}"] for n in numbers] for name in ("per", "k", "e")]
        p, k, e = (synth[r, 0][np.newaxis] for r in rows)
        log_prior = float(_log_prior(_planet_rows(p, k, e), self.star_mass)[0])
        return -1e100 if finite and log_prior == -math.inf else log_prior

    def transform(self, u: Any) -> Any:
        """Not a prior transform (raises NotImplementedError): see Notes."""
        raise NotImplementedError(
            "RadVelAMDPrior is an extra constraint on parameters that have their own "
            "priors, not a prior transform"
        )

    def codes(self, chain: Any, params: Any) -> NDArray[np.int8]:
        """AMD stability code of every sample of a RadVel chain.

        Parameters
        ----------
        chain : pandas.DataFrame
            Samples in the fitting basis, one column per varied parameter,
            as ``radvel.mcmc`` returns them.
        params : radvel.Parameters
            The fit's parameters (``post.params``): the values of the
            parameters that were held fixed, and the basis whose
            ``to_synth`` converts the chain.

        Returns
        -------
        numpy.ndarray of int8, shape (len(chain),)
            0 stable, 1 collision, 2 too close, 3 resonance overlap.
        """
        chain = chain.copy()
        for name, parameter in params.items():
            if name not in chain.columns:
                chain[name] = parameter.value
        basis = params.basis
        synth = basis.to_synth(chain)
        numbers = self._numbers(basis.num_planets)
        p, k, e = (
            np.column_stack([np.asarray(synth[f"{name}{n}"], dtype=np.float64) for n in numbers])
            for name in ("per", "k", "e")
        )
        return _stability_codes(_planet_rows(p, k, e), self.star_mass)
