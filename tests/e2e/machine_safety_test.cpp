// The machine-safety table: the motion layer on two strict simulated drives
// (Reset Node restores the power-on values, following-error, limit and
// lost-master faults, and a deceleration beyond the quick stop deceleration
// 0x6085 trips the drive into Fault with EMCY 0x8400), with SDO answers
// after 0, 5 and 20 ms. Each row does what a machine does with its axes and
// asserts what the drives' own records show: no motion with the power stage
// off, no crash stop, no speed beyond the one commanded, and a motion state
// on the host that tells what the drive did.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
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
using std::chrono::milliseconds;

// Node 1 is the stand-in's own drive; the table's two axes are others.
constexpr int32_t kA = 2, kB = 3;
constexpr int32_t kSpeed = 20000;   // increments/s
constexpr int32_t kAcc = 50000;     // increments/s^2
constexpr int32_t kPeriod = 2;      // ms, SYNC and interpolation period
constexpr int16_t kTorque = 8;      // per mille: about 26000 increments/s at the load's end
constexpr double kTorqueSpeed = kTorque * 3276.8;  // rated torque / viscous load
constexpr float kTorqueSlope = 100;  // per mille a second

// The motion commands of the table, and homing.
enum class Mode { PP, PV, PT, IP, CSP, CSV, CST, Homing };
const char* modeName(Mode m) {
    static const char* const names[] = {"Pp", "Pv", "Pt", "Ip", "Csp", "Csv", "Cst", "Homing"};
    return names[static_cast<int>(m)];
}
bool torqueMode(Mode m) { return m == Mode::PT || m == Mode::CST; }
bool endsOnTarget(Mode m) { return m == Mode::PP || m == Mode::IP || m == Mode::CSP || m == Mode::Homing; }
// The fastest the axis is asked to go in the mode.
double commandedSpeed(Mode m) { return torqueMode(m) ? kTorqueSpeed : kSpeed; }

class MachineSafety : public ::testing::Test {
protected:
    void start(uint32_t sdoDelayMs, bool decelTrip = true) {
        ASSERT_TRUE(tav_initDLL(500));
        sim::Options options = sim::personality("strict");
        options.decelTrip = decelTrip;
        motorDecelChecked_ = decelTrip;
        options.replyDelayMs = sdoDelayMs;
        for (int32_t node : {kA, kB}) {
            drives_[index(node)] = std::make_unique<sim::SimDrive>(static_cast<uint8_t>(node), options);
            ASSERT_TRUE(drive(node).waitFor([](const sim::Event& e) {
                return e.kind == sim::Event::Kind::Nmt && e.value == static_cast<int64_t>(sim::NmtState::PreOperational);
            })) << "no boot-up of node " << node;
        }
        fresh();
    }

    void TearDown() override {
        standin::setDeviceLost(false);
        CalcuThread::instance().stopAndWait();
        tav_freeDLL();
        for (auto& d : drives_) d.reset();
    }

    static size_t index(int32_t node) { return node == kA ? 0 : 1; }
    sim::SimDrive& drive(int32_t node) { return *drives_[index(node)]; }
    int32_t state(int32_t node) const { return korbex_motionState(node); }

    // The records start again (per move).
    void fresh() {
        for (auto& d : drives_) {
            d->clearMotionStats();
            d->clearRecord();
        }
        bus_.clear();
    }

    // Starts a motion in mode m toward (or at) the table's speed, from where
    // the axis stands; position targets lie distance ahead.
    void command(int32_t node, Mode m, int32_t distance = 30000) {
        const int32_t here = drive(node).position();
        switch (m) {
            case Mode::PP:
                EXPECT_EQ(tav_profilePositionControl(node, here + distance, kSpeed, kAcc, kAcc, false, true, false), 1);
                break;
            case Mode::PV:
                EXPECT_EQ(tav_profileVelocityControl(node, kSpeed, kAcc, kAcc, false), 1);
                break;
            case Mode::PT:
                EXPECT_EQ(tav_profileTorqueControl(node, kTorque, kTorqueSlope, false), 1);
                break;
            case Mode::IP:
                // The strict drive takes interpolation data only on SYNC: the
                // host has the master produce it (the command sends its
                // set-points by event timer).
                setLocalSyncCycle(kPeriod * 1000);
                setLocalSyncCOBID(0x40000080);
                tav_interpolatePositionControl(node, here + distance, kSpeed, kAcc, kAcc, kPeriod, 0, false);
                break;
            case Mode::CSP:
                tav_syncPositionControl(node, here + distance, kSpeed, kAcc, kAcc, kPeriod, true, false);
                break;
            case Mode::CSV:
                tav_syncVelocityControl(node, kSpeed, kAcc, kAcc, kPeriod, true, false);
                break;
            case Mode::CST:
                tav_syncTorqueControl(node, kTorque, kTorqueSlope, kPeriod, true, false);
                break;
            case Mode::Homing:  // on the current position: the position becomes the home offset
                EXPECT_EQ(korbex_home(node, 35, here, 1000, 100, 10000, 5000), 1);
                break;
        }
    }

    // Runs the axis in mode m until it moves at speed (torque modes: at
    // 15000 increments/s on their way to the load's end speed).
    bool atSpeed(int32_t node, Mode m) {
        command(node, m, 1000000);
        const double enough = torqueMode(m) ? 15000 : 0.97 * kSpeed;
        return eventually([&] { return drive(node).velocity() >= enough; });
    }

    // What the drive's record shows: never moving with the power stage off
    // (a reset of the strict drive at speed shows here too), no deceleration
    // beyond the quick stop deceleration (the drive trips on one: Fault
    // 0x8400), no speed beyond the one commanded.
    void expectSafe(int32_t node, double commanded) {
        SCOPED_TRACE(::testing::Message() << "node " << node);
        sim::SimDrive& d = drive(node);
        const sim::MotionStats s = d.motionStats();
        std::printf("[ figures  ] node %d: unpowered moving %u ms, peak decel %.0f, peak speed %.0f, oversize %u\n",
                    node, s.unpoweredMovingMs, s.peakDecel, s.peakSpeed, s.oversizeSteps);
        EXPECT_EQ(s.unpoweredMovingMs, 0u) << "moved with the power stage off";
        // As the drive's trip: 1.25 times the quick stop deceleration, and a
        // step that slows by 2500 increments/s or less is no crash stop (the
        // rounding of set-points to whole increments).
        const double quickStop = d.getU32(0x6085, 0);
        if (motorDecelChecked_) {
            EXPECT_LE(s.peakDecel, std::max(1.25 * quickStop, 2.5e6))
                << "braked harder than the quick stop deceleration " << quickStop;
        }
        EXPECT_LE(s.peakSpeed, 1.05 * commanded + 100) << "faster than commanded (" << commanded << ")";
        EXPECT_EQ(s.oversizeSteps, 0u) << "position steps beyond the speed limit";
        for (const auto& e : d.record())
            if (e.kind == sim::Event::Kind::Fault && e.object == 0x8400) ADD_FAILURE() << "crash stop: " << e.describe();
    }

    // The state the host reads against what the drive does. DONE of a
    // position move (and homing) means the drive stands on its target; a
    // velocity or torque command is DONE at most when its set-point is
    // reached, the drive may run on.
    void expectTruthfulState(int32_t node, bool positionMove = true) {
        SCOPED_TRACE(::testing::Message() << "node " << node);
        sim::SimDrive& d = drive(node);
        const int32_t st = state(node);
        const sim::PowerState power = d.powerState();
        if (power == sim::PowerState::Fault || power == sim::PowerState::FaultReactionActive) {
            EXPECT_EQ(st, KORBEX_MOTION_STOPPED_DRIVE_FAULT) << "the drive is in " << sim::powerStateName(power);
        }
        if (st == KORBEX_MOTION_RUNNING) {
            EXPECT_EQ(power, sim::PowerState::OperationEnabled) << "RUNNING, the drive in " << sim::powerStateName(power);
        }
        if (st == KORBEX_MOTION_DONE) {
            EXPECT_NE(power, sim::PowerState::Fault);
            if (positionMove) {
                // Standing: at most a settling increment or two over 20 ms
                // (the 1 ms model may take one increment in one step, which
                // reads as 1000 increments/s for that millisecond).
                const int32_t p0 = d.position();
                std::this_thread::sleep_for(milliseconds(20));
                EXPECT_LE(std::abs(d.position() - p0), 2) << "DONE while the drive moves";
            }
        }
    }

    // A motion with an end: the state becomes DONE with the drive on target.
    void expectDoneAt(int32_t node, int32_t target) {
        EXPECT_TRUE(eventually([&] { return state(node) == KORBEX_MOTION_DONE && drive(node).position() == target; },
                               std::chrono::seconds(15)))
            << "node " << node << " at " << drive(node).position() << " of " << target << ", state " << state(node);
    }

    // The cyclic position set-points the drive took (every period): the
    // fastest they moved and the hardest they braked, per second and per
    // second squared.
    struct Commanded {
        double peakSpeed = 0, peakDecel = 0;
    };
    Commanded commandedSetPoints(int32_t node) {
        Commanded c;
        double lastP = 0, lastV = 0;
        int seen = 0;
        const double period = kPeriod / 1000.0;
        for (const auto& e : drive(node).record()) {
            if (e.kind != sim::Event::Kind::SetPoint || e.object != 0x607A00) continue;
            const double p = static_cast<double>(e.value);
            if (seen > 0) {
                const double v = (p - lastP) / period;
                if (seen > 1 && std::fabs(v) < std::fabs(lastV))
                    c.peakDecel = std::max(c.peakDecel, (std::fabs(lastV) - std::fabs(v)) / period);
                c.peakSpeed = std::max(c.peakSpeed, std::fabs(v));
                lastV = v;
            }
            lastP = p;
            ++seen;
        }
        return c;
    }

    testbus::BusRecorder bus_;
    std::unique_ptr<sim::SimDrive> drives_[2];
    bool motorDecelChecked_ = true;
};

std::string delayName(uint32_t ms) { return "sdo" + std::to_string(ms) + "ms"; }

// ---------------------------------------------------------------------------
// Every pair of modes in sequence, the first at speed.

class ModeChange : public MachineSafety, public ::testing::WithParamInterface<std::tuple<Mode, Mode, uint32_t>> {};

TEST_P(ModeChange, AtSpeed) {
    const Mode from = std::get<0>(GetParam()), to = std::get<1>(GetParam());
    start(std::get<2>(GetParam()));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tav_setEnabled(kA, true, kT));
    ASSERT_TRUE(atSpeed(kA, from)) << modeName(from) << " at " << drive(kA).velocity();
    fresh();
    const int32_t here = drive(kA).position();
    command(kA, to, 30000);
    if (endsOnTarget(to)) {
        // Wherever the drive stood when the new motion began: homing makes
        // the position its offset, the others end their distance ahead.
        ASSERT_TRUE(eventually([&] { return state(kA) != KORBEX_MOTION_RUNNING; }, std::chrono::seconds(10)))
            << "still RUNNING at " << drive(kA).position();
        EXPECT_EQ(state(kA), KORBEX_MOTION_DONE);
        EXPECT_TRUE(eventually([&] { return std::abs(drive(kA).velocity()) <= 100; }));
        if (to != Mode::Homing) {
            EXPECT_GT(drive(kA).position(), here) << "the move went backwards";
        }
    } else {
        const double want = torqueMode(to) ? 15000 : 0.97 * kSpeed;
        EXPECT_TRUE(eventually([&] { return drive(kA).velocity() >= want; })) << drive(kA).velocity();
        std::this_thread::sleep_for(milliseconds(300));
        if (torqueMode(to)) {  // the torque ramp may be over
            EXPECT_TRUE(state(kA) == KORBEX_MOTION_RUNNING || state(kA) == KORBEX_MOTION_DONE) << state(kA);
        } else {
            EXPECT_EQ(state(kA), KORBEX_MOTION_RUNNING) << "the axis runs at its velocity";
        }
    }
    expectSafe(kA, std::max(commandedSpeed(from), commandedSpeed(to)));
    expectTruthfulState(kA, endsOnTarget(to));
}

const Mode kFrom[] = {Mode::PP, Mode::PV, Mode::PT, Mode::IP, Mode::CSP, Mode::CSV, Mode::CST};
const Mode kTo[] = {Mode::PP, Mode::PV, Mode::PT, Mode::IP, Mode::CSP, Mode::CSV, Mode::CST, Mode::Homing};

INSTANTIATE_TEST_SUITE_P(Pairs, ModeChange,
                         ::testing::Combine(::testing::ValuesIn(kFrom), ::testing::ValuesIn(kTo),
                                            ::testing::Values(0u, 5u, 20u)),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, Mode, uint32_t>>& info) {
                             return std::string(modeName(std::get<0>(info.param))) + "To" +
                                    modeName(std::get<1>(info.param)) + "_" + delayName(std::get<2>(info.param));
                         });

// ---------------------------------------------------------------------------
// The other rows, each at every SDO delay.

class Machine : public MachineSafety, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        start(GetParam());
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tav_setEnabled(kA, true, kT));
        fresh();
    }
};

// Two axes moving at once, commanded one after the other from one thread:
// both move together, each to its own target, neither disturbed.
TEST_P(Machine, TwoAxesFromOneThread) {
    ASSERT_TRUE(tav_setEnabled(kB, true, kT));
    fresh();
    const int32_t a = drive(kA).position() + 40000, b = drive(kB).position() + 30000;
    tav_syncPositionControl(kA, a, kSpeed, kAcc, kAcc, kPeriod, true, false);
    tav_syncPositionControl(kB, b, kSpeed, kAcc, kAcc, kPeriod, true, false);
    EXPECT_TRUE(eventually([&] { return drive(kA).velocity() > 10000 && drive(kB).velocity() > 10000; }))
        << "not moving together: " << drive(kA).velocity() << ", " << drive(kB).velocity();
    expectDoneAt(kA, a);
    expectDoneAt(kB, b);
    // The host's copy of the position comes with the drive's next actual-value
    // PDO (every 10 ms): the last increments of settling may still be on the way.
    for (int32_t node : {kA, kB})
        EXPECT_TRUE(eventually([&] { return tav_getPosition(node) == drive(node).position(); }))
            << "the host's copy of node " << node << "'s position: " << tav_getPosition(node) << " against "
            << drive(node).position();
    for (int32_t node : {kA, kB}) {
        expectSafe(node, kSpeed);
        expectTruthfulState(node);
    }
}

// The same from two host threads, one axis each, each commanding its axis
// again and again: axis A its velocity, axis B three moves one after the
// other. Neither axis is reset or stopped by the other's commands.
TEST_P(Machine, TwoAxesFromTwoThreads) {
    std::atomic<bool> go{false}, bDone{false};
    std::thread first([&] {
        while (!go.load()) std::this_thread::yield();
        while (!bDone.load()) {
            EXPECT_EQ(tav_profileVelocityControl(kA, kSpeed, kAcc, kAcc, false), 1);
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    std::thread second([&] {
        while (!go.load()) std::this_thread::yield();
        EXPECT_TRUE(tav_setEnabled(kB, true, kT));
        for (int move = 1; move <= 3; ++move) {
            const int32_t b = drive(kB).position() + 10000;
            tav_syncPositionControl(kB, b, kSpeed, kAcc, kAcc, kPeriod, true, false);
            expectDoneAt(kB, b);
        }
        bDone = true;
    });
    go = true;
    second.join();
    first.join();
    EXPECT_GE(drive(kA).velocity(), 0.97 * kSpeed) << "axis A does not run";
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_GE(drive(kA).velocity(), 0.97 * kSpeed) << "axis A no longer runs";
    EXPECT_EQ(state(kA), KORBEX_MOTION_RUNNING);
    for (int32_t node : {kA, kB}) {
        expectSafe(node, kSpeed);
        expectTruthfulState(node, node == kB);
    }
}

// Reading the other axis while one moves: the moving axis goes on
// undisturbed to its target, and each reading is of the axis named.
TEST_P(Machine, GettersOfOneAxisWhileTheOtherMoves) {
    const int32_t a = drive(kA).position() + 40000;
    tav_syncPositionControl(kA, a, kSpeed, kAcc, kAcc, kPeriod, true, false);
    ASSERT_TRUE(eventually([&] { return drive(kA).velocity() > 10000; }));
    const uint32_t deviceType = drive(kB).getU32(0x1000, 0);
    const auto t0 = Clock::now();
    while (testwait::msSince(t0) < 1000) {
        EXPECT_EQ(tav_getDeviceType(kB, kT), deviceType);
        EXPECT_TRUE(tav_getHeartBeat(kB, 200));
        tav_getEnabled(kB, kT);
        EXPECT_EQ(tav_getMaxVelocity(kB, kT), drive(kB).getU32(0x607F, 0));
        EXPECT_EQ(tav_getPosition(kB), drive(kB).position()) << "axis B's position";
        const int32_t seen = tav_getPosition(kA);
        EXPECT_NEAR(seen, drive(kA).position(), 0.05 * kSpeed) << "axis A's position, at most some PDO periods old";
    }
    expectDoneAt(kA, a);
    expectSafe(kA, kSpeed);
    expectTruthfulState(kA);
    EXPECT_EQ(drive(kB).motionStats().peakSpeed, 0) << "axis B moved";
}

// Stopping the other axis while one moves: the moving one runs on.
TEST_P(Machine, StopOfOneAxisWhileTheOtherMoves) {
    ASSERT_TRUE(tav_setEnabled(kB, true, kT));
    tav_syncVelocityControl(kA, kSpeed, kAcc, kAcc, kPeriod, true, false);
    ASSERT_TRUE(eventually([&] { return drive(kA).velocity() >= 0.97 * kSpeed; })) << drive(kA).velocity();
    fresh();
    const int32_t stopped = tav_stopControl(kB);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_GE(drive(kA).velocity(), 0.97 * kSpeed) << "axis A was stopped with B";
    EXPECT_EQ(state(kA), KORBEX_MOTION_RUNNING);
    EXPECT_EQ(drive(kA).powerState(), sim::PowerState::OperationEnabled);
    if (stopped == 1) {
        EXPECT_EQ(drive(kB).powerState(), sim::PowerState::SwitchedOn) << "stopControl's success means Switched on";
    }
    expectSafe(kA, kSpeed);
    expectTruthfulState(kA);
}

// The host's limits, written before a command, are in force during it
// (speed, deceleration, position) and read back the same after it.
TEST_P(Machine, HostLimitsWrittenBeforeACommandAreKept) {
    for (Mode m : {Mode::CSP, Mode::PP}) {
        SCOPED_TRACE(modeName(m));
        const int32_t here = drive(kA).position();
        const int32_t maxPosition = here + 8000;
        EXPECT_EQ(tav_setMaxPosition(kA, maxPosition, kT), 1);
        EXPECT_EQ(tav_setMaxVelocity(kA, 10000, kT), 1);
        EXPECT_EQ(setTorqueLimit(kA, 500, kT), 1);
        EXPECT_EQ(setQuickStopDeceleration(kA, 200000, kT), 1);
        EXPECT_EQ(setFollowingErrorWindow(kA, 5000, kT), 1);
        fresh();
        command(kA, m, 7000);
        EXPECT_TRUE(eventually([&] { return state(kA) != KORBEX_MOTION_RUNNING; }, std::chrono::seconds(15)));
        EXPECT_TRUE(eventually([&] { return drive(kA).velocity() == 0; }));
        EXPECT_LE(drive(kA).position(), maxPosition) << "beyond the maximum position";
        EXPECT_EQ(tav_getMaxPosition(kA, kT), maxPosition);
        EXPECT_EQ(tav_getMaxVelocity(kA, kT), 10000u);
        EXPECT_EQ(getTorqueLimit(kA, kT), 500);
        EXPECT_EQ(getQuickStopDeceleration(kA, kT), 200000u);
        EXPECT_EQ(getFollowingErrorWindow(kA, kT), 5000u);
        EXPECT_EQ(drive(kA).getI32(0x607D, 2), maxPosition) << "the drive's own";
        expectSafe(kA, 10000);
        expectTruthfulState(kA);
    }
}

// freeDLL during a move (the motion layer's and the plain one): the drive
// is brought to a stop, on its ramps.
TEST_P(Machine, FreeDllDuringAMoveStopsTheDrive) {
    struct Stop {
        const char* name;
        void (*free)();
    };
    bool first = true;
    for (const Stop& stop : {Stop{"tav_freeDLL", tav_freeDLL}, Stop{"freeDLL", freeDLL}}) {
        SCOPED_TRACE(stop.name);
        if (!first) {  // the library again, the drives booted and enabled
            ASSERT_TRUE(tav_initDLL(500));
            ASSERT_TRUE(eventually([&] { return tav_setEnabled(kA, true, kT); }, std::chrono::seconds(5)));
        }
        first = false;
        tav_syncVelocityControl(kA, kSpeed, kAcc, kAcc, kPeriod, true, false);
        ASSERT_TRUE(eventually([&] { return drive(kA).velocity() >= 0.97 * kSpeed; })) << drive(kA).velocity();
        fresh();
        stop.free();
        // Brought to rest by the master before it went, not left to the
        // drive's own reaction to the lost master.
        EXPECT_LE(std::abs(drive(kA).velocity()), 100) << "still moving when the library stopped";
        EXPECT_TRUE(eventually([&] { return drive(kA).velocity() == 0; }, std::chrono::seconds(3)))
            << "runs on at " << drive(kA).velocity();
        expectSafe(kA, kSpeed);
    }
}

// The host gone without a word (its adapter silent, as when the host
// process dies): the drive's own supervision of the master stops it.
TEST_P(Machine, LostMasterStopsTheDrive) {
    for (Mode m : {Mode::CSV, Mode::PV}) {
        SCOPED_TRACE(modeName(m));
        ASSERT_TRUE(atSpeed(kA, m)) << drive(kA).velocity();
        fresh();
        standin::setDeviceLost(true);
        EXPECT_TRUE(eventually([&] { return drive(kA).velocity() == 0; }, std::chrono::seconds(5)))
            << "runs on at " << drive(kA).velocity();
        expectSafe(kA, kSpeed);
        standin::setDeviceLost(false);
        ASSERT_TRUE(eventually([&] { return tav_getDeviceType(kA, kT) == drive(kA).getU32(0x1000, 0); }))
            << "the library does not talk again after the adapter came back";
        if (drive(kA).powerState() == sim::PowerState::Fault) {
            EXPECT_TRUE(eventually([&] { return korbex_faultReset(kA, 2000) == 1; }));
        }
    }
}

// A warning EMCY (CAN error passive) from a healthy drive: the motion goes
// on to its target.
TEST_P(Machine, WarningEmcyOfAHealthyDriveIsNoStop) {
    const int32_t a = drive(kA).position() + 40000;
    tav_syncPositionControl(kA, a, kSpeed, kAcc, kAcc, kPeriod, true, false);
    ASSERT_TRUE(eventually([&] { return drive(kA).velocity() > 10000; }));
    bus_.send("082#2081110000000000");  // 0x8120, error register: generic, communication
    expectDoneAt(kA, a);
    expectSafe(kA, kSpeed);
    expectTruthfulState(kA);
}

// A drive fault during a move, with and without its EMCY (EMCY COB-ID not
// valid): the host's state says so within a second or two, and the drive
// brakes on its fault reaction.
TEST_P(Machine, DriveFaultWithAndWithoutEmcy) {
    struct Case {
        Mode mode;
        bool emcy;
    };
    for (const Case& c : {Case{Mode::CSP, true}, Case{Mode::CSP, false}, Case{Mode::PP, false}, Case{Mode::CSV, false}}) {
        SCOPED_TRACE(::testing::Message() << modeName(c.mode) << (c.emcy ? " with" : " without") << " EMCY");
        drive(kA).setValue(0x1014, 0, (c.emcy ? 0 : 0x80000000u) | (0x80u + kA));
        command(kA, c.mode, 1000000);
        ASSERT_TRUE(eventually([&] { return drive(kA).velocity() > 10000; }));
        fresh();
        drive(kA).raiseFault(0x5530);
        EXPECT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_STOPPED_DRIVE_FAULT; }, std::chrono::seconds(2)))
            << "state " << state(kA);
        EXPECT_TRUE(eventually([&] { return drive(kA).velocity() == 0; }));
        expectSafe(kA, kSpeed);
        expectTruthfulState(kA);
        ASSERT_EQ(korbex_faultReset(kA, 2000), 1);
    }
}

// The master's SYNC re-armed during a cyclic move (the SYNC COB-ID written
// again: the next SYNC comes up to two periods after the last): set-points
// go on in step with the SYNCs, the axis at its speed.
TEST_P(Machine, SyncGapDuringACyclicMove) {
    const int32_t a = drive(kA).position() + 60000;
    tav_syncPositionControl(kA, a, kSpeed, kAcc, kAcc, kPeriod, true, false);
    ASSERT_TRUE(eventually([&] { return drive(kA).velocity() >= 0.97 * kSpeed; })) << drive(kA).velocity();
    for (int gap = 0; gap < 5; ++gap) {
        std::this_thread::sleep_for(milliseconds(100));
        setLocalSyncCOBID(0x80);
        setLocalSyncCOBID(0x40000080);
    }
    expectDoneAt(kA, a);
    expectSafe(kA, kSpeed);
    expectTruthfulState(kA);
}

// A profile position move is DONE once the drive reports its target reached,
// not before and not a second later; interpolated position on a drive that
// takes its data only on SYNC, sent none, is no DONE.
TEST_P(Machine, StateFollowsTheDrive) {
    const int32_t a = drive(kA).position() + 20000;
    ASSERT_EQ(tav_profilePositionControl(kA, a, kSpeed, kAcc, kAcc, false, true, false), 1);
    ASSERT_TRUE(eventually([&] { return drive(kA).position() == a && (drive(kA).statusword() & 0x0400); }));
    EXPECT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_DONE; }, milliseconds(700))) << state(kA);
    expectSafe(kA, kSpeed);

    const int32_t from = drive(kA).position();
    tav_interpolatePositionControl(kA, from + 20000, kSpeed, kAcc, kAcc, kPeriod, 0, false);
    EXPECT_TRUE(eventually([&] { return state(kA) != KORBEX_MOTION_RUNNING || drive(kA).position() != from; },
                           std::chrono::seconds(5)));
    std::this_thread::sleep_for(milliseconds(1500));
    if (drive(kA).position() == from) {
        EXPECT_NE(state(kA), KORBEX_MOTION_DONE) << "DONE without having moved";
    } else {
        expectDoneAt(kA, from + 20000);
    }
    expectTruthfulState(kA);
}

// tav_stopControl of a moving axis: a quick stop on the drive's own ramp,
// ending in Switched on (power stage on, operation not enabled).
TEST_P(Machine, StopControlEndsInSwitchedOn) {
    for (Mode m : {Mode::CSP, Mode::PV}) {
        SCOPED_TRACE(modeName(m));
        ASSERT_TRUE(atSpeed(kA, m)) << drive(kA).velocity();
        fresh();
        EXPECT_EQ(tav_stopControl(kA), 1);
        EXPECT_TRUE(eventually([&] { return drive(kA).velocity() == 0; }));
        EXPECT_TRUE(eventually([&] { return drive(kA).powerState() == sim::PowerState::SwitchedOn; }))
            << sim::powerStateName(drive(kA).powerState());
        EXPECT_TRUE(tav_getEnabled(kA, kT));
        EXPECT_EQ(state(kA), KORBEX_MOTION_STOPPED_BY_HOST);
        expectSafe(kA, kSpeed);
    }
}

// tav_stopControl with a node id that names no drive: refused at once, no
// request on the bus, and the moving axis runs on.
TEST_P(Machine, StopControlOfNoNodeIsRefusedAtOnce) {
    tav_syncVelocityControl(kA, kSpeed, kAcc, kAcc, kPeriod, true, false);
    ASSERT_TRUE(eventually([&] { return drive(kA).velocity() >= 0.97 * kSpeed; })) << drive(kA).velocity();
    fresh();
    for (int32_t node : {0, 128, 255, 257, -1}) {
        SCOPED_TRACE(node);
        bus_.clear();
        const auto t0 = Clock::now();
        EXPECT_EQ(tav_stopControl(node), 0);
        EXPECT_LT(testwait::msSince(t0), 500);
        for (const auto& f : bus_.frames()) {
            // The moving axis's own traffic aside, nothing to any node.
            EXPECT_FALSE(f.id >= 0x600 && f.id <= 0x6FF && f.id != 0x600u + kA) << "SDO request " << testbus::toCandump(f);
            EXPECT_NE(f.id, 0x000u) << "NMT " << testbus::toCandump(f);
        }
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_GE(drive(kA).velocity(), 0.97 * kSpeed);
    EXPECT_EQ(state(kA), KORBEX_MOTION_RUNNING);
    expectSafe(kA, kSpeed);
}

INSTANTIATE_TEST_SUITE_P(Rows, Machine, ::testing::Values(0u, 5u, 20u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) { return delayName(info.param); });

// ---------------------------------------------------------------------------
// Degenerate arguments: refused (0, nothing moves, no DONE), or used in the
// sound form the row names.

struct Degenerate {
    const char* name;
    std::function<int32_t(int32_t node, int32_t here)> run;  // the command's result, 1 for commands without one
    bool refused;
    // The drive trips on a deceleration beyond its quick stop deceleration.
    // Off where the row holds the set-points the library sends to the limits
    // instead (the drive's 1 ms model turns the machine's own SYNC jitter
    // into deceleration in proportion to the speed).
    bool driveTrips = true;
    // Where the set-points carry the limits: the fastest and the hardest
    // braking they may command.
    double setPointSpeed = 0, setPointDecel = 0;
};

class DegenerateArguments : public MachineSafety,
                            public ::testing::WithParamInterface<std::tuple<Degenerate, uint32_t>> {};

TEST_P(DegenerateArguments, RefusedOrSound) {
    const Degenerate& c = std::get<0>(GetParam());
    start(std::get<1>(GetParam()), c.driveTrips);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tav_setEnabled(kA, true, kT));
    // A finished move before: its DONE must not stand for the refused one.
    const int32_t first = drive(kA).position() + 2000;
    ASSERT_EQ(tav_profilePositionControl(kA, first, kSpeed, kAcc, kAcc, false, true, false), 1);
    expectDoneAt(kA, first);
    fresh();
    const int32_t result = c.run(kA, first);
    if (c.refused) {
        EXPECT_EQ(result, 0) << "accepted";
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_EQ(drive(kA).position(), first) << "moved";
        EXPECT_NE(state(kA), KORBEX_MOTION_RUNNING);
        EXPECT_NE(state(kA), KORBEX_MOTION_DONE) << "the earlier move's DONE stands for the refused command";
    }
    expectSafe(kA, 100000);
    expectTruthfulState(kA);
    if (c.setPointSpeed > 0) {
        // One increment of rounding per set-point: 500 increments/s at 2 ms,
        // and twice that per period in a change of speed.
        const Commanded k = commandedSetPoints(kA);
        std::printf("[ figures  ] set-points: peak speed %.0f, peak decel %.0f\n", k.peakSpeed, k.peakDecel);
        EXPECT_LE(k.peakSpeed, c.setPointSpeed + 500) << "set-points faster than the speed";
        EXPECT_LE(k.peakDecel, c.setPointDecel + 500000) << "set-points braking beyond 0x60C6";
    }
}

int32_t ptWithSlope(int32_t node, float slope) { return tav_profileTorqueControl(node, 20, slope, false); }

const Degenerate kDegenerate[] = {
    {"TorqueSlopeNegativeIsItsMagnitude",
     [](int32_t node, int32_t) {
         const int32_t r = ptWithSlope(node, -100.0f);
         EXPECT_EQ(r, 1);
         EXPECT_TRUE(eventually([&] { return getTorqueSlope(node, kT) != 0; }));
         EXPECT_EQ(getTorqueSlope(node, kT), 100u) << "the slope's magnitude";
         tav_stopControl(node);
         return r;
     },
     false},
    {"TorqueSlopeNaN", [](int32_t node, int32_t) { return ptWithSlope(node, std::numeric_limits<float>::quiet_NaN()); },
     true},
    {"TorqueSlopeInfinite", [](int32_t node, int32_t) { return ptWithSlope(node, std::numeric_limits<float>::infinity()); },
     true},
    {"ProfilePositionVelocityZero",
     [](int32_t node, int32_t here) { return tav_profilePositionControl(node, here + 5000, 0, kAcc, kAcc, false, true, false); },
     true},
    {"ProfilePositionAccelerationZero",
     [](int32_t node, int32_t here) { return tav_profilePositionControl(node, here + 5000, kSpeed, 0, kAcc, false, true, false); },
     true},
    {"ProfileVelocityAccelerationZero",
     [](int32_t node, int32_t) { return tav_profileVelocityControl(node, kSpeed, 0, kAcc, false); }, true},
    {"CyclicPositionPeriodZero",
     [](int32_t node, int32_t here) {
         tav_syncPositionControl(node, here + 5000, kSpeed, kAcc, kAcc, 0, true, false);
         return 0;
     },
     true},
    {"CyclicPositionPeriod256",
     [](int32_t node, int32_t here) {
         tav_syncPositionControl(node, here + 5000, kSpeed, kAcc, kAcc, 256, true, false);
         return 0;
     },
     true},
    // 10^8 increments/s^2 on a drive whose machine builder set its maximum
    // acceleration and deceleration (0x60C5, 0x60C6) to 2 * 10^6: the
    // set-points keep to them and to the speed, the move goes forward only
    // and ends on target. At 100000 increments/s a SYNC 100 us late already
    // moves the drive's demand by 10 increments, which its 1 ms model shows
    // as braking at several 10^6: the set-points carry the limits here, the
    // drive's record the rest (power, speed, steps).
    {"CyclicPositionAtTenToTheEight",
     [](int32_t node, int32_t here) {
         EXPECT_EQ(setMaxAcceleration(static_cast<uint8_t>(node), 2000000, kT), 1);
         EXPECT_EQ(setMaxDeceleration(static_cast<uint8_t>(node), 2000000, kT), 1);
         tav_syncPositionControl(node, here + 100000, 100000, 100000000, 100000000, kPeriod, true, false);
         EXPECT_TRUE(eventually([&] { return korbex_motionState(node) == KORBEX_MOTION_DONE; }, std::chrono::seconds(15)))
             << korbex_motionState(node);
         EXPECT_TRUE(eventually([&] { return tav_getPosition(node) == here + 100000; })) << tav_getPosition(node);
         return 1;
     },
     false, false, 100000, 2000000},
};

INSTANTIATE_TEST_SUITE_P(Cases, DegenerateArguments,
                         ::testing::Combine(::testing::ValuesIn(kDegenerate), ::testing::Values(0u, 5u, 20u)),
                         [](const ::testing::TestParamInfo<std::tuple<Degenerate, uint32_t>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + delayName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace e2e
