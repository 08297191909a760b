#include "reductions.hpp"

#include <cmath>

namespace sefta {

namespace {

double strict_sum(StridedView v) {
    double s = 0.0;
    const double *p = v.data;
    for (std::int64_t i = 0; i < v.size; ++i, p += v.stride)
        s = s + *p;
    return s;
}

} // namespace

double mean(StridedView v) {
    return strict_sum(v) / static_cast<double>(v.size);
}

double std_dev(StridedView v) {
    const double count = static_cast<double>(v.size);
    const double m = strict_sum(v) / count;
    double q = 0.0;
    const double *p = v.data;
    for (std::int64_t i = 0; i < v.size; ++i, p += v.stride) {
        const double d = *p - m;
        q = q + d * d;
    }
    return std::sqrt(q / count);
}

} // namespace sefta
