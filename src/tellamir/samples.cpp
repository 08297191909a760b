#include "samples.hpp"

#include "domain.hpp"
#include "system.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tellamir {

namespace {

// Samples a thread takes at a time: small enough that threads share a run
// of slow samples evenly, large enough that handing batches out costs
// nothing measurable. (Stopping does not wait for a batch to end.)
constexpr std::size_t kBatch = 64;

} // namespace

std::int64_t planet_count(const SampleBlock &block, std::size_t i) {
    return detail::read<std::int64_t>(block.n_planets +
                                      static_cast<std::ptrdiff_t>(i) * block.n_planets_stride);
}

PlanetCounts scan_planet_counts(const SampleBlock &block) {
    PlanetCounts counts{block.n_samples, 0};
    // A stride of 0 gives every sample the same count: one read (the scan
    // runs before the work can be interrupted).
    const std::size_t reads = block.n_planets_stride == 0
                                  ? std::min<std::size_t>(block.n_samples, 1)
                                  : block.n_samples;
    for (std::size_t i = 0; i < reads; ++i) {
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

// The samples begin..end-1, one held by each lane at a time. The work goes
// in steps: every lane hands out the root search of its sample's next pair
// (a lane whose sample is decided writes its code and takes the next sample
// first), the searches of the step run side by side, and each lane's sample
// takes its search's result. A lane is refilled at every step, so samples
// decided early, or without any search, leave no lane idle for long. The
// thread's LaneWidth says how many lanes take new samples.
class SampleLanes {
public:
    SampleLanes(const SampleBlock &block, std::size_t begin, std::size_t end, std::int8_t *out,
                LaneWorkspaces &ws, DomainScan *domain)
        : block_(block), next_(begin), end_(end), out_(out), ws_(ws), domain_(domain) {}

    // One step; false when no sample is left (or a count was found out of range).
    bool step() {
        SearchTask task[kSearchLanes];
        std::size_t lane_of[kSearchLanes];
        std::size_t m = 0;
        // Lanes past the width finish the samples they hold and take no more.
        const std::size_t width = ws_.width.lanes();
        for (std::size_t l = 0; l < kSearchLanes; ++l) {
            for (;;) {
                if (held_[l]) {
                    if (scan_[l].next_search(pair_[l], task[m]) == Hand::search) {
                        lane_of[m++] = l;
                        break;
                    }
                    // One pair at a time: a scan with nothing to hand out is decided.
                    out_[sample_[l]] = static_cast<std::int8_t>(scan_[l].code());
                    held_[l] = false;
                }
                if (l >= width || !load(l))
                    break;
            }
        }
        if (m == 0)
            return false;
        // The samples take their results after the step: nothing stops
        // early, and the rounds stay only the passes.
        CollisionSearch result[kSearchLanes];
        auto take = [&result](std::size_t j, const CollisionSearch &s) {
            result[j] = s;
            return true;
        };
        if (m == 1)
            search_side_by_side<1>(m, task, take);
        else
            search_side_by_side<kSearchLanes>(m, task, take);
        for (std::size_t j = 0; j < m; ++j) {
            scan_[lane_of[j]].finish(pair_[lane_of[j]], result[j]);
            ws_.width.ended(pair_[lane_of[j]], result[j].passes);
        }
        return true;
    }

    // After the steps have ended: throws at a planet count found out of
    // range (every sample before it has its code).
    void check() const {
        if (bad_)
            throw std::invalid_argument(
                "classify_samples(): n_planets[" + std::to_string(block_.first_index + next_) +
                "] = " + std::to_string(bad_count_) + " is outside 0.." +
                std::to_string(block_.max_planets) + " (changed during the call)");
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
            const double star_mass = star_mass_of(block_, i);
            Workspace &w = ws_.lane[lane];
            visit_rows(block_, i, [&](const auto &rows) {
                gather_system(rows, n, w);
                if (domain_ != nullptr)
                    scan_sample(i, n, star_mass, rows, *domain_);
            });
            if (ws_.innermost.wanted() && innermost_test_fails_surely(w, star_mass)) {
                out_[i] = 1;
                ws_.innermost.decided(true);
                continue;
            }
            // Samples of one star mass (a scalar star mass, a fit that
            // fixes it) share the star's factors: the same bits give the
            // same powers.
            if (!star_ || std::memcmp(&star_->mass, &star_mass, sizeof star_mass) != 0)
                star_.emplace(star_mass);
            const bool decided = scan_[lane].begin(w, *star_, nullptr, 1);
            ws_.innermost.decided(w.star_test == 1);
            if (decided) {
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
    DomainScan *const domain_;
    bool bad_ = false;
    std::int64_t bad_count_ = 0;
    std::optional<Star> star_;  // the factors of the last star mass
    PairScan scan_[kSearchLanes];
    bool held_[kSearchLanes] = {};
    std::size_t sample_[kSearchLanes] = {}, pair_[kSearchLanes] = {};
};

} // namespace

bool classify_range(const SampleBlock &block, std::size_t begin, std::size_t end,
                    std::int8_t *out, LaneWorkspaces &ws, Interruption *interruption,
                    DomainScan *domain) {
    SampleLanes lanes(block, begin, end, out, ws, domain);
    for (;;) {
        // Asked before every step: stopping then waits for at most the
        // searches of one step, one capped search at the longest.
        if (interruption != nullptr && interruption->requested())
            return false;
        if (!lanes.step())
            break;
    }
    lanes.check();
    return true;
}

namespace {

// The work of one classify_samples call, shared by its threads.
class Run {
public:
    Run(const SampleBlock &block, std::int8_t *out, const Poll &poll, DomainScan *domain)
        : block_(block), out_(out), poll_(poll), interval_(poll.interval_ms), domain_(domain) {}

    // Runs the work on `threads` threads, this one included.
    bool go(unsigned threads) {
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            set_running(+1);
            try {
                helpers.emplace_back([this] {
                    Worker stop(stop_);
                    work(stop);
                    set_running(-1);
                });
            } catch (...) {
                // Could not start a thread: run with those started so far.
                set_running(-1);
                break;
            }
        }
        Caller caller(*this);
        work(caller);
        // The others may still be in a batch: poll while they end it.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!helper_ended_.wait_for(lock, interval_,
                                           [this] { return helpers_running_ == 0; })) {
                lock.unlock();
                caller.poll();
                lock.lock();
            }
        }
        for (std::thread &t : helpers)
            t.join();
        if (error_)
            std::rethrow_exception(error_);
        return !interrupted_;
    }

private:
    using clock = std::chrono::steady_clock;

    void set_running(int change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            helpers_running_ += change;
        }
        helper_ended_.notify_one();
    }

    // A helper thread stops as soon as the work is stopped.
    class Worker final : public Interruption {
    public:
        explicit Worker(const std::atomic<bool> &stop) : stop_(stop) {}
        bool requested() override { return stop_.load(std::memory_order_relaxed); }

    private:
        const std::atomic<bool> &stop_;
    };

    // The calling thread polls too, about every interval: the clock is read
    // every kStepsPerClockRead steps (a step is one root search in each
    // lane), which costs nothing measurable on ordinary samples (an ordinary
    // search takes a fraction of a microsecond) and keeps polling prompt
    // where steps take their longest (searches to their pass cap, about a
    // millisecond).
    class Caller final : public Interruption {
    public:
        explicit Caller(Run &run) : run_(run), last_(clock::now()) {}

        bool requested() override {
            if (--countdown_ == 0) {
                countdown_ = kStepsPerClockRead;
                const auto now = clock::now();
                if (now - last_ >= run_.interval_) {
                    last_ = now;
                    poll();
                }
            }
            return run_.stop_.load(std::memory_order_relaxed);
        }

        void poll() {
            const Poll &p = run_.poll_;
            if (p.keep_going == nullptr || run_.interrupted_)
                return;
            if (!p.keep_going(p.context, run_.done_.load(std::memory_order_relaxed))) {
                run_.interrupted_ = true;
                run_.stop_.store(true, std::memory_order_relaxed);
            }
        }

    private:
        static constexpr unsigned kStepsPerClockRead = 16;
        Run &run_;
        clock::time_point last_;
        unsigned countdown_ = kStepsPerClockRead;
    };

    // Takes batches until none is left or the work is stopped.
    void work(Interruption &interruption) {
        // Nothing here can meet the forced unwinding of a thread that the
        // interpreter ends (that would end the process): the poll never
        // lets it out of its own frames.
        try {
            LaneWorkspaces ws;
            for (Workspace &w : ws.lane)
                w.reset(block_.reserve_planets);  // the allocations of this thread
            // This thread's samples, in increasing order, scanned apart
            // from the others' and merged once its work has ended.
            DomainScan scan;
            DomainScan *const mine = domain_ != nullptr ? &scan : nullptr;
            while (!interruption.requested()) {
                const std::size_t begin = next_.fetch_add(kBatch, std::memory_order_relaxed);
                if (begin >= block_.n_samples)
                    break;
                const std::size_t end = std::min(block_.n_samples, begin + kBatch);
                if (!classify_range(block_, begin, end, out_, ws, &interruption, mine))
                    break;
                done_.fetch_add(end - begin, std::memory_order_relaxed);
            }
            if (mine != nullptr) {
                std::lock_guard<std::mutex> lock(mutex_);
                merge_scans(*domain_, scan);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_)
                error_ = std::current_exception();
            stop_.store(true, std::memory_order_relaxed);
        }
    }

    const SampleBlock &block_;
    std::int8_t *const out_;
    const Poll &poll_;
    const std::chrono::milliseconds interval_;
    DomainScan *const domain_;  // guarded by mutex_
    std::atomic<std::size_t> next_{0}, done_{0};
    std::atomic<bool> stop_{false};
    bool interrupted_ = false;  // by the poll (calling thread only)
    std::mutex mutex_;          // guards error_, helpers_running_ and *domain_
    std::condition_variable helper_ended_;
    std::exception_ptr error_;
    int helpers_running_ = 0;
};

} // namespace

bool classify_samples(const SampleBlock &block, std::int8_t *out, unsigned threads,
                      const Poll &poll, DomainScan *domain) {
    const std::size_t n = block.n_samples;
    if (n == 0)
        return true;
    const std::size_t batches = (n + kBatch - 1) / kBatch;
    if (threads == 0)
        threads = 1;
    if (threads > batches)
        threads = static_cast<unsigned>(batches);
    Run run(block, out, poll, domain);
    return run.go(threads);
}

} // namespace tellamir
