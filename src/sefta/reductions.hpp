// Mean and population standard deviation of a strided run of doubles.
#pragma once

#include <cstdint>

namespace sefta {

// A one-dimensional view: element i is data[i * stride], 0 <= i < size.
struct StridedView {
    const double *data;
    std::int64_t size;
    std::int64_t stride;  // in elements; may be zero or negative
};

// Strict left-to-right sum divided by the element count (NaN when empty).
double mean(StridedView v);

// sqrt of the mean squared deviation from mean(v), in a second pass.
double std_dev(StridedView v);

} // namespace sefta
