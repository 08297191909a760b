// Binding of the per-pair stability report. The report is kept as the
// native struct (with the star mass it was made for, and the scan of its
// input rows for values outside the physical domain); its planets and pairs
// become Python tuples on request, in the field order of novaru.report's
// Planet and Pair.
#include "bindings.hpp"
#include "domain_result.hpp"

#include "../tellamir/report.hpp"

#include "../common/float_lists.hpp"

#include <utility>

namespace nb = nanobind;
using tellamir::SystemReport;

namespace {

struct BoundReport : SystemReport {
    double star_mass;
    tellamir::DomainScan domain;  // of the rows as read, in input order
};

nb::tuple planet_tuple(const tellamir::PlanetRecord &p) {
    return nb::make_tuple(p.index, p.period, p.semi_amplitude, p.eccentricity, p.mass_ratio,
                          p.semi_major_axis, p.circular_angular_momentum);
}

nb::tuple pair_tuple(const tellamir::PairRecord &r) {
    const tellamir::PairAssessment &a = r.assessment;
    return nb::make_tuple(r.inner, r.outer, a.alpha, a.gamma, a.epsilon, a.spacing_limit,
                          a.too_close, a.collision_eccentricity, a.collision_critical,
                          a.resonance_critical, a.resonance_k, a.relative_amd, r.beta, a.code,
                          r.in_overlap_band);
}

// A tuple of records, each a tuple of numbers and flags.
using Records = nb::typed<nb::tuple, nb::typed<nb::tuple, nb::any, nb::ellipsis>, nb::ellipsis>;

template <typename T, typename F>
Records tuple_of(const std::vector<T> &items, F convert) {
    nb::list out;
    for (const T &item : items)
        out.append(convert(item));
    return Records(nb::tuple(out));
}

} // namespace

void bind_report(nb::module_ &m) {
    nb::class_<BoundReport>(m, "SystemReport")
        .def_ro("code", &BoundReport::code)
        .def_ro("amd", &BoundReport::amd)
        .def_ro("star_lambda", &BoundReport::star_lambda)
        .def_ro("star_beta", &BoundReport::star_beta)
        .def_ro("star_test", &BoundReport::star_test)
        .def_ro("star_mass", &BoundReport::star_mass)
        .def_prop_ro("deciding_pair",
                     [](const BoundReport &r) -> nb::object {
                         if (r.deciding_pair < 0)
                             return nb::none();
                         return nb::int_(r.deciding_pair);
                     })
        .def_prop_ro("planets",
                     [](const BoundReport &r) { return tuple_of(r.planets, planet_tuple); })
        .def_prop_ro("pairs", [](const BoundReport &r) { return tuple_of(r.pairs, pair_tuple); })
        .def_prop_ro("domain", [](const BoundReport &r) { return domain_result(r.domain); });

    // Named after the public function, so that its errors name it too.
    m.def("stability_report",
          [](const novaru::Rows &planets, novaru::Real star_mass) {
              BoundReport r;
              static_cast<SystemReport &>(r) = tellamir::report_system(planets, star_mass);
              r.star_mass = star_mass;
              // The rows are checked by now (report_system refuses short ones).
              r.domain = tellamir::scan_rows(planets, star_mass);
              return r;
          });
}
