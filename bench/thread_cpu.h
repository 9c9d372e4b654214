#pragma once
// CPU time of the library's receive thread, for the benchmarks: the clock of
// the thread that calls the receive callback, learnt at its first call.
#include <pthread.h>
#include <time.h>
#include <atomic>

namespace bench {

class ReceiveThreadClock {
public:
    // Call from the receive callback.
    void learn() {
        if (known_.load(std::memory_order_acquire)) return;
        clockid_t id;
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
            id_.store(id, std::memory_order_relaxed);
            known_.store(true, std::memory_order_release);
        }
    }
    bool known() const { return known_.load(std::memory_order_acquire); }
    // Seconds of CPU the receive thread used so far; 0 before it is known.
    double seconds() const {
        if (!known()) return 0.0;
        timespec t{};
        clock_gettime(id_.load(std::memory_order_relaxed), &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }

private:
    std::atomic<clockid_t> id_{0};
    std::atomic<bool> known_{false};
};

}  // namespace bench
