// Binding of the classification of many samples. The arrays are taken
// through the buffer protocol, so any strides (negative, zero, not a
// multiple of the element size) and read-only arrays are read in place; each
// buffer is held until the call returns, so its memory stays alive. The work
// runs with the interpreter lock released; only the signal check between
// batches takes the lock again, and touches no argument.
#include "bindings.hpp"

#include "../tellamir/samples.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace nb = nanobind;

namespace {

class Buffer {
public:
    Buffer(nb::handle obj, int flags, const char *name) : name_(name) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0)
            throw nb::python_error();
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

// Whether the interpreter is shutting down; callable without the lock.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A thread other than the one shutting the interpreter down that takes the
// lock during shutdown (a daemon thread) is ended by the interpreter with
// pthread_exit (up to Python 3.13). Its forced unwinding through the work's
// exception handlers and the lock guards ends the process in std::terminate
// (status 134 at exit). So a call that did not begin during shutdown stops
// its work and never takes the lock again once shutdown has begun: its
// thread stays parked until the process exits, as Python 3.14 parks it.
struct Shutdown {
    bool began_during_call() const { return !at_start && finalizing(); }
    bool at_start = finalizing();  // the calling thread is the one shutting down
};

[[noreturn]] void park() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

bool check_signals(void *context) {
    if (static_cast<const Shutdown *>(context)->began_during_call())
        return false;
    nb::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() == 0;
}

void classify(nb::handle samples, nb::handle star_mass, nb::handle n_planets, nb::handle out,
              unsigned threads, std::size_t first_index) {
    const Buffer s(samples, PyBUF_RECORDS_RO, "samples");
    const Buffer m(star_mass, PyBUF_RECORDS_RO, "star_mass");
    const Buffer c(n_planets, PyBUF_RECORDS_RO, "n_planets");
    const Buffer o(out, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE, "out");
    s.expect("d", 8, "float64", 3);
    m.expect("d", 8, "float64", 1);
    c.expect("qlQL", 8, "int64", 1);  // unsigned read as signed: a value >= 2**63 is negative
    o.expect("b", 1, "int8", 1);

    const std::size_t n = s.shape(0);
    if (m.shape(0) != n || c.shape(0) != n || o.shape(0) != n)
        throw std::invalid_argument(
            "classify_samples(): samples, star_mass, n_planets and out differ in length");
    if (n != 0 && s.shape(2) < 4)
        throw std::invalid_argument("classify_samples(): samples need at least 4 columns");
    s.check_offsets();
    m.check_offsets();
    c.check_offsets();

    tellamir::SampleBlock block;
    block.samples = s.data();
    block.n_samples = n;
    block.max_planets = s.shape(1);
    block.sample_stride = s.stride(0);
    block.planet_stride = s.stride(1);
    block.column_stride = s.stride(2);
    block.star_mass = m.data();
    block.star_mass_stride = m.stride(0);
    block.n_planets = c.data();
    block.n_planets_stride = c.stride(0);
    block.first_index = first_index;
    if (n != 0 && block.max_planets == 0)
        block.samples = nullptr;  // no row is read

    const tellamir::PlanetCounts counts = tellamir::scan_planet_counts(block);
    if (counts.first_bad != n)
        throw std::invalid_argument(
            "classify_samples(): n_planets[" + std::to_string(first_index + counts.first_bad) +
            "] = " + std::to_string(tellamir::planet_count(block, counts.first_bad)) +
            " is outside 0.." + std::to_string(block.max_planets));
    // Each thread's workspace is sized for block.max_planets planets: size
    // it for the largest count, not for P, which zero strides can make
    // huge while every sample uses a few rows. A count raised above it by
    // another thread meanwhile is still caught as changed during the call.
    block.max_planets = counts.largest;

    std::int8_t *codes = static_cast<std::int8_t *>(o.view().buf);
    const Shutdown shutdown;
    tellamir::Poll poll;
    poll.keep_going = check_signals;
    poll.context = const_cast<Shutdown *>(&shutdown);
    bool finished = false;
    std::exception_ptr error;
    {
        nb::gil_scoped_release release;
        try {
            finished = tellamir::classify_samples(block, codes, threads, poll);
        } catch (...) {
            error = std::current_exception();
        }
        if (shutdown.began_during_call())
            park();
    }
    if (error) {
        // A signal handler that raised (KeyboardInterrupt) stopped the work
        // while a worker failed (a count changed meanwhile, no memory): the
        // Python error goes first, or translating the C++ one would replace it.
        if (PyErr_Occurred())
            throw nb::python_error();
        std::rethrow_exception(error);
    }
    if (!finished)
        throw nb::python_error();  // raised by a signal handler (KeyboardInterrupt)
}

} // namespace

void bind_samples(nb::module_ &m) {
    m.def("classify_samples", &classify);
    m.attr("NO_PLANETS") = static_cast<int>(tellamir::kNoPlanets);
}
