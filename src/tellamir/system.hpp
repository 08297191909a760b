// Assembly of a planetary system from radial-velocity rows and the AMD
// stability decision for the whole system.
#pragma once

#include <cstddef>
#include <vector>

namespace tellamir {

// Stability code of a system of planets (rows: period [d], semi-amplitude
// [m/s], unused, eccentricity, ...) around a star of `star_mass` solar
// masses: 0 stable, 1 collision, 2 too close, 3 resonance overlap.
// Throws std::invalid_argument for an empty system or a row shorter than
// four elements; nothing else is validated.
int AMD_stable(const std::vector<std::vector<double>> &planets, double star_mass);

// Mass ratio (minimum planet mass over star mass) and semi-major axis [AU]
// of a planet with period [d], semi-amplitude [m/s] and eccentricity around
// a star of star_mass solar masses, as AMD_stable derives them.
struct Orbit {
    double mass_ratio;
    double semi_major_axis;
};
Orbit planet_orbit(double period, double semi_amplitude, double eccentricity, double star_mass);

// Indices 0..n-1 ordered by ascending value; equal values (and NaN, which
// compares false) keep their input order.
std::vector<std::size_t> argsort(const std::vector<double> &values);

// Lambda_k = sqrt(a_k) * mu_k for every element of mass_ratios;
// semi_major_axes must be at least as long as mass_ratios.
std::vector<double> circular_angular_momenta(const std::vector<double> &mass_ratios,
                                             const std::vector<double> &semi_major_axes);

// Angular momentum deficit of the planets described by the four vectors
// (equal lengths; inclinations in radians).
double total_amd(const std::vector<double> &mass_ratios,
                 const std::vector<double> &semi_major_axes,
                 const std::vector<double> &eccentricities,
                 const std::vector<double> &inclinations);

} // namespace tellamir
