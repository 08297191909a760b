"""What novaru's entry points say about their inputs: values outside the
physical domain of the AMD criterion, and quantities with units.

The classification itself accepts any double (NaN and infinities flow
through its arithmetic) and so answers every input, right or wrong. The
entry points therefore scan their inputs natively, in one pass and with one
set of rules (for samples, the native classification as it reads each
sample, or ``novaru._native.scan_domain`` before any work where an error is
to be raised; for a report, the native report call over the rows it read),
and warn or raise, naming the argument, the sample and the value:

- a value that is NaN or infinite;
- a period or a semi-amplitude that is not positive;
- an eccentricity outside [0, 1) (a percentage lands here);
- a star mass that is not positive, or outside `MIN_STAR_MASS` to
  `MAX_STAR_MASS` solar masses, implausible for a star (a mass in
  kilograms, or in Jupiter or Earth masses, lands here).

astropy is imported only when a Quantity arrives.
"""

from __future__ import annotations

import importlib
import math
import sys
import warnings
from types import FrameType
from typing import Any, Callable, Dict, List, Optional, Tuple

from novaru import _native

__all__ = [
    "MAX_STAR_MASS",
    "MIN_STAR_MASS",
    "PhysicalDomainError",
    "PhysicalDomainWarning",
]

#: Smallest star mass [solar masses] taken without a warning.
MIN_STAR_MASS: float = _native.MIN_STAR_MASS
#: Largest star mass [solar masses] taken without a warning.
MAX_STAR_MASS: float = _native.MAX_STAR_MASS


class PhysicalDomainWarning(UserWarning):
    """An input lies outside the physical domain of the AMD criterion.

    Issued by every novaru entry point with ``errors="warn"`` (the default):
    a non-finite value, a period or semi-amplitude that is not positive, an
    eccentricity outside [0, 1), or a star mass that is not positive or lies
    outside `MIN_STAR_MASS` to `MAX_STAR_MASS` solar masses. The message
    names the argument, the sample and the value. The codes are still
    computed (the arithmetic answers every double), but they are unlikely
    to mean what was intended. Turn the warnings into errors with
    ``errors="raise"`` or with :func:`warnings.simplefilter`.
    """


class PhysicalDomainError(ValueError):
    """An input lies outside the physical domain (``errors="raise"``).

    The message is the one `PhysicalDomainWarning` would carry; nothing is
    computed.
    """


ERRORS = ("warn", "raise", "ignore")

#: Field names in the order of ``_native.scan_domain``'s results.
FIELDS = ("period", "semi_amplitude", "eccentricity", "star_mass")
#: Column of each planet field in a planet row.
COLUMNS = (0, 1, 3)

# The unit each quantity is converted to (astropy unit names).
UNITS: Dict[str, str] = {
    "period": "day",
    "semi_amplitude": "m / s",
    "eccentricity": "",
    "star_mass": "solMass",
}

_SUN_KG = 1.98841e30
_JUPITERS_PER_SUN = 1047.57
_EARTHS_PER_SUN = 332946.0


def check_errors(errors: object, where: str) -> None:
    """Refuse an ``errors`` argument other than "warn", "raise" or "ignore"."""
    if not isinstance(errors, str):
        raise TypeError(
            f'{where}(): errors must be "warn", "raise" or "ignore", not {type(errors).__name__}'
        )
    if errors not in ERRORS:
        raise ValueError(f'{where}(): errors must be "warn", "raise" or "ignore", not {errors!r}')


def why(field: int, value: float) -> str:
    """Why `value` of field number `field` lies outside the domain."""
    if not math.isfinite(value):
        return "not a finite number"
    if field == 0:
        return "a period must be positive (days)"
    if field == 1:
        return "a semi-amplitude K must be positive (m/s); it gives the planet's mass"
    if field == 2:
        hint = " (a percentage? 5% is 0.05)" if 1.0 <= value <= 100.0 else ""
        return f"an eccentricity must lie in [0, 1){hint}"
    if value <= 0.0:
        return "a star mass must be positive (solar masses)"
    if value > 1e25:
        hint = f"; a mass in kilograms? The Sun is {_SUN_KG:.5g} kg"
    elif value > MAX_STAR_MASS:
        hint = (
            f"; a mass in Jupiter masses ({_JUPITERS_PER_SUN:g} per solar mass) "
            f"or Earth masses ({_EARTHS_PER_SUN:,.0f})?"
        )
    else:
        hint = ""
    return (
        f"implausible for a star: novaru expects {MIN_STAR_MASS:g} to {MAX_STAR_MASS:g} "
        f"solar masses{hint}"
    )


# label(field, sample, planet) -> how the caller's arguments name that value
Label = Callable[[int, int, int], str]


def domain_messages(scan: Any, n_samples: int, label: Label) -> List[Tuple[Tuple[int, int], str]]:
    """A sentence per field with values outside the domain, from what
    ``_native.scan_domain`` found: the first such value (named by `label`)
    and how many there are; each with its (sample, planet)."""
    bad_samples, fields = scan
    found: List[Tuple[Tuple[int, int], str]] = []
    for field, issue in enumerate(fields):
        if issue is None:
            continue
        count, sample, planet, value = issue
        message = f"{label(field, sample, planet)} = {value!r}: {why(field, value)}"
        if n_samples > 1 or count > 1:
            kind = FIELDS[field].replace("_", "-")
            message += (
                f" ({count:,} {kind} value{'s' if count != 1 else ''} outside the domain; "
                f"{bad_samples:,} of {n_samples:,} sample{'s' if n_samples != 1 else ''} "
                f"{'has' if bad_samples == 1 else 'have'} such values)"
            )
        found.append(((sample, planet), message))
    return found


def _first_frame_outside_novaru() -> int:
    """The ``stacklevel`` with which the function that calls this one warns
    at the line of the first caller outside the package: entry points reach
    the domain check through different numbers of novaru's own frames."""
    frame: Optional[FrameType] = sys._getframe(1)
    level = 1
    while frame is not None:
        # Code run by exec() may have any __name__, or none, or not a str.
        name = frame.f_globals.get("__name__")
        if not (isinstance(name, str) and (name == "novaru" or name.startswith("novaru."))):
            break
        frame = frame.f_back
        level += 1
    return level


def report_domain(scan: Any, n_samples: int, errors: str, where: str, label: Label) -> None:
    """Warn about (or raise for) what ``_native.scan_domain`` found.

    One warning per field with values outside the domain, naming the first
    of them and counting the rest, at the caller's line; with
    ``errors="raise"``, one `PhysicalDomainError` for the first value in
    sample order.
    """
    found = [(k, f"{where}(): {m}") for k, m in domain_messages(scan, n_samples, label)]
    if errors == "raise":
        first = min(found)[1]
        others = len(found) - 1
        if others:
            first += f"; and {others} other argument{'s' if others > 1 else ''} as well"
        raise PhysicalDomainError(first)
    stacklevel = _first_frame_outside_novaru()
    for _, message in found:
        warnings.warn(message, PhysicalDomainWarning, stacklevel=stacklevel)


def report_domain_messages(report: Any, label: Label) -> List[str]:
    """The sentences about a StabilityReport's inputs outside the domain
    (for the command line, which names planets its own way)."""
    scan = report._domain_scan()
    return [] if scan is None else [m for _, m in domain_messages(scan, 1, label)]


# ---------------------------------------------------------------- units


def _from_package(x: object, package: str) -> bool:
    module = type(x).__module__
    return module == package or module.startswith(package + ".")


def is_quantity(x: object) -> bool:
    """An astropy Quantity (by its type's module, without importing astropy)."""
    return _from_package(x, "astropy") and hasattr(x, "unit")


def is_pandas(x: object) -> bool:
    """A pandas object (by its type's module, without importing pandas)."""
    return _from_package(x, "pandas")


def strip_unit(x: Any, name: str, where: str) -> Any:
    """`x` in novaru's unit for the quantity `name` (days, m/s, solar
    masses, dimensionless) when it carries an astropy unit; else `x`.
    A list or tuple of Quantities is taken as one Quantity."""
    if isinstance(x, (list, tuple)) and x and is_quantity(x[0]):
        x = importlib.import_module("astropy.units").Quantity(x)
    elif not is_quantity(x):
        return x
    u: Any = importlib.import_module("astropy.units")
    target = u.Unit(UNITS[name]) if UNITS[name] else u.dimensionless_unscaled
    try:
        return x.to_value(target)
    except u.UnitsError:
        wanted = target.to_string() or "dimensionless"
        raise ValueError(
            f"{where}(): {name} is in {x.unit.to_string() or 'dimensionless units'}, "
            f"which does not convert to {wanted}"
        ) from None


def as_numbers(x: Any, name: str, where: str) -> Any:
    """`x` with its unit converted (astropy) or as a float64 array (pandas,
    whose missing values become NaN); other values unchanged."""
    x = strip_unit(x, name, where)
    if is_pandas(x) and hasattr(x, "to_numpy"):
        try:
            return x.to_numpy(dtype="float64", na_value=math.nan)
        except (TypeError, ValueError) as e:
            raise TypeError(f"{where}(): {name} must hold real numbers: {e}") from None
    return x
