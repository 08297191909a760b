"""Planet minimum masses in solar, Earth and Jupiter masses.

The stability procedure derives each planet's mass ratio mu = m sin i / M
(minimum mass over star mass, with sin i = 1) from its period,
semi-amplitude and eccentricity. Here that mass ratio times the star mass
gives the minimum mass in solar masses, converted to Earth and Jupiter
masses with the nominal values of IAU 2015 Resolution B3. The mass of
Jupiter in solar masses that the procedure itself uses is exactly
``GM_JUPITER / GM_SUN``.

Every conversion in novaru goes through `minimum_mass`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Literal, overload

if TYPE_CHECKING:
    import numpy as np

__all__ = [
    "GM_SUN",
    "GM_EARTH",
    "GM_JUPITER",
    "SOLAR_MASS_IN",
    "MassUnit",
    "minimum_mass",
]

#: Nominal solar mass parameter GM [m^3 s^-2] (IAU 2015 Resolution B3).
GM_SUN = 1.3271244e20
#: Nominal terrestrial mass parameter GM [m^3 s^-2] (IAU 2015 Resolution B3).
GM_EARTH = 3.986004e14
#: Nominal Jovian mass parameter GM [m^3 s^-2] (IAU 2015 Resolution B3).
GM_JUPITER = 1.2668653e17

#: One solar mass in each unit that `minimum_mass` knows: ``"sun"`` (1),
#: ``"earth"`` (GM_SUN / GM_EARTH, about 332946) and ``"jupiter"``
#: (GM_SUN / GM_JUPITER, about 1047.57).
SOLAR_MASS_IN: Dict[str, float] = {
    "sun": 1.0,
    "earth": GM_SUN / GM_EARTH,
    "jupiter": GM_SUN / GM_JUPITER,
}

#: The units of `minimum_mass`.
MassUnit = Literal["earth", "jupiter", "sun"]


@overload
def minimum_mass(mass_ratio: float, star_mass: float, unit: MassUnit = ...) -> float: ...
@overload
def minimum_mass(
    mass_ratio: np.ndarray[Any, Any], star_mass: Any, unit: MassUnit = ...
) -> np.ndarray[Any, Any]: ...
def minimum_mass(mass_ratio: Any, star_mass: Any, unit: MassUnit = "earth") -> Any:
    """Minimum planet mass m sin i from the mass ratio and the star mass.

    Computes ``(mass_ratio * star_mass) * SOLAR_MASS_IN[unit]``, each
    product rounded by itself, element by element for arrays.

    Parameters
    ----------
    mass_ratio : float or numpy.ndarray
        Minimum planet mass over star mass, as the stability procedure
        derives it (`novaru.report.Planet.mass_ratio`).
    star_mass : float or array_like
        Star mass [solar masses]; broadcast against `mass_ratio`.
    unit : {"earth", "jupiter", "sun"}, default "earth"
        The mass unit of the result.

    Returns
    -------
    float or numpy.ndarray
        m sin i in `unit`. NaN and infinities propagate.

    Raises
    ------
    ValueError
        An unknown `unit` (the message names it).

    Examples
    --------
    >>> from novaru.masses import minimum_mass
    >>> round(minimum_mass(0.0009545942339693249, 1.0, "jupiter"), 12)
    1.0
    >>> round(minimum_mass(3.0034896e-06, 1.0, "earth"), 4)
    1.0
    """
    try:
        factor = SOLAR_MASS_IN[unit]
    except (KeyError, TypeError):
        raise ValueError(
            f"minimum_mass(): unit must be one of {', '.join(map(repr, SOLAR_MASS_IN))}, "
            f"not {unit!r}"
        ) from None
    return (mass_ratio * star_mass) * factor
