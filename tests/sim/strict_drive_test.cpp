// Behaviours of a strict drive: the set-point buffer of profile position,
// faults of following error, speed and position limits, the stop option
// codes, the reaction to a lost master, and homing on the current position.
#include <algorithm>
#include "sim_fixture.h"

using simtest::Detached;
using sim::PowerState;

// Adds to the detached drive what these tests share: status bits, a count of emergencies, and a
// run-up to a steady speed. SetUp() builds a drive with default options; a test that needs other
// options, or loops over cases, calls make() again so that no state carries over from the case
// before.
class StrictDrive : public Detached {
protected:
    // True if at least one bit of mask is set. The meaning depends on the mode: 0x1000 is the
    // set-point acknowledge in profile position but homing attained in homing mode.
    bool bit(uint16_t mask) const { return (drive->statusword() & mask) != 0; }
    // EMCY frames sent since the last take() with this error code.
    unsigned emergencies(uint16_t code) {
        // Count before calling read(), write() or controlword(): they start with take(), which
        // throws away the frames sent so far. The count itself removes nothing.
        unsigned n = 0;
        // An emergency of node 5 has the id 0x85, and its code comes low byte first: 0x8611 is
        // sent as 11 86.
        for (const auto& f : sent)
            if (f.id == 0x80u + drive->nodeId() && f.len == 8 && (f.data[0] | f.data[1] << 8) == code) ++n;
        return n;
    }
    // Profile velocity at v, enabled.
    void spinAt(int32_t v) {
        // Needs a drive in Switch on disabled, because enable() walks up from there. The target is
        // written first, so the motor runs up as soon as operation is enabled. An ASSERT that
        // fails in here leaves this helper but not the calling test.
        mode(3);
        ASSERT_EQ(write(0x60FF, 0, static_cast<uint32_t>(v), 4), 0u);
        enable();
        ASSERT_TRUE(runUntil([&] { return drive->velocity() == v; }, 3000));
    }
};

// ---------------------------------------------------------------------------
// Profile position: one set-point in progress and one in the buffer.

TEST_F(StrictDrive, SetPointAcknowledgeStaysSetWhileTheBufferIsFull) {
    // Walks the handshake through its three situations: a set-point that starts at once, one that
    // waits in the buffer, and one that finds the buffer full.
    mode(1);
    enable();
    ASSERT_EQ(write(0x607A, 0, 100000, 4), 0u);
    // 0x1F is 0x0F plus bit 4, new set-point. The drive takes a target on the rising edge, so bit
    // 4 has to go back to 0 with 0x0F before the next one can be offered.
    controlword(0x1F);
    EXPECT_TRUE(bit(0x1000)) << "first set-point taken";
    controlword(0x0F);
    EXPECT_FALSE(bit(0x1000)) << "buffer empty: ready for the next";
    ASSERT_EQ(write(0x607A, 0, 200000, 4), 0u);
    controlword(0x1F);
    EXPECT_TRUE(bit(0x1000));
    controlword(0x0F);
    EXPECT_TRUE(bit(0x1000)) << "buffer full: acknowledge held";
    // A set-point offered while the buffer is full is not taken.
    ASSERT_EQ(write(0x607A, 0, 300000, 4), 0u);
    // This edge comes while the acknowledge is still held. 300000 stays in 0x607A, but must not
    // replace the buffered 200000 or follow it.
    controlword(0x1F);
    controlword(0x0F);
    // When the first move ends, 200000 leaves the buffer and the acknowledge falls. The axis is
    // then near 100000, and 99000 leaves some margin.
    ASSERT_TRUE(runUntil([&] { return !bit(0x1000); }, 5000)) << "first move done, buffer free";
    EXPECT_GE(drive->position(), 99000);
    // The wait ends at the first target reached it sees. If the drive reported it between the two
    // moves, the position below would be near 100000 and the test would fail.
    ASSERT_TRUE(runUntil([&] { return bit(0x0400); }, 5000));
    EXPECT_EQ(drive->position(), 200000) << "the refused set-point never ran";
}

// The counterpart to the refused set-point above: a host that waits for the acknowledge to fall
// before each offer loses none.
TEST_F(StrictDrive, HostWaitingOnTheAcknowledgeGetsEverySetPoint) {
    mode(1);
    enable();
    for (int32_t target : {20000, 40000, 60000}) {
        // Passes at once for 20000 and 40000. By the third pass 20000 is running and 40000 fills
        // the buffer, so the wait lasts until the first move is done.
        ASSERT_TRUE(runUntil([&] { return !bit(0x1000); }, 5000)) << target;
        ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(target), 4), 0u);
        controlword(0x1F);
        ASSERT_TRUE(bit(0x1000)) << target;
        controlword(0x0F);
    }
    // Both bits are needed: target reached alone could belong to an earlier move while a later
    // set-point still waits in the buffer.
    ASSERT_TRUE(runUntil([&] { return bit(0x0400) && !bit(0x1000); }, 10000));
    EXPECT_EQ(drive->position(), 60000);
}

// Fills both places, 500000 in progress and 600000 in the buffer, then replaces the two with one
// set-point.
TEST_F(StrictDrive, ChangeSetImmediatelyTakesTheSetPointEvenWithAFullBuffer) {
    mode(1);
    enable();
    ASSERT_EQ(write(0x607A, 0, 500000, 4), 0u);
    controlword(0x1F);
    controlword(0x0F);
    ASSERT_EQ(write(0x607A, 0, 600000, 4), 0u);
    controlword(0x1F);
    controlword(0x0F);
    ASSERT_TRUE(bit(0x1000));
    drive->advance(50);
    ASSERT_EQ(write(0x607A, 0, 10000, 4), 0u);
    // 0x3F is 0x1F plus bit 5, change set immediately. It makes the drive take 10000 on this edge
    // although the acknowledge is still held.
    controlword(0x3F);
    EXPECT_TRUE(bit(0x1000));
    controlword(0x2F);
    EXPECT_FALSE(bit(0x1000)) << "the buffer went with the move it replaced";
    // The end position alone would not show a detour, so the farthest point is kept too. Staying
    // below 400000 proves that neither the move to 500000 nor the one to 600000 was run out first.
    int32_t farthest = 0;
    ASSERT_TRUE(runUntil([&] {
        farthest = std::max(farthest, drive->position());
        return bit(0x0400);
    }, 5000));
    EXPECT_EQ(drive->position(), 10000);
    EXPECT_LT(farthest, 400000);
}

// ---------------------------------------------------------------------------
// Following error, speed and position limits.

TEST_F(StrictDrive, FollowingErrorIsAFaultOnlyWhereTheDriveMakesItOne) {
    // The same jump is tried on a default drive, on one with just this fault switched on, and on
    // the strict personality, which has to bring the fault with it.
    sim::Options faulting;
    faulting.followingErrorFault = true;
    const std::pair<sim::Options, bool> cases[] = {
        {sim::Options{}, false}, {faulting, true}, {sim::personality("strict"), true}};
    for (const auto& c : cases) {
        const bool fault = c.second;
        make(c.first);
        drive->advance(100);  // past a boot-up delay
        nmt(0x01);
        mode(8);
        enable();
        take();
        // A set-point jump the motor cannot follow within 0x6066 (10 ms).
        ASSERT_EQ(write(0x607A, 0, 50000, 4), 0u);
        // 20 ms is twice the 10 ms time-out, so the error has lasted long enough to count.
        drive->advance(20);
        if (fault) {
            // Counted ahead of the read() below, which would discard the emergency. The Fault
            // state is waited for, since the drive may first have to finish its reaction to the
            // fault.
            EXPECT_EQ(emergencies(0x8611), 1u);
            EXPECT_EQ(read(0x603F, 0), 0x8611u);
            EXPECT_TRUE(runUntil([&] { return drive->powerState() == PowerState::Fault; }, 2000));
        } else {
            EXPECT_EQ(emergencies(0x8611), 0u);
            EXPECT_TRUE(bit(0x2000)) << "following error bit";
            EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
        }
    }
}

// The same 50000 jump as above, but the motor catches up within 300 ms, before the 500 ms run out.
// The exact position shows that the error is gone and not merely still being timed.
TEST_F(StrictDrive, FollowingErrorWithinTheTimeOutIsNoFault) {
    sim::Options o;
    o.followingErrorFault = true;
    make(o);
    mode(8);
    ASSERT_EQ(write(0x6066, 0, 500, 2), 0u);  // 0.5 s
    enable();
    ASSERT_EQ(write(0x607A, 0, 50000, 4), 0u);
    drive->advance(300);
    EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
    EXPECT_EQ(drive->position(), 50000);
}

// Pairs each limit that trips with the same motion on a drive that ignores limits, and adds a
// strict drive whose range is left wide open.
TEST_F(StrictDrive, OverspeedAndSoftwareLimitsAreFaultsOfAStrictDrive) {
    struct Case {
        const char* name;
        bool limitFaults;
        int32_t velocity;
        int32_t lo, hi;     // 0x607D
        uint16_t code;      // expected fault, 0: none
    };
    // At 200000 units/s the 10000 limit is passed after about 50 ms plus the run-up. With the open
    // range even 4000000 units/s for 3 s covers about 12 million units, far from INT32_MAX.
    const Case cases[] = {
        {"overspeed", true, 4000000, INT32_MIN, INT32_MAX, 0x8400},
        {"overspeed allowed", false, 4000000, INT32_MIN, INT32_MAX, 0},
        {"past the maximum", true, 200000, -10000, 10000, 0x8612},
        {"past the minimum", true, -200000, -10000, 10000, 0x8612},
        {"limits not set", true, 200000, INT32_MIN, INT32_MAX, 0},
        {"limits ignored", false, 200000, -10000, 10000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options o;
        o.limitFaults = c.limitFaults;
        make(o);
        nmt(0x01);
        // The profile limit must lie above the 4000000 of the overspeed cases. Otherwise it could
        // hold the speed down and the motor limit would not be reached.
        ASSERT_EQ(write(0x607F, 0, 6553600, 4), 0u);  // above the max motor speed of 3000 rpm
        ASSERT_EQ(write(0x607D, 1, static_cast<uint32_t>(c.lo), 4), 0u);
        ASSERT_EQ(write(0x607D, 2, static_cast<uint32_t>(c.hi), 4), 0u);
        mode(3);
        ASSERT_EQ(write(0x60FF, 0, static_cast<uint32_t>(c.velocity), 4), 0u);
        enable();
        // Drops what the set-up sent, so that the count below covers the 3 s run and shows that
        // the fault is reported once and not repeated.
        take();
        drive->advance(3000);
        if (c.code) {
            EXPECT_EQ(emergencies(c.code), 1u);
            EXPECT_EQ(drive->powerState(), PowerState::Fault);
            EXPECT_EQ(read(0x603F, 0), c.code);
        } else {
            EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
            EXPECT_EQ(drive->velocity(), c.velocity);
        }
    }
}

// ---------------------------------------------------------------------------
// Shutdown, disable operation and halt option codes.

TEST_F(StrictDrive, ShutdownAndDisableOperationSlowDownWithOptionCodeOne) {
    // With option 1 the drive brakes first and changes state afterwards; with option 0 it changes
    // state at once and the motor coasts.
    struct Case {
        uint16_t object;
        int16_t option;
        uint16_t controlword;
        PowerState after;
        bool ramp;
    };
    const Case cases[] = {
        {0x605C, 1, 0x07, PowerState::SwitchedOn, true},
        {0x605C, 0, 0x07, PowerState::SwitchedOn, false},
        {0x605B, 1, 0x06, PowerState::ReadyToSwitchOn, true},
        {0x605B, 0, 0x06, PowerState::ReadyToSwitchOn, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.object << " = " << c.option);
        sim::Options o;
        o.stopOptionCodes = true;
        make(o);
        ASSERT_EQ(write(c.object, 0, static_cast<uint16_t>(c.option), 2), 0u);
        ASSERT_EQ(write(0x6084, 0, 6553600, 4), 0u);  // 0.1 s from 655360
        spinAt(655360);
        controlword(c.controlword);
        // Halfway through the 0.1 s ramp the speed should be 655360 - 327680 = 327680, in the
        // middle of the window from 200000 to 455360. A coasting motor must still be above that
        // window.
        drive->advance(50);
        if (c.ramp) {
            EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled) << "power on through the ramp";
            EXPECT_GT(drive->velocity(), 200000);
            EXPECT_LT(drive->velocity(), 455360);
            drive->advance(100);
            EXPECT_EQ(drive->velocity(), 0);
        } else {
            EXPECT_GT(drive->velocity(), 455360) << "coasting";
        }
        EXPECT_EQ(drive->powerState(), c.after);
    }
}

// Runs on default options: the quick stop follows 0x605A without stopOptionCodes, unlike the
// shutdown and disable operation ramps.
TEST_F(StrictDrive, QuickStopOptionChoosesTheDeceleration) {
    struct Case {
        int16_t option;
        int32_t lo, hi;  // velocity 60 ms into the stop
    };
    // After 60 ms, option 1 has lost about 39000 of 655360 and option 2 about 393000, which leaves
    // some 616000 and 262000. The windows do not overlap, so a mixed-up ramp is noticed.
    const Case cases[] = {
        {1, 500000, 655360},  // profile deceleration: 1 s
        {2, 200000, 400000},  // quick stop deceleration: 0.1 s
        {3, 0, 0},            // torque limit: about 35 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        make(sim::Options{});
        ASSERT_EQ(write(0x605A, 0, static_cast<uint16_t>(c.option), 2), 0u);
        ASSERT_EQ(write(0x6084, 0, 655360, 4), 0u);
        ASSERT_EQ(write(0x6085, 0, 6553600, 4), 0u);
        spinAt(655360);
        controlword(0x02);
        drive->advance(60);
        EXPECT_GE(drive->velocity(), c.lo);
        EXPECT_LE(drive->velocity(), c.hi);
        // The drive leaves the quick stop by itself once it stands. 2000 ms covers the slowest
        // ramp, the 1 s of option 1.
        EXPECT_TRUE(runUntil([&] { return drive->powerState() == PowerState::SwitchOnDisabled; }, 2000));
        EXPECT_EQ(drive->velocity(), 0);
    }
}

// 0x605C reads 1, slow down, and yet the state changes with no time passed: without
// stopOptionCodes the object can be read but has no effect.
TEST_F(StrictDrive, DefaultDriveSwitchesThePowerStageOffAtOnce) {
    ASSERT_EQ(read(0x605C, 0), 1u);
    spinAt(655360);
    controlword(0x07);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchedOn);
}

// Halt is bit 8, so 0x10F keeps the drive enabled while it brakes. After 100 ms option 1 has
// dropped by a tenth, to about 590000, and option 2 has been standing since 20 ms.
TEST_F(StrictDrive, HaltOptionChoosesTheDeceleration) {
    for (int16_t option : {1, 2}) {
        SCOPED_TRACE(option);
        sim::Options o;
        o.stopOptionCodes = true;
        make(o);
        ASSERT_EQ(write(0x605D, 0, static_cast<uint16_t>(option), 2), 0u);
        ASSERT_EQ(write(0x6084, 0, 655360, 4), 0u);    // 1 s from 655360
        ASSERT_EQ(write(0x6085, 0, 32768000, 4), 0u);  // 20 ms
        spinAt(655360);
        controlword(0x10F);
        drive->advance(100);
        if (option == 2) EXPECT_EQ(drive->velocity(), 0);
        else EXPECT_GT(drive->velocity(), 500000);
        EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
    }
}

// ---------------------------------------------------------------------------
// A lost master: abort connection option code 0x6007.

TEST_F(StrictDrive, LostMasterActsOnTheAbortConnectionOption) {
    // Life time is guard time by factor, 100 ms x 2 = 200 ms after the last guarding request. The
    // checks at 150 ms and 250 ms lie on either side of it.
    struct Case {
        int16_t option;
        PowerState after;
    };
    const Case cases[] = {
        {0, PowerState::OperationEnabled},
        {1, PowerState::Fault},
        {2, PowerState::SwitchOnDisabled},
        {3, PowerState::SwitchOnDisabled},  // quick stop (0x605A = 2), then Switch on disabled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        make(sim::Options{});
        ASSERT_EQ(write(0x6007, 0, static_cast<uint16_t>(c.option), 2), 0u);
        ASSERT_EQ(write(0x100C, 0, 100, 2), 0u);
        ASSERT_EQ(write(0x100D, 0, 2, 1), 0u);
        nmt(0x01);
        // The run-up comes before the first guarding request, because the time it takes would
        // otherwise use up the life time.
        spinAt(100000);
        ASSERT_EQ(exchange("705#R").size(), 1u);  // life guarding starts
        drive->advance(150);
        EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled) << "master still in time";
        take();
        // Clears the event record, so that a quick stop found in it later can come only from the
        // lost master.
        drive->clearRecord();
        drive->advance(100);
        EXPECT_EQ(emergencies(0x8130), 1u) << "one emergency";
        drive->advance(1000);
        EXPECT_EQ(drive->powerState(), c.after);
        const auto rec = drive->record();
        // Options 2 and 3 end in the same state. The passage through QuickStopActive tells them
        // apart, and after 1000 ms only the record still shows it.
        const bool quickStop = std::any_of(rec.begin(), rec.end(), [](const sim::Event& e) {
            return e.kind == sim::Event::Kind::Power && e.value == static_cast<int64_t>(PowerState::QuickStopActive);
        });
        EXPECT_EQ(quickStop, c.option == 3);
        if (c.option == 1) {
            EXPECT_EQ(read(0x603F, 0), 0x8130u);
        }
        if (c.option == 1 || c.option == 3) {
            EXPECT_EQ(drive->velocity(), 0) << "ramped down";
        }
    }
}

TEST_F(StrictDrive, LostHeartbeatOfTheMasterFaultsAStrictDrive) {
    make(sim::personality("strict"));
    drive->advance(100);
    EXPECT_EQ(read(0x6007, 0), 1u);
    // The entry holds the node in bits 16 to 23 and the time in the low word: 0x7F is 127 and 0x64
    // is 100 ms.
    ASSERT_EQ(write(0x1016, 1, 0x007F0064, 4), 0u);  // master 127 every 100 ms at most
    nmt(0x01);
    enable();
    send("77F#05");
    drive->advance(90);
    // The second heartbeat restarts the 100 ms. After it the drive survives to 90 ms, 180 ms after
    // the first one, and faults by 110 ms.
    send("77F#05");
    drive->advance(90);
    EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
    drive->advance(20);
    EXPECT_EQ(drive->powerState(), PowerState::Fault);
    EXPECT_EQ(read(0x603F, 0), 0x8130u);
}

// ---------------------------------------------------------------------------
// Homing mode 6.

TEST_F(StrictDrive, HomingOnTheCurrentPositionSetsTheHomeOffset) {
    // Homing without motion: the drive stands at 30000 and the position is redefined as the home
    // offset. Starting away from 0 makes the change visible.
    for (int8_t method : {35, 37}) {
        SCOPED_TRACE(static_cast<int>(method));
        make(sim::Options{});
        mode(1);
        enable();
        ASSERT_EQ(write(0x607A, 0, 30000, 4), 0u);
        controlword(0x1F);
        // Bit 4 also starts homing, so it must be low before the mode changes; the 0x1F further
        // down is then a fresh edge.
        controlword(0x0F);
        ASSERT_TRUE(runUntil([&] { return bit(0x0400); }, 3000));
        ASSERT_EQ(drive->position(), 30000);
        ASSERT_EQ(write(0x6098, 0, static_cast<uint8_t>(method), 1), 0u);
        ASSERT_EQ(write(0x607C, 0, static_cast<uint32_t>(-1234), 4), 0u);
        mode(6);
        EXPECT_EQ(drive->modeDisplay(), 6);
        drive->advance(5);
        // This bit was the set-point acknowledge in mode 1. It must not carry over and look like a
        // finished homing.
        EXPECT_FALSE(bit(0x1000)) << "not homed yet";
        controlword(0x1F);
        drive->advance(5);
        EXPECT_TRUE(bit(0x1000)) << "homing attained";
        EXPECT_TRUE(bit(0x0400)) << "target reached";
        EXPECT_FALSE(bit(0x2000));
        EXPECT_EQ(drive->position(), -1234);
        EXPECT_EQ(static_cast<int32_t>(read(0x6064, 0)), -1234);
        controlword(0x0F);
        // The held target has to move with the new zero. If it stayed at 30000, the drive would
        // run off during these 100 ms.
        drive->advance(100);
        EXPECT_EQ(drive->position(), -1234) << "holds where it stands";
        EXPECT_TRUE(bit(0x1000)) << "stays attained";
    }
}

// A method the drive cannot carry out must end in homing error while standing, without homing
// attained and with the position untouched.
TEST_F(StrictDrive, HomingMethodThatNeedsSwitchesFails) {
    mode(6);
    ASSERT_EQ(write(0x6098, 0, 1, 1), 0u);  // negative limit switch and index pulse
    enable();
    controlword(0x1F);
    drive->advance(5);
    EXPECT_TRUE(bit(0x2000)) << "homing error";
    EXPECT_FALSE(bit(0x1000));
    EXPECT_TRUE(bit(0x0400)) << "standing";
    EXPECT_EQ(drive->position(), 0);
}
