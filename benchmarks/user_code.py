"""The pair criteria of AMD_stable as a user would write them in Python, with
plain operators and the C library's pow (math.pow): the baselines of the
benchmarks run them as they are (run.py) and compiled by numba
(numba_baseline.py).
"""

from __future__ import annotations

import math
from typing import Callable, TypeVar

F = TypeVar("F", bound=Callable[..., object])


def _as_is(fn: F) -> F:
    return fn


def pair_classifier(jit: Callable[[F], F] = _as_is) -> Callable[..., int]:
    """classify_pair(mu_inner, mu_outer, a_inner, a_outer, relative_amd),
    each function passed through `jit` (numba.njit, or nothing)."""

    @jit
    def condition(e, g, a):
        d = ((1.0 - e) * a) * (1.0 + e) + ((g * g) * e) * e
        return ((((g * e) / math.sqrt(d)) + e * a) - 1.0) + a

    @jit
    def collision_eccentricity(g, a):
        x = 0.5
        fx = condition(0.5, g, a)
        if fx >= 0.0:
            lo, flo, hi, fhi, prev = 0.0, condition(0.0, g, a), 0.5, fx, 0.0
        else:
            lo, flo, hi, fhi, prev = 0.5, fx, 1.0, condition(1.0, g, a), 1.0
        while abs(prev - x) > 1e-15:
            d = ((1.0 - x) * a) * (1.0 + x) + ((g * g) * x) * x
            fp = ((g * a) / math.pow(d, 1.5)) + a
            xn = x - fx / fp
            if lo >= xn or xn >= hi:
                m = (fhi - flo) / (hi - lo)
                xn = -(fx - m * x) / m
            fn = condition(xn, g, a)
            if fn >= 0.0:
                hi, fhi = xn, fn
            else:
                lo, flo = xn, fn
            prev, x, fx = x, xn, fn
        return prev

    @jit
    def classify_pair(mi, mo, ai, ao, rel):
        alpha = ai / ao
        if alpha > 1.0 - 1.46 * math.pow(mi + mo, 0.2857142857142857):
            return 2
        gamma = mi / mo
        e = collision_eccentricity(gamma, alpha)
        e2 = (1.0 - alpha) - alpha * e
        cc = (1.0 - math.sqrt((1.0 - e2) * (e2 + 1.0))) + (math.sqrt(alpha) * gamma) * (
            1.0 - math.sqrt((1.0 - e) * (e + 1.0))
        )
        eps = mi + mo
        q = 1.0 - alpha
        k = ((81.0 * math.pow(q, 5.0)) / (410.61888 * eps)) - ((eps * 25.66368) / ((q * q) * 9.0))
        cr = (((k * k) * gamma) * math.sqrt(alpha)) / (((gamma + gamma) * math.sqrt(alpha)) + 2.0)
        cmin = cr if cr < cc else cc
        if cmin > rel:
            return 0
        return 1 if cr > cc else 3

    return classify_pair
