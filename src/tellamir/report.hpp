// The whole assessment of one system: every planet as the procedure
// derives it and every neighbouring pair with its critical values, from the
// same procedure that AMD_stable runs (decide() with a pair sink).
#pragma once

#include "pair_criteria.hpp"

#include <cstddef>
#include <vector>

namespace tellamir {

struct PlanetRecord {
    std::size_t index;  // input row
    double period, semi_amplitude, eccentricity;
    double mass_ratio, semi_major_axis, circular_angular_momentum;
};

struct PairRecord {
    std::size_t inner, outer;  // input rows
    PairAssessment assessment;
    double beta;               // relative AMD over the smaller critical value
    // In the resonance-overlap band: not too close, yet K < 0. The spacing
    // test passes although the first-order resonances already overlap, and
    // the small positive critical value built from K squared may call the
    // pair stable.
    bool in_overlap_band;
};

struct SystemReport {
    int code;
    double amd;
    double star_lambda;        // Lambda of the innermost planet
    double star_beta;          // amd / star_lambda
    int star_test;             // 0 passes, 1 fails, -1 undecided (NaN)
    std::ptrdiff_t deciding_pair;  // index into pairs, or -1
    std::vector<PlanetRecord> planets;  // in period order
    std::vector<PairRecord> pairs;      // innermost pair first
};

// Same arguments, same checks and the same code as AMD_stable.
SystemReport report_system(const std::vector<std::vector<double>> &planets, double star_mass);

} // namespace tellamir
