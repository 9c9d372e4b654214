// Starting and stopping the library over and over leaves no thread, file
// descriptor or memory behind.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <thread>
#include "korbex.h"
#include "support/process_stats.h"

namespace {

using procstats::entries;
using procstats::rssKb;

// Threads may take a moment to go after freeDLL has returned.
size_t threadsSettledAt(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t n = entries("/proc/self/task");
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = entries("/proc/self/task");
    }
    return n;
}

TEST(InitFreeCycles, AThousandCyclesLeaveThreadsDescriptorsAndMemoryAsTheyWere) {
    // The first cycles start what lives for the process: the bus's threads,
    // the alarm thread, the simulated drive.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(initDLL(1000));
        freeDLL();
    }
    const size_t threads = threadsSettledAt(entries("/proc/self/task"));
    const size_t fds = entries("/proc/self/fd");
    const long rss = rssKb();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(initDLL(i % 2 ? 500 : 1000)) << "cycle " << i;
        freeDLL();
    }
    EXPECT_EQ(threadsSettledAt(threads), threads);
    EXPECT_EQ(entries("/proc/self/fd"), fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory aside for a while: no figure there.
    EXPECT_LT(rssKb() - rss, 1024) << "kB grown over 1000 cycles";
#else
    (void)rss;
#endif
}

}  // namespace
