#include "system.hpp"

#include "pair_criteria.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tellamir {

namespace {

// Shorter ranges are sorted by insertion, longer ones by a merge sort:
// both are stable, so equal periods keep their input order at every n,
// and neither can leave the range when NaN breaks the ordering.
constexpr std::size_t kInsertionSortMax = 16;

void sort_by_key(std::size_t *idx, std::size_t n, const double *key) {
    for (std::size_t i = 0; i < n; ++i)
        idx[i] = i;
    auto less = [key](std::size_t x, std::size_t y) { return key[x] < key[y]; };
    if (n > kInsertionSortMax) {
        std::stable_sort(idx, idx + n, less);
        return;
    }
    if (n == 3) {
        // What the insertion sort below gives, without its branches:
        // exchanges of neighbours (0, 1), (1, 2), (0, 1). The comparisons
        // are the insertion sort's, in its order; where it stops early, the
        // last exchange meets the pair the first one left, whose keys
        // compare false (NaN included), and exchanges nothing. Periods of
        // unrelated samples come in random order, where a branch per
        // comparison is mispredicted half the time; the indices are
        // exchanged through a mask, which compilers keep as arithmetic
        // (selects of the keys themselves were compiled to a branch).
        std::size_t i0 = 0, i1 = 1, i2 = 2;
        auto exchange = [key](std::size_t &ia, std::size_t &ib) {
            const std::size_t mask = std::size_t{0} - static_cast<std::size_t>(key[ib] < key[ia]);
            const std::size_t flip = (ia ^ ib) & mask;
            ia ^= flip;
            ib ^= flip;
        };
        exchange(i0, i1);
        exchange(i1, i2);
        exchange(i0, i1);
        idx[0] = i0;
        idx[1] = i1;
        idx[2] = i2;
        return;
    }
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t v = idx[i], j = i;
        for (; j > 0 && less(v, idx[j - 1]); --j)
            idx[j] = idx[j - 1];
        idx[j] = v;
    }
}

void fill_lambdas(const double *mu, const double *a, std::size_t n, double *out) {
    for (std::size_t k = 0; k < n; ++k)
        out[k] = std::sqrt(a[k]) * mu[k];
}

// The factor of Lambda_k in the AMD: 1 - sqrt((1 + e_k)(1 - e_k)) cos i_k.
// The system is taken as coplanar: every inclination is 0.
inline double amd_factor(double e) {
    const double cos_i = std::cos(0.0);
    return 1.0 - std::sqrt((1.0 + e) * (1.0 - e)) * cos_i;
}

// sqrt(1 - e^2), the eccentricity's factor of a planet's minimum mass.
inline double mass_eccentricity_factor(double e) { return std::sqrt(1.0 - e * e); }

// sum = Lambda_k * amd_factor(e_k) + sum, k ascending.
double amd_sum(const double *lambdas, const double *ecc, std::size_t n) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum = lambdas[k] * amd_factor(ecc[k]) + sum;
    return sum;
}

// P^(2/3) within a relative 2e-5 for P in [1e-6, 1e12]: an inverse cube
// root from the bits of P (within 4%), two Newton steps (products only),
// times P. innermost_test_fails_surely() checks the result it uses.
inline double approximate_two_thirds_power(double P) {
    std::uint64_t bits;
    std::memcpy(&bits, &P, sizeof bits);
    bits = 0x553ef0ff289dd794u - bits / 3;
    double c;
    std::memcpy(&c, &bits, sizeof c);
    for (int step = 0; step < 2; ++step)
        c = c * (1.3333333333333333 - ((P * ((c * c) * c)) * 0.3333333333333333));
    return P * c;
}

} // namespace

Star::Star(double M)
    : mass(M),
      mass_factor(std::pow(M, 0.6666666666666666) * 0.004919),
      axis_factor(std::pow(M, 0.3333333333333333) * 0.0666378476025686) {}

// Minimum mass in solar masses from K [m/s] and P [d] (0.004919 gives
// Jupiter masses, 0.0009545942339693249 is Jupiter's mass in solar masses),
// over the star's mass; the semi-major axis from Kepler's third law with the
// planet's mass neglected (0.0666378476025686 = k^(2/3)).
Orbit Star::orbit(double P, double K, double e) const {
    const double t2 = std::pow(P, 0.3333333333333333);
    const double s = mass_eccentricity_factor(e);
    const double m = (s * ((t2 * mass_factor) * K)) * 0.0009545942339693249;
    const double t4 = std::pow(P / 6.283185307179586, 0.6666666666666666);
    return {m / mass, axis_factor * t4};
}

void Workspace::reset(std::size_t n) {
    static_assert(sizeof(std::size_t) == sizeof(double) &&
                      alignof(std::size_t) <= alignof(double),
                  "the order shares the block of the doubles");
    if (n > kInlinePlanets && n > capacity_) {
        if (n > SIZE_MAX / (8 * sizeof(double)))
            throw std::bad_alloc();
        storage_.reset(::operator new(8 * sizeof(double) * n));
        capacity_ = n;
    }
    n_ = n;
    double *v = n <= kInlinePlanets ? inline_ : static_cast<double *>(storage_.get());
    key = v;
    period = v + n;
    semi_amplitude = v + 2 * n;
    eccentricity = v + 3 * n;
    mass_ratio = v + 4 * n;
    semi_major_axis = v + 5 * n;
    lambda = v + 6 * n;
    order = reinterpret_cast<std::size_t *>(v + 7 * n);
    amd = 0.0;
    star_test = 0;
    deciding_pair = -1;
}

void sort_by_period(Workspace &ws) { sort_by_key(ws.order, ws.size(), ws.key); }

void check_rows(const std::vector<std::vector<double>> &planets, const char *function) {
    if (planets.empty())
        throw std::invalid_argument(
            std::string(function) + "(): no planets given; at least one planet row is needed");
    for (std::size_t r = 0; r < planets.size(); ++r) {
        if (planets[r].size() < 4)
            throw std::invalid_argument(
                std::string(function) + "(): planet row " + std::to_string(r) + " has " +
                std::to_string(planets[r].size()) +
                " element(s); each row needs at least 4 (period, semi-amplitude, "
                "unused, eccentricity)");
    }
}

namespace {

// Planets, Lambdas, the AMD and the innermost test of a gathered system:
// the code before the pair scan.
[[gnu::always_inline]] inline int decide_start(Workspace &ws, const Star &star) {
    const std::size_t n = ws.size();
    double *mu = ws.mass_ratio, *a = ws.semi_major_axis, *lambdas = ws.lambda;

    for (std::size_t j = 0; j < n; ++j) {
        const Orbit orbit = star.orbit(ws.period[j], ws.semi_amplitude[j], ws.eccentricity[j]);
        mu[j] = orbit.mass_ratio;
        a[j] = orbit.semi_major_axis;
    }

    fill_lambdas(mu, a, n, lambdas);
    const double amd = amd_sum(lambdas, ws.eccentricity, n);
    ws.amd = amd;

    // Innermost test: enough AMD to drive the innermost planet onto the star.
    // A NaN on either side leaves it undecided; a single planet has no pair
    // to decide it either, and an undecided system is never called stable.
    int code = 0;
    if (amd > lambdas[0]) {
        ws.star_test = 1;
        code = 1;
    } else if (!(amd <= lambdas[0])) {
        ws.star_test = -1;
        if (n == 1)
            code = 1;
    }
    return code;
}

} // namespace

bool innermost_test_fails_surely(const Workspace &ws, double star_mass) {
    const std::size_t n = ws.size();
    if (n < 2 || !(star_mass >= 1e-6 && star_mass <= 1e6))
        return false;
    // Lambda_k = C P_k^(2/3) sqrt(1 - e_k^2) K_k, with the same C > 0 for
    // every planet (the star's factors, its mass and the constants): the
    // test compares h_k = P_k^(2/3) sqrt(1 - e_k^2) K_k instead. Where every
    // value lies in the ranges checked here, every quantity the procedure
    // derives is a normal double, its Lambda_k are within a relative 1e-14
    // of C h_k (its pows within an ulp, the exponents rounded to doubles, a
    // dozen roundings), and its AMD within 1e-14 + (n + 1) 2^-53 of
    // C sum(h_k amd_factor(e_k)) (a sum of terms >= 0); here P^(2/3) is
    // within 1e-4 (checked: its cube within 3e-4 of P^2), and 1e-3 of
    // margin covers all of it.
    double sum = 0.0, first = 0.0;
    bool usable = true;
    for (std::size_t k = 0; k < n; ++k) {
        const double P = ws.period[k], K = ws.semi_amplitude[k], e = ws.eccentricity[k];
        const double y = approximate_two_thirds_power(P);
        const double square = P * P;
        usable &= (P >= 1e-6) & (P <= 1e12) & (K >= 1e-12) & (K <= 1e12) & (e >= 0.0) &
                  (e < 1.0) & (std::fabs((y * y) * y - square) <= 3e-4 * square);
        const double h = (y * mass_eccentricity_factor(e)) * K;
        sum = h * amd_factor(e) + sum;
        if (k == 0)
            first = h;
    }
    return usable && sum > first * (1.0 + 1e-3);
}

bool PairScan::begin(Workspace &ws, const Star &star, PairSink *every_pair,
                     std::size_t window, bool to_the_root) {
    ws_ = &ws;
    sink_ = every_pair;
    window_ = window;
    code_only_ = every_pair == nullptr && !to_the_root;
    code_ = decide_start(ws, star);
    front_ = next_ = 1;
    gate_ = 0;
    end_ = ws.size();
    // Without a sink the scan stops at the first code that is not 0; with
    // one it assesses every pair.
    decided_ = (code_ != 0 && sink_ == nullptr) || end_ <= 1;
    return decided_;
}

Hand PairScan::next_search(std::size_t &pair, SearchTask &task) {
    if (decided_)
        return Hand::stop;
    while (next_ < end_ && next_ - front_ < window_ && gate_ < front_) {
        const std::size_t k = next_++;
        const Workspace &w = *ws_;
        const PairInput in{w.mass_ratio[k - 1],  w.mass_ratio[k],      w.semi_major_axis[k - 1],
                           w.semi_major_axis[k], w.amd / w.lambda[k], sink_ != nullptr,
                           code_only_};
        Slot &s = slot_[k % kWindow];
        if (pair_spacing(in, s.p)) {
            if (sink_ == nullptr) {
                if (pair_resonance(s.p))
                    end_ = k + 1;
                else if (window_ > 1 && !pair_looks_stable(s.p))
                    gate_ = k;
            } else {
                pair_resonance(s.p);
            }
            s.concluded = false;
            pair = k;
            task = {s.p.gamma, s.p.alpha, code_only_, s.p.relative_amd,
                    s.p.resonance_critical};
            return Hand::search;
        }
        // Too close, its code 2 known without a search.
        s.concluded = true;
        end_ = k + 1;
        if (take_concluded())
            return Hand::stop;
    }
    return Hand::none;
}

bool PairScan::finish(std::size_t pair, const CollisionSearch &result) {
    Slot &s = slot_[pair % kWindow];
    // A code settled before the root leaves the collision values NaN:
    // nothing reads them without a sink.
    if (result.settled_code >= 0)
        s.p.code = result.settled_code;
    else
        pair_conclusion(s.p, result.root);
    s.concluded = true;
    return take_concluded();
}

bool PairScan::take_concluded() {
    while (front_ < next_) {
        const Slot &s = slot_[front_ % kWindow];
        if (!s.concluded)
            return false;
        const std::size_t k = front_++;
        if (sink_ != nullptr)
            sink_->pair(k, s.p);
        if (s.p.code != 0 && code_ == 0) {
            code_ = s.p.code;
            ws_->deciding_pair = static_cast<std::ptrdiff_t>(k - 1);
            if (sink_ == nullptr)
                return decided_ = true;
        }
    }
    if (front_ == ws_->size())
        decided_ = true;
    return decided_;
}

namespace {

// The pair scan in steps of L lanes: every search the scan hands out (up to
// L), side by side, each result taken as its search ends; the lanes stop as
// soon as the code is known.
template <std::size_t L>
void scan_in_steps(PairScan &scan, Decision &d) {
    for (;;) {
        SearchTask task[L];
        std::size_t pair[L];
        std::size_t m = 0;
        Hand h = Hand::none;
        while (m < L && (h = scan.next_search(pair[m], task[m])) == Hand::search)
            ++m;
        // Nothing handed out: every search handed out has ended, so the scan
        // is decided.
        if (h == Hand::stop || m == 0)
            return;
        d.searches += m;
        bool decided = false;
        d.rounds += search_side_by_side<L>(m, task,
                                           [&](std::size_t i, const CollisionSearch &s) {
                                               decided = scan.finish(pair[i], s);
                                               return !decided;
                                           });
        if (decided)
            return;
    }
}

} // namespace

Decision decide_counted(Workspace &ws, double star_mass, PairSink *every_pair,
                        bool one_pair_at_a_time, bool to_the_root) {
    PairScan scan;
    Decision d{0, 0, 0};
    if (!scan.begin(ws, Star(star_mass), every_pair, one_pair_at_a_time ? 1 : PairScan::kWindow,
                    to_the_root)) {
        if (one_pair_at_a_time)
            scan_in_steps<1>(scan, d);
        else
            scan_in_steps<kSearchLanes>(scan, d);
    }
    d.code = scan.code();
    return d;
}

int decide(Workspace &ws, double star_mass, PairSink *every_pair) {
    return decide_counted(ws, star_mass, every_pair, false).code;
}

Orbit planet_orbit(double period, double semi_amplitude, double eccentricity,
                   double star_mass) {
    return Star(star_mass).orbit(period, semi_amplitude, eccentricity);
}

std::vector<std::size_t> argsort(const std::vector<double> &values) {
    std::vector<std::size_t> order(values.size());
    sort_by_key(order.data(), values.size(), values.data());
    return order;
}

std::vector<double> circular_angular_momenta(const std::vector<double> &mass_ratios,
                                             const std::vector<double> &semi_major_axes) {
    std::vector<double> lambdas(mass_ratios.size());
    fill_lambdas(mass_ratios.data(), semi_major_axes.data(), mass_ratios.size(),
                 lambdas.data());
    return lambdas;
}

double total_amd(const std::vector<double> &mass_ratios,
                 const std::vector<double> &semi_major_axes,
                 const std::vector<double> &eccentricities) {
    std::vector<double> lambdas = circular_angular_momenta(mass_ratios, semi_major_axes);
    return amd_sum(lambdas.data(), eccentricities.data(), lambdas.size());
}

int AMD_stable(const std::vector<std::vector<double>> &planets, double star_mass) {
    check_rows(planets, "AMD_stable");
    Workspace ws;
    gather_system(NestedRows{planets}, planets.size(), ws);
    return decide(ws, star_mass, nullptr);
}

} // namespace tellamir
