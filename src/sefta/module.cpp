// Python binding of the numeric functions module.
#include "profiles.hpp"
#include "reductions.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include "../common/float_lists.hpp"

namespace nb = nanobind;

namespace {

using Array = nb::ndarray<double, nb::ndim<1>>;

// The elements are read in place, so the array must live in host memory.
sefta::StridedView host_view(const Array &a, const char *fn) {
    if (a.device_type() != nb::device::cpu::value)
        throw nb::type_error(
            (std::string(fn) +
             "(): the array must be in CPU memory; copy it to the host first "
             "(for example with numpy.asarray(x) or x.cpu())")
                .c_str());
    return {a.data(), static_cast<std::int64_t>(a.shape(0)), a.stride(0)};
}

double mean(Array a) { return sefta::mean(host_view(a, "mean")); }
double std_(Array a) { return sefta::std_dev(host_view(a, "std")); }

} // namespace

NB_MODULE(sefta, m) {
    m.def("mean", &mean);
    m.def("std", &std_);
    m.def("gaussian", &sefta::gaussian);
    m.def("boxcar", &sefta::boxcar);
}
