// The steps of a pair's classification and the lanes that run root searches
// side by side. Internal to the numeric core: every entry point (one pair,
// one system, many samples) assesses its pairs with these steps and runs its
// searches in search_side_by_side, with one lane or several.
#pragma once

#include "pair_criteria.hpp"

#include <cmath>
#include <cstddef>

namespace tellamir {

// D(e) = alpha (1 - e^2) + gamma^2 e^2, formed as ((1 - e) alpha)(1 + e) + ((gamma gamma) e) e.
inline double condition_denominator(double e, double gamma, double alpha) {
    return ((1.0 - e) * alpha) * (1.0 + e) + ((gamma * gamma) * e) * e;
}

inline double condition_from(double e, double d, double gamma, double alpha) {
    return ((((gamma * e) / std::sqrt(d)) + e * alpha) - 1.0) + alpha;
}

// Bisection of [lo, hi] down to adjacent doubles; returns the end whose
// value of F is nearer zero and adds its steps to `steps`. Reached only
// after kMaxNewtonPasses passes.
double bisect(double lo, double f_lo, double hi, double f_hi, double gamma, double alpha,
              long &steps);

// State of one root search between passes.
struct SearchLane {
    double gamma, alpha;
    double x, dx, fx;           // current point, D(x) (for the Newton step) and F(x)
    double lo, f_lo, hi, f_hi;  // bracket of the root with F at its ends
    double prev;                // the point before x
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
            f_lo = condition_from(0.0, condition_denominator(0.0, g, a), g, a);
            hi = 0.5;
            f_hi = fx;
            prev = 0.0;
        } else {
            lo = 0.5;
            f_lo = fx;
            hi = 1.0;
            f_hi = condition_from(1.0, condition_denominator(1.0, g, a), g, a);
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

// What PairScan::next_search answers.
enum class Hand {
    search,  // (gamma, alpha) of a pair's search
    none,    // nothing to hand out until the searches handed out have ended
    stop,    // the work is decided
};

// The root searches of count <= L pairs, one in each lane, run side by side:
// one pass of every running lane per round. done(i, result) receives the
// result of search i as soon as it ends, exactly what collision_search gives
// for (gamma[i], alpha[i]); done returning false stops every lane at once.
// Returns the number of rounds run.
//
// The passes of different lanes are independent chains of pow, sqrt and
// division that the processor overlaps. The searches are handed out in
// steps, all before the first pass: handing a lane new work as soon as its
// search ends would keep more lanes busy when searches differ in length,
// but it interleaves the pow-heavy set-up of the next work with the chains
// under way and cost more than the idle lanes it saved (measured on
// posteriors, broad sample sets and single systems alike).
template <std::size_t L, typename Done>
std::size_t search_side_by_side(std::size_t count, const double *gamma, const double *alpha,
                                Done &&done) {
    // Zeroed although a lane is read only after its start: the compiler
    // cannot see that.
    SearchLane lane[L] = {};
    bool live[L] = {};
    std::size_t running = 0, rounds = 0;
    CollisionSearch out;
    for (std::size_t l = 0; l < count; ++l) {
        if (lane[l].start(gamma[l], alpha[l], out)) {
            live[l] = true;
            ++running;
        } else if (!done(l, out)) {
            return rounds;
        }
    }
    while (running != 0) {
        ++rounds;
        for (std::size_t l = 0; l < count; ++l) {
            if (live[l] && !lane[l].advance(out)) {
                live[l] = false;
                --running;
                if (!done(l, out))
                    return rounds;
            }
        }
    }
    return rounds;
}

// ---------------------------------------------------------------- pair steps
// assess_pair in three steps, so that the root search between them can run
// in a lane: pair_spacing, then (when the pair needs its search)
// pair_resonance, the search, and pair_conclusion.

// Collision critical value from the axis ratio, the mass ratio and the root
// e of collision_condition: the AMD of the pair over Lambda of the outer
// planet when the inner apocentre meets the outer pericentre.
inline double collision_critical_from(double alpha, double gamma, double e) {
    double e_outer = (1.0 - alpha) - alpha * e;
    return (1.0 - std::sqrt((1.0 - e_outer) * (e_outer + 1.0))) +
           (std::sqrt(alpha) * gamma) * (1.0 - std::sqrt((1.0 - e) * (e + 1.0)));
}

inline double resonance_critical_from(double alpha, double gamma, double k) {
    return (((k * k) * gamma) * std::sqrt(alpha)) / (((gamma + gamma) * std::sqrt(alpha)) + 2.0);
}

// The spacing test of a pair: code 2 and every critical value NaN. Returns
// whether the pair needs its root search: when it is too close the critical
// values are not needed for the code, unless the input asks for them.
[[gnu::always_inline]] inline bool pair_spacing(const PairInput &in, PairAssessment &p) {
    const double nan = std::nan("");
    p.alpha = in.a_inner / in.a_outer;
    p.gamma = in.mu_inner / in.mu_outer;
    p.epsilon = in.mu_inner + in.mu_outer;
    p.spacing_limit = 1.0 - 1.46 * std::pow(p.epsilon, 0.2857142857142857);
    p.relative_amd = in.relative_amd;
    // Strict, and false when either side is NaN.
    p.too_close = p.alpha > p.spacing_limit;
    p.code = 2;
    p.collision_eccentricity = p.collision_critical = p.resonance_critical = p.resonance_k =
        p.critical = nan;
    return !p.too_close || in.criticals_when_too_close;
}

// The resonance-overlap values of a pair that needs its search (they do not
// depend on the root). Returns whether the pair is known not to be stable
// before its search: too close, or a resonance critical value at or below
// the relative AMD, which leaves the smaller critical value there too.
[[gnu::always_inline]] inline bool pair_resonance(PairAssessment &p) {
    p.resonance_k = resonance_overlap_k(p.alpha, p.epsilon);
    p.resonance_critical = resonance_critical_from(p.alpha, p.gamma, p.resonance_k);
    return p.too_close || p.resonance_critical <= p.relative_amd;
}

// A guess, for scheduling only, that a pair that needs its search will be
// stable: its relative AMD below half the collision critical value it would
// have with a root at e = 0 (1 - sqrt(alpha (2 - alpha))). Searches of the
// pairs past one are started before it ends only when it looks stable: on
// posteriors nearly every pair does, while pairs that fail by collision
// rarely look stable, and speculating past them would cost their systems.
inline bool pair_looks_stable(const PairAssessment &p) {
    return p.relative_amd < 0.5 * (1.0 - std::sqrt(p.alpha * (2.0 - p.alpha)));
}

// The collision values, the smaller critical value and the code from the
// root of the collision condition.
[[gnu::always_inline]] inline void pair_conclusion(PairAssessment &p, double collision_root) {
    p.collision_eccentricity = collision_root;
    p.collision_critical = collision_critical_from(p.alpha, p.gamma, p.collision_eccentricity);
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

} // namespace tellamir
