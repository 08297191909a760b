// Binding of the per-pair stability report. The report is kept as the
// native struct; its planets and pairs become Python tuples on request.
#include "bindings.hpp"

#include "../tellamir/report.hpp"

#include <nanobind/stl/vector.h>
#include "../common/float_lists.hpp"

namespace nb = nanobind;
using tellamir::SystemReport;

namespace {

nb::tuple planet_tuple(const tellamir::PlanetRecord &p) {
    return nb::make_tuple(p.index, p.period, p.semi_amplitude, p.eccentricity, p.mass_ratio,
                          p.semi_major_axis, p.circular_angular_momentum);
}

nb::tuple pair_tuple(const tellamir::PairRecord &r) {
    const tellamir::PairAssessment &a = r.assessment;
    return nb::make_tuple(r.inner, r.outer, a.alpha, a.gamma, a.epsilon, a.spacing_limit,
                          a.too_close, a.collision_eccentricity, a.collision_critical,
                          a.resonance_critical, a.resonance_k, a.critical, a.relative_amd,
                          r.beta, a.code);
}

template <typename T, typename F>
nb::tuple tuple_of(const std::vector<T> &items, F convert) {
    nb::list out;
    for (const T &item : items)
        out.append(convert(item));
    return nb::tuple(out);
}

} // namespace

void bind_report(nb::module_ &m) {
    nb::class_<SystemReport>(m, "SystemReport")
        .def_ro("code", &SystemReport::code)
        .def_ro("amd", &SystemReport::amd)
        .def_ro("star_lambda", &SystemReport::star_lambda)
        .def_ro("star_beta", &SystemReport::star_beta)
        .def_ro("star_test", &SystemReport::star_test)
        .def_prop_ro("deciding_pair",
                     [](const SystemReport &r) -> nb::object {
                         if (r.deciding_pair < 0)
                             return nb::none();
                         return nb::int_(r.deciding_pair);
                     })
        .def_prop_ro("planets",
                     [](const SystemReport &r) { return tuple_of(r.planets, planet_tuple); })
        .def_prop_ro("pairs", [](const SystemReport &r) { return tuple_of(r.pairs, pair_tuple); });

    m.def("report_system", &tellamir::report_system);
}
