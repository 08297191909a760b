#include "samples.hpp"

#include "system.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tellamir {

namespace {

template <typename T>
T read_at(const unsigned char *base, std::ptrdiff_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

// The planet rows of one sample, read in place from the block.
struct StridedRows {
    const unsigned char *base;  // row 0, column 0 of the sample
    std::ptrdiff_t planet_stride, column_stride;
    double get(std::size_t r, std::size_t c) const {
        return read_at<double>(base, static_cast<std::ptrdiff_t>(r) * planet_stride +
                                         static_cast<std::ptrdiff_t>(c) * column_stride);
    }
};

// Samples a thread takes at a time: small enough that a batch of the
// slowest samples (a capped root search, well under 1 ms a pair) still ends
// quickly, large enough that handing batches out costs nothing measurable.
constexpr std::size_t kBatch = 64;

} // namespace

std::int64_t planet_count(const SampleBlock &block, std::size_t i) {
    return read_at<std::int64_t>(block.n_planets,
                                 static_cast<std::ptrdiff_t>(i) * block.n_planets_stride);
}

PlanetCounts scan_planet_counts(const SampleBlock &block) {
    PlanetCounts counts{block.n_samples, 0};
    for (std::size_t i = 0; i < block.n_samples; ++i) {
        const std::int64_t n = planet_count(block, i);
        if (n < 0 || static_cast<std::uint64_t>(n) > block.max_planets) {
            counts.first_bad = i;
            break;
        }
        counts.largest = std::max(counts.largest, static_cast<std::size_t>(n));
    }
    return counts;
}

namespace {

// The samples begin..end-1 fed to the lanes: each lane holds one sample at a
// time and searches its pairs one after another (a window of one pair);
// when the lane's sample is decided, its code is written and the lane takes
// the next sample at once, so that lanes do not wait for each other's
// samples to end.
class SampleFeed {
public:
    SampleFeed(const SampleBlock &block, std::size_t begin, std::size_t end, std::int8_t *out,
               LaneWorkspaces &ws)
        : block_(block), next_(begin), end_(end), out_(out), ws_(ws) {}

    Hand next(std::size_t lane, double &gamma, double &alpha) {
        for (;;) {
            if (held_[lane]) {
                if (scan_[lane].next_search(pair_[lane], gamma, alpha) == Hand::search)
                    return Hand::search;
                // A window of one pair: a scan with nothing to hand out is decided.
                out_[sample_[lane]] = static_cast<std::int8_t>(scan_[lane].code());
                held_[lane] = false;
            }
            if (!load(lane))
                return Hand::none;
        }
    }

    bool done(std::size_t lane, const CollisionSearch &s) {
        scan_[lane].finish(pair_[lane], s.root);
        return true;
    }

    // After the lanes have ended: throws at a planet count found out of
    // range (every sample before it has its code).
    void check() const {
        if (bad_)
            throw std::invalid_argument("n_planets[" +
                                        std::to_string(block_.first_index + next_) + "] = " +
                                        std::to_string(bad_count_) + " is outside 0.." +
                                        std::to_string(block_.max_planets) +
                                        " (changed during the call)");
    }

private:
    // Takes the next sample that needs a pair search into `lane`, writing
    // the codes of those decided without one; false when none is left.
    bool load(std::size_t lane) {
        while (next_ < end_ && !bad_) {
            const std::size_t i = next_;
            // Read once and checked again: the caller checked every count
            // before the work, but another thread may write the array
            // meanwhile, and a count out of range must never lead outside
            // the block.
            const std::int64_t count = planet_count(block_, i);
            if (count < 0 || static_cast<std::uint64_t>(count) > block_.max_planets) {
                bad_ = true;
                bad_count_ = count;
                return false;
            }
            ++next_;
            const std::size_t n = static_cast<std::size_t>(count);
            if (n == 0) {
                out_[i] = kNoPlanets;
                continue;
            }
            const double star_mass = read_at<double>(
                block_.star_mass, static_cast<std::ptrdiff_t>(i) * block_.star_mass_stride);
            const StridedRows rows{
                block_.samples + static_cast<std::ptrdiff_t>(i) * block_.sample_stride,
                block_.planet_stride, block_.column_stride};
            Workspace &w = ws_.lane[lane];
            gather_system(rows, n, w);
            if (scan_[lane].begin(w, star_mass, nullptr, 1)) {
                out_[i] = static_cast<std::int8_t>(scan_[lane].code());
                continue;
            }
            sample_[lane] = i;
            held_[lane] = true;
            return true;
        }
        return false;
    }

    const SampleBlock &block_;
    std::size_t next_, end_;
    std::int8_t *out_;
    LaneWorkspaces &ws_;
    bool bad_ = false;
    std::int64_t bad_count_ = 0;
    PairScan scan_[kSearchLanes];
    bool held_[kSearchLanes] = {};
    std::size_t sample_[kSearchLanes] = {}, pair_[kSearchLanes] = {};
};

} // namespace

void classify_range(const SampleBlock &block, std::size_t begin, std::size_t end,
                    std::int8_t *out, LaneWorkspaces &ws) {
    SampleFeed feed(block, begin, end, out, ws);
    run_search_lanes<kSearchLanes>(feed);
    feed.check();
}

bool classify_samples(const SampleBlock &block, std::int8_t *out, unsigned threads,
                      const Poll &poll) {
    const std::size_t n = block.n_samples;
    if (n == 0)
        return true;
    const std::size_t batches = (n + kBatch - 1) / kBatch;
    if (threads == 0)
        threads = 1;
    if (threads > batches)
        threads = static_cast<unsigned>(batches);

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr error;

    auto fail = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error)
            error = e;
        stop.store(true, std::memory_order_relaxed);
    };

    // Takes batches until none is left or the work is stopped; `between` is
    // called after every batch (the calling thread polls there).
    auto work = [&](auto between) {
        try {
            LaneWorkspaces ws;
            for (Workspace &w : ws.lane)
                w.reset(block.max_planets);  // the allocations of this thread
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t begin = next.fetch_add(kBatch, std::memory_order_relaxed);
                if (begin >= n)
                    break;
                classify_range(block, begin, std::min(n, begin + kBatch), out, ws);
                between();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };

    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t)
            helpers.emplace_back([&] { work([] {}); });
    } catch (...) {
        // Could not start a thread: run with those started so far.
    }

    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(poll.interval_ms);
    auto last = clock::now();
    bool interrupted = false;
    auto poll_now = [&] {
        if (!poll.keep_going)
            return;
        const auto now = clock::now();
        if (now - last < interval)
            return;
        last = now;
        if (!poll.keep_going(poll.context)) {
            interrupted = true;
            stop.store(true, std::memory_order_relaxed);
        }
    };
    work(poll_now);
    // Helpers have at most one batch left each.
    for (std::thread &t : helpers)
        t.join();
    if (error)
        std::rethrow_exception(error);
    return !interrupted;
}

} // namespace tellamir
