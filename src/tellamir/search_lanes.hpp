// The steps of a pair's classification and the lanes that run root searches
// side by side. Internal to the numeric core: every entry point (one pair,
// one system, many samples) assesses its pairs with these steps and runs its
// searches in search_side_by_side, with one lane or several. A search asked
// for its pair's code only ends as soon as its bracket settles that code
// (settled_code).
#pragma once

#include "pair_criteria.hpp"

#include <algorithm>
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

// The two terms of the collision critical value at the inner eccentricity
// e: the outer planet's, 1 - sqrt(1 - e_outer^2) with e_outer = 1 - alpha -
// alpha e (`outer_root` is that square root), and the inner planet's,
// sqrt(alpha) gamma (1 - sqrt(1 - e^2)).
struct CollisionTerms {
    double outer, inner, outer_root;
};

// collision_terms with sqrt(alpha) gamma given (`scaled_gamma`): a search
// computes it once.
inline CollisionTerms collision_terms_scaled(double alpha, double scaled_gamma, double e) {
    const double e_outer = (1.0 - alpha) - alpha * e;
    const double outer_root = std::sqrt((1.0 - e_outer) * (e_outer + 1.0));
    return {1.0 - outer_root, scaled_gamma * (1.0 - std::sqrt((1.0 - e) * (e + 1.0))), outer_root};
}

inline CollisionTerms collision_terms(double alpha, double gamma, double e) {
    return collision_terms_scaled(alpha, std::sqrt(alpha) * gamma, e);
}

// Collision critical value from the axis ratio, the mass ratio and the root
// e of collision_condition: the AMD of the pair over Lambda of the outer
// planet when the inner apocentre meets the outer pericentre.
inline double collision_critical_from(double alpha, double gamma, double e) {
    const CollisionTerms t = collision_terms(alpha, gamma, e);
    return t.outer + t.inner;
}

// How far outside its bracket [lo, hi] a search can still reach: the root
// it returns is an iterate or a bracket end, a Newton step is taken only
// inside the bracket, and a false-position step from a bracket end lands
// inside it but for rounding (a few 1e-16 a pass, even over the whole pass
// cap). Holds while F < 0 at lo and F >= 0 at hi.
constexpr double kBracketReach = 1e-9;

// The code of a pair whose search has the bracket [lo, hi], when every
// collision critical value the search can still reach gives the same
// comparisons in pair_conclusion; -1 when they may differ. The reach is
// [l, h] = [lo - kBracketReach, hi + kBracketReach], `a` and `b` the
// collision terms at l and at h, `scaled_gamma` sqrt(alpha) gamma.
//
// Each term of collision_terms is monotonic in |e_outer| or |e|, so the
// terms at the two ends of the reach bound them over it, exactly and, for
// the rounded values, within `slack`: a generous multiple of the rounding
// error bound of the terms (about (3/outer_root + 4 + 4 sqrt(alpha) gamma
// + c) units of 2^-53, at the ends and at the root alike). Anything not
// finite leaves the code open.
inline int settled_code(double alpha, double scaled_gamma, double l, double h,
                        const CollisionTerms &a, const CollisionTerms &b, double relative_amd,
                        double resonance_critical) {
    if (!std::isfinite(a.outer + a.inner + b.outer + b.inner) || !(l <= h))
        return -1;
    // e_outer falls as e grows: its range spans 0 when its ends differ in sign.
    const bool outer_spans_zero = (1.0 - alpha) - alpha * l > 0.0 && (1.0 - alpha) - alpha * h < 0.0;
    const double outer_min = outer_spans_zero ? 0.0 : std::min(a.outer, b.outer);
    const double inner_min = (l < 0.0 && h > 0.0) ? 0.0 : std::min(a.inner, b.inner);
    const double c_min = outer_min + inner_min;
    const double c_max = std::max(a.outer, b.outer) + std::max(a.inner, b.inner);
    const double slack = 1e-12 * (4.0 + 3.0 / std::min(a.outer_root, b.outer_root) +
                                  4.0 * scaled_gamma + 5.0 * c_max);
    if (resonance_critical > relative_amd) {
        // Stable when the collision value exceeds the relative AMD, else a
        // collision (the resonance value is then the larger one).
        if (c_min - slack > relative_amd)
            return 0;
        if (c_max + slack < relative_amd)
            return 1;
    } else {
        // Known not stable: the smaller critical value names the cause, a
        // tie the resonance overlap.
        if (c_max + slack < resonance_critical)
            return 1;
        if (c_min - slack > resonance_critical)
            return 3;
    }
    return -1;
}

// A root search handed to a lane: the pair's (gamma, alpha) and, when the
// pair's code is all that is asked for, the values its collision critical
// value is compared with, so that the search can end as soon as the code is
// known (settled_code) instead of at the root.
struct SearchTask {
    double gamma, alpha;
    bool code_only;
    double relative_amd, resonance_critical;
};

// State of one root search between passes.
struct SearchLane {
    double gamma, alpha;
    double x, dx, fx;           // current point, D(x) (for the Newton step) and F(x)
    double lo, f_lo, hi, f_hi;  // bracket of the root with F at its ends
    double prev;                // the point before x
    long passes;
    bool code_only;
    double relative_amd, resonance_critical;
    // For settle(): sqrt(alpha) gamma, and the collision terms at the reach
    // of the bracket ends held_lo and held_hi (NaN before the first check).
    double scaled_gamma;
    double held_lo, held_hi;
    CollisionTerms at_lo, at_hi;

    // The code of the pair if the bracket settles it, else -1 (settled_code).
    // The terms at an end that has not moved since the last check are kept.
    int settle() {
        const double l = lo - kBracketReach, h = hi + kBracketReach;
        // Beyond e = 1 the inner term is NaN: nothing to settle.
        if (!(h <= 1.0))
            return -1;
        if (!(lo == held_lo)) {
            at_lo = collision_terms_scaled(alpha, scaled_gamma, l);
            held_lo = lo;
        }
        if (!(hi == held_hi)) {
            at_hi = collision_terms_scaled(alpha, scaled_gamma, h);
            held_hi = hi;
        }
        return settled_code(alpha, scaled_gamma, l, h, at_lo, at_hi, relative_amd,
                            resonance_critical);
    }

    // The first point and bracket; false (with the result in `out`) when
    // the search ends before its first pass.
    bool start(const SearchTask &task, CollisionSearch &out) {
        const double g = task.gamma, a = task.alpha;
        // A negative mass ratio (one negative semi-amplitude) leaves the
        // search without a physical root, and its steps need not end: NaN.
        if (g < 0.0) {
            out = {std::nan(""), 0, 0};
            return false;
        }
        gamma = g;
        alpha = a;
        code_only = task.code_only && std::isfinite(task.relative_amd) &&
                    std::isfinite(task.resonance_critical);
        relative_amd = task.relative_amd;
        resonance_critical = task.resonance_critical;
        if (code_only) {
            scaled_gamma = std::sqrt(a) * g;
            held_lo = held_hi = std::nan("");
        }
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
        // The code, when that is all that is asked, as soon as the bracket
        // settles it: the rest of the search could not change it.
        if (code_only && f_lo < 0.0 && f_hi >= 0.0) {
            const int code = settle();
            if (code >= 0) {
                out = {std::nan(""), passes, 0, code};
                return false;
            }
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
// result of search i as soon as it ends: exactly what collision_search gives
// for (task[i].gamma, task[i].alpha), or its pair's code as soon as that is
// known when the task asks for the code only. done returning false stops
// every lane at once.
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
std::size_t search_side_by_side(std::size_t count, const SearchTask *task, Done &&done) {
    // A lane is read only after its start has set it; only `live` is zeroed
    // (zeroing the lanes cost 5-8% of AMD_stable once most searches ended
    // at their start).
    SearchLane lane[L];
    bool live[L] = {};
    std::size_t running = 0, rounds = 0;
    CollisionSearch out;
    for (std::size_t l = 0; l < count; ++l) {
        if (lane[l].start(task[l], out)) {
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

inline double resonance_critical_from(double alpha, double gamma, double k) {
    return (((k * k) * gamma) * std::sqrt(alpha)) / (((gamma + gamma) * std::sqrt(alpha)) + 2.0);
}

// The spacing test alpha > 1 - 1.46 epsilon^(2/7) as pair_spacing makes it
// with the C library's pow, when it is certain without the pow: 1 too
// close, 0 not, -1 open. Where alpha lies clear of the limit (by 1e-12 of
// 1 - alpha and 1e-14), epsilon compared with the limit's 1 - alpha side
// raised to the power 7/2 (products and a square root) decides it. The
// margins exceed, many times over, the error of pow (under an ulp), of the
// exponent 2/7 rounded to a double (a relative 3e-14 of the power at
// epsilon = 1e-300), and the rounding of the limit and of these products.
inline int spacing_settled(double alpha, double epsilon) {
    if (!(alpha >= 0.0 && alpha <= 1.0 && epsilon >= 1e-300 && epsilon <= 1.0))
        return -1;
    const double u = 1.0 - alpha;
    auto power_7_2 = [](double v) { return ((v * v) * v) * std::sqrt(v); };
    // 1.46 epsilon^(2/7) surely above u, or surely below it.
    const double above = (u + 1e-14) * (1.0 + 1e-12) / 1.46;
    if (epsilon > power_7_2(above) * (1.0 + 1e-12))
        return 1;
    const double below = (u - 1e-14) * (1.0 - 1e-12) / 1.46;
    if (below > 0.0 && epsilon < power_7_2(below) * (1.0 - 1e-12))
        return 0;
    return -1;
}

// The spacing test of a pair: code 2 and every critical value NaN. Returns
// whether the pair needs its root search: when it is too close the critical
// values are not needed for the code, unless the input asks for them.
[[gnu::always_inline]] inline bool pair_spacing(const PairInput &in, PairAssessment &p) {
    const double nan = std::nan("");
    p.alpha = in.a_inner / in.a_outer;
    p.gamma = in.mu_inner / in.mu_outer;
    p.epsilon = in.mu_inner + in.mu_outer;
    p.relative_amd = in.relative_amd;
    const int settled = in.code_only ? spacing_settled(p.alpha, p.epsilon) : -1;
    if (settled >= 0) {
        p.spacing_limit = nan;
        p.too_close = settled == 1;
    } else {
        p.spacing_limit = 1.0 - 1.46 * std::pow(p.epsilon, 0.2857142857142857);
        // Strict, and false when either side is NaN.
        p.too_close = p.alpha > p.spacing_limit;
    }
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
