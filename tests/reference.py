"""Pure-Python versions of novaru's functions, operation for operation.

Python floats are IEEE doubles rounded after every operation, and ``math.pow``,
``math.sqrt``, ``math.exp`` and ``math.cos`` call the C library, so these give
the same bits as the extension modules. They serve the test suite as an
oracle; they are not part of the installed package.
"""

from __future__ import annotations

import math
from typing import List, Sequence, Tuple

MAX_NEWTON_PASSES = 20000
_MAX_BISECTIONS = 2200


def mean(values: Sequence[float]) -> float:
    s = 0.0
    for v in values:
        s = s + v
    n = float(len(values))
    return s / n if n else math.nan


def std(values: Sequence[float]) -> float:
    n = float(len(values))
    if not n:
        return math.nan
    m = mean(values)
    q = 0.0
    for v in values:
        d = v - m
        q = q + d * d
    return math.sqrt(q / n)


def gaussian(values: Sequence[float], centre: float, sigma: float) -> List[float]:
    out = []
    for x in values:
        z = _ieee_div(x - centre, sigma)
        out.append(math.exp(z * (-0.5 * z)))
    return out


def boxcar(values: Sequence[float], centre: float, width: float) -> List[float]:
    return [1.0 if abs(_ieee_div(x - centre, width)) < 0.5 else 0.0 for x in values]


def _ieee_div(a: float, b: float) -> float:
    """a / b with IEEE semantics where Python would raise (b == 0)."""
    try:
        return a / b
    except ZeroDivisionError:
        if a != a or a == 0.0:
            return math.nan
        negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
        return -math.inf if negative else math.inf


def _sqrt(x: float) -> float:
    return math.sqrt(x) if x >= 0.0 or x != x else math.nan


def _pow(x: float, y: float) -> float:
    try:
        return math.pow(x, y)
    except ValueError:  # negative base, non-integer exponent; 0 ** negative
        return math.inf if x == 0.0 else math.nan
    except OverflowError:
        return math.inf if x > 0.0 or float(y).is_integer() and y % 2 == 0 else -math.inf


def collision_condition(e: float, gamma: float, alpha: float) -> float:
    d = ((1.0 - e) * alpha) * (1.0 + e) + ((gamma * gamma) * e) * e
    return ((_ieee_div(gamma * e, _sqrt(d)) + e * alpha) - 1.0) + alpha


def collision_search(gamma: float, alpha: float) -> Tuple[float, int, int]:
    """(root, passes, bisection steps), as the native search reports them."""
    if gamma < 0.0:
        return math.nan, 0, 0
    f = collision_condition
    x = 0.5
    fx = f(0.5, gamma, alpha)
    if fx >= 0.0:
        lo, flo, hi, fhi, prev = 0.0, f(0.0, gamma, alpha), 0.5, fx, 0.0
    else:
        lo, flo, hi, fhi, prev = 0.5, fx, 1.0, f(1.0, gamma, alpha), 1.0
    passes = 0
    while abs(prev - x) > 1e-15:
        if passes == MAX_NEWTON_PASSES:
            steps = 0
            for _ in range(_MAX_BISECTIONS):
                mid = lo + (hi - lo) / 2.0
                if not (lo < mid < hi):
                    break
                fm = f(mid, gamma, alpha)
                steps += 1
                if fm >= 0.0:
                    hi, fhi = mid, fm
                else:
                    lo, flo = mid, fm
            return (lo if abs(flo) < abs(fhi) else hi), passes, steps
        passes += 1
        d = ((1.0 - x) * alpha) * (1.0 + x) + ((gamma * gamma) * x) * x
        fp = _ieee_div(gamma * alpha, _pow(d, 1.5)) + alpha
        xn = x - _ieee_div(fx, fp)
        if lo >= xn or xn >= hi:
            m = _ieee_div(fhi - flo, hi - lo)
            xn = -_ieee_div(fx - m * x, m)
        fn = f(xn, gamma, alpha)
        if fn >= 0.0:
            hi, fhi = xn, fn
        else:
            lo, flo = xn, fn
        prev, x, fx = x, xn, fn
    return prev, passes, 0


def collision_critical_amd(
    mu_inner: float, mu_outer: float, a_inner: float, a_outer: float
) -> float:
    alpha = _ieee_div(a_inner, a_outer)
    gamma = _ieee_div(mu_inner, mu_outer)
    e = collision_search(gamma, alpha)[0]
    e2 = (1.0 - alpha) - alpha * e
    return (1.0 - _sqrt((1.0 - e2) * (e2 + 1.0))) + (_sqrt(alpha) * gamma) * (
        1.0 - _sqrt((1.0 - e) * (e + 1.0))
    )


def resonance_critical_amd(
    mu_inner: float, mu_outer: float, a_inner: float, a_outer: float
) -> float:
    alpha = _ieee_div(a_inner, a_outer)
    gamma = _ieee_div(mu_inner, mu_outer)
    eps = mu_inner + mu_outer
    q = 1.0 - alpha
    k = _ieee_div(81.0 * _pow(q, 5.0), 410.61888 * eps) - _ieee_div(eps * 25.66368, (q * q) * 9.0)
    return _ieee_div(((k * k) * gamma) * _sqrt(alpha), ((gamma + gamma) * _sqrt(alpha)) + 2.0)


def classify_pair(
    mu_inner: float, mu_outer: float, a_inner: float, a_outer: float, relative_amd: float
) -> int:
    alpha = _ieee_div(a_inner, a_outer)
    if alpha > 1.0 - 1.46 * _pow(mu_inner + mu_outer, 0.2857142857142857):
        return 2
    cc = collision_critical_amd(mu_inner, mu_outer, a_inner, a_outer)
    cr = resonance_critical_amd(mu_inner, mu_outer, a_inner, a_outer)
    cmin = cr if cr < cc else cc
    if cmin > relative_amd:
        return 0
    return 1 if cr > cc else 3


def amd_stable(planets: Sequence[Sequence[float]], star_mass: float) -> int:
    """AMD stability code; planets must have distinct, non-NaN periods for the
    order of equal periods to match (Python's sort is stable too)."""
    n = len(planets)
    if n == 0:
        raise ValueError("no planets")
    periods = [float(row[0]) for row in planets]
    order = sorted(range(n), key=lambda i: (periods[i] != periods[i], periods[i]))
    M = float(star_mass)
    t1 = _pow(M, 0.6666666666666666)
    t3 = _pow(M, 0.3333333333333333)
    mu, a, ecc = [], [], []
    for j in order:
        P, K, e = float(planets[j][0]), float(planets[j][1]), float(planets[j][3])
        t2 = _pow(P, 0.3333333333333333)
        s = _sqrt(1.0 - e * e)
        m = (s * ((t2 * (t1 * 0.004919)) * K)) * 0.0009545942339693249
        t4 = _pow(P / 6.283185307179586, 0.6666666666666666)
        mu.append(_ieee_div(m, M))
        a.append((t3 * 0.0666378476025686) * t4)
        ecc.append(e)
    lam = [_sqrt(a[k]) * mu[k] for k in range(n)]
    amd = 0.0
    for k in range(n):
        amd = lam[k] * (1.0 - _sqrt((1.0 + ecc[k]) * (1.0 - ecc[k])) * math.cos(0.0)) + amd
    if amd > lam[0]:
        return 1
    if n == 1 and not amd <= lam[0]:
        return 1  # undecided (NaN) and no pair to decide it
    for k in range(1, n):
        code = classify_pair(mu[k - 1], mu[k], a[k - 1], a[k], _ieee_div(amd, lam[k]))
        if code:
            return code
    return 0
