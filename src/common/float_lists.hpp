// The number arguments of novaru's bindings. A binding that takes numbers
// names one of these types in its parameters:
//
//   Real   a number, as a double                   shown as  float
//   Reals  a sequence of numbers                             collections.abc.Sequence[float]
//   Rows   a sequence of sequences of numbers                ...Sequence[...Sequence[float]]
//
// One converter, defined with the types, converts all three, so every
// translation unit that names a type converts it the same way; nanobind's
// own converters (double, std::vector) are left as nanobind defines them.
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
//    list being converted. So a sequence is read in place only while its
//    items run no Python code (floats and their subclasses, exact ints, bools,
//    and rows made of them); before the first item that would, the items left
//    are held by strong references, and the conversion reads what the list
//    held then. In a list of rows the outer list is held first, then each row
//    is read as it is when its own conversion begins. One walk, each_item(),
//    does this at both levels.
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
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace novaru {

namespace nb = nanobind;
namespace nbd = nanobind::detail;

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
    std::size_t i = 0;
    Step step = Step::done;
    while (i < n && (step = one(items[i], false, out.emplace_back())) == Step::done)
        ++i;
    if (step == Step::needs_python && python) {
        // Python code may run from item i on: hold the items left, and
        // convert them from item i again.
        out.pop_back();
        const std::size_t first = i;
        std::vector<nb::object> held;
        held.reserve(n - first);
        for (std::size_t k = first; k < n; ++k)
            held.push_back(nb::borrow(items[k]));
        for (step = Step::done; i < n && step == Step::done; ++i)
            step = one(held[i - first].ptr(), true, out.emplace_back());
    }
    if (step != Step::done)
        out.clear();
    return step;
}

// ------------------------------------------------------------ arrays

inline double from_bits(std::uint64_t bits) noexcept {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Elements whose double is not a plain conversion of a C type.
struct Bool {  // one byte; any value but 0 is true
    std::uint8_t byte;
    explicit operator double() const noexcept { return byte != 0 ? 1.0 : 0.0; }
};

struct Half {  // IEEE binary16, widened as NumPy widens a float16 scalar
    std::uint16_t bits;

    explicit operator double() const noexcept {
        const unsigned exp = bits & 0x7c00u, sig = bits & 0x03ffu;
        if (exp == 0) {  // zero or subnormal: sig * 2^-24, exact
            const double magnitude = sig * 0x1p-24;
            return (bits & 0x8000u) != 0 ? -magnitude : magnitude;
        }
        const std::uint64_t sign = static_cast<std::uint64_t>(bits & 0x8000u) << 48;
        if (exp == 0x7c00u)  // infinity or NaN: the significand is kept as it is
            return from_bits(sign | 0x7ff0000000000000ull | static_cast<std::uint64_t>(sig) << 42);
        // A normal number: the exponent rebiased from 15 to 1023.
        return from_bits(sign | (static_cast<std::uint64_t>(bits & 0x7fffu) + 0xfc000u) << 42);
    }
};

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
        out[i] = static_cast<double>(v);
    }
}

using Reader = void (*)(const char *, Py_ssize_t, Py_ssize_t, double *) noexcept;

// An element type read from memory: NumPy's number for it (NPY_BOOL ...),
// array.array's type code ('\0': none), its size and its reader.
struct Kind {
    int numpy;
    char code;
    Py_ssize_t size;
    Reader reader;
};

template <typename T> constexpr Kind kind(int numpy, char code) {
    return {numpy, code, sizeof(T), read_elements<T>};
}

// Every element type read from memory, float64 first. Complex, long double,
// object, str, datetime and array.array's unicode characters take the
// sequence path.
inline constexpr Kind kKinds[] = {
    kind<double>(12, 'd'),
    kind<float>(11, 'f'),
    kind<Half>(23, '\0'),
    kind<Bool>(0, '\0'),
    kind<signed char>(1, 'b'),
    kind<unsigned char>(2, 'B'),
    kind<short>(3, 'h'),
    kind<unsigned short>(4, 'H'),
    kind<int>(5, 'i'),
    kind<unsigned int>(6, 'I'),
    kind<long>(7, 'l'),
    kind<unsigned long>(8, 'L'),
    kind<long long>(9, 'q'),
    kind<unsigned long long>(10, 'Q'),
};

// The reader of the first kind that `match` accepts, or null.
template <typename Match> Reader find_reader(Match match) noexcept {
    for (const Kind &k : kKinds)
        if (match(k))
            return k.reader;
    return nullptr;
}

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

// The elements of an exact NumPy array of `nd` (1 or 2) dimensions and a
// native numeric type: the whole array, or its first row when nd is 2.
// Returns the array, or null for any other object. Runs no Python code.
inline const numpy::ArrayFields *numpy_run(PyObject *o, int nd, Run &run) noexcept {
    const numpy::ArrayFields *a = numpy::exact_array(o);
    if (!a || a->nd != nd)
        return nullptr;
    const int type = numpy::native_type_num(a);
    run = {a->data, a->dimensions[nd - 1], a->strides[nd - 1],
           find_reader([type](const Kind &k) { return k.numpy == type; })};
    return run.reader ? a : nullptr;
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
            std::unique_ptr<Py_buffer, void (*)(Py_buffer *)> release(&view, PyBuffer_Release);
            // Its format is its type code.
            const char code = view.format && view.format[0] && !view.format[1] ? view.format[0] : 0;
            run = {static_cast<const char *>(view.buf), view.shape[0], view.strides[0],
                   find_reader([&](const Kind &k) {
                       return code != '\0' && k.code == code && k.size == view.itemsize;
                   })};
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
    if (const numpy::ArrayFields *a = convert ? numpy_run(src, 2, run) : nullptr) {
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

// Each type below converts itself with load(src, convert), which the
// converter at the end of this file calls.

// The names of nanobind's sequence converter, for a sequence of Items.
template <typename Item>
constexpr auto sequence_name = nbd::io_name(NB_TYPING_SEQUENCE, NB_TYPING_LIST) +
                               nbd::const_name("[") + Item::Name + nbd::const_name("]");

// A number argument.
struct Real {
    static constexpr auto Name = nbd::const_name("float");
    double value;
    operator double() const noexcept { return value; }

    bool load(PyObject *src, bool convert) {
        return conversion::load_real(src, convert, true, value) == conversion::Step::done;
    }
};

// A sequence of numbers. A one-dimensional NumPy array of numbers is kept
// and read in place when the values are read (4. above); everything else is
// converted into a vector the call owns.
class Reals {
public:
    static constexpr auto Name = sequence_name<Real>;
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

    bool load(PyObject *src, bool convert) {
        conversion::Run run;
        array_ = convert && conversion::numpy_run(src, 1, run) ? src : nullptr;
        if (!array_ && conversion::load_reals(src, convert, true, copy_) != conversion::Step::done)
            return false;
        size_ = array_ ? static_cast<std::size_t>(run.size) : copy_.size();
        return true;
    }

private:
    std::vector<double> copy_;
    PyObject *array_ = nullptr;  // the argument, alive for the call
    std::size_t size_ = 0;
};

// A sequence of sequences of numbers: the planet rows of a system.
struct Rows : std::vector<std::vector<double>> {
    static constexpr auto Name = sequence_name<Reals>;

    bool load(PyObject *src, bool convert) {
        return conversion::load_rows(src, convert, *this) == conversion::Step::done;
    }
};

template <typename T>
constexpr bool is_number_argument =
    std::is_same_v<T, Real> || std::is_same_v<T, Reals> || std::is_same_v<T, Rows>;

} // namespace novaru

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <typename T> struct type_caster<T, enable_if_t<novaru::is_number_argument<T>>> {
    NB_TYPE_CASTER(T, T::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list *) {
        novaru::conversion::prepare_exception_state();
        return value.load(src.ptr(), flags & (uint8_t) cast_flags::convert);
    }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
