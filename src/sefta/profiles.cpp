/*
 * Fills out[0..n) with two unnormalised profiles of each value's offset from centre, in units of
 * sigma or width.
 */
#include "profiles.hpp"

#include <cmath>

namespace sefta {

void gaussian(const double *values, std::size_t n, double centre, double sigma, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double z = (values[i] - centre) / sigma;
        const double t = -0.5 * z;
        // A sigma of zero makes z infinite, giving 0.0, or NaN at the centre itself.
        out[i] = std::exp(z * t);
    }
}

void boxcar(const double *values, std::size_t n, double centre, double width, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double z = (values[i] - centre) / width;
        out[i] = std::fabs(z) < 0.5 ? 1.0 : 0.0;
    }
}

} // namespace sefta
