// The number arguments of novaru's bindings. A binding that takes numbers
// names one of these types in its parameters:
//
//   Real   a number, as a double                   shown as  float
//   Reals  a sequence of numbers                             collections.abc.Sequence[float]
//   Rows   a sequence of sequences of numbers                ...Sequence[...Sequence[float]]
//
// Each type comes with its converter, so every translation unit that names
// the type converts it the same way; nanobind's own converters (double,
// std::vector) are left as nanobind defines them, for results and for any
// argument that is not one of these types.
//
// The accepted arguments and the values are those of nanobind's float and
// sequence conversion: an exact list or tuple is read directly, an exact str
// or bytes is refused, any other sequence is turned into a tuple first; an
// exact float is taken as it is, anything else goes through PyFloat_AsDouble;
// Rows applies the same rules at both levels. What differs is how the
// conversion stands up to Python code running in the middle of it:
//
// 1. Snapshots. Python code runs during a conversion: an element's __float__
//    or __index__, a user sequence's __len__/__getitem__/__iter__, a garbage
//    collection started by any allocation (finalizers, weakref callbacks),
//    signal handlers, and other threads, which the interpreter may switch to
//    while that code runs. Any of them may clear, grow, shrink or rewrite a
//    list being converted. So a list is read in place only while its items
//    run no Python code (floats and their subclasses, exact ints, bools, and
//    rows made of them); before the first item that would, the items left are
//    held by strong references, and the conversion reads what the list held
//    when its conversion began. Tuples cannot change and are kept alive by
//    their holder, so they are read in place. In a list of rows the outer list
//    is held first, then each row is read as it is when its own conversion
//    begins. One walk, each_item(), does this at both levels.
// 2. Errors. Only a failed conversion (TypeError, ValueError, OverflowError,
//    and their subclasses) refuses the argument, which the dispatcher reports
//    as "incompatible function arguments". Any other exception raised by
//    Python code during the conversion (KeyboardInterrupt, MemoryError,
//    SystemExit, ...) reaches the caller unchanged, traceback included.
// 3. Memory. A failed allocation throws std::bad_alloc, which nanobind's
//    dispatcher turns into MemoryError. libstdc++ keeps its per-thread
//    exception state in storage created on the thread's first throw; if that
//    first throw is the std::bad_alloc itself, creating it fails too and the
//    process ends. Every conversion therefore creates that state first.
// 4. Arrays. An exact numpy.ndarray with one or two dimensions of
//    native-order float64, float32, float16, integers or bool, and an
//    array.array of numbers, are read directly (numpy_fields.hpp), with the
//    values their elements would give through PyFloat_AsDouble (floats widen
//    exactly, integers round to nearest, ties to even, bool gives 0.0 or
//    1.0). Every other object, subclasses included, takes the sequence path.
//    Reals reads a NumPy array in place when the binding reads the values,
//    after every argument is converted: what Python code running in between
//    (another argument's __float__, a finalizer) writes into the array is
//    read, as for any array read in place, and an array whose length or type
//    it changed is refused then with ValueError.
#pragma once

#include <nanobind/nanobind.h>

#include "numpy_fields.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace novaru {

namespace nb = nanobind;

// A number argument.
struct Real {
    double value;
    operator double() const noexcept { return value; }
};

// A sequence of sequences of numbers: the planet rows of a system.
struct Rows : std::vector<std::vector<double>> {};

namespace conversion {

// Create this thread's C++ exception state now (see 3. above).
inline void prepare_exception_state() noexcept {
#if defined(__GLIBCXX__)
    void *globals = abi::__cxa_get_globals();
    // __cxa_get_globals is declared const: keep the call.
    __asm__ volatile("" : : "r"(globals) : "memory");
#endif
}

// How the conversion of an item ended. needs_python: it was asked to run no
// Python code and would have to.
enum class Step { done, refused, needs_python };

// Called with a Python error set by a failed conversion step: refuse the
// argument when the error says the object does not convert, and let every
// other error through to the caller.
inline Step refuse_or_raise() {
    PyObject *type = PyErr_Occurred();
    if (PyErr_GivenExceptionMatches(type, PyExc_TypeError) ||
        PyErr_GivenExceptionMatches(type, PyExc_ValueError) ||
        PyErr_GivenExceptionMatches(type, PyExc_OverflowError)) {
        PyErr_Clear();
        return Step::refused;
    }
    throw nb::python_error();
}

// The element rule. Without `python`, converts only what runs no Python
// code: floats (PyFloat_AsDouble reads a subclass without calling its
// __float__), exact ints and bools. An int too large for a double refuses
// with an OverflowError whose creation may start a garbage collection: after
// a refusal no caller reads its container again.
inline Step load_real(PyObject *o, bool convert, bool python, double &out) {
    if (PyFloat_CheckExact(o) || (convert && PyFloat_Check(o))) {
        out = PyFloat_AS_DOUBLE(o);
        return Step::done;
    }
    if (!convert)
        return Step::refused;
    const bool integer = PyLong_CheckExact(o) || PyBool_Check(o);
    if (!integer && !python)
        return Step::needs_python;
    const double d = integer ? PyLong_AsDouble(o) : PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred())
        return refuse_or_raise();
    out = d;
    return Step::done;
}

// Converts the items of the sequence `src` into `out`, in order, with
// one(item, python, slot): the one walk of every sequence conversion (1.
// above). Without `python`, runs no Python code and stops with needs_python
// where it would have to.
template <typename T, typename One>
Step each_item(PyObject *src, bool python, std::vector<T> &out, One one) {
    out.clear();
    nb::object tuple;
    if (!PyList_CheckExact(src) && !PyTuple_CheckExact(src)) {
        if (PyUnicode_CheckExact(src) || PyBytes_CheckExact(src) || !PySequence_Check(src))
            return Step::refused;
        if (!python)
            return Step::needs_python;
        tuple = nb::steal(PySequence_Tuple(src));  // runs Python code
        if (!tuple.is_valid())
            return refuse_or_raise();
        src = tuple.ptr();
    }
    const std::size_t n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(src));
    PyObject **items = PySequence_Fast_ITEMS(src);
    out.reserve(n);  // runs no Python code: the list is as it was
    bool may_run = false;          // Python code may run from the current item on;
    std::vector<nb::object> held;  // the items left of a list from then on
    for (std::size_t i = 0; i < n; ++i) {
        out.emplace_back();
        Step step = one(held.empty() ? items[i] : held[i + held.size() - n].ptr(), may_run,
                        out.back());
        if (step == Step::needs_python && python) {
            may_run = true;
            if (PyList_CheckExact(src)) {
                held.reserve(n - i);
                for (std::size_t k = i; k < n; ++k)
                    held.push_back(nb::borrow(items[k]));
            }
            step = one(held.empty() ? items[i] : held[0].ptr(), true, out.back());
        }
        if (step != Step::done) {
            out.clear();
            return step;
        }
    }
    return Step::done;
}

// ------------------------------------------------------------ arrays

// Elements whose double is not a plain conversion of their C type.
struct Half {  // IEEE binary16
    std::uint16_t bits;
};
struct Bool {  // one byte; any value but 0 is true
    std::uint8_t byte;
};

template <typename T> double to_double(T v) noexcept { return static_cast<double>(v); }
inline double to_double(Bool b) noexcept { return b.byte != 0 ? 1.0 : 0.0; }

// float16 to float64, as NumPy widens a float16 scalar.
inline double to_double(Half half) noexcept {
    const unsigned h = half.bits, exp = h & 0x7c00u, sig = h & 0x03ffu;
    std::uint64_t bits = static_cast<std::uint64_t>(h & 0x8000u) << 48;
    if (exp == 0x7c00u) {  // infinity or NaN: the significand is kept as it is
        bits += 0x7ff0000000000000ull + (static_cast<std::uint64_t>(sig) << 42);
    } else if (exp != 0) {
        bits += (static_cast<std::uint64_t>(h & 0x7fffu) + 0xfc000u) << 42;
    } else if (sig != 0) {  // subnormal: normalise the significand
        int shift = 0;
        unsigned s = sig << 1;
        for (; (s & 0x0400u) == 0; s <<= 1)
            ++shift;
        bits += (static_cast<std::uint64_t>(1023 - 15 - shift) << 52) +
                (static_cast<std::uint64_t>(s & 0x03ffu) << 42);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Writes `count` elements of type T, `stride` bytes apart from `p`, to out
// as doubles. The elements need not be aligned.
template <typename T>
void read_elements(const char *p, Py_ssize_t stride, Py_ssize_t count, double *out) noexcept {
    if (std::is_same_v<T, double> && stride == static_cast<Py_ssize_t>(sizeof(double)) &&
        count > 0) {
        std::memcpy(out, p, static_cast<std::size_t>(count) * sizeof(double));
        return;
    }
    for (Py_ssize_t i = 0; i < count; ++i, p += stride) {
        T v;
        std::memcpy(&v, p, sizeof v);
        out[i] = to_double(v);
    }
}

using Reader = void (*)(const char *, Py_ssize_t, Py_ssize_t, double *) noexcept;

// `size` elements, `stride` bytes apart from `data`, read by `reader`.
struct Run {
    const char *data = nullptr;
    Py_ssize_t size = 0, stride = 0;
    Reader reader = nullptr;

    template <typename T> bool holds() const noexcept { return reader == &read_elements<T>; }

    // Elements [first, first + count) as doubles.
    void read(Py_ssize_t first, Py_ssize_t count, double *out) const noexcept {
        reader(data + first * stride, stride, count, out);
    }

    void read_all(std::vector<double> &out) const {
        out.resize(static_cast<std::size_t>(size));
        if (size > 0)  // an empty vector's data() may be null
            read(0, size, out.data());
    }
};

// The reader of a NumPy built-in type, by its fixed number (NPY_BOOL ...).
inline Reader numpy_reader(int type_num) noexcept {
    switch (type_num) {
        case 0: return read_elements<Bool>;
        case 1: return read_elements<signed char>;
        case 2: return read_elements<unsigned char>;
        case 3: return read_elements<short>;
        case 4: return read_elements<unsigned short>;
        case 5: return read_elements<int>;
        case 6: return read_elements<unsigned int>;
        case 7: return read_elements<long>;
        case 8: return read_elements<unsigned long>;
        case 9: return read_elements<long long>;
        case 10: return read_elements<unsigned long long>;
        case 11: return read_elements<float>;
        case 12: return read_elements<double>;
        case 23: return read_elements<Half>;
        default: return nullptr;  // complex, long double, object, str, datetime, ...
    }
}

// The elements of an exact NumPy array of `nd` (1 or 2) dimensions and a
// native numeric type: the whole array, or its first row when nd is 2.
// False for any other object. Runs no Python code.
inline bool numpy_run(PyObject *o, int nd, Run &run) noexcept {
    const numpy::ArrayFields *a = numpy::exact_array(o);
    if (!a || a->nd != nd || !numpy::native_order(a))
        return false;
    run = {a->data, a->dimensions[nd - 1], a->strides[nd - 1], numpy_reader(numpy::type_num(a))};
    return run.reader != nullptr;
}

template <typename T> Reader sized(Py_ssize_t itemsize) noexcept {
    return itemsize == static_cast<Py_ssize_t>(sizeof(T)) ? read_elements<T> : nullptr;
}

// The reader of an array.array's buffer, whose format is its type code.
inline Reader array_module_reader(const Py_buffer &v) noexcept {
    switch (v.format && v.format[0] && !v.format[1] ? v.format[0] : '\0') {
        case 'b': return sized<signed char>(v.itemsize);
        case 'B': return sized<unsigned char>(v.itemsize);
        case 'h': return sized<short>(v.itemsize);
        case 'H': return sized<unsigned short>(v.itemsize);
        case 'i': return sized<int>(v.itemsize);
        case 'I': return sized<unsigned int>(v.itemsize);
        case 'l': return sized<long>(v.itemsize);
        case 'L': return sized<unsigned long>(v.itemsize);
        case 'q': return sized<long long>(v.itemsize);
        case 'Q': return sized<unsigned long long>(v.itemsize);
        case 'f': return sized<float>(v.itemsize);
        case 'd': return sized<double>(v.itemsize);
        default: return nullptr;  // unicode characters
    }
}

// A sequence of numbers into `out`: the sequence rule, each element by the
// element rule; a NumPy array or an exact array.array of numbers is read
// from its memory (taking the buffer of an array.array counts as running
// Python code).
inline Step load_reals(PyObject *src, bool convert, bool python, std::vector<double> &out) {
    Run run;
    if (convert && !PyList_CheckExact(src) && !PyTuple_CheckExact(src)) {
        if (numpy_run(src, 1, run)) {
            run.read_all(out);
            return Step::done;
        }
        if (python && numpy::compiled_type_named(Py_TYPE(src), "array.array")) {
            Py_buffer view;
            if (PyObject_GetBuffer(src, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
                throw nb::python_error();
            struct Release {
                Py_buffer *view;
                ~Release() { PyBuffer_Release(view); }
            } release{&view};
            run = {static_cast<const char *>(view.buf), view.shape[0], view.strides[0],
                   array_module_reader(view)};
            if (run.reader && view.ndim == 1) {
                run.read_all(out);
                return Step::done;
            }
        }
    }
    return each_item(src, python, out, [convert](PyObject *o, bool py, double &slot) {
        return load_real(o, convert, py, slot);
    });
}

inline Step load_rows(PyObject *src, bool convert, std::vector<std::vector<double>> &out) {
    Run run;
    if (convert && numpy_run(src, 2, run)) {
        const auto *a = reinterpret_cast<const numpy::ArrayFields *>(src);
        out.assign(static_cast<std::size_t>(a->dimensions[0]), {});
        for (std::size_t r = 0; r < out.size(); ++r, run.data += a->strides[0])
            run.read_all(out[r]);
        return Step::done;
    }
    return each_item(src, true, out, [convert](PyObject *row, bool py, std::vector<double> &slot) {
        return load_reals(row, convert, py, slot);
    });
}

} // namespace conversion

// A sequence of numbers. A one-dimensional NumPy array of numbers is kept
// and read in place when the values are read (4. above); everything else is
// converted into a vector the call owns.
class Reals {
public:
    static constexpr std::size_t kBlock = 256;

    // The number of values, as converted.
    std::size_t size() const noexcept { return size_; }

    // Calls block(values, count) over the values in order, at most kBlock at
    // a time; `block` must run no Python code. `function` names the call in
    // the ValueError raised for an array changed since its conversion.
    template <typename Block> void for_each_block(const char *function, Block block) const {
        if (!array_) {
            for (std::size_t i = 0; i < size_; i += kBlock)
                block(copy_.data() + i, std::min(kBlock, size_ - i));
            return;
        }
        conversion::Run run;
        if (!conversion::numpy_run(array_, 1, run) ||
            static_cast<std::size_t>(run.size) != size_)
            throw std::invalid_argument(std::string(function) +
                                        "(): the array changed length or type during the call");
        double values[kBlock];
        for (std::size_t i = 0; i < size_; i += kBlock) {
            const std::size_t count = std::min(kBlock, size_ - i);
            run.read(static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(count), values);
            block(static_cast<const double *>(values), count);
        }
    }

    std::vector<double> to_vector(const char *function) const {
        std::vector<double> out;
        out.reserve(size_);
        for_each_block(function,
                       [&](const double *v, std::size_t n) { out.insert(out.end(), v, v + n); });
        return out;
    }

private:
    friend struct nb::detail::type_caster<Reals>;
    std::vector<double> copy_;
    PyObject *array_ = nullptr;  // the argument, alive for the call
    std::size_t size_ = 0;
};

} // namespace novaru

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <> struct type_caster<novaru::Real> {
    NB_TYPE_CASTER(novaru::Real, const_name("float"))

    bool from_python(handle src, uint8_t flags, cleanup_list *) {
        using namespace novaru::conversion;
        prepare_exception_state();
        return load_real(src.ptr(), flags & (uint8_t) cast_flags::convert, true, value.value) ==
               Step::done;
    }
};

// The names of nanobind's sequence converter.
template <> struct type_caster<novaru::Reals> {
    NB_TYPE_CASTER(novaru::Reals, io_name(NB_TYPING_SEQUENCE, NB_TYPING_LIST) + const_name("[") +
                                      make_caster<novaru::Real>::Name + const_name("]"))

    bool from_python(handle src, uint8_t flags, cleanup_list *) {
        using namespace novaru::conversion;
        prepare_exception_state();
        const bool convert = flags & (uint8_t) cast_flags::convert;
        Run run;
        value.array_ = convert && numpy_run(src.ptr(), 1, run) ? src.ptr() : nullptr;
        if (value.array_) {
            value.size_ = static_cast<std::size_t>(run.size);
            return true;
        }
        if (load_reals(src.ptr(), convert, true, value.copy_) != Step::done)
            return false;
        value.size_ = value.copy_.size();
        return true;
    }
};

template <> struct type_caster<novaru::Rows> {
    NB_TYPE_CASTER(novaru::Rows, io_name(NB_TYPING_SEQUENCE, NB_TYPING_LIST) + const_name("[") +
                                     make_caster<novaru::Reals>::Name + const_name("]"))

    bool from_python(handle src, uint8_t flags, cleanup_list *) {
        using namespace novaru::conversion;
        prepare_exception_state();
        return load_rows(src.ptr(), flags & (uint8_t) cast_flags::convert, value) == Step::done;
    }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
