// Assembly of a planetary system from radial-velocity rows and the AMD
// stability decision for the whole system.
//
// One procedure serves every entry point (the single-system classification,
// the per-pair report and the classification of many samples): a row source
// is gathered into a Workspace in period order (gather_system, a template
// over how rows are stored), then decide() derives the planets, the AMD and
// the codes. decide() either stops at the first pair that is not stable or,
// given a PairSink, assesses and records every pair.
#pragma once

#include "pair_criteria.hpp"
#include "search_lanes.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace tellamir {

// Stability code of a system of planets (rows: period [d], semi-amplitude
// [m/s], unused, eccentricity, ...) around a star of `star_mass` solar
// masses: 0 stable, 1 collision, 2 too close, 3 resonance overlap.
// Throws std::invalid_argument for an empty system or a row shorter than
// four elements; nothing else is validated.
int AMD_stable(const std::vector<std::vector<double>> &planets, double star_mass);

// Mass ratio (minimum planet mass over star mass) and semi-major axis [AU]
// of a planet with period [d], semi-amplitude [m/s] and eccentricity around
// a star of star_mass solar masses, as AMD_stable derives them.
struct Orbit {
    double mass_ratio;
    double semi_major_axis;
};
Orbit planet_orbit(double period, double semi_amplitude, double eccentricity, double star_mass);

// The factors of the planet formulas that depend on the star alone (two
// pows): the same for every planet, and for every sample of one star mass.
struct Star {
    double mass, mass_factor, axis_factor;

    explicit Star(double M);
    Orbit orbit(double period, double semi_amplitude, double eccentricity) const;
};

// Indices 0..n-1 ordered by ascending value; equal values (and NaN, which
// compares false) keep their input order.
std::vector<std::size_t> argsort(const std::vector<double> &values);

// Lambda_k = sqrt(a_k) * mu_k for every element of mass_ratios;
// semi_major_axes must be at least as long as mass_ratios.
std::vector<double> circular_angular_momenta(const std::vector<double> &mass_ratios,
                                             const std::vector<double> &semi_major_axes);

// Angular momentum deficit of the coplanar planets described by the three
// vectors (equal lengths), as decide() computes it.
double total_amd(const std::vector<double> &mass_ratios,
                 const std::vector<double> &semi_major_axes,
                 const std::vector<double> &eccentricities);

// Working data of one system, every array in period order (position 0 is
// the innermost planet). Reusable: reset() keeps the storage of earlier
// systems, so a loop over many samples allocates only when a system is
// larger than every one before it.
class Workspace {
public:
    Workspace() = default;
    // The arrays may point into the workspace itself: it stays where it is.
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    void reset(std::size_t n);

    std::size_t size() const { return n_; }

    double *key = nullptr;              // periods in input order (sort key)
    std::size_t *order = nullptr;       // input row of the planet at each position
    double *period = nullptr;
    double *semi_amplitude = nullptr;
    double *eccentricity = nullptr;
    double *mass_ratio = nullptr;
    double *semi_major_axis = nullptr;
    double *lambda = nullptr;           // circular angular momentum mu sqrt(a)

    // Set by decide().
    double amd = 0.0;                   // total AMD (factor M sqrt(GM) left out)
    int star_test = 0;                  // innermost test: 0 passes, 1 fails, -1 undecided (NaN)
    std::ptrdiff_t deciding_pair = -1;  // pair k-1, k that set the code, or -1

private:
    struct Release {
        void operator()(void *p) const { ::operator delete(p); }
    };
    // Systems of up to kInlinePlanets planets (nearly every system known)
    // use the workspace's own block, so deciding one allocates nothing.
    static constexpr std::size_t kInlinePlanets = 8;
    std::size_t n_ = 0;
    std::size_t capacity_ = 0;
    // One block: seven arrays of doubles, then the order; not initialised.
    std::unique_ptr<void, Release> storage_;
    double inline_[8 * kInlinePlanets];
};

// Sorts the workspace's planets by period: fills `order` from `key`.
void sort_by_period(Workspace &ws);

// Gathers a system into the workspace: `rows` is any row source with
// `get(r, c)`, element c (0 period, 1 semi-amplitude, 3 eccentricity) of
// input row r < n, n >= 1.
template <typename Rows>
void gather_system(const Rows &rows, std::size_t n, Workspace &ws) {
    ws.reset(n);
    for (std::size_t r = 0; r < n; ++r)
        ws.key[r] = rows.get(r, 0);
    sort_by_period(ws);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = ws.order[j];
        ws.period[j] = rows.get(r, 0);
        ws.semi_amplitude[j] = rows.get(r, 1);
        ws.eccentricity[j] = rows.get(r, 3);
    }
}

// Receives every pair of neighbouring planets, innermost first.
class PairSink {
public:
    virtual void pair(std::size_t outer_position, const PairAssessment &p) = 0;

protected:
    ~PairSink() = default;
};

// Derives mass ratios, semi-major axes, Lambdas and the AMD of a gathered
// system, runs the innermost test and the pair scan, and returns the code.
// Without a sink the scan stops at the first pair that is not stable; with
// one every pair is assessed (critical values included) and passed to it,
// and the code is still that of the first failure. The root searches of the
// pairs run in kSearchLanes lanes (PairScan).
int decide(Workspace &ws, double star_mass, PairSink *every_pair = nullptr);

// Asked between steps of a long computation (before each step of
// classify_range: one root search in each lane) whether to give it up: a
// caller that stops many samples early, on Ctrl-C for instance. A step
// takes at most about a millisecond (searches that reach their pass cap,
// side by side), so asking there bounds how long stopping takes whatever
// the systems are.
class Interruption {
public:
    virtual bool requested() = 0;

protected:
    ~Interruption() = default;
};

// decide() with the number of root searches it started and of rounds its
// lanes ran (a round is one pass of every running search), for tests and
// benchmarks; `one_pair_at_a_time` runs the same scan with one lane and no
// pair ahead of the first undecided one, and `to_the_root` runs every
// search to its root although only the code is asked for (the same code).
struct Decision {
    int code;
    std::size_t rounds, searches;
};
Decision decide_counted(Workspace &ws, double star_mass, PairSink *every_pair,
                        bool one_pair_at_a_time, bool to_the_root = false);

// The pair scan of decide() on one gathered system, its root searches handed
// out to lanes (search_side_by_side). Searches are handed out for up to
// `window` pairs from the first pair still undecided on, so that the pairs
// of one system run side by side; their results are taken in pair order,
// so the code, the workspace and the sink's calls are exactly those of the
// scan one pair at a time. Without a sink no search is handed out past a
// pair known to fail before its search (pair_resonance), nor past one that
// does not look stable (pair_looks_stable) until it has ended, and the scan is
// decided as soon as the pairs up to the first failure are: the lanes stop
// then, so the searches past that pair cost at most as many rounds as the
// searches up to it. Without a sink a search also ends as soon as its
// bracket settles its pair's code (settled_code), and the spacing test is
// made without its pow where that is certain (spacing_settled): the code
// and the deciding pair stay as the procedure gives them.
class PairScan {
public:
    static constexpr std::size_t kWindow = 8;  // largest window (a power of two)

    // decide()'s start: planets, AMD and the innermost test. Returns true
    // when the code is known without the pair scan. 1 <= window <= kWindow.
    // Without a sink only the code is asked for: a search ends as soon as
    // its pair's code is known (SearchTask::code_only) and the spacing test
    // skips its pow where it can (PairInput::code_only), unless
    // `to_the_root`, which runs the procedure as written.
    bool begin(Workspace &ws, const Star &star, PairSink *every_pair, std::size_t window,
               bool to_the_root = false);

    // The next root search: the pair's index and its task (the code only,
    // without a sink). Hand::none when no search can be handed out now,
    // Hand::stop once the code is known.
    Hand next_search(std::size_t &pair, SearchTask &task);

    // The search of `pair` ended with `result`; true once the code is known.
    bool finish(std::size_t pair, const CollisionSearch &result);

    int code() const { return code_; }

private:
    // Takes the pairs concluded in order from the front on; true once the
    // code is known.
    bool take_concluded();

    struct Slot {
        PairAssessment p;
        bool concluded;
    };
    Workspace *ws_ = nullptr;
    PairSink *sink_ = nullptr;
    std::size_t window_ = 1;
    std::size_t front_ = 1;  // first pair (k - 1, k) not yet taken
    std::size_t next_ = 1;   // next pair to hand out
    std::size_t end_ = 1;    // pairs past end_ - 1 cannot set the code
    std::size_t gate_ = 0;   // no search past this pair before it is taken
    bool code_only_ = true;  // searches may end once their pair's code is known
    int code_ = 0;
    bool decided_ = true;
    Slot slot_[kWindow];     // pair k in slot k % kWindow
};

// Whether the innermost test of a system gathered into `ws` (around a star
// of star_mass) surely fails: then decide() gives code 1, and this answers
// without the pows of the star and of the orbits. False where it cannot
// tell (a margin of 1e-3 between the two sides of the test, which are
// compared with P^(2/3) approximated), or where a value lies outside the
// ranges its error bounds cover (periods 1e-6 to 1e12, semi-amplitudes
// 1e-12 to 1e12, eccentricities in [0, 1), star masses 1e-6 to 1e6, two
// planets or more).
bool innermost_test_fails_surely(const Workspace &ws, double star_mass);

// Rows of a vector of vectors, as the Python bindings receive them.
struct NestedRows {
    const std::vector<std::vector<double>> &rows;
    double get(std::size_t r, std::size_t c) const { return rows[r][c]; }
};

// Throws std::invalid_argument, naming `function`, for an empty system or a
// row shorter than four elements.
void check_rows(const std::vector<std::vector<double>> &planets, const char *function);

} // namespace tellamir
