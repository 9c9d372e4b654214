// A full network for a short while: 127 simulated drives, each with a 10 ms
// heartbeat and a TPDO every millisecond, while the library reads from them;
// then everything stops. (bench_network runs the same for a minute.)
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include "canopen/nmt.h"
#include "controlcan/standin.h"
#include "korbex.h"
#include "sim/drive.h"

namespace {

std::atomic<unsigned> received[0x800];

void onReceive(const CanFrame* f) { received[f->cobId & 0x7FF].fetch_add(1, std::memory_order_relaxed); }

TEST(Network, HundredTwentySevenDrivesWithHeartbeatAndMillisecondTpdoRunAndStop) {
    std::string nodes;
    for (int n = 1; n <= 127; ++n) nodes += (n > 1 ? "," : "") + std::to_string(n);
    setenv("CONTROLCAN_SIM_NODES", nodes.c_str(), 1);
    setenv("CONTROLCAN_SIM_HEARTBEAT_MS", "10", 1);
    setReceiveDataCallBack(onReceive);
    ASSERT_TRUE(initDLL(1000));
    for (int n = 1; n <= 127; ++n) {
        sim::SimDrive* d = sim::embeddedDrive(static_cast<uint8_t>(n));
        ASSERT_NE(d, nullptr) << n;
        // TPDO 1: the statusword, every millisecond.
        EXPECT_EQ(d->setValue(0x1A00, 0, 0), 0u);
        EXPECT_EQ(d->setValue(0x1A00, 1, 0x60410010), 0u);
        EXPECT_EQ(d->setValue(0x1A00, 0, 1), 0u);
        EXPECT_EQ(d->setValue(0x1800, 2, 255), 0u);
        EXPECT_EQ(d->setValue(0x1800, 5, 1), 0u);
        EXPECT_EQ(d->setValue(0x1800, 1, 0x180 + n), 0u);
    }
    // The drives come back from the master's reset at start before they are started.
    uint32_t v = 0;
    ASSERT_TRUE(readSDO(127, 0x1018, 1, 0x07, &v, 4, 2000));
    ASSERT_TRUE(setSlaveNodeState(0, NMT_START_REMOTE_NODE));
    unsigned tpdo0[128], hb0[128];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int n = 1; n <= 127; ++n) {
        tpdo0[n] = received[0x180 + n].load();
        hb0[n] = received[0x700 + n].load();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    unsigned reads = 0, good = 0;
    while (std::chrono::steady_clock::now() < end) {
        const uint8_t node = static_cast<uint8_t>(1 + reads++ % 127);
        good += readSDO(node, 0x1018, 1, 0x07, &v, 4, 500) == 1 && v == 0xEEEE;
    }
    // Every drive keeps sending: 2000 TPDOs and 200 heartbeats expected; the
    // bounds leave room for a loaded machine and the sanitizer builds.
    for (int n = 1; n <= 127; ++n) {
        EXPECT_GE(received[0x180 + n].load() - tpdo0[n], 20u) << "TPDO of node " << n;
        EXPECT_GE(received[0x700 + n].load() - hb0[n], 2u) << "heartbeat of node " << n;
    }
    EXPECT_GT(good, 0u) << reads << " reads";
    EXPECT_EQ(standin::busStatistics().adapterReceiveOverruns, 0u);
    setSlaveNodeState(0, NMT_STOP_REMOTE_NODE);
    freeDLL();
    // The drives stop as the process exits; CTest's time limit catches a hang.
}

}  // namespace
