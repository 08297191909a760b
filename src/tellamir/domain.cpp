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
constexpr std::size_t kColumn[3] = {0, 1, 3};

// Adds sample i, of n planets and star mass `star_mass`, to `scan`; a row
// source as gather_system() reads (rows.get(r, c): element c of row r).
template <typename Rows>
void scan_sample(std::size_t i, std::size_t n, double star_mass, const Rows &rows,
                 DomainScan &scan) {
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

} // namespace

void scan_domain(const SampleBlock &block, std::size_t begin, std::size_t end,
                 DomainScan &scan) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::int64_t count = planet_count(block, i);
        if (count <= 0 || static_cast<std::uint64_t>(count) > block.max_planets)
            continue;  // nothing to read (a sample without planets has no star mass read)
        const double m = read_double(block.star_mass,
                                     static_cast<std::ptrdiff_t>(i) * block.star_mass_stride);
        visit_rows(block, i, [&](const auto &rows) {
            scan_sample(i, static_cast<std::size_t>(count), m, rows, scan);
        });
    }
}

DomainScan scan_rows(const std::vector<std::vector<double>> &rows, double star_mass) {
    DomainScan scan;
    scan_sample(0, rows.size(), star_mass, NestedRows{rows}, scan);
    return scan;
}

} // namespace tellamir
