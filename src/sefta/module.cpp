// Python binding of the numeric functions module.
#include "profiles.hpp"
#include "reductions.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include "../common/float_lists.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

using Array = nb::ndarray<double, nb::ndim<1>>;

// The array argument of mean and std: a one-dimensional float64 view, taken
// either directly (a NumPy array that nanobind's import would take as it
// is: writable, one-dimensional, native float64, strides a whole number of
// elements; the same elements, without the cost of __dlpack__) or through
// nanobind's array import (everything else, with its conversions and
// refusals). A masked array (numpy.ma) is its data with NaN at every masked
// position, as everywhere in novaru.
struct ArrayArg {
    sefta::StridedView view;
    bool on_host;  // nanobind's import also takes arrays in a device's memory

    // The elements are read in place, so the array must live in host memory.
    sefta::StridedView get(const char *fn) const {
        if (!on_host)
            throw nb::type_error((std::string(fn) +
                                  "(): the array must be in CPU memory; copy it to the host first "
                                  "(for example with numpy.asarray(x) or x.cpu())")
                                     .c_str());
        return view;
    }
};

// numpy.ma, if it is imported (no masked array exists before it is).
nb::object masked_arrays() {
    PyObject *ma = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy.ma");  // borrowed
    return ma ? nb::borrow(ma) : nb::object();
}

} // namespace

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <> struct type_caster<ArrayArg> {
    NB_TYPE_CASTER(ArrayArg, make_caster<Array>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) {
        // An exact numpy.ndarray is no masked array (MaskedArray is a
        // subclass): numpy.ma, which most scientific stacks import, is not
        // asked then (its attribute lookups doubled the cost of a call on
        // a short array).
        if (novaru::numpy::exact_array(src.ptr()) != nullptr)
            return take(src, flags, cleanup);
        if (object ma = masked_arrays(); ma.is_valid()) {
            object type = getattr(ma, "MaskedArray", none());
            if (PyType_Check(type.ptr()) &&
                PyType_IsSubtype(Py_TYPE(src.ptr()), (PyTypeObject *) type.ptr())) {
                masked = ma.attr("getmaskarray")(src);
                data = ma.attr("getdata")(src);
                return take(data, flags, cleanup) && mask_values();
            }
        }
        return take(src, flags, cleanup);
    }

    bool take(handle src, uint8_t flags, cleanup_list *cleanup) {
        namespace conv = novaru::conversion;
        conv::Run run;
        if (const novaru::numpy::ArrayFields *a = conv::numpy_run(src.ptr(), 1, run)) {
            // kWarnOnWrite: NumPy's private NPY_ARRAY_WARN_ON_WRITE (numpy_fields.hpp).
            if (run.holds<double>() && run.stride % 8 == 0 &&
                (a->flags & (novaru::numpy::kWriteable | novaru::numpy::kWarnOnWrite)) ==
                    novaru::numpy::kWriteable) {
                value = {{run.data, run.size, run.stride / 8}, true};
                return true;
            }
        }
        if (!imported.from_python(src, flags, cleanup))
            return false;
        const Array &a = imported.value;
        value = {{a.data(), static_cast<std::int64_t>(a.shape(0)), a.stride(0)},
                 a.device_type() == device::cpu::value};
        return true;
    }

    // Puts NaN where `masked` is true, in a copy of the values.
    bool mask_values() {
        namespace conv = novaru::conversion;
        conv::Run mask;
        if (!conv::numpy_run(masked.ptr(), 1, mask) || !mask.holds<conv::Bool>() ||
            mask.size != value.view.size || !value.on_host)
            return false;
        const char *first = static_cast<const char *>(value.view.data);
        copy.resize(static_cast<std::size_t>(mask.size));
        for (Py_ssize_t i = 0; i < mask.size; ++i) {
            copy[i] = std::numeric_limits<double>::quiet_NaN();
            if (mask.data[i * mask.stride] == 0)
                std::memcpy(&copy[i], first + 8 * i * value.view.stride, sizeof(double));
        }
        value.view = {copy.data(), static_cast<std::int64_t>(copy.size()), 1};
        return true;
    }

    make_caster<Array> imported;
    object masked, data;       // of a masked array
    std::vector<double> copy;  // its values, NaN where masked
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)

namespace {

double mean(ArrayArg a) { return sefta::mean(a.get("mean")); }
double std_(ArrayArg a) { return sefta::std_dev(a.get("std")); }

using Profile = void (*)(const double *, std::size_t, double, double, double *);

// The profile at each value, written straight into a new list of floats:
// the values are read in blocks (an array in place), with no vector of them
// or of the results.
nb::typed<nb::list, float> evaluate(Profile profile, const char *fn, const novaru::Reals &values,
                                    double centre, double scale) {
    auto out = nb::steal<nb::typed<nb::list, float>>(
        PyList_New(static_cast<Py_ssize_t>(values.size())));  // may run a garbage collection
    if (!out.is_valid())
        throw nb::python_error();
    Py_ssize_t i = 0;
    values.for_each_block(fn, [&](const double *x, std::size_t n) {
        double y[novaru::Reals::kBlock];
        profile(x, n, centre, scale, y);
        for (std::size_t j = 0; j < n; ++j) {
            PyObject *f = PyFloat_FromDouble(y[j]);
            if (!f)
                throw nb::python_error();
            PyList_SET_ITEM(out.ptr(), i++, f);
        }
    });
    return out;
}

nb::typed<nb::list, float> gaussian(const novaru::Reals &values, novaru::Real centre,
                                    novaru::Real sigma) {
    return evaluate(sefta::gaussian, "gaussian", values, centre, sigma);
}

nb::typed<nb::list, float> boxcar(const novaru::Reals &values, novaru::Real centre,
                                  novaru::Real width) {
    return evaluate(sefta::boxcar, "boxcar", values, centre, width);
}

} // namespace

NB_MODULE(sefta, m) {
    m.def("mean", &mean);
    m.def("std", &std_);
    m.def("gaussian", &gaussian);
    m.def("boxcar", &boxcar);
}
