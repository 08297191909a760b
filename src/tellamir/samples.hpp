// Classification of many samples of a planetary system (for instance the
// posterior samples of a fit) held in one strided block of doubles.
//
// Every sample goes through the procedure of AMD_stable: gather_system()
// with a row source that reads the block, then the pair scan of decide()
// (PairScan), one pair at a time, with one sample in each lane of the root
// searches: the lanes search their samples' next pairs side by side, and a
// lane whose sample is decided takes the next sample for the following step.
// Each thread keeps one set of workspaces for all its samples.
#pragma once

#include "system.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tellamir {

// A block of samples as the caller's memory holds it. Every pointer points
// at element 0 and every stride is in bytes; strides may be negative or 0,
// and elements need not be aligned (they are read with memcpy). The caller
// guarantees that every element addressed through the shape exists.
//
// The planet rows come in one of two forms: an (N, P, k) array of rows
// (columns 0, 1 and 3 read, no other), or, with `apart`, the quantities
// held apart as callers who name them hold them, an array each with its own
// strides: quantity q (0 period, 1 semi-amplitude, 2 eccentricity) of row r
// of sample i is the double at quantity[q] + i * quantity_sample_stride[q]
// + r * quantity_planet_stride[q].
struct SampleBlock {
    const unsigned char *samples = nullptr;  // doubles [sample][planet][column]
    std::size_t n_samples = 0;
    std::size_t max_planets = 0;             // planet rows per sample (P)
    std::ptrdiff_t sample_stride = 0, planet_stride = 0, column_stride = 0;
    bool apart = false;
    const unsigned char *quantity[3] = {nullptr, nullptr, nullptr};
    std::ptrdiff_t quantity_sample_stride[3] = {0, 0, 0};
    std::ptrdiff_t quantity_planet_stride[3] = {0, 0, 0};
    const unsigned char *star_mass = nullptr;  // double per sample (stride 0: one for all)
    std::ptrdiff_t star_mass_stride = 0;
    const unsigned char *n_planets = nullptr;  // int64 per sample (stride 0: one for all)
    std::ptrdiff_t n_planets_stride = 0;
    std::size_t first_index = 0;  // index of sample 0 in messages (a block may be a slice)
    // Planets each thread's workspaces hold from the start: the largest
    // count, not P, which zero strides can make huge while every sample
    // uses a few rows (a count raised meanwhile only grows a workspace).
    std::size_t reserve_planets = 0;
};

namespace detail {
// The T at `at`, which need not be aligned.
template <typename T> T read(const unsigned char *at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
} // namespace detail

// Star mass of sample i (read from the block, unchecked).
inline double star_mass_of(const SampleBlock &block, std::size_t i) {
    return detail::read<double>(block.star_mass +
                                static_cast<std::ptrdiff_t>(i) * block.star_mass_stride);
}

// The planet rows of one sample, read in place, as gather_system() reads
// a row source: get(r, c) is element c (0, 1 or 3) of row r.
struct StridedRows {
    const unsigned char *base;  // row 0, column 0 of the sample
    std::ptrdiff_t planet_stride, column_stride;
    double get(std::size_t r, std::size_t c) const {
        return detail::read<double>(base + static_cast<std::ptrdiff_t>(r) * planet_stride +
                                   static_cast<std::ptrdiff_t>(c) * column_stride);
    }
};

struct QuantityRows {
    const unsigned char *at[3];  // row 0 of the sample, per quantity
    std::ptrdiff_t planet_stride[3];
    double get(std::size_t r, std::size_t c) const {
        const std::size_t q = c == 3 ? 2 : c;
        return detail::read<double>(at[q] + static_cast<std::ptrdiff_t>(r) * planet_stride[q]);
    }
};

// visit(rows) with the row source of sample i (a sample with planet rows):
// the one place that knows the two forms of a block's rows.
template <typename Visit>
void visit_rows(const SampleBlock &block, std::size_t i, Visit &&visit) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i);
    if (!block.apart) {
        visit(StridedRows{block.samples + at * block.sample_stride, block.planet_stride,
                          block.column_stride});
        return;
    }
    QuantityRows rows;
    for (int q = 0; q < 3; ++q) {
        rows.at[q] = block.quantity[q] + at * block.quantity_sample_stride[q];
        rows.planet_stride[q] = block.quantity_planet_stride[q];
    }
    visit(rows);
}

// Code of a sample without planets; AMD_stable has no code for it.
constexpr std::int8_t kNoPlanets = -1;

// One pass over the planet counts: the index of the first count that is
// negative or above max_planets (n_samples when every count is in range),
// and the largest count in range (what a workspace must hold).
struct PlanetCounts {
    std::size_t first_bad;
    std::size_t largest;
};
PlanetCounts scan_planet_counts(const SampleBlock &block);

// Number of planets of sample i (read from the block, unchecked).
std::int64_t planet_count(const SampleBlock &block, std::size_t i);

struct DomainScan;  // domain.hpp

// How many lanes a thread fills with samples. A step lasts until the
// longest of its searches ends, so searches of unequal length leave lanes
// idle. Where they would leave more than a third of the lane passes idle
// (unrelated samples, whose searches end after anything from one pass to
// many), the thread takes its samples one at a time: the processor then
// overlaps each search with the set-up of the next sample instead (one
// lane is 6% faster than four on unrelated 3-planet systems, four are 11%
// faster than one on 6-planet posteriors, whose searches end together).
// Judged every kWindow groups of kSearchLanes searches of one pair position
// (its place in the system, modulo kPositions), as they end: what a step
// holds on samples of one kind, and the same measure whatever the width
// (one lane runs the searches of a sample's pairs one after another, and
// they differ in length from pair to pair). The codes do not depend on it.
class LaneWidth {
public:
    std::size_t lanes() const { return lanes_; }

    // The search of the pair at `position` ended after `passes` passes.
    void ended(std::size_t position, long passes) {
        // The lane passes of a search: its passes and the one that ends it.
        const unsigned long length = static_cast<unsigned long>(passes) + 1;
        Group &g = group_[position % kPositions];
        g.length += length;
        g.longest = std::max(g.longest, length);
        if (++g.searches < kSearchLanes)
            return;
        length_ += g.length;
        longest_ += g.longest;
        g = Group();
        if (++groups_ == kWindow) {
            // Busy lane passes over all of them: length_ / (kSearchLanes longest_).
            lanes_ = 3 * length_ >= 2 * kSearchLanes * longest_ ? kSearchLanes : 1;
            groups_ = 0;
            length_ = longest_ = 0;
        }
    }

    static constexpr unsigned kWindow = 64;
    static constexpr std::size_t kPositions = 8;

private:
    struct Group {
        std::size_t searches = 0;
        unsigned long length = 0, longest = 0;
    };
    std::size_t lanes_ = kSearchLanes;
    unsigned groups_ = 0;
    unsigned long length_ = 0;   // lane passes of the window's groups
    unsigned long longest_ = 0;  // sum of their longest searches
    Group group_[kPositions];
};

// Whether a thread first asks innermost_test_fails_surely() of each sample:
// that costs a few nanoseconds a planet and spares a sample whose innermost
// test fails (code 1) the pows of its star and orbits. Asked while at least
// an eighth of the thread's last kWindow samples with planets failed there
// (unrelated systems: about half; posteriors of a fit: as a rule none).
class InnermostCheck {
public:
    bool wanted() const { return wanted_; }

    // A sample was decided; `failed` whether by the innermost test.
    void decided(bool failed) {
        failed_ += failed;
        if (++samples_ == kWindow) {
            wanted_ = 8 * failed_ >= kWindow;
            samples_ = failed_ = 0;
        }
    }

    static constexpr unsigned kWindow = 256;

private:
    bool wanted_ = false;
    unsigned samples_ = 0, failed_ = 0;
};

// Per thread: one workspace per lane (the samples of a range are decided
// up to kSearchLanes at a time), the width the lanes are filled to and
// whether the innermost test is first tried without the orbits.
struct LaneWorkspaces {
    Workspace lane[kSearchLanes];
    LaneWidth width;
    InnermostCheck innermost;
};

// Codes of samples begin..end-1 into out[begin..end-1], the same codes as
// decide() gives each sample alone. Throws std::invalid_argument at a planet
// count out of range (checked as each is read, so a count changed by another
// thread is caught too); the samples before it have their codes. Returns
// false, with some codes missing, when `interruption` (optional) requested
// it: it is asked before every step (the searches of one pair of each
// lane's sample). With `domain`, each sample is added to that scan for the
// physical domain as it is read (domain.hpp: scan_domain() of the samples
// classified), while its values are at hand.
bool classify_range(const SampleBlock &block, std::size_t begin, std::size_t end,
                    std::int8_t *out, LaneWorkspaces &ws, Interruption *interruption = nullptr,
                    DomainScan *domain = nullptr);

// Called on the calling thread during classify_samples, about every
// interval_ms, with the number of samples classified so far; returning false
// stops the work.
struct Poll {
    bool (*keep_going)(void *context, std::size_t done) = nullptr;
    void *context = nullptr;
    unsigned interval_ms = 50;
};

// Codes of every sample of the block into out[0..n_samples-1], split over
// `threads` threads (the calling thread is one of them; 1 runs everything on
// it), started once. Samples are handed out in small batches, so that a run
// of slow samples does not leave other threads idle. The calling thread
// polls between pair steps and, once its own share is done, while it waits
// for the others; every thread stops within a pair step once the poll (or a
// worker's failure) stopped the work. Returns false when the poll stopped it
// (out then holds codes for some samples only). Exceptions of a worker
// (allocation failure, a count changed meanwhile) are rethrown on the
// calling thread after every thread has ended. With `domain`, the samples
// are scanned for the physical domain as they are classified: once every
// sample is classified, `domain` holds what scan_domain() of the whole block
// gives, from one read of the block instead of two.
bool classify_samples(const SampleBlock &block, std::int8_t *out, unsigned threads,
                      const Poll &poll = Poll(), DomainScan *domain = nullptr);

} // namespace tellamir
