"""Why a planetary system is AMD-stable or not: the per-pair stability report.

`stability_report` runs the very procedure behind ``tellamir.AMD_stable``
(one native implementation), but records every planet and every pair of
neighbouring planets with the values the decision compares, so that the
report can never disagree with the code.
"""

from __future__ import annotations

import importlib
import math
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Final,
    List,
    Literal,
    NamedTuple,
    Optional,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    Tuple,
    Union,
)

from novaru import _native
from novaru._format import CODE_NAMES
from novaru._format import json_safe as _json_value
from novaru._format import table as _table
from novaru.inputs import COLUMNS, FIELDS, Label, check_errors, report_domain
from novaru.masses import minimum_mass

if TYPE_CHECKING:
    import numpy as np

# What AMD_stable accepts: numbers with __float__ or __index__, rows as
# sequences of them or NumPy arrays, or one 2-D array.
_Real = Union[SupportsFloat, SupportsIndex]

__all__ = ["stability_report", "StabilityReport", "Planet", "Pair", "CODE_NAMES"]

# What the innermost test's star_test value means.
STAR_TEST_NAMES = {0: "passes", 1: "fails", -1: "undecided"}


class Planet(NamedTuple):
    """One planet as the procedure derives it (in period order).

    Attributes
    ----------
    index : int
        The planet's row in the input.
    period : float
        Period P [days], as read.
    semi_amplitude : float
        Radial-velocity semi-amplitude K [m/s], as read.
    eccentricity : float
        Eccentricity e, as read.
    mass_ratio : float
        mu: minimum planet mass (sin i = 1) over star mass.
    minimum_mass_earth, minimum_mass_jupiter : float
        m sin i = mu times the star mass, in Earth and in Jupiter masses
        (IAU 2015 nominal values; see `novaru.masses`).
    semi_major_axis : float
        a [AU].
    circular_angular_momentum : float
        Lambda = mu sqrt(a), the factor M sqrt(GM) left out.

    Notes
    -----
    The field ``index`` hides the tuple method of that name.
    """

    index: int  # type: ignore[assignment]  # the input row (shadows tuple.index)
    period: float
    semi_amplitude: float
    eccentricity: float
    mass_ratio: float
    minimum_mass_earth: float
    minimum_mass_jupiter: float
    semi_major_axis: float
    circular_angular_momentum: float


class Pair(NamedTuple):
    """One pair of neighbouring planets with everything its code rests on.

    Attributes
    ----------
    inner, outer : int
        Input rows of the inner and the outer planet.
    alpha : float
        a_inner / a_outer.
    gamma : float
        mu_inner / mu_outer.
    epsilon : float
        mu_inner + mu_outer.
    spacing_limit : float
        1 - 1.46 epsilon^(2/7); the pair is too close when alpha exceeds it.
    too_close : bool
        alpha > spacing_limit (code 2 whatever the AMD).
    collision_eccentricity : float
        Inner eccentricity at which the orbits touch with the least AMD.
    collision_critical : float
        Collision critical value of the relative AMD.
    resonance_critical : float
        Resonance-overlap critical value of the relative AMD.
    resonance_k : float
        K of Petit, Laskar & Boue (2017); K < 0 where first-order
        resonances overlap.
    relative_amd : float
        The system's AMD over Lambda of the outer planet.
    beta : float
        relative_amd over the smaller critical value (the one compared;
        a tie or NaN selects the collision value). beta < 1 is stable.
    code : int
        The pair's stability code, as ``classify_pair`` gives it.
    in_overlap_band : bool
        Not too close, yet K < 0: the spacing test passes although the
        first-order resonances overlap, and the small positive critical
        value built from K squared may call the pair stable.

    Notes
    -----
    The critical values are computed for too-close pairs as well, for
    information; their code is 2 whatever they are.
    """

    inner: int
    outer: int
    alpha: float
    gamma: float
    epsilon: float
    spacing_limit: float
    too_close: bool
    collision_eccentricity: float
    collision_critical: float
    resonance_critical: float
    resonance_k: float
    relative_amd: float
    beta: float
    code: int
    in_overlap_band: bool


def _fmt(x: float) -> str:
    return f"{x:.6g}"


class StabilityReport:
    """The AMD stability assessment of one system, immutable.

    Made by `stability_report`. Every number is the double that the
    classification itself computed; `planets`, `pairs` and `warnings` are
    built on first access and then kept. Reports pickle (so that
    ``multiprocessing`` and ``concurrent.futures`` pools can return them),
    with every number restored to the same bits.

    Attributes
    ----------
    code : int
        The system's stability code, always ``tellamir.AMD_stable``'s.
    amd : float
        Total AMD (factor M sqrt(GM) left out, so that Lambda = mu sqrt(a)).
    star_mass : float
        The star mass [solar masses], as read.
    star_lambda : float
        Lambda of the innermost planet.
    star_beta : float
        amd / star_lambda: the innermost test fails when it exceeds 1.
    star_test : int
        Innermost test: 0 passes, 1 fails, -1 undecided (a NaN on a side).
    planets : tuple of Planet
        Every planet, in period order.
    pairs : tuple of Pair
        Every pair of neighbouring planets, innermost first, including
        those beyond the first failure.
    deciding_pair : int or None
        Index into `pairs` of the pair that sets `code`, or None when the
        code is 0 or the innermost test decides it.
    warnings : tuple of str
        Plain sentences about inputs a careful user must know about.
    """

    # _r: the native report, or the same values in a _Record once unpickled.
    __slots__ = ("_r", "_planets", "_pairs", "_warnings")

    _r: Any
    _planets: Tuple[Planet, ...]
    _pairs: Tuple[Pair, ...]
    _warnings: Tuple[str, ...]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("StabilityReport objects are made by novaru.stability_report()")

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"StabilityReport is immutable; cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"StabilityReport is immutable; cannot delete {name!r}")

    def __reduce__(self) -> Tuple[Any, Tuple[int, Tuple[Any, ...]]]:
        r = self._r
        return _restore, (_FORMAT, tuple(getattr(r, name) for name in _Record._fields))

    def __copy__(self) -> "StabilityReport":
        return self  # immutable

    def __deepcopy__(self, memo: Any) -> "StabilityReport":
        return self

    # ------------------------------------------------------------ scalars
    @property
    def code(self) -> int:
        return self._r.code  # type: ignore[no-any-return]

    @property
    def amd(self) -> float:
        return self._r.amd  # type: ignore[no-any-return]

    @property
    def star_mass(self) -> float:
        return self._r.star_mass  # type: ignore[no-any-return]

    @property
    def star_lambda(self) -> float:
        return self._r.star_lambda  # type: ignore[no-any-return]

    @property
    def star_beta(self) -> float:
        return self._r.star_beta  # type: ignore[no-any-return]

    @property
    def star_test(self) -> int:
        return self._r.star_test  # type: ignore[no-any-return]

    @property
    def deciding_pair(self) -> Optional[int]:
        return self._r.deciding_pair  # type: ignore[no-any-return]

    # ------------------------------------------------------------ records
    def _domain_scan(self) -> Any:
        # What the native scan of the inputs as read found outside the
        # physical domain (novaru.inputs.domain_messages): None when nothing.
        return self._r.domain

    # The three slots below stay empty until first asked for.
    @property
    def planets(self) -> Tuple[Planet, ...]:
        try:
            return self._planets
        except AttributeError:
            planets = tuple(_planet(row, self.star_mass) for row in self._r.planets)
            object.__setattr__(self, "_planets", planets)
            return planets

    @property
    def pairs(self) -> Tuple[Pair, ...]:
        try:
            return self._pairs
        except AttributeError:
            pairs = tuple(map(Pair._make, self._r.pairs))
            object.__setattr__(self, "_pairs", pairs)
            return pairs

    @property
    def warnings(self) -> Tuple[str, ...]:
        try:
            return self._warnings
        except AttributeError:
            warnings = tuple(_warnings(self))
            object.__setattr__(self, "_warnings", warnings)
            return warnings

    @property
    def meaning(self) -> str:
        """Name of the code: stable, collision, too close or resonance overlap."""
        return CODE_NAMES[self.code]

    def deciding_beta(self) -> Tuple[Optional[str], float]:
        """The beta behind the code, and what it belongs to.

        Returns
        -------
        label : str or None
            ``"star"`` for the innermost test's star beta, ``"pair"`` for
            the deciding pair's beta, ``"largest"`` for a stable system
            (the largest of the star beta and every pair's beta, all below
            1), None when the spacing test decides (code 2) and no beta does.
        beta : float
            That beta (NaN when label is None).
        """
        if self.code == 0:
            return "largest", max([self.star_beta] + [p.beta for p in self.pairs])
        k = self.deciding_pair
        if k is None:
            return "star", self.star_beta
        pair = self.pairs[k]
        if pair.too_close:
            return None, math.nan
        return "pair", pair.beta

    # ------------------------------------------------------------ output
    def to_dict(self, json_safe: bool = True) -> Dict[str, Any]:
        """The report as plain dicts, lists, numbers, strings and None.

        Parameters
        ----------
        json_safe : bool, default True
            JSON has no NaN or infinity: with True, a non-finite float is
            written as the string ``"NaN"``, ``"Infinity"`` or
            ``"-Infinity"`` (``float()`` reads each back), so that
            ``json.dumps(report.to_dict(), allow_nan=False)`` succeeds.
            With False, floats stay floats (numeric columns in pandas).

        Returns
        -------
        dict
            Keys ``code``, ``meaning``, ``amd``, ``star_mass``,
            ``star_lambda``, ``star_beta``, ``star_test``,
            ``deciding_pair``, ``planets`` (a list of flat dicts, one per
            planet, fields of `Planet`), ``pairs`` (a list of flat dicts,
            fields of `Pair`) and ``warnings`` (a list of str).

        See Also
        --------
        to_dataframe : the planets or the pairs as a pandas DataFrame.
        """
        conv = _json_value if json_safe else (lambda x: x)
        return {
            "code": self.code,
            "meaning": self.meaning,
            "amd": conv(self.amd),
            "star_mass": conv(self.star_mass),
            "star_lambda": conv(self.star_lambda),
            "star_beta": conv(self.star_beta),
            "star_test": self.star_test,
            "deciding_pair": self.deciding_pair,
            "planets": [{k: conv(v) for k, v in zip(Planet._fields, p)} for p in self.planets],
            "pairs": [{k: conv(v) for k, v in zip(Pair._fields, p)} for p in self.pairs],
            "warnings": list(self.warnings),
        }

    def to_dataframe(self, table: Literal["planets", "pairs"] = "planets") -> Any:
        """The planets or the pairs as a pandas DataFrame.

        Parameters
        ----------
        table : {"planets", "pairs"}, default "planets"
            ``"planets"``: one row per planet in period order, a column per
            field of `Planet` (``index`` is the planet's input row).
            ``"pairs"``: one row per pair of neighbouring planets,
            innermost first, a column per field of `Pair`.

        Returns
        -------
        pandas.DataFrame
            Floats stay floats (NaN and infinities included), codes and
            rows are integers, flags booleans. ``DataFrame.attrs`` holds the
            system's values: ``code``, ``meaning``, ``amd``, ``star_mass``,
            ``star_lambda``, ``star_beta``, ``star_test``, ``deciding_pair``
            and ``warnings`` (a list of str).

        Raises
        ------
        ImportError
            pandas is not installed (``pip install pandas``).
        ValueError
            `table` is neither ``"planets"`` nor ``"pairs"``.

        Examples
        --------
        >>> r = stability_report([[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0],
        ...                       [31.0, 3.0, 0.0, 0.0]], 1.0)
        >>> pairs = r.to_dataframe("pairs")
        >>> pairs[["inner", "outer", "code"]].values.tolist()
        [[0, 1, 0], [1, 2, 2]]
        >>> pairs.attrs["code"], pairs.attrs["meaning"]
        (2, 'too close')
        """
        records: Sequence[Tuple[Any, ...]]
        columns: Tuple[str, ...]
        if table == "planets":
            records, columns = self.planets, Planet._fields
        elif table == "pairs":
            records, columns = self.pairs, Pair._fields
        else:
            raise ValueError(
                f"StabilityReport.to_dataframe(): table must be 'planets' or 'pairs', not {table!r}"
            )
        try:
            pandas = importlib.import_module("pandas")
        except ImportError as e:
            raise ImportError(
                "StabilityReport.to_dataframe() needs pandas, which is not installed: "
                "pip install pandas"
            ) from e
        frame = pandas.DataFrame.from_records(records, columns=columns)
        system = self.to_dict(json_safe=False)
        del system["planets"], system["pairs"]
        frame.attrs.update(system)
        return frame

    def __repr__(self) -> str:
        n = len(self.planets)
        return (
            f"<StabilityReport code={self.code} ({self.meaning}), {n} planet"
            f"{'' if n == 1 else 's'}, star_beta={self.star_beta!r}, "
            f"deciding_pair={self.deciding_pair!r}>"
        )

    def __str__(self) -> str:
        return "\n".join(format_report(self))


# The default of errors=; stability_report takes it by identity first.
_DEFAULT_ERRORS: Final = "warn"


def stability_report(
    planets: Sequence[Sequence[_Real] | np.ndarray[Any, Any]] | np.ndarray[Any, Any],
    star_mass: _Real,
    /,
    *,
    errors: Literal["warn", "raise", "ignore"] = _DEFAULT_ERRORS,
) -> StabilityReport:
    """Assess a planetary system for AMD stability, planet by planet and pair by pair.

    Parameters
    ----------
    planets : sequence of sequences of float
        One row per planet, as for ``tellamir.AMD_stable``: period [days],
        semi-amplitude K [m/s], an unused element, eccentricity; further
        elements are ignored. Lists, tuples, ranges and NumPy arrays of
        ints, floats or NumPy scalars are accepted.
    star_mass : float
        Mass of the star [solar masses].
    errors : {"warn", "raise", "ignore"}, default "warn"
        Values outside the physical domain (not finite, a period or K not
        positive, an eccentricity outside [0, 1), an implausible star
        mass): issue a ``novaru.PhysicalDomainWarning`` for each quantity
        concerned, raise a ``novaru.PhysicalDomainError``, or say nothing.

    Returns
    -------
    StabilityReport
        Immutable; its `code` equals ``tellamir.AMD_stable(planets,
        star_mass)``, and every number in it is the double that the
        classification computes.

    Raises
    ------
    ValueError
        No planets, or a row with fewer than four elements (naming it).
    TypeError
        Arguments that are not numbers or rows of numbers.

    Examples
    --------
    >>> r = stability_report([[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0],
    ...                       [31.0, 3.0, 0.0, 0.0]], 1.0)
    >>> r.code, r.deciding_pair, r.pairs[1].too_close
    (2, 1, True)
    """
    if errors is not _DEFAULT_ERRORS:  # the usual call passes the default itself
        check_errors(errors, "stability_report")
    # The native binding converts exactly what AMD_stable converts; its
    # generated stub only names the target types.
    r = _native.stability_report(planets, star_mass)  # type: ignore[arg-type]
    if errors != "ignore":
        # The native call scanned the rows it read: None when every value
        # lies in the physical domain.
        scan = r.domain
        if scan is not None:
            report_domain(scan, 1, errors, "stability_report", _row_label)
    return _wrap(r)


def check_domain(report: StabilityReport, errors: str, where: str, label: Label) -> None:
    """The domain check of a report's inputs: a warning (or an error) per
    quantity outside the physical domain, from the scan that the native
    report call made of its rows; nothing when every value is in it."""
    scan = report._domain_scan()
    if scan is not None:
        report_domain(scan, 1, errors, where, label)


def _row_label(field: int, sample: int, planet: int) -> str:
    return "star_mass" if field == 3 else f"planets[{planet}][{COLUMNS[field]}] ({FIELDS[field]})"


def _wrap(r: Any) -> StabilityReport:
    report: StabilityReport = _new(StabilityReport)
    _set_r(report, r)  # the slot itself: StabilityReport refuses attribute assignment
    return report


_new = object.__new__
_set_r = StabilityReport.__dict__["_r"].__set__


def _planet(row: Tuple[Any, ...], star_mass: float) -> Planet:
    """A Planet from the native record (index, P, K, e, mu, a, Lambda)."""
    index, period, semi_amplitude, eccentricity, mu, a, lam = row
    return Planet(
        index,
        period,
        semi_amplitude,
        eccentricity,
        mu,
        minimum_mass(mu, star_mass, "earth"),
        minimum_mass(mu, star_mass, "jupiter"),
        a,
        lam,
    )


# ---------------------------------------------------------------- pickle


class _Record(NamedTuple):
    """The native report's values, as an unpickled report holds them
    (the same attribute names; planets and pairs as the native tuples)."""

    code: int
    amd: float
    star_mass: float
    star_lambda: float
    star_beta: float
    star_test: int
    deciding_pair: Optional[int]
    planets: Tuple[Tuple[Any, ...], ...]
    pairs: Tuple[Tuple[Any, ...], ...]

    @property
    def domain(self) -> Any:
        """The native report's scan of the inputs, made again from the rows
        as read (in input order)."""
        rows = [[p, k, 0.0, e] for _, p, k, e, *_ in sorted(self.planets)]
        return _native.stability_report(rows, self.star_mass).domain


# Version of the pickled layout: the values of _Record's fields, in order.
_FORMAT = 1


def _restore(version: int, values: Tuple[Any, ...]) -> StabilityReport:
    """A report from its pickled values (StabilityReport.__reduce__)."""
    if version != _FORMAT or len(values) != len(_Record._fields):
        raise TypeError(
            f"cannot unpickle a StabilityReport of layout {version!r} with "
            f"{len(values)} values; this novaru reads layout {_FORMAT}"
        )
    return _wrap(_Record._make(values))


# ---------------------------------------------------------------- warnings


def _warnings(report: StabilityReport) -> List[str]:
    out = []
    m = report.star_mass
    if not math.isfinite(m):
        out.append(f"The star mass is {m!r}, which is not a finite number.")
    elif m <= 0.0:
        out.append(f"The star mass is {m!r}; a star mass must be positive.")
    for p in report.planets:
        where = f"Planet row {p.index}"
        for name, value, unit in (
            ("period", p.period, " days"),
            ("semi-amplitude", p.semi_amplitude, " m/s"),
            ("eccentricity", p.eccentricity, ""),
        ):
            if not math.isfinite(value):
                out.append(f"{where}: the {name} is {value!r}, which is not a finite number.")
            elif name == "period" and value <= 0.0:
                out.append(f"{where}: the period is {value!r}{unit}; a period must be positive.")
            elif name == "semi-amplitude" and value <= 0.0:
                out.append(
                    f"{where}: the semi-amplitude K is {value!r}{unit}; K must be "
                    "positive (it gives the planet's mass, here "
                    f"{'zero' if value == 0.0 else 'negative'})."
                )
            elif name == "eccentricity" and not 0.0 <= value < 1.0:
                out.append(f"{where}: the eccentricity is {value!r}, outside [0, 1).")
    if report.star_test == -1:
        out.append(
            "The innermost test is undecided: the AMD or the innermost planet's "
            "circular angular momentum is NaN"
            + (
                ", and with no pair to decide it the system is called unstable (code 1)."
                if len(report.planets) == 1
                else "."
            )
        )
    for k, pair in enumerate(report.pairs):
        if pair.in_overlap_band:
            out.append(
                f"Pair {k} (rows {pair.inner} and {pair.outer}): alpha = {_fmt(pair.alpha)} "
                f"passes the spacing limit {_fmt(pair.spacing_limit)}, but K = "
                f"{_fmt(pair.resonance_k)} < 0: its first-order resonances already overlap, and "
                f"its small resonance critical value ({_fmt(pair.resonance_critical)}) comes "
                f"from K squared; its code is {pair.code}."
            )
    return out


# ---------------------------------------------------------------- text


def pair_table(
    report: StabilityReport, names: Optional[Sequence[str]] = None, indent: str = "  "
) -> List[str]:
    """Lines of a table of the report's pairs (planets, alpha, spacing limit,
    critical values, relative AMD, beta, code); `names` names the input rows."""

    def name(i: int) -> str:
        return names[i] if names is not None else str(i)

    rows = [
        (
            "pair",
            "planets",
            "alpha",
            "spacing limit",
            "collision crit",
            "resonance crit",
            "relative AMD",
            "beta",
            "code",
        )
    ]
    for k, p in enumerate(report.pairs):
        mark = " *" if k == report.deciding_pair else ""
        band = " (overlap band)" if p.in_overlap_band else ""
        rows.append(
            (
                str(k),
                f"{name(p.inner)}-{name(p.outer)}",
                _fmt(p.alpha),
                _fmt(p.spacing_limit),
                _fmt(p.collision_critical),
                _fmt(p.resonance_critical),
                _fmt(p.relative_amd),
                _fmt(p.beta),
                f"{p.code} {CODE_NAMES[p.code]}{band}{mark}",
            )
        )
    return _table(rows, indent)


def star_line(report: StabilityReport) -> str:
    """One sentence on the innermost test."""
    return (
        f"innermost test {STAR_TEST_NAMES[report.star_test]}: star beta = AMD / Lambda of "
        f"the innermost planet = {_fmt(report.amd)} / {_fmt(report.star_lambda)} = "
        f"{_fmt(report.star_beta)}"
    )


def format_report(report: StabilityReport) -> List[str]:
    """The lines of ``str(report)``: summary, planets, pairs, warnings."""
    n = len(report.planets)
    lines = [
        f"AMD stability: code {report.code} ({report.meaning}), {n} planet"
        f"{'' if n == 1 else 's'}, star mass {_fmt(report.star_mass)}",
        f"AMD {_fmt(report.amd)}; {star_line(report)}",
        "",
        "planets, in period order:",
    ]
    rows = [
        (
            "row",
            "period [d]",
            "K [m/s]",
            "e",
            "mass ratio",
            "m sin i [M_E]",
            "m sin i [M_J]",
            "a [AU]",
            "Lambda",
        )
    ]
    for p in report.planets:
        rows.append(
            (
                str(p.index),
                _fmt(p.period),
                _fmt(p.semi_amplitude),
                _fmt(p.eccentricity),
                _fmt(p.mass_ratio),
                _fmt(p.minimum_mass_earth),
                _fmt(p.minimum_mass_jupiter),
                _fmt(p.semi_major_axis),
                _fmt(p.circular_angular_momentum),
            )
        )
    lines += _table(rows, "  ")
    if report.pairs:
        lines += [
            "",
            "pairs of neighbouring planets (rows), innermost first"
            + (" (* deciding pair):" if report.deciding_pair is not None else ":"),
        ]
        lines += pair_table(report)
    if report.warnings:
        lines += ["", "warnings:"] + [f"  - {w}" for w in report.warnings]
    return lines
