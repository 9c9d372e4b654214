// A peer that starts a segmented upload and then goes silent, and one that
// answers only after the caller has given up: each read fails within its
// time-out, a late answer is never taken for the next read, and the next
// read from a working peer succeeds.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include "controlcan/standin.h"
#include "korbex.h"
#include "support/bus_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kNode = 9;

standin::BusFrame reply(std::initializer_list<uint8_t> bytes) {
    standin::BusFrame f;
    f.id = 0x580 + kNode;
    for (uint8_t b : bytes) f.data[f.len++] = b;
    return f;
}

class SilentPeer : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        ASSERT_TRUE(initDLL(1000));
    }
    void TearDown() override { freeDLL(); }

    // Time a read of 0x1008 takes, and whether it succeeded.
    int64_t timedRead(int32_t timeoutMs, bool* ok, char* text, size_t size) {
        const auto t0 = Clock::now();
        *ok = readSDO(kNode, 0x1008, 0, 0x09, text, static_cast<uint32_t>(size), timeoutMs) == 1;
        return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    }
};

TEST_F(SilentPeer, SilentMidTransferThenLateThenWorking) {
    testbus::BusRecorder peer;
    std::atomic<int> mode{0};  // 0: silent after the initiate, 1: late, 2: answers
    std::atomic<bool> lateSent{false};
    peer.setResponder([&](const standin::BusFrame& f) {
        if (f.id != 0x600u + kNode || f.len != 8) return;
        const uint8_t cmd = f.data[0];
        if (cmd == 0x40) {
            if (mode.load() == 1) {
                std::thread([&peer, &lateSent] {
                    std::this_thread::sleep_for(milliseconds(300));  // after the caller's time-out
                    peer.send(reply({0x43, 0x08, 0x10, 0x00, 'L', 'A', 'T', 'E'}));
                    lateSent = true;  // the last thing this thread touches
                }).detach();
                return;
            }
            peer.send(reply({0x41, 0x08, 0x10, 0x00, 4, 0, 0, 0}));  // 4 bytes announced, segmented
            return;
        }
        if ((cmd & 0xEF) == 0x60 && mode.load() == 2)
            peer.send(reply({static_cast<uint8_t>((cmd & 0x10) | (3 << 1) | 1), 'G', 'O', 'O', 'D', 0, 0, 0}));
        // mode 0: the segment request stays unanswered
    });
    char text[16] = {};
    bool ok = true;
    EXPECT_LE(timedRead(200, &ok, text, sizeof text - 1), 200 + 1000);
    EXPECT_FALSE(ok) << "a transfer whose peer fell silent succeeded";

    mode = 1;
    std::memset(text, 0, sizeof text);
    EXPECT_LE(timedRead(100, &ok, text, sizeof text - 1), 100 + 1000);
    EXPECT_FALSE(ok);
    // The late answer comes before the next read.
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (!lateSent.load() && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(lateSent.load());
    std::this_thread::sleep_for(milliseconds(20));  // and reaches the library

    mode = 2;
    std::memset(text, 0, sizeof text);
    EXPECT_LE(timedRead(1000, &ok, text, sizeof text - 1), 1000 + 1000);
    EXPECT_TRUE(ok);
    EXPECT_STREQ(text, "GOOD") << "the late answer was taken for this read";
}

}  // namespace
