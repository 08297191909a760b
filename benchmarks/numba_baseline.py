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


@njit(cache=True)
def _condition(e, g, a):
    d = ((1.0 - e) * a) * (1.0 + e) + ((g * g) * e) * e
    return ((((g * e) / math.sqrt(d)) + e * a) - 1.0) + a


@njit(cache=True)
def _collision_eccentricity(g, a):
    x = 0.5
    fx = _condition(0.5, g, a)
    if fx >= 0.0:
        lo, flo, hi, fhi, prev = 0.0, _condition(0.0, g, a), 0.5, fx, 0.0
    else:
        lo, flo, hi, fhi, prev = 0.5, fx, 1.0, _condition(1.0, g, a), 1.0
    while abs(prev - x) > 1e-15:
        d = ((1.0 - x) * a) * (1.0 + x) + ((g * g) * x) * x
        fp = ((g * a) / math.pow(d, 1.5)) + a
        xn = x - fx / fp
        if lo >= xn or xn >= hi:
            m = (fhi - flo) / (hi - lo)
            xn = -(fx - m * x) / m
        fn = _condition(xn, g, a)
        if fn >= 0.0:
            hi, fhi = xn, fn
        else:
            lo, flo = xn, fn
        prev, x, fx = x, xn, fn
    return prev


@njit(cache=True)
def _classify_pair(mi, mo, ai, ao, rel):
    alpha = ai / ao
    eps = mi + mo
    if alpha > 1.0 - 1.46 * math.pow(eps, 0.2857142857142857):
        return 2
    gamma = mi / mo
    e = _collision_eccentricity(gamma, alpha)
    e2 = (1.0 - alpha) - alpha * e
    cc = (1.0 - math.sqrt((1.0 - e2) * (e2 + 1.0))) + (math.sqrt(alpha) * gamma) * (
        1.0 - math.sqrt((1.0 - e) * (e + 1.0))
    )
    q = 1.0 - alpha
    k = ((81.0 * math.pow(q, 5.0)) / (410.61888 * eps)) - ((eps * 25.66368) / ((q * q) * 9.0))
    cr = (((k * k) * gamma) * math.sqrt(alpha)) / (((gamma + gamma) * math.sqrt(alpha)) + 2.0)
    cmin = cr if cr < cc else cc
    if cmin > rel:
        return 0
    return 1 if cr > cc else 3


@njit(cache=True)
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


@njit(parallel=True, cache=True)
def classify(samples, star_mass):
    """Codes of samples[i] (planet rows) around star_mass[i]."""
    out = np.empty(samples.shape[0], dtype=np.int8)
    for i in prange(samples.shape[0]):
        out[i] = _amd_stable(samples[i], star_mass[i])
    return out
