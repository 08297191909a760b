// The leading fields of NumPy's array and dtype objects, read directly so
// that taking a NumPy argument costs less than taking its buffer and runs no
// Python code. NumPy keeps these fields stable for compiled extensions: its
// own accessors (PyArray_DATA, PyArray_NDIM, PyArray_DIMS, PyArray_STRIDES,
// PyArray_DESCR, PyArray_FLAGS, PyArray_DESCR(a)->byteorder and ->type_num)
// compile to loads at these offsets. Checked against the headers of NumPy
// 1.22, 1.26 and 2.0 to 2.4, where they are the same.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace novaru::numpy {

// PyArrayObject_fields, up to flags.
struct ArrayFields {
    PyObject_HEAD
    char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
    int flags;
};

// PyArray_Descr, up to type_num (NumPy 1.x names the fourth char `flags`,
// 2.x `_former_flags`; neither is read here).
struct DescrFields {
    PyObject_HEAD
    PyTypeObject *typeobj;
    char kind;
    char type;
    char byteorder;
    char former_flags;
    int type_num;
};

#define NOVARU_NUMPY_OFFSET(type, field, offset)                                              \
    static_assert(offsetof(type, field) == (offset), "NumPy's " #type "::" #field " offset")
constexpr std::size_t kHead = sizeof(PyObject);
constexpr std::size_t kPtr = sizeof(void *);
NOVARU_NUMPY_OFFSET(ArrayFields, data, kHead);
NOVARU_NUMPY_OFFSET(ArrayFields, nd, kHead + kPtr);
NOVARU_NUMPY_OFFSET(ArrayFields, dimensions, kHead + 2 * kPtr);
NOVARU_NUMPY_OFFSET(ArrayFields, strides, kHead + 3 * kPtr);
NOVARU_NUMPY_OFFSET(ArrayFields, descr, kHead + 5 * kPtr);
NOVARU_NUMPY_OFFSET(ArrayFields, flags, kHead + 6 * kPtr);
NOVARU_NUMPY_OFFSET(DescrFields, byteorder, kHead + kPtr + 2);
NOVARU_NUMPY_OFFSET(DescrFields, type_num, kHead + kPtr + 4);
#undef NOVARU_NUMPY_OFFSET

// Array flags.
constexpr int kWriteable = 0x0400;  // NPY_ARRAY_WRITEABLE
// NPY_ARRAY_WARN_ON_WRITE: a private NumPy flag, defined in NumPy's own
// sources (multiarray/arrayobject.h), not in the headers it installs; the
// same bit from 1.22 to 2.x. NumPy sets it on writable arrays whose writing
// it deprecates (the results of numpy.broadcast_arrays): taking their
// writable buffer warns. A reader that stands for nanobind's array import,
// which takes such a buffer, leaves these arrays to it, warning included.
constexpr int kWarnOnWrite = static_cast<int>(1u << 31);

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

// The fields of `o` if it is exactly a numpy.ndarray (recognised by name
// and remembered; subclasses are not), else null.
inline const ArrayFields *exact_array(PyObject *o) noexcept {
    static PyTypeObject *ndarray = nullptr;
    PyTypeObject *type = Py_TYPE(o);
    if (type != ndarray) {
        if (ndarray || !compiled_type_named(type, "numpy.ndarray") ||
            type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(ArrayFields)))
            return nullptr;
        ndarray = type;
    }
    return reinterpret_cast<const ArrayFields *>(o);
}

// The type number of the array's elements (NPY_BOOL ...), or -1 if they are
// not in the machine's byte order.
inline int native_type_num(const ArrayFields *a) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr char native = '>';
#else
    constexpr char native = '<';
#endif
    const auto *d = reinterpret_cast<const DescrFields *>(a->descr);
    const char order = d->byteorder;  // '|': the type has no byte order
    return order == '=' || order == '|' || order == native ? d->type_num : -1;
}

} // namespace novaru::numpy
