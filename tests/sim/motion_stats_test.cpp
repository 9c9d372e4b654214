// The drive's motion record (motionStats) and the trip on a deceleration
// beyond the quick stop deceleration (Options::decelTrip).
#include <algorithm>
#include <cmath>
#include <string>
#include "sim_fixture.h"

using simtest::Detached;
using sim::PowerState;

namespace {

constexpr double kQuickStop = 3276800;  // 0x6085 as the drive comes

class MotionStats : public Detached {
protected:
    // Profile velocity at speed, with acceleration and deceleration acc.
    void runAt(int32_t speed, uint32_t acc = 50000) {
        mode(3);
        ASSERT_EQ(write(0x6083, 0, acc, 4), 0u);
        ASSERT_EQ(write(0x6084, 0, acc, 4), 0u);
        ASSERT_EQ(write(0x60FF, 0, static_cast<uint32_t>(speed), 4), 0u);
        enable();
        ASSERT_TRUE(runUntil([&] { return drive->velocity() == speed; }, 5000)) << drive->velocity();
    }
    // Steps until the motor stands.
    bool stands(unsigned limitMs = 5000) {
        return runUntil([&] { return drive->velocity() == 0; }, limitMs);
    }
    bool faultSent(uint16_t code) {
        const std::string emcy = "085#" + hex16le(code);
        for (const auto& f : take())
            if (f.compare(0, emcy.size(), emcy) == 0) return true;
        return false;
    }
    static std::string hex16le(uint16_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "%02X%02X", v & 0xFF, v >> 8);
        return b;
    }
};

TEST_F(MotionStats, ProfileRampsShowTheirAccelerationAndDeceleration) {
    runAt(20000, 50000);
    sim::MotionStats s = drive->motionStats();
    EXPECT_NEAR(s.peakAccel, 50000, 2500);
    EXPECT_LT(s.peakDecel, 1000);
    EXPECT_NEAR(s.peakSpeed, 20000, 1);
    EXPECT_EQ(s.unpoweredMovingMs, 0u);
    EXPECT_EQ(s.oversizeSteps, 0u);

    // Per move: the record starts again, and the braking ramp shows.
    drive->clearMotionStats();
    EXPECT_EQ(drive->motionStats().peakSpeed, 0);
    ASSERT_EQ(write(0x6084, 0, 100000, 4), 0u);
    ASSERT_EQ(write(0x60FF, 0, 0, 4), 0u);
    ASSERT_TRUE(stands());
    s = drive->motionStats();
    EXPECT_NEAR(s.peakDecel, 100000, 5000);
    EXPECT_LT(s.peakAccel, 1000);
    EXPECT_LE(s.peakSpeed, 20000);
    EXPECT_EQ(s.unpoweredMovingMs, 0u);
}

// The power stage off at speed: the motor coasts on its load (2/s) until it
// is below standstill speed, about 2.6 s from 20000 increments/s.
TEST_F(MotionStats, CoastingUnpoweredIsCounted) {
    runAt(20000);
    drive->clearMotionStats();
    controlword(0x00);  // disable voltage
    ASSERT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    ASSERT_TRUE(stands());
    const auto s = drive->motionStats();
    EXPECT_GT(s.unpoweredMovingMs, 2400u);
    EXPECT_LT(s.unpoweredMovingMs, 2900u);
    EXPECT_LT(s.peakDecel, 50000) << "coasting brakes only by the load";
}

// Shutdown with option code 1 (0x605B) brakes on the profile deceleration
// with the power stage on, and only then switches it off.
TEST_F(MotionStats, SlowDownBeforeShutdownIsNotUnpowered) {
    sim::Options o;
    o.stopOptionCodes = true;
    make(o);
    ASSERT_EQ(write(0x605B, 0, 1, 2), 0u);
    runAt(20000, 100000);
    drive->clearMotionStats();
    controlword(0x06);
    ASSERT_TRUE(stands());
    EXPECT_EQ(drive->powerState(), PowerState::ReadyToSwitchOn);
    const auto s = drive->motionStats();
    EXPECT_EQ(s.unpoweredMovingMs, 0u);
    EXPECT_NEAR(s.peakDecel, 100000, 5000);
}

// Position set-points further apart than the max profile velocity allows
// are counted; a profile position move within its profile velocity is not.
TEST_F(MotionStats, OversizeStepsAgainstTheSpeedLimits) {
    nmt(0x01);
    ASSERT_EQ(write(0x607F, 0, 10000, 4), 0u);
    mode(8);
    enable();
    int32_t target = 0;
    for (int i = 0; i < 100; ++i) {  // 5 increments a millisecond: 5000 increments/s
        target += 5;
        ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
        drive->advance(1);
    }
    EXPECT_EQ(drive->motionStats().oversizeSteps, 0u);
    target += 1000;  // 1000 increments in one millisecond
    ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
    drive->advance(1);
    EXPECT_EQ(drive->motionStats().oversizeSteps, 1u);
    EXPECT_LE(drive->motionStats().peakSpeed, 10000 * 1.01) << "the motor itself keeps to 0x607F";

    ASSERT_TRUE(stands()) << "on the last set-point";
    drive->clearMotionStats();
    controlword(0x07);
    mode(1);
    ASSERT_EQ(write(0x6081, 0, 8000, 4), 0u);
    ASSERT_EQ(write(0x6083, 0, 100000, 4), 0u);
    ASSERT_EQ(write(0x6084, 0, 100000, 4), 0u);
    controlword(0x0F);
    ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(drive->position() + 20000), 4), 0u);
    controlword(0x1F);
    ASSERT_TRUE(runUntil([&] { return drive->statusword() & 0x0400; }, 10000));
    const auto s = drive->motionStats();
    EXPECT_EQ(s.oversizeSteps, 0u);
    EXPECT_NEAR(s.peakSpeed, 8000, 80);
}

// Cyclic position set-points whose arrival wanders by a millisecond either
// way (a loaded host's SYNC) move the motor nearly as smoothly as punctual
// ones: the drive interpolates on its own clock, bridges a late set-point
// and keeps an early one for its time.
TEST_F(MotionStats, CyclicPositionRidesOutSetPointsComingEarlyAndLate) {
    for (uint8_t period : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << "period " << int(period) << " ms");
        make(sim::Options{});
        ASSERT_EQ(write(0x60C2, 1, period, 1), 0u);
        mode(8);
        enable();
        const int32_t step = 20 * period;  // 20000 increments/s
        unsigned seed = 7;
        int32_t target = 0;
        int owed = 0;  // set-points due but not yet sent
        bool late = false;
        for (int ms = 0; ms < 2000; ++ms) {
            if (ms % period == 0) ++owed;
            seed = seed * 1103515245u + 12345u;
            const unsigned r = (seed >> 16) % 8;
            // Mostly punctual; now and then one a millisecond late (two come
            // together after it) or one early.
            int send = owed;
            late = r == 0 && owed > 0 && !late;
            if (late) send = owed - 1;
            if (r == 1 && ms % period == period - 1 && owed == 0 && ms < 1990) send = 1;
            for (int k = 0; k < send; ++k) {
                target += step;
                ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
            }
            owed -= send;
            if (ms == 500) drive->clearMotionStats();  // at cruise speed
            drive->advance(1);
        }
        const auto s = drive->motionStats();  // the cruise (it ends with a stop at once)
        for (int ms = 0; ms < 300; ++ms) {  // the last one again on every period
            if (ms % period == 0) {
                ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
            }
            drive->advance(1);
        }
        // Whole-increment set-points alone change the speed by 1000
        // increments/s in a step; a stall for a late one would be twenty
        // times that, at the torque limit.
        EXPECT_LT(s.peakAccel, 2e6) << "a set-point's lateness made the motor jump";
        EXPECT_LT(s.peakDecel, 2e6);
        EXPECT_LE(s.peakSpeed, 20000 * 2.05);
        EXPECT_EQ(drive->position(), target) << "every set-point reached";
    }
}

// A host whose SYNC runs 5 % slow, and one that stalls for 6 ms now and
// then and sends what it owes at once: the drive's clock follows the first
// and bridges the second.
TEST_F(MotionStats, CyclicPositionFollowsASlowHostAndBridgesItsStalls) {
    struct Case {
        const char* name;
        int everyUs;    // set-point interval
        int stallMs;    // every 500 ms, for this long
    };
    for (const Case& c : {Case{"slow", 2100, 0}, Case{"stalls", 2000, 6}}) {
        SCOPED_TRACE(c.name);
        make(sim::Options{});
        ASSERT_EQ(write(0x60C2, 1, 2, 1), 0u);
        mode(8);
        enable();
        int32_t target = 0;
        int sent = 0;
        for (int us = 0; us < 3000000; us += 1000) {
            const int ms = us / 1000;
            const bool stalled = c.stallMs > 0 && ms % 500 >= 500 - c.stallMs;
            while (!stalled && (sent + 1) * c.everyUs <= us) {
                ++sent;
                target += 40;  // 20000 increments/s at 2 ms
                ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
            }
            if (ms == 500) drive->clearMotionStats();
            drive->advance(1);
        }
        const auto s = drive->motionStats();
        EXPECT_LT(s.peakAccel, 2e6);
        EXPECT_LT(s.peakDecel, 2e6);
        EXPECT_LE(s.peakSpeed, 20000 * 1.2);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
            drive->advance(2);
        }
        EXPECT_EQ(drive->position(), target);
    }
}

// A host whose SYNC grid moves by a period now and then (its SYNC timer
// re-armed: one set-point comes a period late, the rest on the new grid),
// at cruise and while braking to the end of a move: a demand the bridge
// carried ahead of the set-points does not run on ahead of them for good,
// so the motor ends on the target without the step back that would trip
// the drive.
TEST_F(MotionStats, CyclicPositionRejoinsTheSetPointsAfterAShiftedSync) {
    sim::Options o;
    o.decelTrip = true;
    make(o);
    ASSERT_EQ(write(0x60C2, 1, 2, 1), 0u);
    mode(8);
    enable();
    // 0 -> 20000 increments/s at 50000 increments/s^2, a cruise, and back
    // to rest: 400 ms, 300 ms, 400 ms.
    const auto profile = [](double t) {
        const double a = 50000, v = 20000, ta = 0.4, tc = 0.3;
        if (t < ta) return 0.5 * a * t * t;
        const double xa = 0.5 * a * ta * ta;
        if (t < ta + tc) return xa + v * (t - ta);
        const double td = std::min(t - ta - tc, ta);
        return xa + v * tc + v * td - 0.5 * a * td * td;
    };
    const int periods = 600;  // the profile and some standing at its end
    int32_t target = 0;
    int shiftMs = 0;
    int k = 0;
    for (int ms = 0; ms < 2 * periods + 400; ++ms) {
        while (k < periods && 2 * k + shiftMs + ((k == 250 || k == 450) ? 2 : 0) <= ms) {
            if (k == 250 || k == 450) shiftMs += 2;  // at cruise, and while braking
            target = static_cast<int32_t>(std::lround(profile(0.002 * k)));
            ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
            ++k;
        }
        drive->advance(1);
    }
    EXPECT_NE(drive->powerState(), sim::PowerState::Fault) << "tripped";
    const auto s = drive->motionStats();
    EXPECT_LT(s.peakDecel, kQuickStop) << "a crash stop";
    EXPECT_LE(s.peakSpeed, 20000 * 1.05);
    EXPECT_EQ(drive->position(), target);
}

// Homing on the current position sets the position: no motion, no step.
TEST_F(MotionStats, HomingIsNoStep) {
    mode(6);
    ASSERT_EQ(write(0x6098, 0, 35, 1), 0u);
    ASSERT_EQ(write(0x607C, 0, 5000000, 4), 0u);
    enable();
    controlword(0x1F);
    ASSERT_TRUE(runUntil([&] { return drive->position() == 5000000; }, 100));
    drive->advance(10);
    const auto s = drive->motionStats();
    EXPECT_EQ(s.oversizeSteps, 0u);
    EXPECT_EQ(s.peakSpeed, 0);
}

// What the trip does with each way of stopping from 20000 increments/s.
struct StopCase {
    const char* name;
    bool trip;             // Options::decelTrip
    int16_t quickStopOption;  // 0x605A
    enum How { QuickStop, IntoCyclicPosition, ProfileAtQuickStopDeceleration, QuickStopUnset } how;
    bool faults;
    double peakDecelMin, peakDecelMax;
};

class StopTrips : public MotionStats, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTrips, DecelerationBeyondTheQuickStopLimit) {
    const StopCase& c = GetParam();
    sim::Options o;
    o.decelTrip = c.trip;
    make(o);
    ASSERT_EQ(write(0x605A, 0, static_cast<uint16_t>(c.quickStopOption), 2), 0u);
    if (c.how == StopCase::QuickStopUnset) {
        ASSERT_EQ(write(0x6085, 0, 0, 4), 0u);
    }
    runAt(20000);
    drive->clearMotionStats();
    take();
    switch (c.how) {
        case StopCase::QuickStop:
            controlword(0x02);
            break;
        case StopCase::IntoCyclicPosition:  // no set-point: the drive holds where it is
            mode(8);
            break;
        case StopCase::ProfileAtQuickStopDeceleration:
            ASSERT_EQ(write(0x6084, 0, static_cast<uint32_t>(kQuickStop), 4), 0u);
            ASSERT_EQ(write(0x60FF, 0, 0, 4), 0u);
            break;
        case StopCase::QuickStopUnset:
            mode(8);
            break;
    }
    ASSERT_TRUE(stands());
    const auto s = drive->motionStats();
    EXPECT_GE(s.peakDecel, c.peakDecelMin);
    EXPECT_LE(s.peakDecel, c.peakDecelMax);
    EXPECT_EQ(s.unpoweredMovingMs, 0u) << "the fault reaction brakes with the power stage on";
    if (c.faults) {
        EXPECT_EQ(drive->powerState(), PowerState::Fault);
        EXPECT_TRUE(faultSent(0x8400));
        EXPECT_EQ(drive->getU32(0x603F, 0), 0x8400u);
        EXPECT_EQ(drive->getU32(0x1003, 1), 0x8400u);
        EXPECT_NE(drive->getU32(0x1001, 0) & 0x01, 0u);
    } else {
        EXPECT_NE(drive->powerState(), PowerState::Fault);
        EXPECT_FALSE(faultSent(0x8400));
    }
}

constexpr double kTorqueLimitDecel = 3000 * 6553.6;  // 0x6072 = 3000 per mille

INSTANTIATE_TEST_SUITE_P(
    Cases, StopTrips,
    ::testing::Values(
        StopCase{"QuickStopAtItsDeceleration", true, 2, StopCase::QuickStop, false, 0.95 * kQuickStop, 1.01 * kQuickStop},
        StopCase{"QuickStopAtTheTorqueLimitIsTheDrivesOwn", true, 3, StopCase::QuickStop, false, 0.5 * kTorqueLimitDecel,
                 1.01 * kTorqueLimitDecel},
        StopCase{"ProfileRampAtTheQuickStopDeceleration", true, 2, StopCase::ProfileAtQuickStopDeceleration, false,
                 0.95 * kQuickStop, 1.01 * kQuickStop},
        StopCase{"CrashStopTrips", true, 2, StopCase::IntoCyclicPosition, true, 1.25 * kQuickStop, 1.01 * kTorqueLimitDecel},
        StopCase{"CrashStopWithoutTheTripOnlyRecorded", false, 2, StopCase::IntoCyclicPosition, false,
                 0.5 * kTorqueLimitDecel, 1.01 * kTorqueLimitDecel},
        StopCase{"NoQuickStopDecelerationNoTrip", true, 2, StopCase::QuickStopUnset, false, 0.5 * kTorqueLimitDecel,
                 1.01 * kTorqueLimitDecel}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(MotionStatsOptions, TripIsOffByDefaultAndInEveryPersonality) {
    EXPECT_FALSE(sim::Options{}.decelTrip);
    for (const auto& name : sim::personalityNames()) EXPECT_FALSE(sim::personality(name).decelTrip) << name;
}

}  // namespace
