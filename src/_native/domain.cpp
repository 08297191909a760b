// Binding of the scan for inputs outside the physical domain, over the same
// arrays as classify_samples.
#include "bindings.hpp"
#include "buffer.hpp"
#include "domain_result.hpp"

#include <algorithm>
#include <cstddef>

namespace nb = nanobind;

nb::object domain_result(const tellamir::DomainScan &result) {
    if (result.bad_samples == 0)
        return nb::none();
    nb::list fields;
    for (const tellamir::DomainIssue &issue : result.field) {
        if (issue.count == 0)
            fields.append(nb::none());
        else
            fields.append(nb::make_tuple(issue.count, issue.sample, issue.planet, issue.value));
    }
    return nb::make_tuple(result.bad_samples, nb::tuple(fields));
}

namespace {

// The scan of every sample, as domain_result() gives it.
nb::object scan(nb::handle samples, nb::handle star_mass, nb::handle n_planets) {
    const SampleBuffers in(samples, star_mass, n_planets, 0);
    // The scan is quick (a few ms per million samples) and keeps the
    // interpreter lock, checking for signals between pieces: Ctrl-C stops
    // it, and it never has to take the lock back during shutdown.
    constexpr std::size_t piece = std::size_t(1) << 16;
    const std::size_t n = in.block.n_samples;
    tellamir::DomainScan result;
    for (std::size_t begin = 0; begin < n; begin += piece) {
        tellamir::scan_domain(in.block, begin, std::min(n, begin + piece), result);
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
    }
    return domain_result(result);
}

} // namespace

void bind_domain(nb::module_ &m) {
    m.def("scan_domain", &scan);
    m.attr("MIN_STAR_MASS") = tellamir::kMinStarMass;
    m.attr("MAX_STAR_MASS") = tellamir::kMaxStarMass;
}
