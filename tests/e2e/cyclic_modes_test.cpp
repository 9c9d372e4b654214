// Interpolated position and cyclic synchronous position, velocity and torque
// against the simulated drive: the set-up it is sent, the set-points it takes
// along the planned profile, SYNC, and where it ends.
#include "e2e/drive_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "motion/trapezoidal.h"

namespace e2e {
namespace {

constexpr uint32_t kIpRecord = 0x60C101;
constexpr uint32_t kTargetPos = 0x607A00;
constexpr uint32_t kTargetVelocity = 0x60FF00;
constexpr uint32_t kTargetTorque = 0x607100;

class CyclicTest : public EnabledDriveTest {
protected:
    bool motionDone() { return !CalcuThread::instance().isRunning(); }
};

// What every cyclic command sends the drive before it reads the start: the
// statusword first (a faulted drive is left alone), then the set-up, then the
// read-back of what the reset may have undone (mode, set-point mapping,
// power state). The drive's receive PDO 1 is made not valid before anything
// else, so that no set-point sent for an earlier motion reaches the drive
// in the new mode.
std::vector<std::string> driveSetUp(unsigned mode, unsigned period, unsigned rpdoType, uint32_t mapping,
                                    bool withNewSetPoint) {
    // Position modes: the drive's own set-point object where the drive
    // stands (0 here), before the mode changes and again before enabling.
    std::vector<std::string> here;
    if (mode == 7) here = {r(0x6064, 0), w(0x60C1, 1, 0, 4)};
    if (mode == 8) here = {r(0x6064, 0), w(0x607A, 0, 0, 4)};
    std::vector<std::string> e = {r(0x6041, 0), w(0x1400, 1, 0x80000201, 4)};
    e.insert(e.end(), here.begin(), here.end());
    e.insert(e.end(), {
        w(0x6060, 0, mode, 1),   w(0x60C2, 1, period, 1),  w(0x1019, 0, 0, 1),
        w(0x1600, 0, 0, 1),      w(0x1400, 2, rpdoType, 1),
        w(0x1600, 1, mapping, 4), w(0x1600, 0, 1, 1),    nmt(0x81, 1),
        nmt(0x01, 1),            r(0x1A00, 1),            w(0x1400, 1, 0x201, 4),
    });
    e.insert(e.end(), here.begin(), here.end());
    e.insert(e.end(), {controlword(6), controlword(7), controlword(15)});
    if (withNewSetPoint) e.push_back(controlword(31));
    e.push_back(r(0x6061, 0));
    e.push_back(r(0x1600, 1));
    e.push_back(r(0x6041, 0));
    return e;
}

// How closely the drive's set-points follow the profile: each set-point
// value is mapped back to the time the profile reaches it, and the spread of
// (drive time - profile time) is the worst lag variation. A stream that
// follows the profile has a spread of about one period.
struct Following {
    size_t points = 0;      // set-points strictly inside the motion
    double spreadMs = 0;    // max - min offset
    double p95SpreadMs = 0; // the same without the worst 5 % on either side
};

Following following(const std::vector<std::pair<double, int64_t>>& sp, float start, float target, float maxVel,
                    float acc, float dec) {
    Trapezoidal plan;
    plan.plan(target, start, 0, maxVel, acc, dec);
    const bool up = target > start;
    std::vector<double> offsets;
    for (const auto& [ms, value] : sp) {
        const double v = static_cast<double>(value);
        if (up ? (v <= start || v >= target) : (v >= start || v <= target)) continue;
        double lo = 0, hi = plan.totalTime;
        for (int i = 0; i < 60; ++i) {
            const double mid = (lo + hi) / 2;
            const double p = plan.sampleAt(static_cast<float>(mid)).position;
            ((up ? p < v : p > v) ? lo : hi) = mid;
        }
        offsets.push_back(ms - lo * 1000.0);
    }
    Following f;
    f.points = offsets.size();
    if (offsets.empty()) return f;
    std::sort(offsets.begin(), offsets.end());
    f.spreadMs = offsets.back() - offsets.front();
    const size_t cut = offsets.size() / 20;
    f.p95SpreadMs = offsets[offsets.size() - 1 - cut] - offsets[cut];
    return f;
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
    EXPECT_EQ(trace(), expected);

    // The master sends the target position on each SYNC it produces every 2 ms.
    EXPECT_EQ(getLocalSyncCOBID(), 0x40000080u);
    EXPECT_EQ(getLocalSyncCycle(), 2000u);
    EXPECT_EQ(getLocalTPDOCobId(1), 0x201u);
    EXPECT_EQ(getLocalTPDOTransmitType(1), 1u);
    EXPECT_EQ(getLocalTPDOMaxMappedCount(1), 1u);
    EXPECT_EQ(getLocalTPDOMapped(1, 1), 0x607A0020u);

    ASSERT_TRUE(eventually([&] { return motionDone(); }));
    EXPECT_EQ(getLocalTargetPos(), target);
    ASSERT_TRUE(eventually([&] { return drive().position() == target; })) << drive().position();
    EXPECT_EQ(drive().modeDisplay(), 8);

    const auto sp = setPoints(kTargetPos);
    ASSERT_FALSE(sp.empty());
    EXPECT_EQ(sp.back().second, target);
    const Following f = following(sp, 0, target, 10000, 40000, 40000);
    std::printf("sync position: %zu set-points, offset spread %.2f ms (95%%: %.2f ms)\n", f.points, f.spreadMs,
                f.p95SpreadMs);
    EXPECT_GE(f.points, 200u);  // a ~1 s motion at one set-point per 2 ms
    // Sampled each millisecond, sent on each 2 ms SYNC: the lag varies by
    // about one period; the slack is for a loaded machine.
    EXPECT_LE(f.p95SpreadMs, 2.0 + 1.0 + 3.0) << "set-points lag the profile by more than a period";
    EXPECT_LE(f.spreadMs, 50.0);

    const auto syncs = syncTimes();
    ASSERT_GE(syncs.size(), 100u);
    const double period = meanPeriod(syncs);
    std::printf("SYNC: %zu frames, mean period %.3f ms\n", syncs.size(), period);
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
    EXPECT_EQ(getLocalTPDOTransmitType(1), 255u);
    EXPECT_EQ(getLocalTPDOEventTimer(1), 4u);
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
    const Following f = following(sp, 0, -3000, 10000, 40000, 40000);
    std::printf("event-driven position: %zu set-points, offset spread %.2f ms (95%%: %.2f ms)\n", f.points,
                f.spreadMs, f.p95SpreadMs);
    EXPECT_GE(f.points, 50u);
    // Up to one event period stale in the master and one SYNC period in the drive.
    EXPECT_LE(f.p95SpreadMs, 4.0 + 4.0 + 3.0);
}

TEST_F(CyclicTest, InterpolatedPositionIsEventDrivenAndIgnoresItsSeventhArgument) {
    const int32_t target = 6000;
    tav_interpolatePositionControl(kNode, target, 10000, 40000, 40000, 2, 12345, false);
    auto expected = driveSetUp(7, 2, 255, 0x60C10120, true);
    expected.push_back(r(0x6064, 0));
    expected.push_back(r(0x606C, 0));
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(getLocalSyncCOBID(), 0x80u);
    EXPECT_EQ(getLocalTPDOCobId(1), 0x201u);
    EXPECT_EQ(getLocalTPDOTransmitType(1), 255u);
    EXPECT_EQ(getLocalTPDOEventTimer(1), 2u);
    EXPECT_EQ(getLocalTPDOMapped(1, 1), 0x60C10120u);

    ASSERT_TRUE(eventually([&] { return motionDone(); }));
    EXPECT_EQ(getLocalInterpolationDataRecord(), target);
    ASSERT_TRUE(eventually([&] { return drive().position() == target; })) << drive().position();
    EXPECT_EQ(drive().modeDisplay(), 7);
    EXPECT_TRUE(syncTimes().empty());
    const auto sp = setPoints(kIpRecord);
    ASSERT_FALSE(sp.empty());
    EXPECT_EQ(sp.back().second, target);
    const Following f = following(sp, 0, target, 10000, 40000, 40000);
    std::printf("interpolated position: %zu set-points, offset spread %.2f ms (95%%: %.2f ms)\n", f.points,
                f.spreadMs, f.p95SpreadMs);
    EXPECT_GE(f.points, 100u);
    EXPECT_LE(f.p95SpreadMs, 2.0 + 1.0 + 3.0);
    EXPECT_LE(f.spreadMs, 50.0);
}

TEST_F(CyclicTest, SkipSetupOnlyReadsTheStartAndMovesAgain) {
    tav_syncPositionControl(kNode, 4000, 10000, 40000, 40000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return motionDone() && drive().position() == 4000 && drive().velocity() == 0; }));
    clearTrace();
    tav_syncPositionControl(kNode, 1000, 10000, 40000, 40000, 2, true, true);
    EXPECT_EQ(trace(), (std::vector<std::string>{r(0x6041, 0), r(0x6064, 0), r(0x606C, 0)}));
    ASSERT_TRUE(eventually([&] { return motionDone() && drive().position() == 1000; })) << drive().position();
    // It started from where the drive stood, not from 0.
    const auto sp = setPoints(kTargetPos);
    ASSERT_FALSE(sp.empty());
    for (const auto& p : sp) EXPECT_LE(p.second, 4000);
    const Following f = following(sp, 4000, 1000, 10000, 40000, 40000);
    EXPECT_GE(f.points, 50u);
    EXPECT_LE(f.spreadMs, 50.0);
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
    const std::vector<std::string> startReads = {r(0x6041, 0), r(0x6064, 0), r(0x606C, 0)};
    const Case cases[] = {
        {"interpolated position", [] { tav_interpolatePositionControl(kNode, 700, 10000, 40000, 40000, 2, 0, true); },
         startReads, [] { return static_cast<int32_t>(getLocalInterpolationDataRecord()); }, 700},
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
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(getLocalTPDOCobId(1), 0x80000000u + kNode + 0x200);
        EXPECT_EQ(getLocalTPDOMaxMappedCount(1), 0u);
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
    expected.push_back(w(0x60FF, 0, 0, 4));  // the drive's current velocity as first set-point
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(getLocalTPDOSYNCStartValue(1), 2u);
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
    auto expected = driveSetUp(10, 2, 1, 0x60710010, false);
    expected.push_back(w(0x6071, 0, static_cast<uint16_t>(before), 2));
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(getLocalTPDOMapped(1, 1), 0x60710010u);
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

TEST_F(CyclicTest, StopOnAnotherNodeStopsTheMotionAndSyncButKeepsTheSelection) {
    tav_syncVelocityControl(kNode, 2000, 20000, 20000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 2000; }));
    clearTrace();
    EXPECT_EQ(tav_stopControl(2), 0);  // node 2 is absent: its controlword writes fail
    EXPECT_TRUE(motionDone());
    EXPECT_EQ(getLocalSyncCOBID(), 0x80u);
    EXPECT_EQ(getLocalTPDOCobId(1), 0x80000000u + 2 + 0x200);
    // Each write that times out is aborted on the bus for its object.
    const std::string abort = "sdo 80 6040.00";
    EXPECT_EQ(requestTrace(bus_.frames(), 2),
              (std::vector<std::string>{controlword(2), abort, controlword(2), abort, controlword(7), abort}));
    ASSERT_TRUE(masterCaughtUp());  // a SYNC sent before the stop has reached the drive
    drive().clearRecord();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(syncTimes().empty()) << "the master still produces SYNC";
    // Node 1 is still the configured one: no new selection.
    clearTrace();
    tav_getPosition(kNode);
    tav_getDeviceType(kNode, kT);
    EXPECT_EQ(trace(), std::vector<std::string>{r(0x1000, 0)});
}

TEST_F(CyclicTest, AProfileCommandEndsTheCyclicMotion) {
    tav_syncVelocityControl(kNode, 2000, 20000, 20000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 2000; }));
    EXPECT_EQ(tav_profileVelocityControl(kNode, 500, 20000, 20000, true), 1);
    EXPECT_TRUE(motionDone());
    EXPECT_TRUE(eventually([&] { return drive().velocity() == 500; })) << drive().velocity();
}

}  // namespace
}  // namespace e2e
