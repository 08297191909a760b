// Binding of the classification of many samples. The arrays are taken
// through the buffer protocol, so any strides (negative, zero, not a
// multiple of the element size) and read-only arrays are read in place; each
// buffer is held until the call returns, so its memory stays alive. The work
// runs with the interpreter lock released, on threads started once per call;
// the calling thread takes the lock back during the work only where that
// can help: to run signal handlers (on the main thread, the only one that
// runs them) and to report progress, each about every 50 ms.
#include "bindings.hpp"
#include "buffer.hpp"
#include "domain_result.hpp"

#include "../tellamir/domain.hpp"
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
// signals, progress, scan): the codes into out. `first_index` is the index
// of sample 0 in messages; `signals` says whether this thread runs signal
// handlers; `progress` is None or called with the number of samples
// classified so far. With `scan`, the samples are scanned for the physical
// domain as they are classified, and the result is what scan_domain() gives
// for them; without, None.
nb::object classify(nb::handle samples, nb::handle star_mass, nb::handle n_planets,
                    nb::handle out, unsigned threads, std::size_t first_index, bool signals,
                    nb::handle progress, bool scan) {
    const SampleBuffers in(samples, star_mass, n_planets, first_index);
    const Buffer o(out, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE, "out");
    o.expect("b", 1, "int8", 1);
    if (o.shape(0) != in.block.n_samples)
        throw std::invalid_argument(
            "classify_samples(): samples, star_mass, n_planets and out differ in length");
    tellamir::SampleBlock block = in.block;
    const std::size_t n = block.n_samples;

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
    tellamir::DomainScan domain;
    try {
        finished = tellamir::classify_samples(block, codes, threads, poll,
                                              scan ? &domain : nullptr);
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
    return scan ? domain_result(domain) : nb::none();
}

} // namespace

void bind_samples(nb::module_ &m) {
    m.def("classify_samples", &classify, nb::arg("samples"), nb::arg("star_mass"),
          nb::arg("n_planets"), nb::arg("out"), nb::arg("threads"), nb::arg("first_index"),
          nb::arg("signals"), nb::arg("progress").none(), nb::arg("scan"));
    m.attr("NO_PLANETS") = static_cast<int>(tellamir::kNoPlanets);
}
