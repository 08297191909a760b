// Profiles evaluated point by point over a run of values.
#pragma once

#include <cstddef>

namespace sefta {

// out[i] = exp(-z^2/2) with z = (values[i] - centre) / sigma, for i < n; no
// normalisation (peak 1.0).
void gaussian(const double *values, std::size_t n, double centre, double sigma, double *out);

// out[i] = 1.0 where |(values[i] - centre) / width| < 0.5, otherwise 0.0
// (edges and NaN give 0.0), for i < n.
void boxcar(const double *values, std::size_t n, double centre, double width, double *out);

} // namespace sefta
