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

// The array argument of mean and std: an Array, taken either directly (a
// NumPy array that nanobind's import would take as it is: writable,
// one-dimensional, native float64, strides a whole number of elements; the
// same elements, without the cost of __dlpack__) or through nanobind's array
// import (everything else, with its conversions and refusals).
struct ArrayArg {
    sefta::StridedView view;  // when `array` is null
    const Array *array;

    sefta::StridedView get(const char *fn) const { return array ? host_view(*array, fn) : view; }
};

} // namespace

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <>
struct type_caster<ArrayArg> {
    NB_TYPE_CASTER(ArrayArg, make_caster<Array>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) {
        namespace conv = novaru_conversion;
        PyObject *o = src.ptr();
        if (conv::is_numpy_array(o)) {
            const auto *a = (const conv::NumpyArrayFields *) o;
            if (a->nd == 1 && conv::numpy_kind(a) == conv::Kind::f64 &&
                (a->flags & (conv::kNumpyWriteable | conv::kNumpyWarnOnWrite)) ==
                    conv::kNumpyWriteable &&
                a->strides[0] % 8 == 0) {
                value = {{a->data, static_cast<std::int64_t>(a->dimensions[0]),
                          static_cast<std::int64_t>(a->strides[0] / 8)},
                         nullptr};
                return true;
            }
        }
        if (!imported.from_python(src, flags, cleanup))
            return false;
        value = {{nullptr, 0, 0}, &imported.value};
        return true;
    }

    make_caster<Array> imported;
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

namespace {

double mean(ArrayArg a) { return sefta::mean(a.get("mean")); }
double std_(ArrayArg a) { return sefta::std_dev(a.get("std")); }

} // namespace

NB_MODULE(sefta, m) {
    m.def("mean", &mean);
    m.def("std", &std_);
    m.def("gaussian", &sefta::gaussian);
    m.def("boxcar", &sefta::boxcar);
}
