// Critical AMD values and the classification of one pair of neighbouring
// planets. Pure functions of doubles: no state, no allocation, no exceptions.
#pragma once

#include <cstddef>

namespace tellamir {

// F(e; gamma, alpha): zero where the pair AMD along e' = 1 - alpha - alpha*e
// is stationary in e.
double collision_condition(double e, double gamma, double alpha);

// Outcome of the root search of F, with its bookkeeping (for tests and
// benchmarks; the numeric code only needs `root`).
struct CollisionSearch {
    double root;        // the value collision_eccentricity returns
    long passes;        // Newton/false-position passes that were run
    long bisections;    // bisection steps after the pass cap (0 normally)
    // A search asked for its pair's code only (SearchTask::code_only) ends
    // as soon as that code is known: the code, with `root` NaN; else -1.
    int settled_code = -1;
};

// Passes of the safeguarded Newton search that are run exactly as the
// procedure prescribes. A search still running after this many passes
// (only pairs with alpha far below 1e-3 and gamma large get there) is
// finished by bisection of the current bracket.
constexpr long kMaxNewtonPasses = 20000;

CollisionSearch collision_search(double gamma, double alpha);

// The root searches of `count` pairs run in L lanes, L pairs at a time:
// each lane runs exactly the steps of collision_search on (gamma[i],
// alpha[i]), so out[i] is identical to collision_search(gamma[i], alpha[i])
// however long the others run. collision_search is the instance L = 1; the
// other instance is L = kSearchLanes (below). The lanes are
// search_side_by_side (search_lanes.hpp).
template <std::size_t L>
void collision_search_lanes(std::size_t count, const double *gamma, const double *alpha,
                            CollisionSearch *out);

// Lanes of the searches that one system's pair scan (decide) and
// classify_samples run together.
constexpr std::size_t kSearchLanes = 4;

// Zero of collision_condition in [0, 1]; NaN for gamma < 0 (a negative
// mass ratio), where the search has no physical root to converge to.
double collision_eccentricity(double gamma, double alpha);

double collision_critical_amd(double mu_inner, double mu_outer,
                              double a_inner, double a_outer);

double resonance_critical_amd(double mu_inner, double mu_outer,
                              double a_inner, double a_outer);

// Resonance-overlap quantity K(alpha, epsilon) of the pair (Petit, Laskar &
// Boue 2017): the first-order resonances overlap where K < 0. The
// resonance-overlap critical value is built from its square.
double resonance_overlap_k(double alpha, double epsilon);

// Stability code of the pair: 0 stable, 1 collision, 2 too close,
// 3 resonance overlap.
int classify_pair(double mu_inner, double mu_outer, double a_inner,
                  double a_outer, double relative_amd);

// Everything classify_pair derives for one pair, with its code. The
// classification itself is assess_pair; classify_pair returns its code.
struct PairAssessment {
    double alpha;                   // a_inner / a_outer
    double gamma;                   // mu_inner / mu_outer
    double epsilon;                 // mu_inner + mu_outer
    double spacing_limit;           // 1 - 1.46 epsilon^(2/7)
    bool too_close;                 // alpha > spacing_limit
    double collision_eccentricity;  // root of collision_condition
    double collision_critical;      // collision critical relative AMD
    double resonance_critical;      // resonance-overlap critical relative AMD
    double resonance_k;             // K, whose sign marks resonance overlap
    double critical;                // the smaller critical value, as compared
    double relative_amd;
    int code;
};

// When the pair is too close the critical values are not needed for the
// code; `criticals_when_too_close` asks for them anyway (NaN otherwise).
PairAssessment assess_pair(double mu_inner, double mu_outer, double a_inner,
                           double a_outer, double relative_amd,
                           bool criticals_when_too_close);

// The arguments of assess_pair (as decide() gathers them).
// With `code_only`, the spacing limit itself is not asked for: the spacing
// test may be decided without it (spacing_settled), the limit then NaN.
struct PairInput {
    double mu_inner, mu_outer, a_inner, a_outer, relative_amd;
    bool criticals_when_too_close;
    bool code_only = false;
};

} // namespace tellamir
