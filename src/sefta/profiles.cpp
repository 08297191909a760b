#include "profiles.hpp"

#include <cmath>
#include <cstddef>

namespace sefta {

std::vector<double> gaussian(const std::vector<double> &values, double centre, double sigma) {
    const std::size_t n = values.size();
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double z = (values[i] - centre) / sigma;
        const double t = -0.5 * z;
        out[i] = std::exp(z * t);
    }
    return out;
}

std::vector<double> boxcar(const std::vector<double> &values, double centre, double width) {
    const std::size_t n = values.size();
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double z = (values[i] - centre) / width;
        out[i] = std::fabs(z) < 0.5 ? 1.0 : 0.0;
    }
    return out;
}

} // namespace sefta
