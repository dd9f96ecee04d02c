// The moments a fake cloud received requests, for the benchmarks that time the engine's way to the cloud.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vc_bench {

using Clock = std::chrono::steady_clock;

inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The moments of the arrivals, in order.
class Arrivals {
public:
    void add() {
        std::lock_guard lock(mutex_);
        at_.push_back(Clock::now());
        cv_.notify_all();
    }
    bool wait(std::size_t n, Clock::duration limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return at_.size() >= n; });
    }
    Clock::time_point at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return at_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> at_;
};

}  // namespace vc_bench
