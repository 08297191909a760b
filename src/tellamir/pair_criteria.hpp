// Critical AMD values and the classification of one pair of neighbouring
// planets. Pure functions of doubles: no state, no allocation, no exceptions.
#pragma once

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
};

// Passes of the safeguarded Newton search that are run exactly as the
// procedure prescribes. A search still running after this many passes
// (only pairs with alpha far below 1e-3 and gamma large get there) is
// finished by bisection of the current bracket.
constexpr long kMaxNewtonPasses = 20000;

CollisionSearch collision_search(double gamma, double alpha);

// Zero of collision_condition in [0, 1]; NaN for gamma < 0 (a negative
// mass ratio), where the search has no physical root to converge to.
double collision_eccentricity(double gamma, double alpha);

double collision_critical_amd(double mu_inner, double mu_outer,
                              double a_inner, double a_outer);

double resonance_critical_amd(double mu_inner, double mu_outer,
                              double a_inner, double a_outer);

// Stability code of the pair: 0 stable, 1 collision, 2 too close,
// 3 resonance overlap.
int classify_pair(double mu_inner, double mu_outer, double a_inner,
                  double a_outer, double relative_amd);

} // namespace tellamir
