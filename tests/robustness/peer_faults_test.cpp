// A drive that goes silent in the middle of a segmented transfer, and one
// that answers late: every call returns within its time-out, a late answer
// is never taken for the answer to a later request, and the drive is usable
// again once it behaves.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include "controlcan/standin.h"
#include "korbex.h"
#include "sim/drive.h"
#include "support/eventually.h"

namespace {

using testwait::Clock;
using std::chrono::milliseconds;

constexpr uint8_t kNode = 1;
constexpr uint32_t kDeviceType = 0x04020192;  // 0x1000
constexpr uint32_t kVendorId = 0xEEEE;        // 0x1018 sub 1

using testwait::eventually;
using testwait::msSince;

class PeerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "1", 1);
        ASSERT_TRUE(initDLL(1000));
        drive_ = sim::embeddedDrive(kNode);
        ASSERT_NE(drive_, nullptr);
        uint32_t v = 0;
        ASSERT_TRUE(eventually([&] { return readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 200) == 1; })) << "no drive";
    }
    void TearDown() override {
        if (drive_) {
            drive_->setSilent(false);
            drive_->setReplyDelay(milliseconds(0));
        }
        freeDLL();
    }
    static bool readName(int32_t timeoutMs) {
        char name[32] = {};
        return readSDO(kNode, 0x1008, 0, 0x09, name, sizeof name - 1, timeoutMs) == 1 &&
               std::string(name) == "Stravon Servo Driver";
    }
    sim::SimDrive* drive_ = nullptr;
};

TEST_F(PeerFaults, DriveSilentMidTransferFailsTheReadWithinItsTimeout) {
    // The drive falls silent as the master asks for the second segment.
    std::atomic<unsigned> segmentRequests{0};
    standin::Participant watcher([&](const standin::BusFrame& f) {
        if (f.len == 8 && (f.data[0] >> 5) == 3 && ++segmentRequests == 2) drive_->setSilent(true);
    });
    watcher.acceptOnly({0x600u + kNode});
    constexpr int32_t kTimeoutMs = 300;
    const auto t0 = Clock::now();
    EXPECT_FALSE(readName(kTimeoutMs));
    EXPECT_LE(msSince(t0), kTimeoutMs + 1000);
    EXPECT_GE(segmentRequests.load(), 2u) << "the read ended before the drive fell silent";
    EXPECT_EQ(getLastError(), 4);

    // Silent for good: a read with a long time-out ends at the SDO time-out.
    uint32_t v = 0;
    const auto t1 = Clock::now();
    EXPECT_FALSE(readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 10000));
    EXPECT_LE(msSince(t1), 3000 + 1000);

    drive_->setSilent(false);
    EXPECT_TRUE(eventually([] { return readName(500); }, std::chrono::seconds(5)));
}

TEST_F(PeerFaults, LateAnswerWithinTheTimeoutIsTaken) {
    drive_->setReplyDelay(milliseconds(150));
    uint32_t v = 0;
    const auto t0 = Clock::now();
    ASSERT_EQ(readSDO(kNode, 0x1000, 0, 0x07, &v, 4, 1000), 1);
    EXPECT_GE(msSince(t0), 150);
    EXPECT_EQ(v, kDeviceType);
}

// The SDO client takes only an initiate response naming its own object.
TEST_F(PeerFaults, AnswerAfterTheTimeoutIsNotTakenForTheNextRequest) {
    // Each answer comes 250 ms late: the first read gives up after 100 ms,
    // and its answer arrives while the second read waits for its own.
    drive_->setReplyDelay(milliseconds(250));
    for (int round = 0; round < 3; ++round) {
        uint32_t v = 0;
        const auto t0 = Clock::now();
        EXPECT_EQ(readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 100), 0);
        EXPECT_LE(msSince(t0), 100 + 1000);
        EXPECT_EQ(getLastError(), 4);
        v = 0;
        const int32_t ok = readSDO(kNode, 0x1000, 0, 0x07, &v, 4, 1000);
        if (ok) {
            EXPECT_EQ(v, kDeviceType) << "round " << round << ": the late answer to 0x1018 sub 1 was taken for 0x1000";
        }
        // Let the answers of this round drain before the next.
        std::this_thread::sleep_for(milliseconds(300));
    }
    drive_->setReplyDelay(milliseconds(0));
    std::this_thread::sleep_for(milliseconds(300));
    uint32_t v = 0;
    EXPECT_EQ(readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 500), 1);
    EXPECT_EQ(v, kVendorId);
}

}  // namespace
