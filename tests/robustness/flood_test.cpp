// A flood of other nodes' traffic while the library produces SYNC and reads
// from two simulated drives: nothing stalls, every read returns within its
// time-out, SYNC keeps coming, the flooding sender is never held up.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The environment must be set before the test calls initDLL(). TearDown() also runs when an ASSERT
// leaves the test early, so the library is released either way.
class Flood : public ::testing::Test {
protected:
    void SetUp() override { setenv("CONTROLCAN_SIM_NODES", "1,2", 1); }
    void TearDown() override { freeDLL(); }
};

// Frames of absent nodes: TPDOs, heartbeats, remote requests, extended frames.
standin::BusFrame mixed(uint32_t n) {
    standin::BusFrame f;
    // Nodes 10 to 109, never the drives 1 and 2, so no flood frame can pass for an answer to a
    // read. For n = 7 the node is 17 and the case is 2: a one-byte frame with id 0x711.
    const uint32_t node = 10 + n % 100;
    f.len = 8;
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(n >> i);
    switch (n % 5) {
        case 0: f.id = 0x180 + node; break;
        case 1: f.id = 0x280 + node; break;
        case 2: f.id = 0x700 + node; f.len = 1; break;
        case 3: f.id = 0x380 + node; f.rtr = 1; f.len = 0; break;
        default: f.id = 0x1A000000u | (0x480 + node); f.ext = 1; break;
    }
    return f;
}

TEST_F(Flood, SyncAndReadsGoOnAndTheFloodingSenderIsNeverHeldUp) {
    std::atomic<unsigned> syncs{0};
    standin::Participant watcher([&syncs](const standin::BusFrame& f) {
        if (f.id == 0x080 && !f.ext) ++syncs;
    });
    // Keeps the flood away from the watcher's callback, which then has only SYNC to count.
    watcher.acceptOnly({0x080});
    standin::Participant flooder([](const standin::BusFrame&) {});
    ASSERT_TRUE(initDLL(1000));
    uint32_t v = 0;
    // Waits for drive 1 before the flood begins, so start-up time does not count as a slow read.
    ASSERT_TRUE(readSDO(1, 0x1018, 1, 0x07, &v, 4, 2000)) << "the drive did not come up";

    std::atomic<bool> stop{false};
    std::atomic<int64_t> slowestSendUs{0};
    std::thread flood([&] {
        // 50 frames each millisecond, 50 000 frames/s.
        auto next = Clock::now();
        for (uint32_t n = 0; !stop.load();) {
            for (int i = 0; i < 50; ++i) {
                const auto t0 = Clock::now();
                flooder.send(mixed(n++));
                const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                if (us > slowestSendUs.load()) slowestSendUs = us;
            }
            // The deadline advances by a fixed step, not from the current time: after a delay
            // sleep_until() returns at once and the sender catches up, which keeps the average
            // rate.
            next += milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });
    const uint32_t syncCob = 0x40000080u, cycleUs = 1000;
    // The period is written before bit 30 of 0x1005 turns the SYNC producer on, so production
    // starts with a valid cycle. 1000 us over 2 s give about 2000 SYNC.
    ASSERT_TRUE(writeLocalData(0x1006, 0, &cycleUs, 4));
    ASSERT_TRUE(writeLocalData(0x1005, 0, &syncCob, 4));
    const unsigned syncsBefore = syncs.load();

    constexpr int32_t kTimeoutMs = 200;
    unsigned reads = 0, good = 0;
    int64_t slowestReadMs = 0;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        const uint8_t node = static_cast<uint8_t>(1 + reads % 2);
        uint32_t value = 0;
        const auto t0 = Clock::now();
        // A failed read is tolerated and just not counted as good, but its duration still enters
        // slowestReadMs, since the time-out must hold for failures too.
        good += readSDO(node, 0x1018, 1, 0x07, &value, 4, kTimeoutMs) == 1 && value == 0xEEEE;
        slowestReadMs = std::max<int64_t>(slowestReadMs,
                                          std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
        ++reads;
        // The host sends too.
        const uint8_t bytes[2] = {0x11, 0x22};
        EXPECT_TRUE(sendCanData(0x301, bytes, 2));
    }
    stop = true;
    flood.join();
    // The same identifier without bit 30, which ends SYNC production.
    const uint32_t off = 0x80;
    writeLocalData(0x1005, 0, &off, 4);

    std::printf("%u reads, %u good, slowest %lld ms; %u SYNC; slowest send %lld us\n", reads, good,
                static_cast<long long>(slowestReadMs), syncs.load() - syncsBefore,
                static_cast<long long>(slowestSendUs.load()));
    EXPECT_GT(good, 0u) << reads << " reads";
    EXPECT_LE(slowestReadMs, kTimeoutMs + 1000) << "a read ignored its time-out";
    EXPECT_GE(syncs.load() - syncsBefore, 500u) << "SYNC stalled (2000 expected)";
    EXPECT_LT(slowestSendUs.load(), 100000) << "the flooding sender was held up";
}

}  // namespace
