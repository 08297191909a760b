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

// Row element of each planet field.
constexpr int kColumn[3] = {0, 1, 3};

// Adds sample i, of n planets and star mass `star_mass`, to `scan`;
// value(r, c) is element c of planet row r.
template <typename Value>
void scan_sample(std::size_t i, std::size_t n, double star_mass, Value value, DomainScan &scan) {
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
            const double v = value(r, kColumn[f]);
            if (outside_domain(static_cast<DomainField>(f), v)) {
                note(static_cast<DomainField>(f), r, v);
                bad = true;
            }
        }
    }
    scan.bad_samples += bad;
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
    for (std::size_t i = begin; i < end; ++i) {
        const std::int64_t count = planet_count(block, i);
        if (count < 0 || static_cast<std::uint64_t>(count) > block.max_planets)
            continue;
        const std::size_t n = static_cast<std::size_t>(count);
        // The star mass is read only for a sample with planets.
        const double m = n == 0 ? 0.0
                                : read_double(block.star_mass, static_cast<std::ptrdiff_t>(i) *
                                                                   block.star_mass_stride);
        const unsigned char *sample =
            block.samples + static_cast<std::ptrdiff_t>(i) * block.sample_stride;
        scan_sample(i, n, m,
                    [&block, sample](std::size_t r, int c) {
                        return read_double(sample,
                                           static_cast<std::ptrdiff_t>(r) * block.planet_stride +
                                               c * block.column_stride);
                    },
                    scan);
    }
}

DomainScan scan_rows(const std::vector<std::vector<double>> &rows, double star_mass) {
    DomainScan scan;
    scan_sample(0, rows.size(), star_mass,
                [&rows](std::size_t r, int c) { return rows[r][static_cast<std::size_t>(c)]; },
                scan);
    return scan;
}

} // namespace tellamir
