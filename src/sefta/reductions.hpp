// Mean and population standard deviation of a strided run of doubles.
#pragma once

#include <cstdint>

namespace sefta {

// A one-dimensional view: element i is the double stored at
// data + 8 * (i * stride), 0 <= i < size. The address need not be aligned
// for a double (NumPy arrays over a byte buffer at an odd offset are not).
struct StridedView {
    const void *data;
    std::int64_t size;
    std::int64_t stride;  // in elements; may be zero or negative
};

// Strict left-to-right sum divided by the element count (NaN when empty).
double mean(StridedView v);

// sqrt of the mean squared deviation from mean(v), in a second pass.
double std_dev(StridedView v);

} // namespace sefta
