// The motion layer on a table of simulated drives: the default drive and a
// strict one (Reset Node restores the power-on values and the drive boots for
// tens of milliseconds, Switch on refused from Switch on disabled,
// interpolation only on SYNC, following-error and limit faults), each with
// SDO answers after 0, 5 and 20 ms. Every case asserts what a user of a real
// drive would see: where the drive ends, what set-points it took, whether its
// power stage stayed on, and what the motion state reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "controlcan/standin.h"
#include "e2e/drive_fixture.h"
#include "korbex.h"
#include "korbex/ext_motion.h"
#include "sim/drive.h"
#include "support/bus_recorder.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Node 1 is the stand-in's own drive; the table's drive is another.
constexpr int32_t kTableNode = 5;
constexpr uint32_t kTargetPosObject = 0x607A00;
constexpr uint32_t kTargetVelocityObject = 0x60FF00;
constexpr uint32_t kTargetTorqueObject = 0x607100;

using Personality = std::tuple<std::string, uint32_t>;  // name, SDO answer delay in ms

class MotionTable : public ::testing::TestWithParam<Personality> {
protected:
    void SetUp() override {
        ASSERT_TRUE(tav_initDLL(500));
        sim::Options options = sim::personality(std::get<0>(GetParam()));
        options.replyDelayMs = std::get<1>(GetParam());
        drive_ = std::make_unique<sim::SimDrive>(static_cast<uint8_t>(kTableNode), options);
        ASSERT_TRUE(drive_->waitFor([](const sim::Event& e) {
            return e.kind == sim::Event::Kind::Nmt && e.value == static_cast<int64_t>(sim::NmtState::PreOperational);
        })) << "no boot-up";
        ASSERT_TRUE(tav_setEnabled(kTableNode, true, kT));  // selects the node
        drive_->clearRecord();
        bus_.clear();
    }

    void TearDown() override {
        CalcuThread::instance().stopAndWait();
        tav_freeDLL();
        drive_.reset();
    }

    sim::SimDrive& drive() { return *drive_; }
    bool strict() const { return std::get<0>(GetParam()) == "strict"; }
    int32_t state() const { return korbex_motionState(kTableNode); }

    std::vector<int64_t> setPoints(uint32_t object) const {
        std::vector<int64_t> out;
        for (const auto& e : drive_->record())
            if (e.kind == sim::Event::Kind::SetPoint && e.object == object) out.push_back(e.value);
        return out;
    }
    // The position set-points the drive took since the last clearRecord(),
    // each within [lo, hi]; false (with the failures) when there were none.
    bool setPointsWithin(int64_t lo, int64_t hi) const {
        const auto sp = setPoints(kTargetPosObject);
        for (int64_t v : sp) {
            EXPECT_GE(v, lo) << "a set-point of an earlier move";
            EXPECT_LE(v, hi);
        }
        return !sp.empty();
    }
    // Power states the drive went through since the last clearRecord().
    std::vector<sim::PowerState> powerChanges() const {
        std::vector<sim::PowerState> out;
        for (const auto& e : drive_->record())
            if (e.kind == sim::Event::Kind::Power) out.push_back(static_cast<sim::PowerState>(e.value));
        return out;
    }
    std::vector<std::string> trace() const { return requestTrace(bus_.frames(), kTableNode); }

    // Homing on the current position (method 35): the drive's position
    // becomes the home offset.
    void homeAt(int32_t position) {
        ASSERT_EQ(korbex_home(kTableNode, 35, position, 1000, 100, 10000, 5000), 1);
        ASSERT_TRUE(eventually([&] { return drive().position() == position; })) << drive().position();
    }

    testbus::BusRecorder bus_;
    std::unique_ptr<sim::SimDrive> drive_;
};

// After the reset every command sends, a drive that reboots and restores its
// power-on values still runs the motion asked for.
TEST_P(MotionTable, CommandsMoveTheDriveAfterItsReset) {
    tav_syncPositionControl(kTableNode, 5000, 20000, 100000, 100000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE && drive().position() == 5000; }))
        << "at " << drive().position() << ", state " << state();
    EXPECT_EQ(drive().modeDisplay(), 8);

    EXPECT_EQ(tav_profilePositionControl(kTableNode, 1000, 20000, 100000, 100000, false, false, false), 1);
    ASSERT_TRUE(eventually([&] { return drive().position() == 1000 && (drive().statusword() & 0x0400); }))
        << "at " << drive().position();

    tav_syncVelocityControl(kTableNode, 3000, 50000, 50000, 2, true, false);
    EXPECT_TRUE(eventually([&] { return drive().velocity() == 3000; })) << drive().velocity();
    EXPECT_EQ(state(), KORBEX_MOTION_RUNNING);
    EXPECT_EQ(tav_stopControl(kTableNode), 1);
    EXPECT_EQ(state(), KORBEX_MOTION_STOPPED_BY_HOST);
}

// A second command while a motion runs carries on from the last set-point
// and velocity: no step back, and the power stage stays on.
TEST_P(MotionTable, SecondCommandMidMoveContinuesForward) {
    tav_syncPositionControl(kTableNode, 30000, 50000, 200000, 200000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().position() > 5000; })) << drive().position();
    ASSERT_EQ(drive().powerState(), sim::PowerState::OperationEnabled);
    drive().clearRecord();
    bus_.clear();
    tav_syncPositionControl(kTableNode, 60000, 50000, 200000, 200000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE && drive().position() == 60000; }))
        << "at " << drive().position() << ", state " << state();
    const auto sp = setPoints(kTargetPosObject);
    ASSERT_FALSE(sp.empty());
    for (size_t i = 1; i < sp.size(); ++i) ASSERT_GE(sp[i], sp[i - 1]) << "set-point stepped back at " << i;
    EXPECT_TRUE(powerChanges().empty()) << "the power stage was switched";
    for (const auto& line : trace()) EXPECT_NE(line, controlword(6)) << "Shutdown sent at speed";
}

// A new command while the drive runs faster than the new maximum, with equal
// acceleration and deceleration (the case whose plan could divide by zero):
// it brakes along the new profile and ends on its target, and no set-point
// is anything but a position on the way.
TEST_P(MotionTable, SlowerCommandMidMoveBrakesAndEndsOnTarget) {
    tav_syncPositionControl(kTableNode, 1000000, 50000, 200000, 200000, 2, true, false);
    // At cruise speed (a late SYNC on a loaded machine makes single
    // readings of the drive's velocity wander around it).
    ASSERT_TRUE(eventually([&] { return drive().velocity() >= 45000; })) << drive().velocity();
    drive().clearRecord();
    const int32_t target = drive().position() + 20000;
    tav_syncPositionControl(kTableNode, target, 10000, 100000, 100000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE && drive().position() == target; }))
        << "at " << drive().position() << ", state " << state();
    const auto sp = setPoints(kTargetPosObject);
    ASSERT_FALSE(sp.empty());
    for (size_t i = 1; i < sp.size(); ++i) {
        EXPECT_GE(sp[i], sp[i - 1]);
        EXPECT_LE(sp[i], target);
    }
}

// The same for the profile commands: a drive running in the mode is not
// taken through Shutdown or reset again, even with alreadyEnabled false.
TEST_P(MotionTable, ProfileCommandOnAMovingDriveKeepsThePowerStageOn) {
    ASSERT_EQ(tav_profileVelocityControl(kTableNode, 5000, 50000, 50000, false), 1);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 5000; })) << drive().velocity();
    drive().clearRecord();
    bus_.clear();
    ASSERT_EQ(tav_profileVelocityControl(kTableNode, 8000, 50000, 50000, false), 1);
    EXPECT_TRUE(eventually([&] { return drive().velocity() == 8000; })) << drive().velocity();
    EXPECT_TRUE(powerChanges().empty()) << "the power stage was switched";
    for (const auto& line : trace()) {
        EXPECT_NE(line, controlword(6)) << "Shutdown sent at speed";
        EXPECT_NE(line, nmt(0x81, kTableNode)) << "Reset Node sent at speed";
    }
    tav_stopControl(kTableNode);
}

// A drive fault stops the feed at once and holds the set-point; commands on
// the faulted drive fail; after a fault reset the next motion starts where
// the drive stands.
TEST_P(MotionTable, FaultStopsTheFeedAndResetStartsFromWhereTheDriveStands) {
    tav_syncPositionControl(kTableNode, 2000000, 50000, 200000, 200000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().position() > 5000; }));
    drive().raiseFault(0x5530);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_STOPPED_DRIVE_FAULT; })) << state();
    EXPECT_TRUE(eventually([&] { return !CalcuThread::instance().isRunning(); }));
    const int32_t held = getLocalTargetPos();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(getLocalTargetPos(), held) << "the set-point moved on after the fault";
    EXPECT_FALSE(tav_getEnabled(kTableNode, kT));
    EXPECT_EQ(tav_profileVelocityControl(kTableNode, 100, 1000, 1000, false), 0);
    EXPECT_EQ(tav_profilePositionControl(kTableNode, 0, 1000, 1000, 1000, false, false, true), 0);

    ASSERT_EQ(korbex_faultReset(kTableNode, 2000), 1);
    EXPECT_NE(drive().powerState(), sim::PowerState::Fault);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 0; }));
    const int32_t stands = drive().position();
    drive().clearRecord();
    tav_syncPositionControl(kTableNode, stands + 1000, 50000, 200000, 200000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE && drive().position() == stands + 1000; }))
        << "at " << drive().position() << ", state " << state();
    // From where the drive stands: a drive still settling after the reset
    // (its velocity read as a few increments per second backwards) is
    // braked from there, a few increments at most, never a jump.
    for (int64_t v : setPoints(kTargetPosObject)) {
        EXPECT_GE(v, stands - 10);
        EXPECT_LE(v, stands + 1000);
    }
}

// The velocity feed holds its value, also where the old far target lay
// close (near the end of the 32-bit range).
TEST_P(MotionTable, VelocityHoldsWhateverThePosition) {
    homeAt(2147300000);
    tav_syncVelocityControl(kTableNode, 100000, 1000000, 1000000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().velocity() == 100000; })) << drive().velocity();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(getLocalTargetVelocity(), 100000);
    EXPECT_EQ(drive().velocity(), 100000);
    EXPECT_EQ(state(), KORBEX_MOTION_RUNNING);
    tav_stopControl(kTableNode);
}

// Three quick profile position moves all arrive: each waits for the drive's
// set-point acknowledge (and for room in its buffer).
TEST_P(MotionTable, QuickProfilePositionCommandsAreAllTaken) {
    for (int32_t target : {2000, 4000, 6000})
        EXPECT_EQ(tav_profilePositionControl(kTableNode, target, 40000, 400000, 400000, false, false, false), 1)
            << target;
    EXPECT_TRUE(eventually([&] { return drive().position() == 6000 && (drive().statusword() & 0x0400); }))
        << "at " << drive().position();
}

// Every increment of the 32-bit range is kept: moves end on their target.
TEST_P(MotionTable, PositionFeedEndsExactlyOnLargeTargets) {
    struct Case {
        int32_t from, to;
    };
    for (const Case& c : {Case{16777000, 16777217}, Case{2000000000, 2000000032}}) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
        homeAt(c.from);
        drive().clearRecord();
        tav_syncPositionControl(kTableNode, c.to, 1000, 100000, 100000, 2, true, false);
        ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE && drive().position() == c.to; }))
            << "at " << drive().position() << ", state " << state();
        // Every set-point the drive took lies on the way: none of the move
        // before the homing reached it once it was in the new mode.
        ASSERT_TRUE(setPointsWithin(c.from, c.to));
        const auto sp = setPoints(kTargetPosObject);
        EXPECT_EQ(sp.back(), c.to);
        // 1000 increments/s: a few increments per SYNC, some more when the
        // loaded machine delays one; single precision moved in steps of 128.
        for (size_t i = 1; i < sp.size(); ++i) {
            EXPECT_GE(sp[i], sp[i - 1]);
            EXPECT_LE(sp[i] - sp[i - 1], 64) << "a step of " << sp[i] - sp[i - 1];
        }
    }
}

// The host homes the drive by SDO itself (method 35, on the current
// position), far from where the move before ended, while the master's PDO
// still sends that move's last set-point on every SYNC. The next cyclic
// position command must not let the drive take one of those in the new mode
// (a drive takes a synchronous PDO only at the next SYNC, so one can come
// in well after the command started), or it runs back toward it. The SYNC
// periods vary so that, whatever the SDO answer time, some round has a SYNC
// fall amid the command's set-up.
TEST_P(MotionTable, EnteringCyclicPositionTakesNoSetPointOfAnEarlierMove) {
    const int32_t periods[] = {2, 30, 90, 2, 30, 90};
    for (int32_t round = 1; round <= 6; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const int32_t from = 1000000 * round;
        ASSERT_EQ(setOperateMode(kTableNode, 6, kT), 1);
        ASSERT_EQ(setHomingMethod(kTableNode, 35, kT), 1);
        ASSERT_EQ(setHomeOffset(kTableNode, from, kT), 1);
        ASSERT_EQ(setControlword(kTableNode, 0x0F, kT), 1);
        ASSERT_EQ(setControlword(kTableNode, 0x1F, kT), 1);
        ASSERT_TRUE(eventually([&] { return drive().position() == from && (drive().statusword() & 0x1000); }))
            << drive().position();
        ASSERT_EQ(setControlword(kTableNode, 0x0F, kT), 1);
        drive().clearRecord();
        tav_syncPositionControl(kTableNode, from + 300, 20000, 200000, 200000, periods[round - 1], true, false);
        ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE && drive().position() == from + 300; }))
            << "at " << drive().position() << ", state " << state();
        EXPECT_TRUE(setPointsWithin(from, from + 300));
    }
}

// A profile position move after a cyclic one goes to its own target: the
// set-points the master's PDO carried for the cyclic move do not overwrite
// the target before the drive takes it (periods varied as above).
TEST_P(MotionTable, ProfilePositionAfterACyclicMoveTakesItsOwnTarget) {
    const int32_t periods[] = {1, 10, 40, 1, 10, 40};
    for (int32_t round = 1; round <= 6; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const int32_t cyclic = 3000 * round, profile = cyclic - 1500;
        tav_syncPositionControl(kTableNode, cyclic, 40000, 400000, 400000, periods[round - 1], true, false);
        ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE && drive().position() == cyclic; }))
            << "at " << drive().position() << ", state " << state();
        drive().clearRecord();
        ASSERT_EQ(tav_profilePositionControl(kTableNode, profile, 40000, 400000, 400000, false, false, false), 1);
        ASSERT_TRUE(eventually([&] { return drive().position() == profile && (drive().statusword() & 0x0400); }))
            << "at " << drive().position();
        std::vector<int64_t> taken;
        for (const auto& e : drive().record())
            if (e.kind == sim::Event::Kind::SetPoint && e.text == "profile position") taken.push_back(e.value);
        EXPECT_EQ(taken, std::vector<int64_t>{profile});
    }
}

// A torque ramp beyond the 16-bit range stops at the limit; it never wraps.
TEST_P(MotionTable, TorqueRampIsLimitedToSixteenBits) {
    tav_syncTorqueControl(kTableNode, 40000, 200000.0f, 2, true, false);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_DONE; })) << state();
    EXPECT_EQ(getLocalTargetTorque(), 32767);
    const auto sp = setPoints(kTargetTorqueObject);
    ASSERT_FALSE(sp.empty());
    for (int64_t v : sp) EXPECT_GE(v, 0) << "torque wrapped";
    tav_stopControl(kTableNode);
}

// Event-driven set-points without anyone producing SYNC: the feed stops and
// says why; the drive does not move.
TEST_P(MotionTable, NoSyncStopsTheFeedVisibly) {
    const int32_t before = drive().position();
    tav_syncPositionControl(kTableNode, before + 5000, 20000, 100000, 100000, 2, false, false);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_STOPPED_NO_SYNC; })) << state();
    // The state is set as the feed ends; the worker's thread then returns.
    EXPECT_TRUE(eventually([&] { return !CalcuThread::instance().isRunning(); }));
    EXPECT_EQ(drive().position(), before);
}

// The adapter lost mid-move: the feed stops and holds; when it is back the
// drive takes the held set-point, not one far ahead.
TEST_P(MotionTable, LostAdapterStopsAndHoldsTheFeed) {
    tav_syncPositionControl(kTableNode, 400000, 50000, 200000, 200000, 2, true, false);
    ASSERT_TRUE(eventually([&] { return drive().position() > 2000; }));
    standin::setDeviceLost(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    standin::setDeviceLost(false);
    ASSERT_TRUE(eventually([&] { return state() == KORBEX_MOTION_STOPPED_SEND_FAILED; })) << state();
    EXPECT_TRUE(eventually([&] { return !CalcuThread::instance().isRunning(); }));
    const int32_t held = getLocalTargetPos();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(getLocalTargetPos(), held);
    const auto sp = setPoints(kTargetPosObject);
    ASSERT_GE(sp.size(), 2u);
    int64_t jump = 0;
    for (size_t i = 1; i < sp.size(); ++i) jump = std::max(jump, sp[i] - sp[i - 1]);
    EXPECT_LE(jump, 1000) << "the drive was sent a set-point far ahead";
    EXPECT_LT(drive().position(), 400000);
}

// Node ids outside 1..127 fail at once without bus traffic; an absent node
// fails within its time-out; a negative period is refused.
TEST_P(MotionTable, NodeIdsTimeOutsAndPeriodsAreChecked) {
    for (int32_t id : {-5, 0, 128, 1000}) {
        SCOPED_TRACE(id);
        bus_.clear();
        EXPECT_EQ(tav_getDeviceType(id, 100), 0u);
        EXPECT_FALSE(tav_getHeartBeat(id, 100));
        EXPECT_EQ(korbex_motionState(id), -1);
        for (const auto& f : bus_.frames()) EXPECT_EQ(f.id & 0x780, 0x080u) << "frame " << std::hex << f.id;
    }
    const auto t0 = Clock::now();
    EXPECT_FALSE(tav_getHeartBeat(100, 100));  // absent
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));

    const uint32_t cycle = getLocalSyncCycle();
    tav_syncPositionControl(kTableNode, 1000, 1000, 1000, 1000, -5, true, false);
    EXPECT_EQ(getLocalSyncCycle(), cycle);
    EXPECT_FALSE(CalcuThread::instance().isRunning());
    EXPECT_EQ(tav_getDeviceType(kTableNode, kT), drive().getU32(0x1000, 0)) << "the drive itself still answers";
}

// Homing on the current position; an unsupported method reports failure.
TEST_P(MotionTable, HomingSetsThePositionAndReportsFailure) {
    ASSERT_EQ(korbex_home(kTableNode, 37, 1234, 1000, 100, 10000, 5000), 1);
    EXPECT_TRUE(eventually([&] { return drive().position() == 1234; })) << drive().position();
    EXPECT_EQ(drive().modeDisplay(), 6);
    EXPECT_EQ(state(), KORBEX_MOTION_DONE);
    EXPECT_EQ(korbex_home(kTableNode, 1, 0, 1000, 100, 10000, 2000), 0);
    EXPECT_EQ(drive().position(), 1234);
}

INSTANTIATE_TEST_SUITE_P(Drives, MotionTable,
                         ::testing::Combine(::testing::Values(std::string("default"), std::string("strict")),
                                            ::testing::Values(0u, 5u, 20u)),
                         [](const ::testing::TestParamInfo<Personality>& info) {
                             return std::get<0>(info.param) + "_sdo" + std::to_string(std::get<1>(info.param)) + "ms";
                         });

}  // namespace
}  // namespace e2e
