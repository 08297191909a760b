// Arrays of the private module's sample entry points, taken through the
// buffer protocol: any strides (negative, zero, not a multiple of the
// element size) and read-only arrays are read in place, and each buffer is
// held until the call returns, so its memory stays alive.
#pragma once

#include <nanobind/nanobind.h>

#include "../tellamir/samples.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

// ------------------------------------------------------------ shutdown
//
// Up to Python 3.13, a thread that takes the interpreter lock once the
// interpreter has begun shutting down (a daemon thread: shutdown does not
// wait for it) is ended there with pthread_exit, which glibc carries out by
// unwinding the thread's stack with a forced exception. That unwinding must
// never reach the frames of this call: nanobind's dispatcher catches every
// exception and does not rethrow it, and a lock guard that takes the lock
// back in its destructor may not throw; either ends the process in
// std::terminate (status 134 at exit). So every step of a call that may
// wait for the lock or run Python code goes through run_or_park(), which
// stops such an unwinding where it begins and parks the thread instead, as
// Python 3.14 parks it itself: it then sleeps, holding nothing, until the
// process exits. The lock guards of nanobind are not used here for the same
// reason.

[[noreturn]] inline void park() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs `step`, which calls the Python C API only: C functions, which throw
// no C++ exception, so whatever reaches the handler is the forced end of
// this thread.
template <typename Step>
void run_or_park(Step &&step) {
    try {
        step();
    } catch (...) {
        park();
    }
}

class Buffer {
public:
    Buffer(nanobind::handle obj, int flags, const char *name) : name_(name) {
        int status = 0;
        run_or_park([&] { status = PyObject_GetBuffer(obj.ptr(), &view_, flags); });
        if (status != 0)
            throw nanobind::python_error();
    }
    ~Buffer() {
        run_or_park([this] { PyBuffer_Release(&view_); });
    }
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
        using limits = std::numeric_limits<std::ptrdiff_t>;
        std::ptrdiff_t low = 0, high = 0;  // sums of the negative and positive extents
        for (int d = 0; d < view_.ndim; ++d) {
            if (view_.shape[d] == 0)
                return;  // no element is read
            const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(view_.shape[d] - 1);
            const std::ptrdiff_t s = stride(d);
            // last * s, low + last * s and high + last * s without overflow
            // (division truncates toward zero: limits::min() / last is the
            // least multiplier of `last` that stays representable).
            bool overflow;
            if (s < 0) {
                overflow = s < limits::min() / (last == 0 ? 1 : last) ||
                           last * s < limits::min() - low;
                if (!overflow)
                    low += last * s;
            } else {
                overflow = s > limits::max() / (last == 0 ? 1 : last) ||
                           last * s > limits::max() - high;
                if (!overflow)
                    high += last * s;
            }
            if (overflow)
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

// The planet rows of a call, held until it returns: an (N, P, k >= 4) array
// of float64, or a tuple of three (N, P) arrays of float64 (period,
// semi-amplitude, eccentricity: quantities held apart, read in place too);
// `rows` holds their fields of a SampleBlock, every offset representable.
struct RowBuffers {
    explicit RowBuffers(nanobind::handle samples) {
        if (PyTuple_Check(samples.ptr()))
            take_quantities(samples);
        else
            take_rows(samples);
    }

    std::optional<Buffer> array, quantities[3];
    tellamir::SampleBlock rows;

private:
    void take_rows(nanobind::handle samples) {
        const Buffer &s = array.emplace(samples, PyBUF_RECORDS_RO, "samples");
        s.expect("d", 8, "float64", 3);
        rows.n_samples = s.shape(0);
        rows.max_planets = s.shape(1);
        if (rows.n_samples != 0 && s.shape(2) < 4)
            throw std::invalid_argument("classify_samples(): samples need at least 4 columns");
        s.check_offsets();
        if (rows.n_samples == 0 || rows.max_planets == 0)
            return;  // no row is read
        rows.samples = s.data();
        rows.sample_stride = s.stride(0);
        rows.planet_stride = s.stride(1);
        rows.column_stride = s.stride(2);
    }

    void take_quantities(nanobind::handle samples) {
        static const char *const names[3] = {"period", "semi_amplitude", "eccentricity"};
        if (PyTuple_GET_SIZE(samples.ptr()) != 3)
            throw std::invalid_argument(
                "classify_samples(): samples must be an array or a tuple of 3 arrays");
        rows.apart = true;
        for (int q = 0; q < 3; ++q) {
            // The tuple holds its items for the call.
            const Buffer &b =
                quantities[q].emplace(PyTuple_GET_ITEM(samples.ptr(), q), PyBUF_RECORDS_RO, names[q]);
            b.expect("d", 8, "float64", 2);
            if (b.shape(0) != quantities[0]->shape(0) || b.shape(1) != quantities[0]->shape(1))
                throw std::invalid_argument(
                    "classify_samples(): period, semi_amplitude and eccentricity differ in shape");
            b.check_offsets();
        }
        rows.n_samples = quantities[0]->shape(0);
        rows.max_planets = quantities[0]->shape(1);
        if (rows.n_samples == 0 || rows.max_planets == 0)
            return;  // no row is read
        for (int q = 0; q < 3; ++q) {
            rows.quantity[q] = quantities[q]->data();
            rows.quantity_sample_stride[q] = quantities[q]->stride(0);
            rows.quantity_planet_stride[q] = quantities[q]->stride(1);
        }
    }
};

// The samples, star masses and planet counts of a call as one block: the
// rows as RowBuffers takes them, the masses (N,) or (1,) of float64, the
// counts (N,) or (1,) of int64, every offset representable.
struct SampleBuffers {
    SampleBuffers(nanobind::handle samples, nanobind::handle star_mass,
                  nanobind::handle n_planets, std::size_t first_index)
        : s(samples), m(star_mass, PyBUF_RECORDS_RO, "star_mass"),
          c(n_planets, PyBUF_RECORDS_RO, "n_planets"), block(s.rows) {
        m.expect("d", 8, "float64", 1);
        c.expect("qlQL", 8, "int64", 1);  // unsigned read as signed: a value >= 2**63 is negative
        // A star mass or a count of one element applies to every sample.
        const std::size_t n = block.n_samples;
        if ((m.shape(0) != n && m.shape(0) != 1) || (c.shape(0) != n && c.shape(0) != 1))
            throw std::invalid_argument(
                "classify_samples(): samples, star_mass and n_planets differ in length");
        m.check_offsets();
        c.check_offsets();

        block.star_mass = m.data();
        block.star_mass_stride = m.shape(0) == n ? m.stride(0) : 0;
        block.n_planets = c.data();
        block.n_planets_stride = c.shape(0) == n ? c.stride(0) : 0;
        block.first_index = first_index;
    }

    const RowBuffers s;
    const Buffer m, c;
    tellamir::SampleBlock block;
};
