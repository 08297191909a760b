// Conversion of Python numbers and sequences of numbers into double,
// std::vector<double> and std::vector<std::vector<double>>, for the bindings
// of every novaru module.
//
// The accepted arguments and the values are those of nanobind's own casters
// (stl/vector.h and the float caster):
//   - an exact list or tuple is read directly, an exact str or bytes is
//     refused, any other sequence is turned into a tuple first;
//   - an exact float is taken as it is, anything else goes through
//     PyFloat_AsDouble; a list of lists applies the same rules at both levels.
// What differs is how the conversion stands up to Python code running in the
// middle of it, which nanobind's casters do not guard against:
//
// 1. Snapshots. Python code runs during a conversion: an element's __float__
//    or __index__, a user sequence's __len__/__getitem__/__iter__, a garbage
//    collection started by any allocation (finalizers, weakref callbacks),
//    signal handlers, and other threads, which the interpreter may switch to
//    while that code runs (and only then: the conversion holds the GIL).
//    Any of them may clear, grow, shrink or rewrite a list being converted.
//    So a list is never read through its item array once Python code may have
//    run: before the first step that can run Python code, the items still to
//    be read are copied into an array that holds a strong reference to each
//    (plain C++ allocation, which runs no Python code). The conversion reads
//    what the list held when its conversion began. Exact floats (and float
//    subclasses, which PyFloat_AsDouble reads without calling __float__),
//    exact ints and bools run no Python code, so a list made only of them, or
//    a list of such rows, is read in place with no copy. Tuples are immutable
//    and kept alive by their holder, so they are read in place. In a list of
//    rows the outer list is held first, then each row is read as it is when
//    its own conversion begins.
// 2. Errors. Only a failed conversion (TypeError, ValueError, OverflowError,
//    and their subclasses, from an element's float conversion or from turning
//    a sequence into a tuple) refuses the argument, which the dispatcher
//    reports as "incompatible function arguments". Any other exception raised
//    by Python code during the conversion (KeyboardInterrupt, MemoryError,
//    SystemExit, ...) leaves the caster as nb::python_error and reaches the
//    caller unchanged, traceback included.
// 3. Memory. Running out of memory raises MemoryError: a failed allocation
//    of the vectors or the snapshot throws std::bad_alloc, which nanobind's
//    dispatcher translates. libstdc++ keeps its per-thread exception state in
//    dynamically allocated thread-local storage, created on the thread's first
//    throw; if that first throw is the std::bad_alloc itself, creating it
//    fails too and glibc ends the process with status 127. Every conversion
//    therefore creates that state first, while memory is still available.
// 4. Arrays. An exact numpy.ndarray with one or two dimensions of
//    native-byte-order float64, float32, float16, integers or bool, and an
//    array.array of numbers, are read directly, with the values their
//    elements would give through PyFloat_AsDouble (floats widen exactly,
//    integers round to nearest, ties to even, as the interpreter's int to
//    float conversion does; bool gives 0.0 or 1.0). A NumPy array is read
//    through the fields of its C structure, which NumPy keeps stable for
//    compiled extensions (PyArray_DATA, PyArray_DIMS, PyArray_DESCR, ...),
//    so that taking one costs less than its buffer; reading it runs no
//    Python code. Every other object, subclasses included, keeps the
//    sequence path above.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace novaru_conversion {

namespace nb = nanobind;

// Create this thread's C++ exception state now (see 3. above).
inline void prepare_exception_state() noexcept {
#if defined(__GLIBCXX__)
    void *globals = abi::__cxa_get_globals();
    // __cxa_get_globals is declared const: keep the call.
    __asm__ volatile("" : : "r"(globals) : "memory");
#endif
}

// Called with a Python error set by a failed conversion step: refuse the
// argument (false) when the error says the object does not convert, and let
// every other error through to the caller.
inline bool refuse_or_raise() {
    PyObject *type = PyErr_Occurred();
    if (PyErr_GivenExceptionMatches(type, PyExc_TypeError) ||
        PyErr_GivenExceptionMatches(type, PyExc_ValueError) ||
        PyErr_GivenExceptionMatches(type, PyExc_OverflowError)) {
        PyErr_Clear();
        return false;
    }
    throw nb::python_error();
}

// PyFloat_AsDouble runs no Python code for these.
inline bool runs_no_python(PyObject *o) noexcept {
    return PyFloat_Check(o) || PyLong_CheckExact(o) || PyBool_Check(o);
}

// The element rule. May run Python code (unless runs_no_python(o)).
inline bool load_double(PyObject *o, bool convert, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!convert)
        return false;
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred())
        return refuse_or_raise();
    out = d;
    return true;
}

// The element rule for an element that runs no Python code. An int too
// large for a double sets OverflowError (whose creation may start a garbage
// collection, so the caller must not read the container again) and refuses.
inline bool load_inert(PyObject *o, double &out) noexcept {
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = d;
    return true;
}

// Items of a sequence, each held by a strong reference or by an immutable
// tuple that outlives the conversion.
class Items {
public:
    Items() = default;
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;
    ~Items() {
        if (owned_) {
            for (std::size_t i = 0; i < size_; ++i)
                Py_DECREF(owned_[i]);
            if (owned_ != local_)
                std::free(owned_);
        }
        Py_XDECREF(tuple_);
    }

    PyObject *operator[](std::size_t i) const { return items_[i]; }
    std::size_t size() const { return size_; }

    // Strong references to items [start, size) of an exact list, taken
    // without running Python code.
    void copy_list(PyObject *list, std::size_t start) {
        std::size_t n = (std::size_t) PyList_GET_SIZE(list);
        std::size_t count = start < n ? n - start : 0;
        PyObject **dst = local_;
        if (count > kLocal) {
            dst = (PyObject **) std::malloc(count * sizeof(PyObject *));
            if (!dst)
                throw std::bad_alloc();
        }
        // Nothing ran since the size was read: the item array is the list's.
        for (std::size_t i = 0; i < count; ++i) {
            dst[i] = PyList_GET_ITEM(list, (Py_ssize_t) (start + i));
            Py_INCREF(dst[i]);
        }
        owned_ = dst;
        items_ = dst;
        size_ = count;
    }

    // Items of any object under the sequence rule. False: refused.
    bool take(PyObject *src) {
        if (PyUnicode_CheckExact(src) || PyBytes_CheckExact(src))
            return false;
        if (PyTuple_CheckExact(src)) {
            items_ = ((PyTupleObject *) src)->ob_item;
            size_ = (std::size_t) PyTuple_GET_SIZE(src);
            return true;
        }
        if (PyList_CheckExact(src)) {
            copy_list(src, 0);
            return true;
        }
        if (!PySequence_Check(src))
            return false;
        PyObject *tuple = PySequence_Tuple(src);  // runs Python code
        if (!tuple)
            return refuse_or_raise();
        tuple_ = tuple;
        items_ = ((PyTupleObject *) tuple)->ob_item;
        size_ = (std::size_t) PyTuple_GET_SIZE(tuple);
        return true;
    }

private:
    static constexpr std::size_t kLocal = 8;
    PyObject *const *items_ = nullptr;
    std::size_t size_ = 0;
    PyObject **owned_ = nullptr;
    PyObject *tuple_ = nullptr;
    PyObject *local_[kLocal];
};

// ------------------------------------------------------------ buffers

// float16 bits to float64 bits, as NumPy widens a float16 scalar.
inline std::uint64_t half_to_double_bits(std::uint16_t h) noexcept {
    std::uint64_t sign = (std::uint64_t) (h & 0x8000u) << 48;
    std::uint16_t exp = h & 0x7c00u;
    std::uint16_t sig = h & 0x03ffu;
    if (exp == 0) {
        if (sig == 0)
            return sign;
        // Subnormal: normalise the significand.
        int shift = 0;
        sig = (std::uint16_t) (sig << 1);
        while ((sig & 0x0400u) == 0) {
            sig = (std::uint16_t) (sig << 1);
            ++shift;
        }
        return sign + ((std::uint64_t) (1023 - 15 - shift) << 52) +
               ((std::uint64_t) (sig & 0x03ffu) << 42);
    }
    if (exp == 0x7c00u)  // infinity or NaN: the significand is kept as it is
        return sign + 0x7ff0000000000000ull + ((std::uint64_t) sig << 42);
    return sign + (((std::uint64_t) (h & 0x7fffu) + 0xfc000u) << 42);
}

enum class Kind : std::uint8_t { none, f64, f32, f16, i8, i16, i32, i64, u8, u16, u32, u64, boolean };

// Element kind of a buffer format, or Kind::none when the values must come
// from the sequence path (byte order not native, complex, object, structured,
// long double, ...).
inline Kind buffer_kind(const char *format, Py_ssize_t itemsize) noexcept {
    if (!format)
        return Kind::none;
    const char *f = format;
    if (*f == '@' || *f == '=' || *f == '^' ||
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        *f == '>' || *f == '!'
#else
        *f == '<'
#endif
    )
        ++f;
    const char c = f[0];
    if (c == '\0' || f[1] != '\0')
        return Kind::none;
    switch (c) {
        case 'd': return itemsize == 8 ? Kind::f64 : Kind::none;
        case 'f': return itemsize == 4 ? Kind::f32 : Kind::none;
        case 'e': return itemsize == 2 ? Kind::f16 : Kind::none;
        case '?': return itemsize == 1 ? Kind::boolean : Kind::none;
        case 'b': case 'h': case 'i': case 'l': case 'q':
            switch (itemsize) {
                case 1: return Kind::i8;
                case 2: return Kind::i16;
                case 4: return Kind::i32;
                case 8: return Kind::i64;
                default: return Kind::none;
            }
        case 'B': case 'H': case 'I': case 'L': case 'Q':
            switch (itemsize) {
                case 1: return Kind::u8;
                case 2: return Kind::u16;
                case 4: return Kind::u32;
                case 8: return Kind::u64;
                default: return Kind::none;
            }
        default: return Kind::none;
    }
}

template <typename T> inline T read_as(const char *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Writes n elements of `kind`, `stride` bytes apart, as doubles to `out`.
template <Kind K>
inline void read_run(double *out, const char *p, Py_ssize_t n, Py_ssize_t stride) noexcept {
    if constexpr (K == Kind::f64) {
        if (stride == (Py_ssize_t) sizeof(double)) {
            std::memcpy(out, p, (std::size_t) n * sizeof(double));
            return;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
        double d;
        if constexpr (K == Kind::f64) d = read_as<double>(p);
        else if constexpr (K == Kind::f32) d = (double) read_as<float>(p);
        else if constexpr (K == Kind::f16) {
            std::uint64_t bits = half_to_double_bits(read_as<std::uint16_t>(p));
            std::memcpy(&d, &bits, sizeof d);
        }
        else if constexpr (K == Kind::i8) d = (double) read_as<std::int8_t>(p);
        else if constexpr (K == Kind::i16) d = (double) read_as<std::int16_t>(p);
        else if constexpr (K == Kind::i32) d = (double) read_as<std::int32_t>(p);
        else if constexpr (K == Kind::i64) d = (double) read_as<std::int64_t>(p);
        else if constexpr (K == Kind::u8) d = (double) read_as<std::uint8_t>(p);
        else if constexpr (K == Kind::u16) d = (double) read_as<std::uint16_t>(p);
        else if constexpr (K == Kind::u32) d = (double) read_as<std::uint32_t>(p);
        else if constexpr (K == Kind::u64) d = (double) read_as<std::uint64_t>(p);
        else d = read_as<std::uint8_t>(p) != 0 ? 1.0 : 0.0;
        out[i] = d;
    }
}

// Appends n elements of `kind`, `stride` bytes apart, read as doubles.
inline void append_elements(std::vector<double> &out, Kind kind, const char *p, Py_ssize_t n,
                            Py_ssize_t stride) {
    if (n <= 0)
        return;  // an empty vector's data() may be null, which memcpy must not get
    const std::size_t start = out.size();
    out.resize(start + (std::size_t) n);
    double *dst = out.data() + start;
    switch (kind) {
        case Kind::f64: read_run<Kind::f64>(dst, p, n, stride); break;
        case Kind::f32: read_run<Kind::f32>(dst, p, n, stride); break;
        case Kind::f16: read_run<Kind::f16>(dst, p, n, stride); break;
        case Kind::i8: read_run<Kind::i8>(dst, p, n, stride); break;
        case Kind::i16: read_run<Kind::i16>(dst, p, n, stride); break;
        case Kind::i32: read_run<Kind::i32>(dst, p, n, stride); break;
        case Kind::i64: read_run<Kind::i64>(dst, p, n, stride); break;
        case Kind::u8: read_run<Kind::u8>(dst, p, n, stride); break;
        case Kind::u16: read_run<Kind::u16>(dst, p, n, stride); break;
        case Kind::u32: read_run<Kind::u32>(dst, p, n, stride); break;
        case Kind::u64: read_run<Kind::u64>(dst, p, n, stride); break;
        case Kind::boolean: read_run<Kind::boolean>(dst, p, n, stride); break;
        case Kind::none: break;
    }
}

// The leading fields of NumPy's array object and of its dtype, as NumPy's
// C API reads them (identical in NumPy 1.x and 2.x).
struct NumpyArrayFields {
    PyObject_HEAD
    char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
    int flags;
};

struct NumpyDescrFields {
    PyObject_HEAD
    PyTypeObject *typeobj;
    char kind;
    char type;
    char byteorder;
    char former_flags;
    int type_num;
};

constexpr int kNumpyWriteable = 0x0400;             // NPY_ARRAY_WRITEABLE
constexpr int kNumpyWarnOnWrite = (int) (1u << 31); // NPY_ARRAY_WARN_ON_WRITE

// A type of that name defined by compiled code: a static type or an
// immutable heap type. A class statement can give a class any name
// (type("numpy.ndarray", (ctypes.Structure,), {}) has that tp_name), but
// always makes a mutable heap type, whose memory is not laid out as the
// name says.
inline bool compiled_type_named(PyTypeObject *type, const char *name) noexcept {
#if defined(Py_TPFLAGS_IMMUTABLETYPE)
    const unsigned long immutable = Py_TPFLAGS_IMMUTABLETYPE;
#else
    const unsigned long immutable = 0;
#endif
    const unsigned long flags = PyType_GetFlags(type);
    return ((flags & Py_TPFLAGS_HEAPTYPE) == 0 || (flags & immutable) != 0) &&
           std::strcmp(type->tp_name, name) == 0;
}

// The exact numpy.ndarray type, recognised by name and remembered.
inline bool is_numpy_array(PyObject *o) noexcept {
    static PyTypeObject *ndarray = nullptr;
    PyTypeObject *type = Py_TYPE(o);
    if (type == ndarray)
        return true;
    if (ndarray || !compiled_type_named(type, "numpy.ndarray") ||
        type->tp_basicsize < (Py_ssize_t) sizeof(NumpyArrayFields))
        return false;
    ndarray = type;
    return true;
}

// Element kind of a NumPy array's dtype; Kind::none for anything but the
// native-order built-in numeric types.
inline Kind numpy_kind(const NumpyArrayFields *a) noexcept {
    const NumpyDescrFields *d = (const NumpyDescrFields *) a->descr;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const char host = '>';
#else
    const char host = '<';
#endif
    if (d->byteorder != '=' && d->byteorder != '|' && d->byteorder != host)
        return Kind::none;
    switch (d->type_num) {  // NumPy's fixed numbers of its built-in types
        case 0: return Kind::boolean;
        case 1: return Kind::i8;
        case 2: return Kind::u8;
        case 3: return Kind::i16;
        case 4: return Kind::u16;
        case 5: return Kind::i32;
        case 6: return Kind::u32;
        case 7: return sizeof(long) == 8 ? Kind::i64 : Kind::i32;
        case 8: return sizeof(long) == 8 ? Kind::u64 : Kind::u32;
        case 9: return Kind::i64;
        case 10: return Kind::u64;
        case 11: return Kind::f32;
        case 12: return Kind::f64;
        case 23: return Kind::f16;
        default: return Kind::none;
    }
}

// A buffer held for the duration of a conversion or a call.
struct Buffer {
    Py_buffer view;
    bool held = false;
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }
    void release() noexcept {
        if (held) {
            held = false;
            PyBuffer_Release(&view);
        }
    }
    // False (nothing held, no error set) when the object offers no such
    // buffer; other errors propagate.
    bool get(PyObject *o, int request) {
        if (PyObject_GetBuffer(o, &view, request) == 0) {
            held = true;
            return true;
        }
        if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return false;
        }
        throw nb::python_error();
    }
};

// A one-dimensional numeric buffer of an exact array.array. False: not
// such an object (take the sequence path).
inline bool array_module_buffer(PyObject *o, Buffer &buf, Kind &kind) {
    if (!compiled_type_named(Py_TYPE(o), "array.array"))
        return false;
    if (!buf.get(o, PyBUF_STRIDES | PyBUF_FORMAT))
        return false;
    const Py_buffer &v = buf.view;
    kind = buffer_kind(v.format, v.itemsize);
    if (kind == Kind::none || v.suboffsets || v.ndim != 1) {
        buf.release();
        return false;
    }
    return true;
}

// ------------------------------------------------------------ conversions

// Appends the doubles of at(from) .. at(n - 1) to `out` by the element rule;
// on a refused element clears `out` and returns false.
template <typename At>
inline bool load_each(At at, std::size_t from, std::size_t n, bool convert,
                      std::vector<double> &out) {
    for (std::size_t k = from; k < n; ++k) {
        double d;
        if (!load_double(at(k), convert, d)) {
            out.clear();
            return false;
        }
        out.push_back(d);
    }
    return true;
}

// Converts a sequence of numbers into `out`. `inert_only`: run no Python code
// at all, and give up (returning false with `out` cleared and no error set)
// where that would be needed; `*needs_python` tells the two failures apart.
// May throw nb::python_error or std::bad_alloc.
inline bool load_row(PyObject *src, bool convert, std::vector<double> &out, bool inert_only,
                     bool *needs_python) {
    out.clear();
    if (PyList_CheckExact(src) || PyTuple_CheckExact(src)) {
        const bool is_list = PyList_CheckExact(src);
        std::size_t n = is_list ? (std::size_t) PyList_GET_SIZE(src)
                                : (std::size_t) PyTuple_GET_SIZE(src);
        PyObject **items = is_list ? ((PyListObject *) src)->ob_item
                                   : ((PyTupleObject *) src)->ob_item;
        out.reserve(n);  // no Python code: the list is as it was
        std::size_t i = 0;
        for (; i < n; ++i) {
            PyObject *o = items[i];
            if (PyFloat_CheckExact(o)) {
                out.push_back(PyFloat_AS_DOUBLE(o));
                continue;
            }
            if (!convert || !runs_no_python(o))
                break;
            double d;
            if (!load_inert(o, d)) {
                out.clear();
                return false;
            }
            out.push_back(d);
        }
        if (i == n)
            return true;
        if (!convert) {
            out.clear();
            return false;
        }
        if (inert_only) {
            out.clear();
            *needs_python = true;
            return false;
        }
        // From here on Python code runs: hold what is left of a list.
        if (is_list) {
            Items rest;
            rest.copy_list(src, i);
            return load_each([&](std::size_t k) { return rest[k]; }, 0, rest.size(), convert, out);
        }
        return load_each([&](std::size_t k) { return items[k]; }, i, n, convert, out);
    }

    Kind kind;
    if (convert && is_numpy_array(src)) {
        const NumpyArrayFields *a = (const NumpyArrayFields *) src;
        if (a->nd == 1 && (kind = numpy_kind(a)) != Kind::none) {
            append_elements(out, kind, a->data, a->dimensions[0], a->strides[0]);
            return true;
        }
    }

    // Taking a buffer or a tuple may run Python code.
    if (inert_only) {
        if (PyUnicode_CheckExact(src) || PyBytes_CheckExact(src) || !PySequence_Check(src))
            return false;
        *needs_python = true;
        return false;
    }

    Buffer buf;
    if (convert && array_module_buffer(src, buf, kind)) {
        const Py_buffer &v = buf.view;
        append_elements(out, kind, (const char *) v.buf, v.shape[0], v.strides[0]);
        return true;
    }

    Items items;
    if (!items.take(src))
        return false;
    out.reserve(items.size());
    return load_each([&](std::size_t k) { return items[k]; }, 0, items.size(), convert, out);
}

inline bool load_rows(PyObject *src, bool convert, std::vector<std::vector<double>> &out) {
    out.clear();
    bool needs_python = false;

    // Rows of an exact list or tuple that run no Python code are read in
    // place; from the first row that would run Python code on, the rows left
    // are held by strong references.
    if (PyList_CheckExact(src) || PyTuple_CheckExact(src)) {
        const bool is_list = PyList_CheckExact(src);
        std::size_t n = is_list ? (std::size_t) PyList_GET_SIZE(src)
                                : (std::size_t) PyTuple_GET_SIZE(src);
        PyObject **items = is_list ? ((PyListObject *) src)->ob_item
                                   : ((PyTupleObject *) src)->ob_item;
        out.reserve(n);
        std::size_t i = 0;
        for (; i < n; ++i) {
            out.emplace_back();
            if (load_row(items[i], convert, out.back(), true, &needs_python))
                continue;
            out.pop_back();
            if (!needs_python) {
                out.clear();
                return false;
            }
            break;
        }
        if (i == n)
            return true;
        Items rest;
        if (is_list)
            rest.copy_list(src, i);
        for (std::size_t k = 0; is_list ? k < rest.size() : i + k < n; ++k) {
            PyObject *row = is_list ? rest[k] : items[i + k];
            out.emplace_back();
            if (!load_row(row, convert, out.back(), false, nullptr)) {
                out.clear();
                return false;
            }
        }
        return true;
    }

    if (convert && is_numpy_array(src)) {
        const NumpyArrayFields *a = (const NumpyArrayFields *) src;
        Kind kind;
        if (a->nd == 2 && (kind = numpy_kind(a)) != Kind::none) {
            const Py_ssize_t n = a->dimensions[0], m = a->dimensions[1];
            out.reserve((std::size_t) n);
            for (Py_ssize_t r = 0; r < n; ++r) {
                out.emplace_back();
                append_elements(out.back(), kind, a->data + r * a->strides[0], m, a->strides[1]);
            }
            return true;
        }
    }

    Items items;
    if (!items.take(src))
        return false;
    out.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        out.emplace_back();
        if (!load_row(items[k], convert, out.back(), false, nullptr)) {
            out.clear();
            return false;
        }
    }
    return true;
}

} // namespace novaru_conversion

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

// Same name and signature text as nanobind's own casters.
template <>
struct type_caster<double> {
    NB_TYPE_CASTER(double, const_name("float"))

    bool from_python(handle src, uint8_t flags, cleanup_list *) {
        novaru_conversion::prepare_exception_state();
        return novaru_conversion::load_double(src.ptr(), flags & (uint8_t) cast_flags::convert,
                                              value);
    }
    static handle from_cpp(double src, rv_policy, cleanup_list *) noexcept {
        return PyFloat_FromDouble(src);
    }
};

template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
    bool from_python(handle src, uint8_t flags, cleanup_list *) {
        novaru_conversion::prepare_exception_state();
        return novaru_conversion::load_row(src.ptr(), flags & (uint8_t) cast_flags::convert,
                                           this->value, false, nullptr);
    }
};

template <>
struct type_caster<std::vector<std::vector<double>>>
    : list_caster<std::vector<std::vector<double>>, std::vector<double>> {
    bool from_python(handle src, uint8_t flags, cleanup_list *) {
        novaru_conversion::prepare_exception_state();
        return novaru_conversion::load_rows(src.ptr(), flags & (uint8_t) cast_flags::convert,
                                            this->value);
    }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
