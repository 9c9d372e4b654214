// The adapter unplugged and plugged in again in the middle of the library's
// work: segmented SDO transfers and a cyclic motion. The call under way
// fails within its time-out, nothing hangs, and once the adapter is back
// the library works as before.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/standin.h"
#include "korbex.h"
#include "korbex/ext.h"
#include "sim/drive.h"
#include "support/eventually.h"
#ifdef KORBEX_WITH_MOTION
#include "e2e/tsan_qt.h"
#endif

namespace {

using testwait::Clock;
using std::chrono::milliseconds;

constexpr uint8_t kNode = 1;

using testwait::eventually;
using testwait::msSince;

class Unplug : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "1", 1);
        standin::resetControl();
    }
    void TearDown() override {
        standin::setDeviceLost(false);
        freeDLL();
    }
    // Waits until the driver has reconnected the adapter after a replug.
    static bool reconnected() { return eventually([] { return standin::channelStarted(); }); }
};

// Watches the master's requests to the drive and pulls the plug as the
// request numbered `at` goes by: the drive still gets it, its answer finds
// the adapter gone. It takes the frames on the sender's thread, as the
// drive does, so the plug goes before the master can read that answer.
class PlugPuller {
public:
    PlugPuller(uint32_t cobId, std::function<bool(const standin::BusFrame&)> counts, unsigned at)
        : watcher_([this, counts, at](const standin::BusFrame& f) {
              if (!armed_.load() || !counts(f)) return;
              if (++seen_ == at) {
                  standin::setDeviceLost(true);
                  pulled_ = true;
              }
          }) {
        watcher_.acceptOnly({cobId});
        watcher_.receiveOnSenderThread();
    }
    void arm() {
        seen_ = 0;
        pulled_ = false;
        armed_ = true;
    }
    bool pulled() const { return pulled_.load(); }

private:
    std::atomic<bool> armed_{false}, pulled_{false};
    std::atomic<unsigned> seen_{0};
    standin::Participant watcher_;
};

struct SegmentedCase {
    const char* name;
    bool upload;        // read of the device name, else a download of program data
    unsigned pullAt;    // the segment request at which the adapter goes
};

class UnplugDuringTransfer : public Unplug, public ::testing::WithParamInterface<SegmentedCase> {};

// Runs the transfer of the case; true when it succeeded.
bool transfer(bool upload, int32_t timeoutMs) {
    if (upload) {
        char name[32] = {};
        return readSDO(kNode, 0x1008, 0, 0x09, name, sizeof name - 1, timeoutMs) == 1 &&
               std::string(name) == "Stravon Servo Driver";
    }
    static std::vector<uint8_t> program = [] {
        std::vector<uint8_t> p(4000);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
        return p;
    }();
    return writeSDO(kNode, 0x1F50, 1, 0x0F, program.data(), static_cast<uint32_t>(program.size()), timeoutMs) == 1;
}

TEST_P(UnplugDuringTransfer, FailsWithinItsTimeoutAndTheNextTransferWorks) {
    const SegmentedCase& c = GetParam();
    // Segment requests of the master: upload segment requests (specifier 3)
    // or download segments (specifier 0).
    PlugPuller puller(0x600 + kNode,
                      [upload = c.upload](const standin::BusFrame& f) {
                          return f.len == 8 && (f.data[0] >> 5) == (upload ? 3 : 0);
                      },
                      c.pullAt);
    ASSERT_TRUE(initDLL(1000));
    uint32_t v = 0;
    ASSERT_TRUE(eventually([&] { return readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 200) == 1; })) << "no drive";
    ASSERT_TRUE(transfer(c.upload, 2000)) << "the transfer fails even with the adapter in place";

    puller.arm();
    constexpr int32_t kTimeoutMs = 300;
    const auto t0 = Clock::now();
    EXPECT_FALSE(transfer(c.upload, kTimeoutMs));
    const int64_t took = msSince(t0);
    EXPECT_TRUE(puller.pulled()) << "the transfer ended before the adapter went";
    EXPECT_EQ(getLastError(), c.upload ? 4 : 5);
    EXPECT_LE(took, kTimeoutMs + 1000) << "the failed transfer ignored its time-out";

    // Other calls while the adapter is away fail at once or work locally.
    const uint8_t byte = 1;
    const auto t1 = Clock::now();
    EXPECT_FALSE(readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 100));
    sendCanData(0x301, &byte, 1);
    EXPECT_EQ(getLocalSyncCOBID() & 0x7FFu, 0x80u);
    EXPECT_LE(msSince(t1), 100 + 1000);

    standin::setDeviceLost(false);
    ASSERT_TRUE(reconnected()) << "the driver did not bring the adapter back";
    // The drive may still hold the broken transfer open until its own time-out.
    EXPECT_TRUE(eventually([&] { return transfer(c.upload, 500); }, std::chrono::seconds(5)))
        << "no transfer works after the replug";
    EXPECT_TRUE(readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 500));
    EXPECT_EQ(v, 0xEEEEu);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnplugDuringTransfer,
                         ::testing::Values(SegmentedCase{"UploadAtItsSecondSegment", true, 2},
                                           SegmentedCase{"DownloadAtItsFortiethSegment", false, 40}),
                         [](const ::testing::TestParamInfo<SegmentedCase>& i) { return std::string(i.param.name); });

// Out and in again, 20 times, while segmented reads go on.
TEST_F(Unplug, DuringSegmentedReadsEveryReadEndsInTimeAndARestartRecovers) {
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

#ifdef KORBEX_WITH_MOTION
TEST_F(Unplug, DuringACyclicMotionTheFeedStopsAndHoldsUntilANewCommand) {
    std::atomic<unsigned> syncs{0};
    standin::Participant watcher([&syncs](const standin::BusFrame& f) {
        if (f.id == 0x080 && !f.ext && !f.rtr) ++syncs;
    });
    watcher.acceptOnly({0x080});
    ASSERT_TRUE(tav_initDLL(1000));
    sim::SimDrive* drive = sim::embeddedDrive(kNode);
    ASSERT_NE(drive, nullptr);
    uint32_t v = 0;
    ASSERT_TRUE(eventually([&] { return readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 200) == 1; })) << "no drive";
    ASSERT_TRUE(tav_setEnabled(kNode, true, 300));
    const int32_t start = drive->position();
    const int32_t target = start + 12000;

    // About 1.3 s of motion, a set-point on each 2 ms SYNC.
    tav_syncPositionControl(kNode, target, 10000, 40000, 40000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive->position() != start; }, std::chrono::seconds(5))) << "no motion";

    standin::setDeviceLost(true);
    const auto t0 = Clock::now();
    // Calls of the motion layer while the adapter is away return.
    (void)tav_getPosition(kNode);
    EXPECT_FALSE(tav_getEnabled(kNode, 100));
    EXPECT_LE(msSince(t0), 100 + 1000);
    std::this_thread::sleep_for(milliseconds(200));
    const int32_t heldAt = drive->position();
    EXPECT_NE(heldAt, target) << "the motion was over before the adapter went";
    // Set-points that cannot reach the drive stop the feed: it holds.
    EXPECT_TRUE(eventually([&] { return korbex_motionState(kNode) == KORBEX_MOTION_STOPPED_SEND_FAILED; }))
        << "motion state " << korbex_motionState(kNode);

    standin::setDeviceLost(false);
    ASSERT_TRUE(reconnected());
    // After the replug nothing moves by itself (no jump to where the
    // profile would be by now) ...
    std::this_thread::sleep_for(milliseconds(300));
    const int32_t after = drive->position();
    EXPECT_LE(std::abs(after - heldAt), 200) << "moved from " << heldAt << " to " << after << " without a command";
    EXPECT_NE(after, target);
    // ... and a new command starts from where the drive stands and ends on
    // its target.
    tav_syncPositionControl(kNode, target, 10000, 40000, 40000, 2, true, false);
    EXPECT_TRUE(eventually([&] { return syncs.load() > 20; })) << "no SYNC after the replug";
    // Done once the drive stands on the target (a position seen equal to it
    // may be one the settling motor only passes).
    EXPECT_TRUE(eventually([&] { return korbex_motionState(kNode) == KORBEX_MOTION_DONE; }))
        << "motion state " << korbex_motionState(kNode);
    EXPECT_TRUE(eventually([&] { return drive->position() == target; })) << drive->position();
    tav_stopControl(kNode);
    EXPECT_TRUE(readSDO(kNode, 0x6064, 0, 0x04, &v, 4, 500));
    EXPECT_EQ(static_cast<int32_t>(v), target);
    tav_freeDLL();
}
#endif

}  // namespace
