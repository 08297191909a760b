/*
 * Runs the domain scan over a block one sample at a time, merges scans made apart, and scans one
 * system given as nested rows.
 */
#include "domain.hpp"

#include <cmath>
#include <cstdint>

namespace tellamir {

void scan_domain(const SampleBlock &block, std::size_t begin, std::size_t end,
                 DomainScan &scan) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::int64_t count = planet_count(block, i);
        // count is positive before the cast, so a negative count cannot wrap past max_planets.
        if (count <= 0 || static_cast<std::uint64_t>(count) > block.max_planets)
            continue;  // nothing to read (a sample without planets has no star mass read)
        const double m = star_mass_of(block, i);
        // The generic lambda lets scan_sample take whichever row type visit_rows passes.
        visit_rows(block, i, [&](const auto &rows) {
            scan_sample(i, static_cast<std::size_t>(count), m, rows, scan);
        });
    }
}

void merge_scans(DomainScan &into, const DomainScan &other) {
    for (int f = 0; f < kDomainFields; ++f) {
        DomainIssue &mine = into.field[f];
        const DomainIssue &theirs = other.field[f];
        if (theirs.count == 0)
            continue;
        // Equal samples keep mine; mine at sample 7 with count 2 and theirs at sample 3 with count
        // 1 give sample 3's value and count 3.
        if (mine.count == 0 || theirs.sample < mine.sample) {
            mine.sample = theirs.sample;
            mine.planet = theirs.planet;
            mine.value = theirs.value;
        }
        mine.count += theirs.count;
    }
    into.bad_samples += other.bad_samples;
}

DomainScan scan_rows(const std::vector<std::vector<double>> &rows, double star_mass) {
    DomainScan scan;
    // No max_planets check here: every row is scanned, and an empty system skips the star mass.
    scan_sample(0, rows.size(), star_mass, NestedRows{rows}, scan);
    return scan;
}

} // namespace tellamir
