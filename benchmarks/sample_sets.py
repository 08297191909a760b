"""The sample sets of the classify_samples benchmarks, made the same way in
every run (fixed seeds)."""

from __future__ import annotations

from typing import Callable, Dict, Tuple

import numpy as np

TYPICAL = [[4.2, 8.5, 0.0, 0.05], [11.3, 5.1, 0.0, 0.1], [38.0, 3.2, 0.0, 0.08]]

# A compact six-planet system, stable, every pair searched.
SIX_PLANETS = [
    [3.1, 2.4, 0.0, 0.05],
    [6.7, 3.0, 0.0, 0.02],
    [13.9, 2.1, 0.0, 0.07],
    [29.5, 3.8, 0.0, 0.04],
    [61.0, 1.7, 0.0, 0.03],
    [130.0, 3.3, 0.0, 0.06],
]

Set = Tuple[np.ndarray, np.ndarray]


def posterior(system, n: int, seed: int = 0, scatter: float = 0.02) -> Set:
    """n samples scattered by `scatter` (relative) around `system`, as a
    fit's posterior would be, and star masses between 0.85 and 0.95."""
    rng = np.random.default_rng(seed)
    x = np.array(system) * (1.0 + scatter * rng.standard_normal((n, len(system), 4)))
    x = np.ascontiguousarray(x)
    return x, rng.uniform(0.85, 0.95, n)


def broad(n: int, seed: int = 0) -> Set:
    """n unrelated 3-planet systems over a wide range: periods 1 to 1000
    days, semi-amplitudes 0.5 to 500 m/s, eccentricities 0 to 0.6, star
    masses 0.5 to 1.5; every code of the four occurs."""
    rng = np.random.default_rng(seed)
    x = np.zeros((n, 3, 4))
    x[:, :, 0] = 10.0 ** rng.uniform(0.0, 3.0, (n, 3))
    x[:, :, 1] = 10.0 ** rng.uniform(-0.3, 2.7, (n, 3))
    x[:, :, 3] = rng.uniform(0.0, 0.6, (n, 3))
    return x, rng.uniform(0.5, 1.5, n)


SETS: Dict[str, Callable[[int], Set]] = {
    "tight 3-planet posterior (2% scatter)": lambda n: posterior(TYPICAL, n),
    "broad random 3-planet systems": broad,
    "6-planet posterior (2% scatter)": lambda n: posterior(SIX_PLANETS, n, seed=1),
}
