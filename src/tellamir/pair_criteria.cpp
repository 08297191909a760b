/*
 * Builds the two-planet criteria from gamma, the inner over outer mass, and alpha, the inner over
 * outer semi-major axis. The collision eccentricity is a root of the collision condition, found by
 * bisection or by several searches run side by side in lanes. It feeds the collision critical AMD,
 * while resonance_overlap_k feeds the resonance one. assess_pair chains the spacing, resonance and
 * conclusion steps on one PairAssessment, and classify_pair keeps only its code.
 */
#include "pair_criteria.hpp"

#include "search_lanes.hpp"

#include <algorithm>
#include <cmath>

namespace tellamir {

namespace {

// Upper bound on bisection steps: halving any finite interval of doubles
// reaches two adjacent doubles well before this.
constexpr int kMaxBisections = 2200;

} // namespace

double bisect(double lo, double f_lo, double hi, double f_hi, double gamma, double alpha,
              long &steps) {
    for (int i = 0; i < kMaxBisections; ++i) {
        double mid = lo + (hi - lo) / 2.0;
        // Stops once lo and hi are adjacent doubles, so mid equals an end, or once mid is NaN;
        // kMaxBisections only bounds the loop.
        if (!(mid > lo && mid < hi))
            break;
        double f_mid = condition_from(mid, condition_denominator(mid, gamma, alpha), gamma, alpha);
        ++steps;
        // A non-negative value moves hi and a negative or NaN one moves lo, so each end keeps the
        // sign it started with; steps counts condition evaluations and adds to the caller's total.
        if (f_mid >= 0.0) {
            hi = mid;
            f_hi = f_mid;
        } else {
            lo = mid;
            f_lo = f_mid;
        }
    }
    // The end nearer zero wins; on equal magnitudes hi is returned.
    return std::fabs(f_lo) < std::fabs(f_hi) ? lo : hi;
}

double collision_condition(double e, double gamma, double alpha) {
    return condition_from(e, condition_denominator(e, gamma, alpha), gamma, alpha);
}

template <std::size_t L>
void collision_search_lanes(std::size_t count, const double *gamma, const double *alpha,
                            CollisionSearch *out) {
    // Problems are taken L at a time: with count 10 and L 4 the groups start at 0, 4 and 8, and
    // the last holds 2.
    for (std::size_t first = 0; first < count; first += L) {
        const std::size_t m = std::min(L, count - first);
        SearchTask task[L];
        for (std::size_t i = 0; i < m; ++i)
            task[i] = {gamma[first + i], alpha[first + i], false, 0.0, 0.0};
        // Each lane's result is written to out at its overall index, first + i.
        search_side_by_side<L>(m, task,
                               [out, first](std::size_t i, const CollisionSearch &s) {
                                   out[first + i] = s;
                                   return true;
                               });
    }
}

// Only these two lane counts are instantiated, so other files may call the template with L of 1 or
// kSearchLanes alone.
template void collision_search_lanes<1>(std::size_t, const double *, const double *,
                                        CollisionSearch *);
template void collision_search_lanes<kSearchLanes>(std::size_t, const double *, const double *,
                                                   CollisionSearch *);

CollisionSearch collision_search(double gamma, double alpha) {
    CollisionSearch s;
    // A single problem goes through the one-lane path.
    collision_search_lanes<1>(1, &gamma, &alpha, &s);
    return s;
}

double collision_eccentricity(double gamma, double alpha) {
    return collision_search(gamma, alpha).root;
}

double collision_critical_amd(double mu_inner, double mu_outer,
                              double a_inner, double a_outer) {
    double alpha = a_inner / a_outer;
    double gamma = mu_inner / mu_outer;
    return collision_critical_from(alpha, gamma, collision_eccentricity(gamma, alpha));
}

double resonance_overlap_k(double alpha, double epsilon) {
    double q = 1.0 - alpha;
    // Divides by epsilon and by q squared: epsilon 0 with alpha below 1 gives +infinity, and alpha
    // 1 gives -infinity.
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

PairAssessment assess_pair(double mu_inner, double mu_outer, double a_inner,
                           double a_outer, double relative_amd,
                           bool criticals_when_too_close) {
    const PairInput in{mu_inner, mu_outer, a_inner, a_outer, relative_amd,
                       criticals_when_too_close};
    PairAssessment p;
    // When pair_spacing returns false, p is returned as it left it, with no resonance or collision
    // step.
    if (pair_spacing(in, p)) {
        pair_resonance(p);
        pair_conclusion(p, collision_eccentricity(p.gamma, p.alpha));
    }
    return p;
}

int classify_pair(double mu_inner, double mu_outer, double a_inner,
                  double a_outer, double relative_amd) {
    // Only the code of the full assessment is kept.
    return assess_pair(mu_inner, mu_outer, a_inner, a_outer, relative_amd, false).code;
}

} // namespace tellamir
