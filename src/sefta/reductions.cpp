#include "reductions.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace sefta {

namespace {

// Walks the view in index order. The address is kept as an integer, so that
// stepping past either end of the view after the last element is defined, and
// loads go through memcpy, which compiles to a plain load and stays defined
// for addresses not aligned for a double.
struct Cursor {
    std::uintptr_t addr;
    std::uintptr_t step;  // bytes, modulo 2^N for negative strides

    explicit Cursor(StridedView v)
        : addr(reinterpret_cast<std::uintptr_t>(v.data)),
          step(static_cast<std::uintptr_t>(v.stride) * sizeof(double)) {}

    double next() {
        double x;
        std::memcpy(&x, reinterpret_cast<const void *>(addr), sizeof x);
        addr += step;
        return x;
    }
};

double strict_sum(StridedView v) {
    double s = 0.0;
    Cursor c(v);
    for (std::int64_t i = 0; i < v.size; ++i)
        s = s + c.next();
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
    Cursor c(v);
    for (std::int64_t i = 0; i < v.size; ++i) {
        const double d = c.next() - m;
        q = q + d * d;
    }
    return std::sqrt(q / count);
}

} // namespace sefta
