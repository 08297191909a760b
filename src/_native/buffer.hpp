// Arrays of the private module's sample entry points, taken through the
// buffer protocol: any strides (negative, zero, not a multiple of the
// element size) and read-only arrays are read in place, and each buffer is
// held until the call returns, so its memory stays alive.
#pragma once

#include <nanobind/nanobind.h>

#include "../tellamir/samples.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

class Buffer {
public:
    Buffer(nanobind::handle obj, int flags, const char *name) : name_(name) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0)
            throw nanobind::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    const Py_buffer &view() const { return view_; }

    // Element type: one of `codes` (struct module letters) in native byte
    // order, of `itemsize` bytes.
    void expect(const char *codes, Py_ssize_t itemsize, const char *type, int ndim) const {
        const char *f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=' || *f == native_order())
            ++f;
        if (f[0] == '\0' || f[1] != '\0' || !std::strchr(codes, f[0]) ||
            view_.itemsize != itemsize)
            throw std::invalid_argument(std::string("classify_samples(): ") + name_ +
                                        " must hold " + type + " in native byte order");
        if (view_.ndim != ndim)
            throw std::invalid_argument(std::string("classify_samples(): ") + name_ +
                                        " must have " + std::to_string(ndim) +
                                        " dimension(s), not " + std::to_string(view_.ndim));
    }

    std::size_t shape(int d) const { return static_cast<std::size_t>(view_.shape[d]); }
    std::ptrdiff_t stride(int d) const {
        return view_.strides ? static_cast<std::ptrdiff_t>(view_.strides[d])
                             : static_cast<std::ptrdiff_t>(view_.itemsize);
    }
    const unsigned char *data() const { return static_cast<const unsigned char *>(view_.buf); }

    // Every offset index * stride within the shape, and their sums, must
    // be representable (a buffer that exists always passes).
    void check_offsets() const {
        std::ptrdiff_t low = 0, high = 0;
        for (int d = 0; d < view_.ndim; ++d) {
            if (view_.shape[d] == 0)
                return;  // no element is read
            std::ptrdiff_t extent;
            if (__builtin_mul_overflow(static_cast<std::ptrdiff_t>(view_.shape[d] - 1),
                                       stride(d), &extent) ||
                (extent < 0 ? __builtin_add_overflow(low, extent, &low)
                            : __builtin_add_overflow(high, extent, &high)))
                throw std::invalid_argument(std::string("classify_samples(): the strides of ") +
                                            name_ + " overflow");
        }
    }

private:
    static char native_order() {
        const std::uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        return first ? '<' : '>';
    }

    Py_buffer view_;
    const char *name_;
};

// The samples, star masses and planet counts of a call as one block: the
// samples (N, P, k >= 4) of float64, the masses (N,) or (1,) of float64, the
// counts (N,) or (1,) of int64, every offset representable.
struct SampleBuffers {
    SampleBuffers(nanobind::handle samples, nanobind::handle star_mass,
                  nanobind::handle n_planets, std::size_t first_index)
        : s(samples, PyBUF_RECORDS_RO, "samples"), m(star_mass, PyBUF_RECORDS_RO, "star_mass"),
          c(n_planets, PyBUF_RECORDS_RO, "n_planets") {
        s.expect("d", 8, "float64", 3);
        m.expect("d", 8, "float64", 1);
        c.expect("qlQL", 8, "int64", 1);  // unsigned read as signed: a value >= 2**63 is negative
        // A star mass or a count of one element applies to every sample.
        const std::size_t n = s.shape(0);
        if ((m.shape(0) != n && m.shape(0) != 1) || (c.shape(0) != n && c.shape(0) != 1))
            throw std::invalid_argument(
                "classify_samples(): samples, star_mass and n_planets differ in length");
        if (n != 0 && s.shape(2) < 4)
            throw std::invalid_argument("classify_samples(): samples need at least 4 columns");
        s.check_offsets();
        m.check_offsets();
        c.check_offsets();

        block.samples = s.data();
        block.n_samples = n;
        block.max_planets = s.shape(1);
        block.sample_stride = s.stride(0);
        block.planet_stride = s.stride(1);
        block.column_stride = s.stride(2);
        block.star_mass = m.data();
        block.star_mass_stride = m.shape(0) == n ? m.stride(0) : 0;
        block.n_planets = c.data();
        block.n_planets_stride = c.shape(0) == n ? c.stride(0) : 0;
        block.first_index = first_index;
        if (n != 0 && block.max_planets == 0)
            block.samples = nullptr;  // no row is read
    }

    const Buffer s, m, c;
    tellamir::SampleBlock block;
};
