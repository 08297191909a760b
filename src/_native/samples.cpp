// Binding of the classification of many samples. The arrays are taken
// through the buffer protocol, so any strides (negative, zero, not a
// multiple of the element size) and read-only arrays are read in place; each
// buffer is held until the call returns, so its memory stays alive. The work
// runs with the interpreter lock released; only the signal check between
// batches takes the lock again, and touches no argument.
#include "bindings.hpp"
#include "buffer.hpp"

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
