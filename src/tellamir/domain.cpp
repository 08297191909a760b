#include "domain.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tellamir {

namespace {

double read_double(const unsigned char *base, std::ptrdiff_t offset) {
    double v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

} // namespace

bool outside_domain(DomainField field, double value) {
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

void scan_domain(const SampleBlock &block, std::size_t begin, std::size_t end,
                 DomainScan &scan) {
    static const int column[3] = {0, 1, 3};
    auto note = [&scan](DomainField f, std::size_t i, std::size_t r, double v) {
        DomainIssue &issue = scan.field[f];
        if (issue.count++ == 0) {
            issue.sample = i;
            issue.planet = r;
            issue.value = v;
        }
    };
    for (std::size_t i = begin; i < end; ++i) {
        const std::int64_t count = planet_count(block, i);
        if (count < 0 || static_cast<std::uint64_t>(count) > block.max_planets)
            continue;
        const std::size_t n = static_cast<std::size_t>(count);
        bool bad = false;
        if (n != 0) {
            const double m = read_double(
                block.star_mass, static_cast<std::ptrdiff_t>(i) * block.star_mass_stride);
            if (outside_domain(kStarMassField, m)) {
                note(kStarMassField, i, 0, m);
                bad = true;
            }
        }
        const unsigned char *sample =
            block.samples + static_cast<std::ptrdiff_t>(i) * block.sample_stride;
        for (std::size_t r = 0; r < n; ++r) {
            const unsigned char *row = sample + static_cast<std::ptrdiff_t>(r) * block.planet_stride;
            for (int f = 0; f < 3; ++f) {
                const double v = read_double(row, column[f] * block.column_stride);
                if (outside_domain(static_cast<DomainField>(f), v)) {
                    note(static_cast<DomainField>(f), i, r, v);
                    bad = true;
                }
            }
        }
        scan.bad_samples += bad;
    }
}

} // namespace tellamir
