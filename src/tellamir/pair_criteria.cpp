#include "pair_criteria.hpp"

#include <cmath>

namespace tellamir {

namespace {

// D(e) = alpha (1 - e^2) + gamma^2 e^2, formed as ((1 - e) alpha)(1 + e) + ((gamma gamma) e) e.
inline double condition_denominator(double e, double gamma, double alpha) {
    return ((1.0 - e) * alpha) * (1.0 + e) + ((gamma * gamma) * e) * e;
}

inline double condition_from(double e, double d, double gamma, double alpha) {
    return ((((gamma * e) / std::sqrt(d)) + e * alpha) - 1.0) + alpha;
}

// Upper bound on bisection steps: halving any finite interval of doubles
// reaches two adjacent doubles well before this.
constexpr int kMaxBisections = 2200;

// Bisection of [lo, hi] down to adjacent doubles; returns the end whose
// value of F is nearer zero. Reached only after kMaxNewtonPasses passes.
double bisect(double lo, double f_lo, double hi, double f_hi, double gamma,
              double alpha, long &steps) {
    for (int i = 0; i < kMaxBisections; ++i) {
        double mid = lo + (hi - lo) / 2.0;
        if (!(mid > lo && mid < hi))
            break;
        double f_mid = condition_from(mid, condition_denominator(mid, gamma, alpha), gamma, alpha);
        ++steps;
        if (f_mid >= 0.0) {
            hi = mid;
            f_hi = f_mid;
        } else {
            lo = mid;
            f_lo = f_mid;
        }
    }
    return std::fabs(f_lo) < std::fabs(f_hi) ? lo : hi;
}

} // namespace

double collision_condition(double e, double gamma, double alpha) {
    return condition_from(e, condition_denominator(e, gamma, alpha), gamma, alpha);
}

template <std::size_t L>
void collision_search_lanes(std::size_t count, const double *gamma_in, const double *alpha_in,
                            CollisionSearch *out) {
    // State of each lane; lanes at or beyond `count` are never live.
    double gamma[L], alpha[L], x[L], dx[L], fx[L], lo[L], f_lo[L], hi[L], f_hi[L], prev[L];
    long passes[L];
    bool live[L];
    std::size_t running = 0;
    for (std::size_t l = 0; l < L; ++l) {
        live[l] = false;
        if (l >= count)
            continue;
        const double g = gamma_in[l], a = alpha_in[l];
        // A negative mass ratio (one negative semi-amplitude) leaves the
        // search without a physical root, and its steps need not end: NaN.
        if (g < 0.0) {
            out[l] = {std::nan(""), 0, 0};
            continue;
        }
        gamma[l] = g;
        alpha[l] = a;
        // The Newton step at x needs the same D(x) as F(x): it is kept with x.
        x[l] = 0.5;
        dx[l] = condition_denominator(0.5, g, a);
        fx[l] = condition_from(0.5, dx[l], g, a);
        if (fx[l] >= 0.0) {
            lo[l] = 0.0;
            f_lo[l] = collision_condition(0.0, g, a);
            hi[l] = 0.5;
            f_hi[l] = fx[l];
            prev[l] = 0.0;
        } else {
            lo[l] = 0.5;
            f_lo[l] = fx[l];
            hi[l] = 1.0;
            f_hi[l] = collision_condition(1.0, g, a);
            prev[l] = 1.0;
        }
        passes[l] = 0;
        live[l] = true;
        ++running;
    }

    // One pass of every live lane per round: the stopping rule, the pass
    // cap, then the safeguarded Newton step, as in a search of its own.
    while (running != 0) {
        for (std::size_t l = 0; l < L; ++l) {
            if (!live[l])
                continue;
            if (!(std::fabs(prev[l] - x[l]) > 1e-15)) {
                out[l] = {prev[l], passes[l], 0};
                live[l] = false;
                --running;
                continue;
            }
            if (passes[l] == kMaxNewtonPasses) {
                long steps = 0;
                const double root =
                    bisect(lo[l], f_lo[l], hi[l], f_hi[l], gamma[l], alpha[l], steps);
                out[l] = {root, passes[l], steps};
                live[l] = false;
                --running;
                continue;
            }
            ++passes[l];
            const double g = gamma[l], a = alpha[l];
            double fprime = ((g * a) / std::pow(dx[l], 1.5)) + a;
            double xn = x[l] - fx[l] / fprime;
            if (lo[l] >= xn || xn >= hi[l]) {
                double m = (f_hi[l] - f_lo[l]) / (hi[l] - lo[l]);
                xn = -(fx[l] - m * x[l]) / m;
            }
            double dn = condition_denominator(xn, g, a);
            double fn = condition_from(xn, dn, g, a);
            if (fn >= 0.0) {
                hi[l] = xn;
                f_hi[l] = fn;
            } else {
                lo[l] = xn;
                f_lo[l] = fn;
            }
            prev[l] = x[l];
            x[l] = xn;
            dx[l] = dn;
            fx[l] = fn;
        }
    }
}

template void collision_search_lanes<1>(std::size_t, const double *, const double *,
                                        CollisionSearch *);
template void collision_search_lanes<kSearchLanes>(std::size_t, const double *, const double *,
                                                   CollisionSearch *);

CollisionSearch collision_search(double gamma, double alpha) {
    CollisionSearch s;
    collision_search_lanes<1>(1, &gamma, &alpha, &s);
    return s;
}

double collision_eccentricity(double gamma, double alpha) {
    return collision_search(gamma, alpha).root;
}

namespace {

// Collision critical value from the axis ratio, the mass ratio and the root
// e of collision_condition: the AMD of the pair over Lambda of the outer
// planet when the inner apocentre meets the outer pericentre.
double collision_critical_from(double alpha, double gamma, double e) {
    double e_outer = (1.0 - alpha) - alpha * e;
    return (1.0 - std::sqrt((1.0 - e_outer) * (e_outer + 1.0))) +
           (std::sqrt(alpha) * gamma) * (1.0 - std::sqrt((1.0 - e) * (e + 1.0)));
}

double resonance_critical_from(double alpha, double gamma, double k) {
    return (((k * k) * gamma) * std::sqrt(alpha)) /
           (((gamma + gamma) * std::sqrt(alpha)) + 2.0);
}

} // namespace

double collision_critical_amd(double mu_inner, double mu_outer,
                              double a_inner, double a_outer) {
    double alpha = a_inner / a_outer;
    double gamma = mu_inner / mu_outer;
    return collision_critical_from(alpha, gamma, collision_eccentricity(gamma, alpha));
}

double resonance_overlap_k(double alpha, double epsilon) {
    double q = 1.0 - alpha;
    return ((81.0 * std::pow(q, 5.0)) / (410.61888 * epsilon)) -
           ((epsilon * 25.66368) / ((q * q) * 9.0));
}

double resonance_critical_amd(double mu_inner, double mu_outer,
                              double a_inner, double a_outer) {
    double alpha = a_inner / a_outer;
    double gamma = mu_inner / mu_outer;
    double eps = mu_inner + mu_outer;
    return resonance_critical_from(alpha, gamma, resonance_overlap_k(alpha, eps));
}

PairAssessment pair_prelude(double mu_inner, double mu_outer, double a_inner,
                            double a_outer, double relative_amd) {
    const double nan = std::nan("");
    PairAssessment p;
    p.alpha = a_inner / a_outer;
    p.gamma = mu_inner / mu_outer;
    p.epsilon = mu_inner + mu_outer;
    p.spacing_limit = 1.0 - 1.46 * std::pow(p.epsilon, 0.2857142857142857);
    p.relative_amd = relative_amd;
    // Strict, and false when either side is NaN.
    p.too_close = p.alpha > p.spacing_limit;
    p.code = 2;
    p.collision_eccentricity = p.collision_critical = p.resonance_critical =
        p.resonance_k = p.critical = nan;
    return p;
}

void pair_conclude(PairAssessment &p, double collision_root) {
    p.collision_eccentricity = collision_root;
    p.collision_critical = collision_critical_from(p.alpha, p.gamma, p.collision_eccentricity);
    p.resonance_k = resonance_overlap_k(p.alpha, p.epsilon);
    p.resonance_critical = resonance_critical_from(p.alpha, p.gamma, p.resonance_k);
    // A tie, or NaN on either side, selects the collision value.
    p.critical = (p.resonance_critical < p.collision_critical) ? p.resonance_critical
                                                               : p.collision_critical;
    if (p.too_close)
        return;
    if (p.critical > p.relative_amd)
        p.code = 0;
    else if (p.resonance_critical > p.collision_critical)
        p.code = 1;
    else
        p.code = 3;
}

PairAssessment assess_pair(double mu_inner, double mu_outer, double a_inner,
                           double a_outer, double relative_amd,
                           bool criticals_when_too_close) {
    PairAssessment p = pair_prelude(mu_inner, mu_outer, a_inner, a_outer, relative_amd);
    if (pair_needs_search(p, criticals_when_too_close))
        pair_conclude(p, collision_eccentricity(p.gamma, p.alpha));
    return p;
}

int classify_pair(double mu_inner, double mu_outer, double a_inner,
                  double a_outer, double relative_amd) {
    return assess_pair(mu_inner, mu_outer, a_inner, a_outer, relative_amd, false).code;
}

} // namespace tellamir
