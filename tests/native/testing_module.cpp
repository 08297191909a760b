// Test-only module: exposes the pair criteria, the root search with its
// pass count, the system helpers and the baselines the benchmarks compare
// against. Built from the same core sources; not part of the public API.
#include "../../src/tellamir/pair_criteria.hpp"
#include "../../src/tellamir/search_lanes.hpp"
#include "../../src/tellamir/samples.hpp"
#include "../../src/tellamir/system.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>
#include "../../src/common/float_lists.hpp"

#include <cmath>
#include <cstddef>
#include <tuple>

namespace nb = nanobind;
using novaru::Real;
using novaru::Reals;
using novaru::Rows;

NB_MODULE(_testing, m) {
    using namespace tellamir;
    m.def("collision_condition", &collision_condition);
    m.def("collision_eccentricity", &collision_eccentricity);
    m.def("collision_search", [](double gamma, double alpha) {
        CollisionSearch s = collision_search(gamma, alpha);
        return std::make_tuple(s.root, s.passes, s.bisections);
    });
    m.attr("MAX_NEWTON_PASSES") = kMaxNewtonPasses;
    // The searches of any number of pairs in SEARCH_LANES lanes, a lane
    // taking the next pair as its search ends, as classify_samples and
    // AMD_stable run them: [(root, passes, bisections), ...], one per pair.
    m.attr("SEARCH_LANES") = kSearchLanes;
    m.def("collision_search_lanes", [](std::vector<double> gamma, std::vector<double> alpha) {
        const std::size_t n = gamma.size();
        if (n != alpha.size())
            throw nb::value_error("as many gammas as alphas");
        std::vector<CollisionSearch> out(n);
        collision_search_lanes<kSearchLanes>(n, gamma.data(), alpha.data(), out.data());
        nb::list lanes;
        for (const CollisionSearch &s : out)
            lanes.append(nb::make_tuple(s.root, s.passes, s.bisections));
        return lanes;
    });
    // AMD_stable's decision with its pair scan in lanes, or one pair at a
    // time in one lane: (code, deciding pair, rounds the lanes ran, searches
    // started, pairs passed to the sink), each pair as (outer position,
    // code, too close, the doubles of its assessment) when `every_pair` asks
    // for them.
    m.def("decide", [](const Rows &planets, Real star_mass, bool every_pair,
                       bool one_pair_at_a_time, bool to_the_root) {
        check_rows(planets, "decide");
        Workspace ws;
        gather_system(NestedRows{planets}, planets.size(), ws);
        struct Recorder final : PairSink {
            nb::list pairs;
            void pair(std::size_t k, const PairAssessment &p) override {
                pairs.append(nb::make_tuple(
                    k, p.code, p.too_close,
                    nb::make_tuple(p.alpha, p.gamma, p.epsilon, p.spacing_limit,
                                   p.collision_eccentricity, p.collision_critical,
                                   p.resonance_critical, p.resonance_k, p.critical,
                                   p.relative_amd)));
            }
        } recorder;
        const Decision d = decide_counted(ws, star_mass, every_pair ? &recorder : nullptr,
                                          one_pair_at_a_time, to_the_root);
        return nb::make_tuple(d.code, ws.deciding_pair, d.rounds, d.searches, recorder.pairs);
    }, nb::arg("planets"), nb::arg("star_mass"), nb::arg("every_pair"),
       nb::arg("one_pair_at_a_time"), nb::arg("to_the_root") = false);
    // The code of a pair that needs its search (not too close) with the
    // given relative AMD and resonance critical value, from its search run
    // to the root or asked for the code only: (code, whether the search
    // ended before its root, passes run).
    m.def("pair_code", [](double gamma, double alpha, double relative_amd,
                          double resonance_critical, bool code_only) {
        const double nan = std::nan("");
        PairAssessment p{};
        p.alpha = alpha;
        p.gamma = gamma;
        p.too_close = false;
        p.collision_eccentricity = p.collision_critical = p.critical = nan;
        p.resonance_critical = resonance_critical;
        p.relative_amd = relative_amd;
        const SearchTask task{gamma, alpha, code_only, relative_amd, resonance_critical};
        CollisionSearch result{nan, 0, 0};
        search_side_by_side<1>(1, &task, [&result](std::size_t, const CollisionSearch &s) {
            result = s;
            return true;
        });
        if (result.settled_code >= 0)
            p.code = result.settled_code;
        else
            pair_conclusion(p, result.root);
        return std::make_tuple(p.code, result.settled_code >= 0, result.passes);
    });
    m.def("collision_critical_amd", &collision_critical_amd);
    m.def("resonance_critical_amd", &resonance_critical_amd);
    m.def("classify_pair", &classify_pair);
    m.def("planet_orbit", [](double period, double k, double e, double star_mass) {
        Orbit o = planet_orbit(period, k, e, star_mass);
        return std::make_tuple(o.mass_ratio, o.semi_major_axis);
    });
    m.def("spacing_settled", &spacing_settled);
    // innermost_test_fails_surely() of the system, and the innermost test
    // as decide() makes it (whether it fails: code 1 before any pair).
    m.def("innermost_test", [](const Rows &planets, Real star_mass) {
        check_rows(planets, "innermost_test");
        Workspace ws;
        gather_system(NestedRows{planets}, planets.size(), ws);
        const bool surely = innermost_test_fails_surely(ws, star_mass);
        decide(ws, star_mass, nullptr);
        return std::make_tuple(surely, ws.star_test == 1);
    });
    // Whether a thread of classify_samples asks innermost_test_fails_surely()
    // after each sample decided (`failed`: by the innermost test).
    m.def("innermost_checks", [](const std::vector<bool> &failed) {
        InnermostCheck check;
        std::vector<bool> wanted;
        for (bool f : failed) {
            check.decided(f);
            wanted.push_back(check.wanted());
        }
        return wanted;
    });
    m.attr("INNERMOST_CHECK_WINDOW") = InnermostCheck::kWindow;
    m.def("argsort", &argsort);
    // The lanes a thread of classify_samples fills after each search that
    // ends, given as (pair position, passes).
    m.def("lane_widths", [](const std::vector<std::pair<std::size_t, long>> &searches) {
        LaneWidth width;
        std::vector<std::size_t> lanes;
        for (const auto &[position, passes] : searches) {
            width.ended(position, passes);
            lanes.push_back(width.lanes());
        }
        return lanes;
    });
    m.attr("LANE_WIDTH_GROUPS") = LaneWidth::kWindow;
    m.def("circular_angular_momenta", &circular_angular_momenta);
    m.def("total_amd", &total_amd);

    // The argument conversions alone: the doubles a call would receive.
    m.def("as_floats", [](const Reals &v) {
        std::vector<double> out;
        out.reserve(v.size());
        v.for_each_block("as_floats",
                         [&](const double *x, std::size_t n) { out.insert(out.end(), x, x + n); });
        return out;
    });
    m.def("as_rows",
          [](const Rows &rows) { return static_cast<const std::vector<std::vector<double>> &>(rows); });
    // Benchmark baseline for as_floats: nanobind's sequence conversion, which
    // reads a list's item array through borrowed pointers. Sound only for
    // elements whose conversion runs no Python code (exact floats and ints).
    m.def("borrowed_floats", [](nb::handle src) {
        std::size_t size;
        PyObject *temp;
        PyObject **items = nb::detail::seq_get(src.ptr(), &size, &temp);
        nb::object guard = nb::steal(temp);
        if (!items)
            throw nb::type_error("not a sequence");
        std::vector<double> v;
        v.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            if (!PyFloat_CheckExact(items[i]) && !PyLong_CheckExact(items[i]))
                throw nb::type_error("only exact floats and ints");
            double d;
            if (!nb::detail::load_f64(items[i], (uint8_t) nb::detail::cast_flags::convert, &d))
                throw nb::type_error("not a float");
            v.push_back(d);
        }
        return v;
    });

    // Benchmark baselines.
    // AMD_stable with the same argument conversion, its pair scan one pair
    // at a time in one lane: the procedure before the pairs of a system ran
    // side by side.
    // With `to_the_root`, every search also runs to its root: the procedure
    // before searches ended as soon as their pair's code was known.
    m.def(
        "amd_stable_one_pair_at_a_time",
        [](const Rows &planets, Real star_mass, bool to_the_root) {
            check_rows(planets, "AMD_stable");
            Workspace ws;
            gather_system(NestedRows{planets}, planets.size(), ws);
            return decide_counted(ws, star_mass, nullptr, true, to_the_root).code;
        },
        nb::arg("planets"), nb::arg("star_mass"), nb::arg("to_the_root") = false);
    // The procedure of AMD_stable on every sample of a C-contiguous block
    // (samples, planets, 4) around star_mass[i], with the pair scan in lanes
    // or one pair at a time; returns the sum of the codes.
    m.def("decide_samples",
          [](nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu> x,
             nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> star_mass,
             bool one_pair_at_a_time, bool to_the_root) {
              const std::size_t n = x.shape(0), p = x.shape(1);
              if (star_mass.shape(0) != n || x.shape(2) < 4 || p == 0)
                  throw nb::value_error("(n, P >= 1, >= 4) samples and n star masses");
              struct BlockRows {
                  const double *base;
                  std::size_t width;
                  double get(std::size_t r, std::size_t c) const { return base[r * width + c]; }
              };
              Workspace ws;
              long sum = 0;
              for (std::size_t i = 0; i < n; ++i) {
                  gather_system(BlockRows{x.data() + i * p * x.shape(2), x.shape(2)}, p, ws);
                  sum += decide_counted(ws, star_mass.data()[i], nullptr, one_pair_at_a_time,
                                        to_the_root)
                             .code;
              }
              return sum;
          },
          nb::arg("x"), nb::arg("star_mass"), nb::arg("one_pair_at_a_time"),
          nb::arg("to_the_root") = false);
    // Binding floor: the argument types of AMD_stable, and no work.
    m.def("noop_amd", [](const Rows &, Real) { return 0; });
    // The native procedure alone, run `repeats` times on converted rows.
    m.def("amd_stable_loop", [](const Rows &planets, Real star_mass, long repeats) {
        // Called through a volatile pointer, which the compiler cannot see
        // through: every call is made, none is merged or hoisted.
        int (*volatile procedure)(const std::vector<std::vector<double>> &, double) = AMD_stable;
        int code = 0;
        for (long i = 0; i < repeats; ++i)
            code = procedure(planets, star_mass);
        return code;
    });
    // The strict left-to-right mean as a plain loop over contiguous memory.
    m.def("plain_strict_mean",
          [](nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> a) {
              const double *p = a.data();
              const std::size_t n = a.shape(0);
              double s = 0.0;
              for (std::size_t i = 0; i < n; ++i)
                  s = s + p[i];
              return s / static_cast<double>(n);
          });
}
