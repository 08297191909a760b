"""AMD stability codes of many samples written with numba, as a user would
write them to avoid classify_samples: one parallel loop over the samples,
math.pow (the C library's pow), no fastmath. A benchmark baseline only
(numba is not a dependency of novaru or of its tests); run.py checks that its
codes equal classify_samples' on every set it times.
"""

from __future__ import annotations

import math

import numpy as np
from numba import njit, prange

from user_code import pair_classifier

_classify_pair = pair_classifier(njit)


@njit
def _amd_stable(planets, star_mass):
    n = planets.shape[0]
    order = np.argsort(planets[:, 0], kind="mergesort")
    mu = np.empty(n)
    a = np.empty(n)
    lam = np.empty(n)
    m23 = math.pow(star_mass, 0.6666666666666666) * 0.004919
    m13 = math.pow(star_mass, 0.3333333333333333) * 0.0666378476025686
    amd = 0.0
    for j in range(n):
        p, k, e = planets[order[j], 0], planets[order[j], 1], planets[order[j], 3]
        s = math.sqrt(1.0 - e * e)
        m = (s * ((math.pow(p, 0.3333333333333333) * m23) * k)) * 0.0009545942339693249
        mu[j] = m / star_mass
        a[j] = m13 * math.pow(p / 6.283185307179586, 0.6666666666666666)
        lam[j] = math.sqrt(a[j]) * mu[j]
        amd = lam[j] * (1.0 - math.sqrt((1.0 + e) * (1.0 - e)) * 1.0) + amd
    if amd > lam[0]:
        return 1
    for k in range(1, n):
        code = _classify_pair(mu[k - 1], mu[k], a[k - 1], a[k], amd / lam[k])
        if code != 0:
            return code
    return 0


@njit(parallel=True)
def classify(samples, star_mass):
    """Codes of samples[i] (planet rows) around star_mass[i]."""
    out = np.empty(samples.shape[0], dtype=np.int8)
    for i in prange(samples.shape[0]):
        out[i] = _amd_stable(samples[i], star_mass[i])
    return out
