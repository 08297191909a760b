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

namespace {

// State of one root search between passes.
struct SearchLane {
    double gamma, alpha;
    double x, dx, fx;   // current point, D(x) (for the Newton step) and F(x)
    double lo, f_lo, hi, f_hi;  // bracket of the root with F at its ends
    double prev;        // the point before x
    long passes;

    // The first point and bracket; false (with the result in `out`) when
    // the search ends before its first pass.
    bool start(double g, double a, CollisionSearch &out) {
        // A negative mass ratio (one negative semi-amplitude) leaves the
        // search without a physical root, and its steps need not end: NaN.
        if (g < 0.0) {
            out = {std::nan(""), 0, 0};
            return false;
        }
        gamma = g;
        alpha = a;
        x = 0.5;
        dx = condition_denominator(0.5, g, a);
        fx = condition_from(0.5, dx, g, a);
        if (fx >= 0.0) {
            lo = 0.0;
            f_lo = collision_condition(0.0, g, a);
            hi = 0.5;
            f_hi = fx;
            prev = 0.0;
        } else {
            lo = 0.5;
            f_lo = fx;
            hi = 1.0;
            f_hi = collision_condition(1.0, g, a);
            prev = 1.0;
        }
        passes = 0;
        return true;
    }

    // The stopping rule, the pass cap, then one safeguarded Newton pass;
    // false (with the result in `out`) once the search has ended.
    bool advance(CollisionSearch &out) {
        if (!(std::fabs(prev - x) > 1e-15)) {
            out = {prev, passes, 0};
            return false;
        }
        if (passes == kMaxNewtonPasses) {
            long steps = 0;
            const double root = bisect(lo, f_lo, hi, f_hi, gamma, alpha, steps);
            out = {root, passes, steps};
            return false;
        }
        ++passes;
        double fprime = ((gamma * alpha) / std::pow(dx, 1.5)) + alpha;
        double xn = x - fx / fprime;
        if (lo >= xn || xn >= hi) {
            double m = (f_hi - f_lo) / (hi - lo);
            xn = -(fx - m * x) / m;
        }
        double dn = condition_denominator(xn, gamma, alpha);
        double fn = condition_from(xn, dn, gamma, alpha);
        if (fn >= 0.0) {
            hi = xn;
            f_hi = fn;
        } else {
            lo = xn;
            f_lo = fn;
        }
        prev = x;
        x = xn;
        dx = dn;
        fx = fn;
        return true;
    }
};

} // namespace

template <std::size_t L>
void collision_search_lanes(std::size_t count, const double *gamma, const double *alpha,
                            CollisionSearch *out) {
    if constexpr (L == 1) {
        // The loop below with one lane, kept in one local so that its state
        // stays in registers: the single-system path runs as fast as a
        // search written for one pair.
        SearchLane one;
        if (count == 1 && one.start(gamma[0], alpha[0], out[0]))
            while (one.advance(out[0])) {
            }
    } else {
        SearchLane lane[L];
        bool live[L];
        std::size_t running = 0;
        for (std::size_t l = 0; l < count; ++l) {
            live[l] = lane[l].start(gamma[l], alpha[l], out[l]);
            running += live[l];
        }
        // One pass of every live lane per round; a lane that has ended
        // keeps its result and is skipped.
        while (running != 0) {
            for (std::size_t l = 0; l < count; ++l) {
                if (live[l] && !lane[l].advance(out[l])) {
                    live[l] = false;
                    --running;
                }
            }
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

namespace {

// The spacing test of a pair: code 2 and every critical value NaN, to be
// completed by conclude_pair when the pair needs its root search.
[[gnu::always_inline]] inline PairAssessment prelude_pair(const PairInput &in) {
    const double nan = std::nan("");
    PairAssessment p;
    p.alpha = in.a_inner / in.a_outer;
    p.gamma = in.mu_inner / in.mu_outer;
    p.epsilon = in.mu_inner + in.mu_outer;
    p.spacing_limit = 1.0 - 1.46 * std::pow(p.epsilon, 0.2857142857142857);
    p.relative_amd = in.relative_amd;
    // Strict, and false when either side is NaN.
    p.too_close = p.alpha > p.spacing_limit;
    p.code = 2;
    p.collision_eccentricity = p.collision_critical = p.resonance_critical =
        p.resonance_k = p.critical = nan;
    return p;
}

// When the pair is too close the critical values are not needed for the
// code; `criticals_when_too_close` asks for them anyway.
bool needs_search(const PairAssessment &p, const PairInput &in) {
    return !p.too_close || in.criticals_when_too_close;
}

// The critical values and the code from the root of the collision condition.
[[gnu::always_inline]] inline void conclude_pair(PairAssessment &p, double collision_root) {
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

} // namespace

template <std::size_t L>
void assess_pairs(std::size_t count, const PairInput *in, PairAssessment *out) {
    double gamma[L], alpha[L];
    std::size_t searched[L];
    CollisionSearch found[L];
    std::size_t m = 0;
    for (std::size_t l = 0; l < count; ++l) {
        out[l] = prelude_pair(in[l]);
        if (needs_search(out[l], in[l])) {
            gamma[m] = out[l].gamma;
            alpha[m] = out[l].alpha;
            searched[m++] = l;
        }
    }
    if (m != 0)
        collision_search_lanes<L>(m, gamma, alpha, found);
    for (std::size_t j = 0; j < m; ++j)
        conclude_pair(out[searched[j]], found[j].root);
}

template void assess_pairs<1>(std::size_t, const PairInput *, PairAssessment *);
template void assess_pairs<kSearchLanes>(std::size_t, const PairInput *, PairAssessment *);

PairAssessment assess_pair(double mu_inner, double mu_outer, double a_inner,
                           double a_outer, double relative_amd,
                           bool criticals_when_too_close) {
    const PairInput in{mu_inner, mu_outer, a_inner, a_outer, relative_amd,
                       criticals_when_too_close};
    PairAssessment p;
    assess_pairs<1>(1, &in, &p);
    return p;
}

int classify_pair(double mu_inner, double mu_outer, double a_inner,
                  double a_outer, double relative_amd) {
    return assess_pair(mu_inner, mu_outer, a_inner, a_outer, relative_amd, false).code;
}

} // namespace tellamir
