// The motion layer on two strict simulated drives at once (Reset Node
// restores power-on values, a lost master faults the drive), with SDO
// answers after 0, 5 and 20 ms. Each case asserts what the drives' own
// record shows: never unpowered while moving, no deceleration beyond the
// quick stop limit (in the cyclic modes: none commanded, as the model's
// own motor also jerks when a SYNC lands a little late), no speed beyond
// the commanded one, each axis untouched by commands for the other, and a
// motion state that matches what the drive did.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "korbex.h"
#include "korbex/ext_motion.h"
#include "sim/drive.h"
#include "support/bus_recorder.h"
#include "support/eventually.h"
#include "e2e/tsan_qt.h"

namespace e2e {
namespace {

using testwait::eventually;
using Clock = std::chrono::steady_clock;

// Node 1 is the stand-in's own drive; these are two others.
constexpr int32_t kA = 3;
constexpr int32_t kB = 4;
constexpr int32_t kT = 300;
constexpr int32_t kSpeed = 20000;
constexpr int32_t kAcc = 100000;
constexpr int32_t kFar = 100000000;

std::string name(int32_t s) {
    switch (s) {
    case KORBEX_MOTION_IDLE: return "IDLE";
    case KORBEX_MOTION_RUNNING: return "RUNNING";
    case KORBEX_MOTION_DONE: return "DONE";
    case KORBEX_MOTION_STOPPED_BY_HOST: return "STOPPED_BY_HOST";
    case KORBEX_MOTION_STOPPED_DRIVE_FAULT: return "STOPPED_DRIVE_FAULT";
    case KORBEX_MOTION_STOPPED_NO_SYNC: return "STOPPED_NO_SYNC";
    case KORBEX_MOTION_STOPPED_SEND_FAILED: return "STOPPED_SEND_FAILED";
    case KORBEX_MOTION_REFUSED: return "REFUSED";
    case KORBEX_MOTION_STOPPED_NOT_FOLLOWING: return "STOPPED_NOT_FOLLOWING";
    default: return std::to_string(s);
    }
}

// The motions a row starts, each at kSpeed toward the positive side.
enum class Mode { PP, PV, CSP, CSV };
const char* modeName(Mode m) {
    switch (m) {
    case Mode::PP: return "pp";
    case Mode::PV: return "pv";
    case Mode::CSP: return "csp";
    case Mode::CSV: return "csv";
    }
    return "?";
}

class Axes : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(tav_initDLL(500));
        for (int32_t n : {kA, kB}) {
            sim::Options o = sim::personality("strict");
            o.replyDelayMs = GetParam();
            drives_.push_back(std::make_unique<sim::SimDrive>(static_cast<uint8_t>(n), o));
        }
        for (auto& d : drives_)
            ASSERT_TRUE(d->waitFor([](const sim::Event& e) {
                return e.kind == sim::Event::Kind::Nmt && e.value == static_cast<int64_t>(sim::NmtState::PreOperational);
            })) << "no boot-up";
    }
    void TearDown() override {
        tav_freeDLL();
        drives_.clear();
    }

    sim::SimDrive& drive(int32_t n) { return *drives_[n == kA ? 0 : 1]; }
    double quickStopLimit(int32_t n) { return 1.25 * drive(n).getU32(0x6085, 0); }

    void start(int32_t n, Mode m, int32_t speed = kSpeed) {
        const int32_t target = speed > 0 ? kFar : -kFar;
        const uint32_t v = static_cast<uint32_t>(std::abs(speed));
        switch (m) {
        case Mode::PP: ASSERT_EQ(tav_profilePositionControl(n, target, v, kAcc, kAcc, false, false, false), 1); break;
        case Mode::PV: ASSERT_EQ(tav_profileVelocityControl(n, speed, kAcc, kAcc, false), 1); break;
        case Mode::CSP: tav_syncPositionControl(n, target, static_cast<int32_t>(v), kAcc, kAcc, 2, true, false); break;
        case Mode::CSV: tav_syncVelocityControl(n, speed, kAcc, kAcc, 2, true, false); break;
        }
    }
    bool atSpeed(int32_t n, int32_t speed = kSpeed) {
        return eventually([&] { return std::abs(drive(n).velocity() - speed) <= std::abs(speed) / 50; });
    }
    void clearStats(int32_t n) {
        drive(n).clearMotionStats();
        drive(n).clearRecord();
    }
    // The largest deceleration the cyclic set-points the drive took since
    // clearStats commanded (2 ms apart), increments/s^2.
    double commandedPeakDecel(int32_t n, double* peakSpeed = nullptr) {
        double peak = 0, lastV = 0, lastP = 0, fastest = 0;
        bool haveP = false, haveV = false, cyclicMode = true;
        for (const auto& e : drive(n).record()) {
            if (e.kind == sim::Event::Kind::Mode) cyclicMode = e.value == 8 || e.value == 9;
            if (e.kind == sim::Event::Kind::Mode) haveP = haveV = false;
            if (e.kind != sim::Event::Kind::SetPoint || !cyclicMode) continue;
            double v;
            if (e.object == 0x60FF00) {
                v = static_cast<double>(e.value);
            } else if (e.object == 0x607A00) {
                const double p = static_cast<double>(e.value);
                const bool first = !haveP;
                v = first ? 0 : (p - lastP) / 0.002;
                lastP = p;
                haveP = true;
                if (first) continue;
            } else {
                continue;
            }
            if (haveV && std::fabs(v) < std::fabs(lastV)) peak = std::max(peak, (std::fabs(lastV) - std::fabs(v)) / 0.002);
            fastest = std::max(fastest, std::fabs(v));
            lastV = v;
            haveV = true;
        }
        if (peakSpeed) *peakSpeed = fastest;
        return peak;
    }
    // The record of a drive never shows it unpowered while moving, braking
    // harder than its quick stop, or faster than speed. Where the drive took
    // cyclic set-points, what they commanded counts (one increment of
    // rounding per period beside the limits): the model's motor follows each
    // SYNC as it comes, so a SYNC a little late on a loaded machine jerks it
    // whatever the set-points.
    void expectHealthy(int32_t n, double speed = kSpeed) {
        const sim::MotionStats s = drive(n).motionStats();
        double commandedSpeed = 0;
        const double commanded = commandedPeakDecel(n, &commandedSpeed);
        const bool cyclic = commandedSpeed > 0;
        std::printf("[ figures  ] node %d: unpowered moving %u ms, peak decel %.0f, peak speed %.0f, oversize %u; "
                    "set-points: peak decel %.0f, peak speed %.0f\n",
                    n, s.unpoweredMovingMs, s.peakDecel, s.peakSpeed, s.oversizeSteps, commanded, commandedSpeed);
        EXPECT_EQ(s.unpoweredMovingMs, 0u) << "moved unpowered";
        EXPECT_LE(cyclic ? commanded : s.peakDecel, quickStopLimit(n) + (cyclic ? 500000 : 0)) << "crash stop";
        EXPECT_LE(cyclic ? commandedSpeed : s.peakSpeed, speed * 1.02 + (cyclic ? 500 : 0)) << "faster than commanded";
        EXPECT_NE(drive(n).powerState(), sim::PowerState::Fault);
    }
    int32_t state(int32_t n) { return korbex_motionState(n); }

    testbus::BusRecorder bus_;
    std::vector<std::unique_ptr<sim::SimDrive>> drives_;
};

INSTANTIATE_TEST_SUITE_P(SdoDelay, Axes, ::testing::Values(0u, 5u, 20u),
                         [](const auto& info) { return "sdo" + std::to_string(info.param) + "ms"; });

// A command in another mode (or the same one) while the drive runs at
// speed: the drive changes mode without losing its power stage and without
// a crash stop, and then runs the new motion.
TEST_P(Axes, ModeChangeAtSpeedKeepsThePowerStageAndBrakesSoftly) {
    const Mode modes[] = {Mode::PP, Mode::PV, Mode::CSP, Mode::CSV};
    for (Mode from : modes) {
        for (Mode to : modes) {
            SCOPED_TRACE(std::string(modeName(from)) + " -> " + modeName(to));
            std::printf("[ row      ] %s -> %s\n", modeName(from), modeName(to));
            start(kA, from);
            ASSERT_TRUE(atSpeed(kA)) << drive(kA).velocity();
            clearStats(kA);
            start(kA, to);
            ASSERT_TRUE(atSpeed(kA)) << drive(kA).velocity() << ", state " << name(state(kA));
            EXPECT_EQ(state(kA), KORBEX_MOTION_RUNNING);
            expectHealthy(kA);
            ASSERT_EQ(tav_stopControl(kA), 1);
            EXPECT_EQ(drive(kA).powerState(), sim::PowerState::SwitchedOn);
            if (HasFailure()) return;
        }
    }
}

// Commands, getters and stops of one axis leave the other running as it
// was; each axis has its own set-points.
TEST_P(Axes, OneAxisNeverDisturbsTheOther) {
    start(kA, Mode::PV);
    ASSERT_TRUE(atSpeed(kA));
    clearStats(kA);
    start(kB, Mode::PV, -kSpeed);
    ASSERT_TRUE(atSpeed(kB, -kSpeed));
    EXPECT_NEAR(tav_getPosition(kA), drive(kA).position(), kSpeed / 10);
    EXPECT_NEAR(tav_getVelocity(kA), kSpeed, kSpeed / 50);
    EXPECT_NEAR(tav_getPosition(kB), drive(kB).position(), kSpeed / 10);
    EXPECT_EQ(tav_stopControl(kB), 1);
    EXPECT_TRUE(atSpeed(kA));
    ASSERT_EQ(tav_stopControl(kA), 1);

    // Cyclic position on A while B is read and stopped.
    tav_syncPositionControl(kA, drive(kA).position() + 30000, kSpeed, kAcc, kAcc, 2, true, false);
    ASSERT_TRUE(atSpeed(kA));
    clearStats(kA);
    EXPECT_NE(tav_getDeviceType(kB, kT), 0u);
    EXPECT_EQ(tav_stopControl(kB), 1);
    EXPECT_EQ(tav_getPosition(kB), drive(kB).position());
    EXPECT_TRUE(atSpeed(kA));
    expectHealthy(kA);
    EXPECT_LE(commandedPeakDecel(kA), 1.1 * kAcc + 500000) << "A braked harder than its own profile";
    EXPECT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_DONE; })) << name(state(kA));
}

// Two axes in cyclic position at once, commanded from two threads, each to
// its own target on the same SYNC.
TEST_P(Axes, TwoAxesMoveAtOnceFromTwoThreads) {
    const int32_t a0 = drive(kA).position(), b0 = drive(kB).position();
    std::thread other([&] { tav_syncPositionControl(kB, b0 - 25000, kSpeed, kAcc, kAcc, 2, true, false); });
    tav_syncPositionControl(kA, a0 + 40000, kSpeed, kAcc, kAcc, 2, true, false);
    other.join();
    ASSERT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_DONE && state(kB) == KORBEX_MOTION_DONE; }))
        << name(state(kA)) << " " << name(state(kB));
    EXPECT_TRUE(eventually([&] { return drive(kA).position() == a0 + 40000 && drive(kB).position() == b0 - 25000; }))
        << drive(kA).position() << " " << drive(kB).position();
    for (int32_t n : {kA, kB}) expectHealthy(n);
}

// The host's limits survive every command, and the motion keeps to them.
TEST_P(Axes, TheHostsLimitsAreKept) {
    ASSERT_EQ(tav_setMaxPosition(kA, 80000, kT), 1);
    const uint32_t maxVel = 10000, torque = 2000, quickStop = 400000, window = 5000;
    ASSERT_EQ(setMaxProfileVelocity(kA, maxVel, kT), 1);
    ASSERT_EQ(writeSDO(kA, 0x6072, 0, 0x06, &torque, 2, kT), 1);
    ASSERT_EQ(writeSDO(kA, 0x6085, 0, 0x07, &quickStop, 4, kT), 1);
    ASSERT_EQ(writeSDO(kA, 0x6065, 0, 0x07, &window, 4, kT), 1);
    clearStats(kA);
    tav_syncPositionControl(kA, 30000, kSpeed, kAcc, kAcc, 2, true, false);
    ASSERT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_DONE; })) << name(state(kA));
    EXPECT_EQ(korbex_motionLimited(kA) & 1, 1) << "the velocity limit is reported";
    ASSERT_EQ(tav_profilePositionControl(kA, 60000, kSpeed, kAcc, kAcc, false, false, false), 1);
    ASSERT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_DONE; })) << name(state(kA));
    EXPECT_TRUE(eventually([&] { return drive(kA).position() == 60000; })) << drive(kA).position();
    expectHealthy(kA, maxVel);
    EXPECT_EQ(tav_getMaxPosition(kA, kT), 80000);
    EXPECT_EQ(tav_getMaxVelocity(kA, kT), maxVel);
    EXPECT_EQ(drive(kA).getU32(0x6072, 0), torque);
    EXPECT_EQ(drive(kA).getU32(0x6085, 0), quickStop);
    EXPECT_EQ(drive(kA).getU32(0x6065, 0), window);
    for (const auto& f : bus_.frames()) EXPECT_FALSE(f.id == 0 && f.data[0] == 0x81 && f.data[1] != 0) << "NMT reset";
}

// The master gone without a word (a crash: the board closed under the
// motion): the drive's own reaction to the lost guarding stops it, in about
// the guard time times the life time factor (300 ms) plus its braking.
// tav_freeDLL brings the drive to rest before it closes.
TEST_P(Axes, ALostMasterStopsTheDrive) {
    start(kA, Mode::CSV);
    ASSERT_TRUE(atSpeed(kA));
    clearStats(kA);
    const auto lost = Clock::now();
    freeDLL();
    ASSERT_TRUE(eventually([&] { return drive(kA).velocity() == 0; }, std::chrono::seconds(5))) << drive(kA).velocity();
    std::printf("[ figures  ] stopped %lld ms after the master went\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count()));
    EXPECT_EQ(drive(kA).motionStats().unpoweredMovingMs, 0u);

    drive(kA).clearRecord();
    ASSERT_TRUE(tav_initDLL(500));
    ASSERT_TRUE(drive(kA).waitFor([](const sim::Event& e) {
        return e.kind == sim::Event::Kind::Nmt && e.value == static_cast<int64_t>(sim::NmtState::PreOperational);
    }));
    ASSERT_EQ(korbex_faultReset(kA, 1000), 1);
    start(kA, Mode::PV);
    ASSERT_TRUE(atSpeed(kA));
    clearStats(kA);
    tav_freeDLL();
    EXPECT_EQ(drive(kA).velocity(), 0) << "tav_freeDLL left the drive running";
    expectHealthy(kA);
}

// What the host reads as the motion state is what the drive did: DONE only
// at the target, a warning EMCY is no fault, a fault is one with or without
// EMCY, a refused command is refused.
TEST_P(Axes, MotionStateTellsTheTruth) {
    ASSERT_EQ(tav_profilePositionControl(kA, 20000, kSpeed, kAcc, kAcc, false, false, false), 1);
    EXPECT_EQ(state(kA), KORBEX_MOTION_RUNNING);
    ASSERT_TRUE(eventually([&] { return state(kA) != KORBEX_MOTION_RUNNING; })) << name(state(kA));
    EXPECT_EQ(state(kA), KORBEX_MOTION_DONE);
    EXPECT_TRUE(eventually([&] { return drive(kA).position() == 20000; })) << drive(kA).position();

    // A warning (CAN error passive) while the drive is healthy.
    tav_syncPositionControl(kA, 100000, kSpeed, kAcc, kAcc, 2, true, false);
    ASSERT_TRUE(atSpeed(kA)) << drive(kA).velocity() << " " << name(state(kA)) << " at " << drive(kA).position() << " error " << std::hex << drive(kA).getU32(0x603F, 0) << " fe " << std::dec << drive(kA).getU32(0x6065, 0);
    clearStats(kA);
    bus_.send("083#2081110000000000");
    ASSERT_TRUE(eventually([&] { return state(kA) != KORBEX_MOTION_RUNNING; })) << name(state(kA));
    EXPECT_EQ(state(kA), KORBEX_MOTION_DONE);
    // Done within the position window at rest; it settles on the increment.
    EXPECT_NEAR(drive(kA).position(), 100000, 10);
    EXPECT_TRUE(eventually([&] { return drive(kA).position() == 100000; })) << drive(kA).position();
    expectHealthy(kA);

    // A fault while moving.
    tav_syncVelocityControl(kA, kSpeed, kAcc, kAcc, 2, true, false);
    ASSERT_TRUE(atSpeed(kA));
    drive(kA).raiseFault(0x5530);
    EXPECT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_STOPPED_DRIVE_FAULT; })) << name(state(kA));
    ASSERT_EQ(korbex_faultReset(kA, 1000), 1);

    // Refused commands: a state of their own.
    EXPECT_EQ(tav_profilePositionControl(kA, 1000, 0, kAcc, kAcc, false, false, false), 0);
    EXPECT_EQ(state(kA), KORBEX_MOTION_REFUSED);
    tav_syncPositionControl(kA, 1000, kSpeed, 0, kAcc, 2, true, false);
    EXPECT_EQ(state(kA), KORBEX_MOTION_REFUSED);
    tav_syncPositionControl(kA, 1000, kSpeed, kAcc, kAcc, 256, true, false);
    EXPECT_EQ(state(kA), KORBEX_MOTION_REFUSED);
    tav_syncTorqueControl(kA, 100, NAN, 2, true, false);
    EXPECT_EQ(state(kA), KORBEX_MOTION_REFUSED);

    // Interpolated position on a drive that takes its data only on SYNC,
    // with no SYNC: it does not move, and the state says so.
    ASSERT_EQ(tav_stopControl(kA), 1);
    const int32_t here = drive(kA).position();
    tav_interpolatePositionControl(kA, here + 20000, kSpeed, kAcc, kAcc, 2, 0, false);
    EXPECT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_STOPPED_NOT_FOLLOWING; })) << name(state(kA));
    EXPECT_EQ(drive(kA).position(), here);
}

// A new target in the same mode goes on from the set-point: SYNC and PDOs
// are left as they are, and the drive neither stalls nor jumps.
TEST_P(Axes, ContinuingInTheSameModeLeavesSyncAndPdosAlone) {
#if defined(__SANITIZE_THREAD__)
    // Three new targets of a 2 ms cyclic stream 100 ms apart: under
    // ThreadSanitizer the feed falls behind the strict drive's following-error
    // window and the drive faults. The 64-bit and ASan stages run it.
    GTEST_SKIP() << "needs the set-point stream in real time, which ThreadSanitizer slows too much";
#endif
    tav_syncPositionControl(kA, 200000, kSpeed, kAcc, kAcc, 2, true, false);
    ASSERT_TRUE(atSpeed(kA));
    clearStats(kA);
    bus_.clear();
    for (int32_t target : {300000, 250000, 400000}) {
        tav_syncPositionControl(kA, target, kSpeed, kAcc, kAcc, 2, true, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_DONE; }, std::chrono::seconds(30))) << name(state(kA));
    EXPECT_TRUE(eventually([&] { return drive(kA).position() == 400000; })) << drive(kA).position();
    expectHealthy(kA);
    EXPECT_LE(commandedPeakDecel(kA), 1.1 * kAcc + 500000);
    for (const auto& f : bus_.frames()) {
        if (f.id != 0x600u + kA || f.len != 8 || (f.data[0] & 0xE0) != 0x20) continue;
        const unsigned index = f.data[1] | f.data[2] << 8;
        EXPECT_FALSE(index >= 0x1400 && index < 0x1C00) << "PDO reconfigured: " << std::hex << index;
        EXPECT_NE(index, 0x6060u) << "mode written again";
    }
}

// Set-points follow the SYNCs the master sent: a long cruise never steps
// beyond the speed, and a gap in SYNC does not make the drive catch up.
// Every gap between the SYNCs the drive takes has to stay within its own
// bridging of missing set-points (8 ms), beyond which the strict drive
// faults by design: a try where a loaded machine made one longer (the
// deliberate gap, or any other) proves nothing and is made again.
TEST_P(Axes, SetPointsAreCountedInSyncs) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the stream of 1 ms set-points itself has gaps
    // beyond the drive's bridging in most tries, and with a 6.6 ms gap the
    // strict drive still met its following-error limit once the slowed feed
    // resumed. The 64-bit and ASan stages run it.
    GTEST_SKIP() << "needs the set-point stream in real time, which ThreadSanitizer slows too much";
#endif
    auto longestSyncGapMs = [&] {
        double longest = 0, last = -1;
        for (const auto& e : drive(kA).record()) {
            if (e.kind != sim::Event::Kind::Received || e.frame.id != 0x080 || e.frame.ext || e.frame.rtr) continue;
            const double at = static_cast<double>(e.timeUs) / 1000.0;
            if (last >= 0) longest = std::max(longest, at - last);
            last = at;
        }
        return longest;
    };
    for (int attempt = 1;; ++attempt) {
        const int32_t target = drive(kA).position() + 80000;
        tav_syncPositionControl(kA, target, kSpeed, kAcc, kAcc, 1, true, false);
        ASSERT_TRUE(atSpeed(kA));
        clearStats(kA);
        setLocalSyncCOBID(0x80);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        setLocalSyncCOBID(0x40000080);
        const bool done = eventually([&] { return state(kA) == KORBEX_MOTION_DONE; });
        const double gap = longestSyncGapMs();
        if (gap <= 7.0) {
            ASSERT_TRUE(done) << name(state(kA)) << ", drive error 0x" << std::hex << drive(kA).getU32(0x603F, 0)
                              << std::dec << ", longest SYNC gap " << gap << " ms";
            EXPECT_TRUE(eventually([&] { return drive(kA).position() == target; })) << drive(kA).position();
            expectHealthy(kA);
            return;
        }
        std::printf("[ figures  ] try %d: longest SYNC gap %.1f ms, longer than the drive bridges (%s)\n", attempt,
                    gap, name(state(kA)).c_str());
        if (attempt == 5) {
            GTEST_SKIP() << "a SYNC gap over 7 ms in each of 5 tries: the machine is too loaded";
        }
        ASSERT_TRUE(eventually([&] { return state(kA) != KORBEX_MOTION_RUNNING; }, std::chrono::seconds(30)));
        if (drive(kA).powerState() == sim::PowerState::Fault) {
            ASSERT_EQ(korbex_faultReset(kA, 1000), 1);
        }
    }
}

// Degenerate arguments: refused, or taken by magnitude and within the
// drive's own limits, with the limit reported.
TEST_P(Axes, DegenerateArgumentsAreRefusedOrLimited) {
    EXPECT_EQ(tav_profileTorqueControl(kA, 100, -100.0f, false), 1);
    EXPECT_EQ(drive(kA).getU32(0x6087, 0), 100u);
    EXPECT_EQ(tav_profileTorqueControl(kA, 100, INFINITY, false), 0);
    EXPECT_EQ(tav_profileVelocityControl(kA, 1000, 0, kAcc, false), 0);
    EXPECT_EQ(state(kA), KORBEX_MOTION_REFUSED);
    ASSERT_EQ(tav_stopControl(kA), 1);

    const uint32_t maxAcc = 200000;
    ASSERT_EQ(writeSDO(kA, 0x60C5, 0, 0x07, &maxAcc, 4, kT), 1);
    ASSERT_EQ(writeSDO(kA, 0x60C6, 0, 0x07, &maxAcc, 4, kT), 1);
    clearStats(kA);
    const int32_t from = drive(kA).position();
    tav_syncPositionControl(kA, from + 50000, kSpeed, 100000000, 100000000, 2, true, false);
    EXPECT_EQ(korbex_motionLimited(kA) & 6, 6);
    ASSERT_TRUE(eventually([&] { return state(kA) == KORBEX_MOTION_DONE; })) << name(state(kA));
    EXPECT_TRUE(eventually([&] { return drive(kA).position() == from + 50000; })) << drive(kA).position();
    expectHealthy(kA);
}

// Stop: a bad node id is refused at once without a frame; a good one ends
// in Switched on.
TEST_P(Axes, StopRefusesBadNodesAndEndsSwitchedOn) {
    start(kA, Mode::CSV);
    ASSERT_TRUE(atSpeed(kA));
    clearStats(kA);
    bus_.clear();
    for (int32_t bad : {0, 128, 255, 257, -1}) EXPECT_EQ(tav_stopControl(bad), 0) << bad;
    for (const auto& f : bus_.frames()) EXPECT_FALSE(f.id >= 0x600 && f.id <= 0x6FF) << "SDO for a bad node";
    EXPECT_TRUE(atSpeed(kA));
    EXPECT_EQ(tav_stopControl(kA), 1);
    EXPECT_EQ(drive(kA).powerState(), sim::PowerState::SwitchedOn);
    EXPECT_EQ(drive(kA).velocity(), 0);
    EXPECT_TRUE(tav_getEnabled(kA, kT));
    EXPECT_EQ(state(kA), KORBEX_MOTION_STOPPED_BY_HOST);
    expectHealthy(kA);
}

}  // namespace
}  // namespace e2e
