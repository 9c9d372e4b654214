#pragma once
// Waiting on a condition with a generous bound, and elapsed time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace testwait {

using Clock = std::chrono::steady_clock;

// Polls pred every 2 ms for up to limit; its last answer.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

inline int64_t msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace testwait
