// Where the inputs of a block of samples lie outside the physical domain of
// the AMD criterion: a non-finite value, a period or semi-amplitude that is
// not positive, an eccentricity outside [0, 1), a star mass that is not
// positive or is implausible for a star (outside [kMinStarMass,
// kMaxStarMass] solar masses: a mass in kilograms, in Jupiter or in Earth
// masses lands there). The classification itself accepts every double; the
// scan only tells the caller what it was given.
#pragma once

#include "samples.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace tellamir {

constexpr double kMinStarMass = 0.01;   // solar masses
constexpr double kMaxStarMass = 200.0;

enum DomainField : int { kPeriodField = 0, kSemiAmplitudeField, kEccentricityField, kStarMassField };
constexpr int kDomainFields = 4;

// Whether `value` of `field` lies outside the physical domain (NaN does).
// Inline: the scans call it for every value.
inline bool outside_domain(DomainField field, double value) {
    if (!std::isfinite(value))
        return true;
    switch (field) {
    case kPeriodField:
    case kSemiAmplitudeField:
        return !(value > 0.0);
    case kEccentricityField:
        return !(value >= 0.0 && value < 1.0);
    case kStarMassField:
        return !(value >= kMinStarMass && value <= kMaxStarMass);
    }
    return false;
}

// The values of one field outside the domain: how many, and the first in
// sample order (planet rows in input order within a sample).
struct DomainIssue {
    std::size_t count = 0;
    std::size_t sample = 0;  // index in the block (first_index not added)
    std::size_t planet = 0;  // input row; 0 for the star mass
    double value = 0.0;
};

struct DomainScan {
    DomainIssue field[kDomainFields];
    std::size_t bad_samples = 0;  // samples with at least one such value
};

// Adds sample i, of n planets and star mass `star_mass`, to `scan`; a row
// source as gather_system() reads (rows.get(r, c): element c of row r).
// Samples added in increasing order give the scan of all of them.
template <typename Rows>
void scan_sample(std::size_t i, std::size_t n, double star_mass, const Rows &rows,
                 DomainScan &scan) {
    constexpr std::size_t kColumn[3] = {0, 1, 3};  // row element of each planet field
    auto note = [&scan, i](DomainField f, std::size_t r, double v) {
        DomainIssue &issue = scan.field[f];
        if (issue.count++ == 0) {
            issue.sample = i;
            issue.planet = r;
            issue.value = v;
        }
    };
    bool bad = false;
    if (n != 0 && outside_domain(kStarMassField, star_mass)) {
        note(kStarMassField, 0, star_mass);
        bad = true;
    }
    for (std::size_t r = 0; r < n; ++r) {
        for (int f = 0; f < 3; ++f) {
            const double v = rows.get(r, kColumn[f]);
            if (outside_domain(static_cast<DomainField>(f), v)) {
                note(static_cast<DomainField>(f), r, v);
                bad = true;
            }
        }
    }
    scan.bad_samples += bad;
}

// Adds to `into` the scan of other samples, scanned apart (by another
// thread): counts add up, and each field's first value is the one of the
// earlier sample, so the order in which scans are merged does not matter.
void merge_scans(DomainScan &into, const DomainScan &other);

// Adds samples begin..end-1 of the block to `scan`: their star masses and
// their first n_planets[i] rows (columns 0, 1 and 3). A sample whose count
// is out of range is skipped: the classification refuses it. Scanning
// consecutive ranges in order gives the scan of their union.
void scan_domain(const SampleBlock &block, std::size_t begin, std::size_t end,
                 DomainScan &scan);

// The scan of one system of planet rows (elements 0, 1 and 3 read, every
// row at least 4 long), as a block of one sample holding every row: sample
// 0, planet = row.
DomainScan scan_rows(const std::vector<std::vector<double>> &rows, double star_mass);

} // namespace tellamir
