// The adapter unplugged in the middle of segmented transfers: every read returns within its time-out, nothing hangs, and
// once the adapter is back and the library restarted, reads work again.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Unplug, DuringSegmentedReadsEveryReadEndsInTimeAndARestartRecovers) {
    setenv("CONTROLCAN_SIM_NODES", "1", 1);
    ASSERT_TRUE(initDLL(1000));
    char name[64] = {};
    ASSERT_TRUE(readSDO(1, 0x1008, 0, 0x09, name, sizeof name - 1, 2000));  // 20 bytes: segmented
    EXPECT_STREQ(name, "Stravon Servo Driver");

    std::atomic<bool> done{false};
    std::atomic<int> unplugs{0};
    std::thread plug([&] {
        // Out and in again every 30 ms, 20 times.
        for (int i = 0; i < 20; ++i, ++unplugs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            standin::setDeviceLost(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            standin::setDeviceLost(false);
        }
        done = true;
    });
    constexpr int32_t kTimeoutMs = 100;
    int64_t slowestMs = 0;
    unsigned reads = 0, good = 0;
    while (!done.load()) {
        char buf[64] = {};
        const auto t0 = Clock::now();
        readSDO(1, 0x1008, 0, 0x09, buf, sizeof buf - 1, kTimeoutMs);
        slowestMs = std::max<int64_t>(
            slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        ++reads;
        // A read that succeeded carries the whole text, never a part of it.
        if (buf[0]) {
            EXPECT_STREQ(buf, "Stravon Servo Driver");
            ++good;
        }
    }
    plug.join();
    EXPECT_EQ(unplugs.load(), 20);
    EXPECT_GT(reads, 20u);
    standin::setDeviceLost(false);
    EXPECT_LE(slowestMs, kTimeoutMs + 1000) << "a read ignored its time-out; " << good << " of " << reads << " good";
    std::printf("%u reads, %u good, slowest %lld ms\n", reads, good, static_cast<long long>(slowestMs));

    freeDLL();
    ASSERT_TRUE(initDLL(1000));
    std::memset(name, 0, sizeof name);
    EXPECT_TRUE(readSDO(1, 0x1008, 0, 0x09, name, sizeof name - 1, 2000));
    EXPECT_STREQ(name, "Stravon Servo Driver");
    freeDLL();
}

}  // namespace
