// Profiles evaluated point by point over a list of values.
#pragma once

#include <vector>

namespace sefta {

// exp(-z^2/2) with z = (x - centre) / sigma; no normalisation (peak 1.0).
std::vector<double> gaussian(const std::vector<double> &values, double centre, double sigma);

// 1.0 where |(x - centre) / width| < 0.5, otherwise 0.0 (edges and NaN give 0.0).
std::vector<double> boxcar(const std::vector<double> &values, double centre, double width);

} // namespace sefta
