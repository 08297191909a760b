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

void classify_range(const SampleBlock &block, std::size_t begin, std::size_t end,
                    std::int8_t *out, LaneWorkspaces &ws) {
    Workspace *lanes[kSearchLanes];
    for (std::size_t l = 0; l < kSearchLanes; ++l)
        lanes[l] = &ws.lane[l];
    double star_mass[kSearchLanes];
    std::size_t sample[kSearchLanes];
    int code[kSearchLanes];
    std::size_t i = begin;
    while (i < end) {
        // Gather up to kSearchLanes samples that have planets.
        std::size_t m = 0;
        bool bad = false;
        std::int64_t count = 0;
        for (; i < end && m < kSearchLanes; ++i) {
            // Read once and checked again: the caller checked every count
            // before the work, but another thread may write the array
            // meanwhile, and a count out of range must never lead outside
            // the block.
            count = planet_count(block, i);
            if (count < 0 || static_cast<std::uint64_t>(count) > block.max_planets) {
                bad = true;
                break;
            }
            const std::size_t n = static_cast<std::size_t>(count);
            if (n == 0) {
                out[i] = kNoPlanets;
                continue;
            }
            star_mass[m] = read_at<double>(
                block.star_mass, static_cast<std::ptrdiff_t>(i) * block.star_mass_stride);
            const StridedRows rows{
                block.samples + static_cast<std::ptrdiff_t>(i) * block.sample_stride,
                block.planet_stride, block.column_stride};
            gather_system(rows, n, *lanes[m]);
            sample[m++] = i;
        }
        if (m != 0) {
            decide_lanes<kSearchLanes>(m, lanes, star_mass, nullptr, code);
            for (std::size_t l = 0; l < m; ++l)
                out[sample[l]] = static_cast<std::int8_t>(code[l]);
        }
        if (bad)
            throw std::invalid_argument("n_planets[" + std::to_string(block.first_index + i) +
                                        "] = " + std::to_string(count) + " is outside 0.." +
                                        std::to_string(block.max_planets) +
                                        " (changed during the call)");
    }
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
