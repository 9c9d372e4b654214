// Interpolated position and cyclic synchronous position, velocity and torque
// against the simulated drive: the set-up it is sent, the set-points it takes
// along the planned profile, SYNC, and where it ends.
#include "e2e/drive_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "motion/axis.h"
#include "motion/trapezoidal.h"

namespace e2e {
namespace {

constexpr uint32_t kIpRecord = 0x60C101;
constexpr uint32_t kTargetPos = 0x607A00;
constexpr uint32_t kTargetVelocity = 0x60FF00;
constexpr uint32_t kTargetTorque = 0x607100;

class CyclicTest : public EnabledDriveTest {
protected:
    // The feed has finished its profile: the motion state left RUNNING.
    bool motionDone() { return korbex_motionState(kNode) != KORBEX_MOTION_RUNNING; }
};

// What a cyclic command sends a standing, switched-on drive, in this order
// (other requests may come between: reads of the drive's velocity and
// limits): the statusword first (a faulted drive is left alone), the
// drive's receive PDO 1 made not valid before anything else (so that no
// set-point sent for an earlier motion reaches the drive in the new mode),
// the drive's own set-point object preset to where it stands, the mode, the
// mapping, the PDO valid again, Operation enabled, the mode read back.
// Never a reset, never a Shutdown.
std::vector<std::string> driveSetUp(unsigned mode, unsigned period, unsigned rpdoType, uint32_t mapping,
                                    bool withNewSetPoint) {
    std::vector<std::string> preset;
    if (mode == 7) preset = {r(0x6064, 0), w(0x60C1, 1, 0, 4)};
    if (mode == 8) preset = {r(0x6064, 0), w(0x607A, 0, 0, 4)};
    if (mode == 9) preset = {w(0x60FF, 0, 0, 4)};
    if (mode == 10) preset = {w(0x6071, 0, 0, 2)};
    std::vector<std::string> e = {r(0x6041, 0), w(0x1400, 1, 0x80000201, 4)};
    e.insert(e.end(), preset.begin(), preset.end());
    e.insert(e.end(), {
        w(0x6060, 0, mode, 1),   w(0x60C2, 1, period, 1),  w(0x1019, 0, 0, 1),
        w(0x1600, 0, 0, 1),      w(0x1400, 2, rpdoType, 1),
        w(0x1600, 1, mapping, 4), w(0x1600, 0, 1, 1),    w(0x1400, 1, 0x201, 4),
        controlword(15),
    });
    if (withNewSetPoint) e.push_back(controlword(31));
    e.push_back(r(0x6061, 0));
    return e;
}

// Set-points counted in SYNCs (or periods): the i-th set-point the drive
// took once it started moving is the profile at (k0 + i) periods, for one
// k0, within one increment of rounding. Returns how many were compared.
size_t expectCountedInPeriods(const std::vector<std::pair<double, int64_t>>& sp, double start, double target,
                              double maxVel, double acc, double dec, int32_t periodMs) {
    Trapezoidal plan;
    plan.plan(target, start, 0, maxVel, acc, dec);
    size_t first = 0;
    while (first < sp.size() && sp[first].second == static_cast<int64_t>(start)) ++first;
    std::vector<int64_t> moving;
    for (size_t i = first; i < sp.size(); ++i) moving.push_back(sp[i].second);
    if (moving.empty()) return 0;
    auto worst = [&](int64_t k0) {
        double w = 0;
        for (size_t i = 0; i < moving.size(); ++i) {
            const double want = plan.sampleAt(static_cast<double>(k0 + static_cast<int64_t>(i)) * periodMs / 1000.0).position;
            w = std::max(w, std::fabs(static_cast<double>(moving[i]) - want));
        }
        return w;
    };
    double best = 1e300;
    for (int64_t k0 = 0; k0 < 100; ++k0) best = std::min(best, worst(k0));
    EXPECT_LE(best, 1.0) << "set-points off the profile counted in periods, of " << moving.size();
    return moving.size();
}

double meanPeriod(const std::vector<double>& times) {
    if (times.size() < 2) return 0;
    return (times.back() - times.front()) / static_cast<double>(times.size() - 1);
}

TEST_F(CyclicTest, SyncPositionFollowsTheProfileOnSyncAndEndsAtTheTarget) {
    const int32_t target = 8000;
    tav_syncPositionControl(kNode, target, 10000, 40000, 40000, 2, true, false);
    auto expected = driveSetUp(8, 2, 1, 0x607A0020, false);
    expected.push_back(r(0x6064, 0));
    expected.push_back(r(0x606C, 0));
    expectInOrder(trace(), expected);

    // The master produces SYNC every 2 ms; the drive's set-point follows each.
    EXPECT_EQ(getLocalSyncCOBID(), 0x40000080u);
    EXPECT_EQ(getLocalSyncCycle(), 2000u);

    ASSERT_TRUE(eventually([&] { return motionDone(); }));
    EXPECT_EQ(getLocalTargetPos(), target);
    ASSERT_TRUE(eventually([&] { return drive().position() == target; })) << drive().position();
    EXPECT_EQ(drive().modeDisplay(), 8);

    const auto sp = setPoints(kTargetPos);
    ASSERT_FALSE(sp.empty());
    EXPECT_EQ(sp.back().second, target);
    // A ~1 s motion at one set-point per 2 ms SYNC.
    EXPECT_GE(expectCountedInPeriods(sp, 0, target, 10000, 40000, 40000, 2), 200u);

    const auto syncs = syncTimes();
    ASSERT_GE(syncs.size(), 100u);
    const double period = meanPeriod(syncs);
    double shortest = 1e9, longest = 0;
    for (size_t i = 1; i < syncs.size(); ++i) {
        shortest = std::min(shortest, syncs[i] - syncs[i - 1]);
        longest = std::max(longest, syncs[i] - syncs[i - 1]);
    }
    std::printf("SYNC: %zu frames, mean period %.3f ms, shortest %.3f ms, longest %.3f ms\n", syncs.size(), period,
                shortest, longest);
    EXPECT_GT(period, 1.5);
    EXPECT_LT(period, 3.0);
}

TEST_F(CyclicTest, SyncPositionEventDrivenLeavesSyncToAnotherProducer) {
    // Another node produces SYNC; the drive takes the newest set-point on it.
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        while (producing) {
            bus_.send("080#");
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    tav_syncPositionControl(kNode, -3000, 10000, 40000, 40000, 4, false, false);
    EXPECT_EQ(getLocalSyncCOBID(), 0x80u);  // not producing
    // Done once the drive has also taken the last set-point (a drive that
    // bridges a late SYNC may pass through the target before it comes).
    const bool done = eventually([&] {
        const auto taken = setPoints(kTargetPos);
        return motionDone() && drive().position() == -3000 && !taken.empty() && taken.back().second == -3000;
    });
    producing = false;
    producer.join();
    ASSERT_TRUE(done) << drive().position();
    for (const auto& f : bus_.frames()) EXPECT_NE(f.id, 0x080u) << "the master produced SYNC";
    const auto sp = setPoints(kTargetPos);
    ASSERT_FALSE(sp.empty());
    EXPECT_EQ(sp.back().second, -3000);
    // One set-point per SYNC of the other producer, the profile counted in them.
    EXPECT_GE(expectCountedInPeriods(sp, 0, -3000, 10000, 40000, 40000, 4), 50u);
}

TEST_F(CyclicTest, InterpolatedPositionIsEventDrivenAndIgnoresItsSeventhArgument) {
    const int32_t target = 6000;
    tav_interpolatePositionControl(kNode, target, 10000, 40000, 40000, 2, 12345, false);
    auto expected = driveSetUp(7, 2, 255, 0x60C10120, true);
    expected.push_back(r(0x6064, 0));
    expected.push_back(r(0x606C, 0));
    expectInOrder(trace(), expected);
    EXPECT_EQ(getLocalSyncCOBID(), 0x80u);

    ASSERT_TRUE(eventually([&] { return motionDone(); }));
    EXPECT_EQ(getLocalInterpolationDataRecord(), target);
    ASSERT_TRUE(eventually([&] { return drive().position() == target; })) << drive().position();
    EXPECT_EQ(drive().modeDisplay(), 7);
    EXPECT_TRUE(syncTimes().empty());
    const auto sp = setPoints(kIpRecord);
    ASSERT_FALSE(sp.empty());
    EXPECT_EQ(sp.back().second, target);
    // Event-driven every 2 ms of the feed's own clock; the drive samples the
    // newest on its own interpolation cycle: on the way, never back.
    EXPECT_GE(sp.size(), 100u);
    for (size_t i = 1; i < sp.size(); ++i) EXPECT_GE(sp[i].second, sp[i - 1].second);
}

TEST_F(CyclicTest, SkipSetupOnlyReadsTheStartAndMovesAgain) {
    tav_syncPositionControl(kNode, 4000, 10000, 40000, 40000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return motionDone() && drive().position() == 4000 && drive().velocity() == 0; }));
    clearTrace();
    tav_syncPositionControl(kNode, 1000, 10000, 40000, 40000, 2, true, true);
    // The finished feed is continued from its set-point, in the mode it runs:
    // reads only, no set-up.
    for (const auto& line : trace()) EXPECT_EQ(line[0], 'r') << line;
    ASSERT_TRUE(eventually([&] { return motionDone() && drive().position() == 1000; })) << drive().position();
    // It started from where the drive stood, not from 0.
    const auto sp = setPoints(kTargetPos);
    ASSERT_FALSE(sp.empty());
    for (const auto& p : sp) EXPECT_LE(p.second, 4000);
    EXPECT_GE(expectCountedInPeriods(sp, 4000, 1000, 10000, 40000, 40000, 2), 50u);
}

// With skipSetup every cyclic command leaves the drive and the master's
// transmit PDO as they are: beside the statusword, the position and velocity
// commands only read the start, the torque command reads nothing more, and
// each still starts the worker. (Another node produces SYNC: the synchronous
// feeds stop without it.)
TEST_F(CyclicTest, SkipSetupTouchesNeitherTheDriveNorTheMastersPdo) {
    struct Case {
        const char* name;
        std::function<void()> command;
        std::vector<std::string> trace;
        std::function<int32_t()> setPoint;
        int32_t target;
    };
    const std::vector<std::string> startReads = {r(0x6041, 0), r(0x6064, 0)};
    const Case cases[] = {
        // (A short move: a drive left standing while its set-point runs away
        // is reported as not taking the data.)
        {"interpolated position", [] { tav_interpolatePositionControl(kNode, 150, 10000, 40000, 40000, 2, 0, true); },
         startReads, [] { return static_cast<int32_t>(getLocalInterpolationDataRecord()); }, 150},
        {"synchronous position", [] { tav_syncPositionControl(kNode, -900, 10000, 40000, 40000, 2, true, true); },
         startReads, [] { return static_cast<int32_t>(getLocalTargetPos()); }, -900},
        {"synchronous velocity", [] { tav_syncVelocityControl(kNode, 1200, 20000, 20000, 2, true, true); },
         startReads, [] { return static_cast<int32_t>(getLocalTargetVelocity()); }, 1200},
        {"synchronous torque", [] { tav_syncTorqueControl(kNode, 150, 3000.0f, 2, true, true); }, {r(0x6041, 0)},
         [] { return static_cast<int32_t>(getLocalTargetTorque()); }, 150},
    };
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        while (producing) {
            bus_.send("080#");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The master without SYNC and with its transmit PDOs off, as a stop
        // leaves it (its dictionary outlives an earlier test's motion).
        ASSERT_EQ(tav_stopControl(kNode), 1);
        clearTrace();
        c.command();
        expectInOrder(trace(), c.trace);
        for (const auto& line : trace()) EXPECT_EQ(line[0], 'r') << "skipSetup wrote " << line;
        EXPECT_EQ(getLocalSyncCOBID(), 0x80u);
        EXPECT_TRUE(eventually([&] { return c.setPoint() == c.target; })) << c.setPoint();
    }
    producing = false;
    producer.join();
}

TEST_F(CyclicTest, SyncVelocityRampsBothWaysAndHoldsUntilStopped) {
    tav_syncVelocityControl(kNode, 3000, 20000, 20000, 2, true, false);
    auto expected = driveSetUp(9, 2, 1, 0x60FF0020, false);
    expected.push_back(r(0x6064, 0));
    expected.push_back(r(0x606C, 0));
    expectInOrder(trace(), expected);
    EXPECT_EQ(getLocalSyncCycle(), 2000u);

    ASSERT_TRUE(eventually([&] { return drive().velocity() == 3000; })) << drive().velocity();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(motionDone()) << "the velocity is held until stopped";
    EXPECT_EQ(drive().velocity(), 3000);
    auto sp = setPoints(kTargetVelocity);
    ASSERT_FALSE(sp.empty());
    size_t ramp = 0;
    for (size_t i = 0; i < sp.size(); ++i) {
        if (sp[i].second > 0 && sp[i].second < 3000) ++ramp;
        if (i) {
            EXPECT_LE(sp[i - 1].second, sp[i].second);
        }
    }
    EXPECT_GE(ramp, 30u) << "a 150 ms ramp at a set-point per 2 ms";

    // Reverse through zero, skipping the set-up: no jump either.
    clearTrace();
    tav_syncVelocityControl(kNode, -3000, 20000, 20000, 2, true, true);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == -3000; })) << drive().velocity();
    sp = setPoints(kTargetVelocity);
    ramp = 0;
    for (size_t i = 0; i < sp.size(); ++i) {
        if (sp[i].second > -3000 && sp[i].second < 3000) ++ramp;
        if (i) {
            EXPECT_GE(sp[i - 1].second, sp[i].second);
        }
    }
    EXPECT_GE(ramp, 60u);

    EXPECT_EQ(tav_stopControl(kNode), 1);
    EXPECT_TRUE(motionDone());
    EXPECT_TRUE(eventually([&] { return drive().velocity() == 0; }));
}

TEST_F(CyclicTest, SyncTorqueRampsFromTheReportedTorque) {
    const int16_t before = drive().torque();
    tav_syncTorqueControl(kNode, 200, -400.0f, 2, true, false);  // the slope's sign is ignored: 0.5 s
    expectInOrder(trace(), driveSetUp(10, 2, 1, 0x60710010, false));
    EXPECT_EQ(getLocalSyncCOBID(), 0x40000080u);

    ASSERT_TRUE(eventually([&] { return motionDone(); }));
    EXPECT_EQ(getLocalTargetTorque(), 200);
    EXPECT_TRUE(eventually([&] { return drive().torque() == 200; })) << drive().torque();
    const auto sp = setPoints(kTargetTorque);
    ASSERT_FALSE(sp.empty());
    EXPECT_EQ(sp.back().second, 200);
    size_t ramp = 0;
    for (size_t i = 0; i < sp.size(); ++i) {
        if (sp[i].second > before && sp[i].second < 200) ++ramp;
        if (i) {
            EXPECT_LE(sp[i - 1].second, sp[i].second);
        }
    }
    EXPECT_GE(ramp, 100u) << "a 0.5 s ramp at a set-point per 2 ms";
}

// Stopping another node (absent here) fails and leaves this one's motion
// and its SYNC alone.
TEST_F(CyclicTest, StopOnAnotherNodeLeavesThisMotionAlone) {
    tav_syncVelocityControl(kNode, 2000, 20000, 20000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 2000; }));
    clearTrace();
    EXPECT_EQ(tav_stopControl(2), 0);  // node 2 is absent
    EXPECT_TRUE(trace().empty()) << "a request to node 1";
    EXPECT_FALSE(motionDone());
    EXPECT_EQ(getLocalSyncCOBID(), 0x40000080u);
    EXPECT_EQ(drive().velocity(), 2000);
    EXPECT_EQ(tav_stopControl(kNode), 1);
}

TEST_F(CyclicTest, AProfileCommandEndsTheCyclicMotion) {
    tav_syncVelocityControl(kNode, 2000, 20000, 20000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 2000; }));
    EXPECT_EQ(tav_profileVelocityControl(kNode, 500, 20000, 20000, true), 1);
    EXPECT_FALSE(feedRunning(kNode));
    EXPECT_TRUE(eventually([&] { return drive().velocity() == 500; })) << drive().velocity();
}

}  // namespace
}  // namespace e2e
