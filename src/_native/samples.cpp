// Binding of the classification of many samples. The arrays are taken
// through the buffer protocol, so any strides (negative, zero, not a
// multiple of the element size) and read-only arrays are read in place; each
// buffer is held until the call returns, so its memory stays alive. The work
// runs with the interpreter lock released, on threads started once per call;
// the calling thread takes the lock back during the work only where that
// can help: to run signal handlers (on the main thread, the only one that
// runs them) and to report progress, each about every 50 ms.
#include "bindings.hpp"

#include "../tellamir/samples.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace nb = nanobind;

namespace {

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

[[noreturn]] void park() {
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

// Whether the interpreter is shutting down; callable without the lock.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The interpreter lock of the calling thread, released for the work.
class Released {
public:
    Released() : state_(PyEval_SaveThread()) {}
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;

    // Whether shutdown began since the call began: the thread is then not
    // the one shutting the interpreter down (that one cannot be in a call
    // when shutdown begins), and the lock is never to be taken again.
    bool shutdown_began() const { return !shutdown_at_start_ && finalizing(); }

    void take() {
        if (shutdown_began())
            park();
        PyThreadState *state = state_;
        run_or_park([state] { PyEval_RestoreThread(state); });
    }
    void give() { state_ = PyEval_SaveThread(); }

private:
    bool shutdown_at_start_ = finalizing();
    PyThreadState *state_;
};

// ------------------------------------------------------------ arguments

class Buffer {
public:
    Buffer(nb::handle obj, int flags, const char *name) : name_(name) {
        int status = 0;
        run_or_park([&] { status = PyObject_GetBuffer(obj.ptr(), &view_, flags); });
        if (status != 0)
            throw nb::python_error();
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

// ------------------------------------------------------------ polling

// What the calling thread does about every 50 ms while the work runs.
struct Polling {
    Released *lock;
    bool signals;         // run signal handlers: this is the main thread
    PyObject *progress;   // progress(done), or null
};

bool keep_going(void *context, std::size_t done) {
    Polling &p = *static_cast<Polling *>(context);
    if (p.lock->shutdown_began())
        return false;  // the result will never be returned
    if (!p.signals && p.progress == nullptr)
        return true;
    bool ok = true;
    p.lock->take();
    run_or_park([&] {
        // A signal handler or the progress display that raises (a
        // KeyboardInterrupt) stops the work; its error stays set.
        if (p.signals && PyErr_CheckSignals() != 0) {
            ok = false;
        } else if (p.progress != nullptr) {
            PyObject *r = PyObject_CallFunction(p.progress, "n", static_cast<Py_ssize_t>(done));
            ok = r != nullptr;
            Py_XDECREF(r);
        }
    });
    p.lock->give();
    return ok;
}

// classify(samples, star_mass, n_planets, out, threads, first_index,
// signals, progress): the codes into out. `first_index` is the index of
// sample 0 in messages; `signals` says whether this thread runs signal
// handlers; `progress` is None or called with the number of samples
// classified so far.
void classify(nb::handle samples, nb::handle star_mass, nb::handle n_planets, nb::handle out,
              unsigned threads, std::size_t first_index, bool signals, nb::handle progress) {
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
    block.reserve_planets = counts.largest;

    std::int8_t *codes = static_cast<std::int8_t *>(o.view().buf);
    bool finished = false;
    std::exception_ptr error;
    Released lock;
    Polling polling{&lock, signals, progress.is_none() ? nullptr : progress.ptr()};
    tellamir::Poll poll;
    poll.keep_going = keep_going;
    poll.context = &polling;
    try {
        finished = tellamir::classify_samples(block, codes, threads, poll);
    } catch (...) {
        error = std::current_exception();
    }
    lock.take();
    if (error) {
        // A signal handler that raised (KeyboardInterrupt) stopped the work
        // while a worker failed (a count changed meanwhile, no memory): the
        // Python error goes first, or translating the C++ one would replace it.
        if (PyErr_Occurred())
            throw nb::python_error();
        std::rethrow_exception(error);
    }
    if (!finished)
        throw nb::python_error();  // raised by a signal handler or the progress display
}

} // namespace

void bind_samples(nb::module_ &m) {
    m.def("classify_samples", &classify, nb::arg("samples"), nb::arg("star_mass"),
          nb::arg("n_planets"), nb::arg("out"), nb::arg("threads"), nb::arg("first_index"),
          nb::arg("signals"), nb::arg("progress").none());
    m.attr("NO_PLANETS") = static_cast<int>(tellamir::kNoPlanets);
}
