"""Example systems for ``python -m novaru`` (run without a file).

The Solar System as a distant radial-velocity observer would see it around a
star of one solar mass, viewed edge-on (sin i = 1). Masses, sidereal orbital
periods and eccentricities are NASA's planetary fact sheet values; each
semi-amplitude is derived with the standard formula

    K = (2 pi G / P)^(1/3) * m / (M + m)^(2/3) / sqrt(1 - e^2)

with G M_sun the IAU 2015 nominal solar mass parameter.
"""

from __future__ import annotations

import math
from typing import List, Tuple

GM_SUN = 1.3271244e20  # m^3 s^-2 (IAU 2015 nominal)
G = 6.67430e-11  # m^3 kg^-1 s^-2 (CODATA 2018)
M_SUN = GM_SUN / G  # kg
DAY = 86400.0  # s

# name, mass [1e24 kg], sidereal period [days], eccentricity
SOLAR_SYSTEM: List[Tuple[str, float, float, float]] = [
    ("Mercury", 0.330, 87.969, 0.2056),
    ("Venus", 4.87, 224.701, 0.0068),
    ("Earth", 5.97, 365.256, 0.0167),
    ("Mars", 0.642, 686.980, 0.0934),
    ("Jupiter", 1898.0, 4332.589, 0.0489),
    ("Saturn", 568.0, 10759.22, 0.0565),
    ("Uranus", 86.8, 30685.4, 0.0457),
    ("Neptune", 102.0, 60189.0, 0.0113),
]


def semi_amplitude(
    mass_kg: float, period_days: float, eccentricity: float, star_mass_sun: float = 1.0
) -> float:
    """Radial-velocity semi-amplitude in m/s of a planet seen edge-on."""
    period = period_days * DAY
    total = star_mass_sun * M_SUN + mass_kg
    k: float = (
        (2.0 * math.pi * G / period) ** (1.0 / 3.0)
        * mass_kg
        / total ** (2.0 / 3.0)
        / math.sqrt(1.0 - eccentricity**2)
    )
    return k


def planet_row(name: str) -> List[float]:
    """[period, K, 0, e] of one Solar System planet around one solar mass."""
    for planet, mass, period, ecc in SOLAR_SYSTEM:
        if planet == name:
            return [period, semi_amplitude(mass * 1e24, period, ecc), 0.0, ecc]
    raise KeyError(name)


def _rows(names: List[str]) -> List[List[float]]:
    return [planet_row(n) for n in names]


INNER = ["Mercury", "Venus", "Earth", "Mars"]
GIANTS = ["Jupiter", "Saturn", "Uranus", "Neptune"]

# (name, planet rows, star mass in solar masses)
EXAMPLES: List[Tuple[str, List[List[float]], float]] = [
    ("Solar System, all eight planets", _rows(INNER + GIANTS), 1.0),
    ("Solar System, inner planets", _rows(INNER), 1.0),
    ("Solar System, giant planets", _rows(GIANTS), 1.0),
    ("Single planet, P = 365.25 d, K = 1 m/s", [[365.25, 1.0, 0.0, 0.0]], 1.0),
    (
        "Eccentric outer giant (P = 10 d and 1000 d, e = 0.9)",
        [[10.0, 1.0, 0.0, 0.0], [1000.0, 100.0, 0.0, 0.9]],
        1.0,
    ),
    ("Two planets sharing one period", [[50.0, 2.0, 0.0, 0.0], [50.0, 3.0, 0.0, 0.0]], 1.0),
    (
        "P = 10, 30 and 31 d, K = 3 m/s",
        [[10.0, 3.0, 0.0, 0.0], [30.0, 3.0, 0.0, 0.0], [31.0, 3.0, 0.0, 0.0]],
        1.0,
    ),
]
