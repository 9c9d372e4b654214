// CiA 402 power state machine, modes of operation and the motor model.
#include "cia402/cia402.h"
#include "sim_fixture.h"

using simtest::Detached;
using sim::PowerState;

namespace {
// Bits 0-3, 5 and 6 of the statusword tell the power state.
uint16_t stateBits(uint16_t sw) { return sw & 0x6F; }
}  // namespace

class Cia402 : public Detached {};

// The rows are one continuous run, each starting from the state the row before left, so a row
// cannot be moved or dropped alone. Quick stop active reads 0x07 and not 0x27 because bit 5 of the
// statusword is low while a quick stop is under way.
TEST_F(Cia402, TransitionsFollowTheControlword) {
    struct Step {
        uint16_t controlword;  // 0xFFFF: let the model run 2 s
        PowerState state;
        uint16_t bits;
    };
    const Step steps[] = {
        {0x0006, PowerState::ReadyToSwitchOn, 0x21},   // 2 shutdown
        {0x0007, PowerState::SwitchedOn, 0x23},        // 3 switch on
        {0x000F, PowerState::OperationEnabled, 0x27},  // 4 enable operation
        {0x0007, PowerState::SwitchedOn, 0x23},        // 5 disable operation
        {0x0006, PowerState::ReadyToSwitchOn, 0x21},   // 6 shutdown
        {0x000F, PowerState::OperationEnabled, 0x27},  // 3 + 4
        {0x0006, PowerState::ReadyToSwitchOn, 0x21},   // 8 shutdown
        {0x0000, PowerState::SwitchOnDisabled, 0x40},  // 7 disable voltage
        {0x000F, PowerState::SwitchOnDisabled, 0x40},  // no transition
        {0x0006, PowerState::ReadyToSwitchOn, 0x21},
        {0x0002, PowerState::SwitchOnDisabled, 0x40},  // 7 quick stop
        {0x0006, PowerState::ReadyToSwitchOn, 0x21},
        {0x0007, PowerState::SwitchedOn, 0x23},
        {0x0002, PowerState::SwitchOnDisabled, 0x40},  // 10 quick stop
        {0x0006, PowerState::ReadyToSwitchOn, 0x21},
        {0x000F, PowerState::OperationEnabled, 0x27},
        {0x0000, PowerState::SwitchOnDisabled, 0x40},  // 9 disable voltage
        {0x0006, PowerState::ReadyToSwitchOn, 0x21},
        {0x000F, PowerState::OperationEnabled, 0x27},
        {0x0002, PowerState::QuickStopActive, 0x07},   // 11 quick stop
        {0xFFFF, PowerState::SwitchOnDisabled, 0x40},  // 12 when stopped (option 2)
        {0x0007, PowerState::SwitchedOn, 0x23},        // switch on from switch on disabled
    };
    for (const Step& s : steps) {
        // 0xFFFF is a marker in the table and is not sent to the drive.
        if (s.controlword == 0xFFFF) drive->advance(2000);
        else controlword(s.controlword);
        EXPECT_EQ(drive->powerState(), s.state) << "controlword " << std::hex << s.controlword;
        EXPECT_EQ(stateBits(drive->statusword()), s.bits) << "controlword " << std::hex << s.controlword;
        EXPECT_EQ(drive->statusword() & 0x0200, 0x0200) << "remote";
        // The object read over SDO and the accessor have to agree, since the other tests look at
        // the accessor.
        EXPECT_EQ(read(0x6041, 0), drive->statusword());
    }
}

TEST_F(Cia402, VoltageEnabledBitWhileThePowerStageIsUp) {
    // Bit 4 is outside the 0x6F mask of stateBits, so the transition table does not cover it.
    EXPECT_EQ(drive->statusword() & 0x10, 0);
    controlword(0x06);
    EXPECT_EQ(drive->statusword() & 0x10, 0x10);
}

TEST_F(Cia402, StrictDriveNeedsShutdownBeforeSwitchOn) {
    sim::Options o;
    o.switchOnFromDisabled = false;
    // The options take effect in a newly made drive, so this comes before the first controlword.
    make(o);
    // Ignored here, whereas the drive with default options goes straight to Switched on, as the
    // last row of the transition table shows.
    controlword(0x07);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    controlword(0x06);
    controlword(0x07);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchedOn);
}

TEST_F(Cia402, QuickStopOptionsThatStayInQuickStop) {
    // With option 6 the drive brakes and then remains in Quick stop active. With option 2, as in
    // the transition table, it would go on to Switch on disabled.
    ASSERT_EQ(write(0x605A, 0, 6, 2), 0u);
    enable();
    controlword(0x02);
    // Ample time to stop, so a drive that leaves the state at standstill would be caught.
    drive->advance(2000);
    EXPECT_EQ(drive->powerState(), PowerState::QuickStopActive);
    // Quick stop is requested by bit 2 being low; 0x0F raises it again and operation resumes
    // without a new shutdown and switch on.
    controlword(0x0F);  // 16
    EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
}

TEST_F(Cia402, QuickStopOptionZeroDisablesAtOnce) {
    ASSERT_EQ(write(0x605A, 0, 0, 2), 0u);
    enable();
    // No time passes before the check: the state has to change while the controlword is handled.
    controlword(0x02);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
}

TEST_F(Cia402, QuickStopRampsDownWithTheQuickStopDeceleration) {
    mode(3);
    ASSERT_EQ(write(0x60FF, 0, 655360, 4), 0u);
    enable();
    // The motor must be at full speed first, or the figures for the ramp below would not hold.
    ASSERT_TRUE(runUntil([&] { return drive->velocity() == 655360; }, 2000));
    ASSERT_EQ(write(0x6085, 0, 6553600, 4), 0u);  // 0.1 s from 655360
    controlword(0x02);
    drive->advance(50);
    EXPECT_EQ(drive->powerState(), PowerState::QuickStopActive);
    // After 50 of the 100 ms the speed should be near 327680. The bounds lie 200000 above zero and
    // 200000 below the starting speed, so neither an instant stop nor a missing ramp passes.
    EXPECT_GT(drive->velocity(), 200000);
    EXPECT_LT(drive->velocity(), 455360);
    // 150 ms in all, past the end of the ramp; at standstill the drive leaves the quick stop by
    // itself.
    drive->advance(100);
    EXPECT_EQ(drive->velocity(), 0);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
}

TEST_F(Cia402, HostStopSequenceEndsSwitchedOn) {
    // Quick stop, quick stop, switch on, back to back while the motor runs.
    mode(3);
    ASSERT_EQ(write(0x60FF, 0, 655360, 4), 0u);
    enable();
    drive->advance(500);
    controlword(0x02);
    controlword(0x02);
    // Comes while the motor still brakes and does not cut the quick stop short. The controlword
    // still stands at 0x07 when the motor stops, and from Switch on disabled this drive accepts it
    // as switch on.
    controlword(0x07);
    EXPECT_EQ(drive->powerState(), PowerState::QuickStopActive);
    EXPECT_TRUE(runUntil([&] { return drive->powerState() == PowerState::SwitchedOn; }, 3000));
    EXPECT_EQ(drive->velocity(), 0);
}

TEST_F(Cia402, FaultEmergencyAndReset) {
    nmt(0x01);
    enable();
    // Throws away the frames collected so far, so the next take() shows just what the fault
    // causes.
    take();
    // The emergency expected below comes from node 5 (0x080 + 5) and carries the code 0x2310 as 10
    // 23, followed by the error register.
    drive->raiseFault(0x2310);
    // Current fault: error register bits 0 and 1.
    EXPECT_EQ(take(), std::vector<std::string>{"085#1023030000000000"});
    // The drive may pass through the fault reaction first, so Fault is awaited and not expected at
    // once.
    EXPECT_TRUE(runUntil([&] { return drive->powerState() == PowerState::Fault; }, 100));
    EXPECT_EQ(stateBits(drive->statusword()), 0x08);
    EXPECT_EQ(read(0x1001, 0), 3u);
    EXPECT_EQ(read(0x603F, 0), 0x2310u);
    EXPECT_EQ(read(0x1003, 0), 1u);
    EXPECT_EQ(read(0x1003, 1), 0x2310u);
    // Does not leave Fault, and keeps bit 7 low so that 0x8F below makes a rising edge.
    controlword(0x0F);
    EXPECT_EQ(drive->powerState(), PowerState::Fault);
    take();
    controlword(0x8F);  // fault reset: rising edge of bit 7
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    // An emergency with error code 0 tells the host that the fault is gone.
    EXPECT_EQ(take(), std::vector<std::string>{"085#0000000000000000"});
    EXPECT_EQ(read(0x1001, 0), 0u);
    EXPECT_EQ(read(0x1003, 0), 1u) << "history stays";
    controlword(0x06);
    EXPECT_EQ(drive->powerState(), PowerState::ReadyToSwitchOn);
}

// The statusword shows every state the drive passes through by the state's
// code (cia402/cia402.h), and by no other state's code.
TEST_F(Cia402, StatuswordShowsEachStateByItsCode) {
    std::vector<PowerState> seen;
    // Checks the current statusword in both directions, by testing it against the code of each
    // state and by looking the state up from it, then notes the state for the list at the end.
    auto check = [&] {
        const uint16_t sw = drive->statusword();
        unsigned matching = 0;
        for (const cia402::StateCode& c : cia402::kStateCodes) matching += cia402::inState(sw, c.state);
        // Two matches would mean that the mask of one code is too loose, none that the drive shows
        // an undefined pattern.
        EXPECT_EQ(matching, 1u) << "statusword " << std::hex << sw;
        cia402::State shown{};
        // A failed ASSERT leaves the lambda and not the test. The state is then not added to seen,
        // so the final comparison fails as well.
        ASSERT_TRUE(cia402::stateOf(sw, &shown)) << "statusword " << std::hex << sw;
        EXPECT_EQ(shown, drive->powerState()) << "statusword " << std::hex << sw;
        seen.push_back(drive->powerState());
    };
    ASSERT_EQ(write(0x605A, 0, 6, 2), 0u);  // quick stop stays in Quick stop active
    // With braking, the fault reaction lasts as long as the motor needs to stop, which leaves time
    // to observe it.
    ASSERT_EQ(write(0x605E, 0, 2, 2), 0u);  // fault reaction brakes
    mode(3);
    ASSERT_EQ(write(0x60FF, 0, 300000, 4), 0u);
    check();
    for (uint16_t cw : {0x06, 0x07, 0x0F}) {
        controlword(cw);
        check();
    }
    controlword(0x02);
    drive->advance(2000);
    check();
    controlword(0x0F);
    // Lets the motor pick up speed again, so that the fault finds something to brake.
    drive->advance(300);
    drive->raiseFault(0x4310);
    // Taken without advancing the model: the reaction is visible now and over after the 2 s below.
    check();
    drive->advance(2000);
    check();
    // Operation enabled stands here once, although it is entered twice, because no check follows
    // the second entry.
    const std::vector<PowerState> expected = {PowerState::SwitchOnDisabled,    PowerState::ReadyToSwitchOn,
                                              PowerState::SwitchedOn,          PowerState::OperationEnabled,
                                              PowerState::QuickStopActive,     PowerState::FaultReactionActive,
                                              PowerState::Fault};
    EXPECT_EQ(seen, expected);
}

TEST_F(Cia402, ModeDisplayFollowsTheMode) {
    // Ends with 0, which takes the mode away again and must be shown as 0, not as the last mode
    // that was active.
    for (int8_t m : {1, 3, 4, 7, 8, 9, 10, 0}) {
        mode(m);
        EXPECT_EQ(drive->modeDisplay(), m);
        EXPECT_EQ(read(0x6061, 0), static_cast<uint8_t>(m));
    }
    // 0xFF is -1 in this signed byte. It is refused with the SDO abort code for a value outside
    // the range.
    EXPECT_EQ(write(0x6060, 0, 0xFF, 1), 0x06090030u);
}

TEST_F(Cia402, ProfilePositionMoveReachesTheTarget) {
    mode(1);
    enable();
    drive->advance(20);
    EXPECT_EQ(drive->statusword() & 0x0400, 0x0400) << "at rest: target reached";
    ASSERT_EQ(write(0x607A, 0, 200000, 4), 0u);
    // 0x1F is 0x0F plus bit 4, whose rising edge hands over the target. Writing 0x607A alone moves
    // nothing.
    controlword(0x1F);
    EXPECT_EQ(drive->statusword() & 0x1000, 0x1000) << "set-point acknowledged";
    // Target reached falls when the model next runs, not with the controlword.
    drive->advance(1);
    EXPECT_EQ(drive->statusword() & 0x0400, 0) << "moving";
    // Taking bit 4 back ends the handshake: the acknowledge bit falls and the next set-point can
    // be given.
    controlword(0x0F);
    EXPECT_EQ(drive->statusword() & 0x1000, 0);
    int32_t peak = 0;
    ASSERT_TRUE(runUntil(
        [&] {
            peak = std::max(peak, drive->velocity());
            return (drive->statusword() & 0x0400) != 0;
        },
        3000));
    EXPECT_EQ(drive->position(), 200000);
    EXPECT_LE(peak, 655360 + 1);   // profile velocity
    // The lower bound shows that the move gets close to its cruising speed, so the upper bound is
    // a real test of the limit.
    EXPECT_GT(peak, 600000);
    EXPECT_EQ(drive->velocity(), 0);
    const auto rec = drive->record();
    // The record names objects as index and sub-index in one number: 0x607A sub 0 is 0x607A00.
    EXPECT_TRUE(std::any_of(rec.begin(), rec.end(), [](const sim::Event& e) {
        return e.kind == sim::Event::Kind::SetPoint && e.object == 0x607A00 && e.value == 200000;
    }));
}

TEST_F(Cia402, RelativeMoveAddsToTheLastTarget) {
    mode(1);
    enable();
    ASSERT_EQ(write(0x607A, 0, 30000, 4), 0u);
    controlword(0x1F);
    controlword(0x0F);
    ASSERT_TRUE(runUntil([&] { return (drive->statusword() & 0x0400) != 0; }, 3000));
    // The register takes raw bits, so -5000 is passed as its two's complement.
    ASSERT_EQ(write(0x607A, 0, static_cast<uint32_t>(-5000), 4), 0u);
    // Bit 6, relative, is set one controlword before bit 4 rises in 0x5F. The move then ends at
    // 30000 - 5000 = 25000.
    controlword(0x4F);
    controlword(0x5F);
    ASSERT_TRUE(runUntil([&] { return drive->position() == 25000 && (drive->statusword() & 0x0400); }, 3000));
}

TEST_F(Cia402, ImmediateSetPointReplacesTheMoveBufferedOneFollows) {
    mode(1);
    enable();
    ASSERT_EQ(write(0x607A, 0, 500000, 4), 0u);
    controlword(0x1F);
    controlword(0x0F);
    // The first move has to be under way when the second target arrives, or there would be nothing
    // to buffer behind.
    drive->advance(100);
    // Buffered: the move to 500000 finishes first.
    ASSERT_EQ(write(0x607A, 0, 0, 4), 0u);
    // Bit 5 is low, so the new target waits for its turn, yet it is acknowledged at once.
    controlword(0x1F);
    EXPECT_EQ(drive->statusword() & 0x1000, 0x1000);
    controlword(0x0F);
    int32_t farthest = 0;
    // The condition also tracks the farthest position, because the end position 0 is the same
    // whether or not the first move was finished.
    ASSERT_TRUE(runUntil([&] {
        farthest = std::max(farthest, drive->position());
        return drive->position() == 0 && (drive->statusword() & 0x0400);
    }, 5000));
    EXPECT_GE(farthest, 499500);
    EXPECT_LE(farthest, 500000);
    // Immediate: turns around before reaching 500000.
    ASSERT_EQ(write(0x607A, 0, 500000, 4), 0u);
    controlword(0x1F);
    controlword(0x0F);
    drive->advance(100);
    ASSERT_EQ(write(0x607A, 0, 0, 4), 0u);
    // 0x3F adds bit 5, change immediately, to the rising edge of bit 4.
    controlword(0x3F);
    // Started again from 0, or the 500000 of the first half would remain the maximum.
    farthest = 0;
    ASSERT_TRUE(runUntil([&] {
        farthest = std::max(farthest, drive->position());
        return drive->position() == 0 && (drive->statusword() & 0x0400);
    }, 5000));
    EXPECT_LT(farthest, 400000);
}

TEST_F(Cia402, SoftwareLimitsClampTheTarget) {
    // Sub 2 is the upper limit. The target of 50000 is still accepted by the write; the limit
    // shows when the set-point is taken, as bit 11, and the move ends at 10000.
    ASSERT_EQ(write(0x607D, 2, 10000, 4), 0u);
    mode(1);
    enable();
    ASSERT_EQ(write(0x607A, 0, 50000, 4), 0u);
    controlword(0x1F);
    EXPECT_EQ(drive->statusword() & 0x0800, 0x0800) << "internal limit active";
    ASSERT_TRUE(runUntil([&] { return (drive->statusword() & 0x0400) != 0 && drive->position() == 10000; }, 3000));
}

TEST_F(Cia402, HaltStopsAProfileMove) {
    mode(1);
    enable();
    ASSERT_EQ(write(0x607A, 0, 1000000, 4), 0u);
    controlword(0x1F);
    // At no more than 655360 increments/s the drive covers less than 200000 in this time, so the
    // halt comes well before the target.
    drive->advance(300);
    // Bit 8 is halt. Bit 4 stays high here and at the release, so there is no new edge and the
    // drive has to resume the old set-point.
    controlword(0x11F);
    ASSERT_TRUE(runUntil([&] { return drive->velocity() == 0; }, 1000));
    EXPECT_LT(drive->position(), 1000000);
    // During a halt this bit reports standstill, not arrival at the target.
    EXPECT_EQ(drive->statusword() & 0x0400, 0x0400);
    controlword(0x01F);  // halt released: the move goes on
    ASSERT_TRUE(runUntil([&] { return drive->position() == 1000000; }, 5000));
}

TEST_F(Cia402, ProfileVelocityRampsToTheTarget) {
    mode(3);
    ASSERT_EQ(write(0x6083, 0, 1000000, 4), 0u);
    ASSERT_EQ(write(0x60FF, 0, static_cast<uint32_t>(-500000), 4), 0u);
    enable();
    // 0.25 s at 1000000 increments/s² is 250000, half of the 500000 asked for; the whole ramp
    // takes 0.5 s.
    drive->advance(250);  // half way up the ramp
    EXPECT_LT(drive->velocity(), -200000);
    EXPECT_GT(drive->velocity(), -300000);
    EXPECT_EQ(drive->statusword() & 0x0400, 0);
    drive->advance(300);
    EXPECT_EQ(drive->velocity(), -500000);
    EXPECT_EQ(drive->statusword() & 0x0400, 0x0400);
    // The ramp covers about 125000 increments and the 50 ms at full speed another 25000.
    EXPECT_LT(drive->position(), -100000);
    // Limited by the maximum profile velocity.
    ASSERT_EQ(write(0x607F, 0, 400000, 4), 0u);
    drive->advance(200);
    EXPECT_EQ(drive->velocity(), -400000);
    ASSERT_EQ(write(0x60FF, 0, 0, 4), 0u);
    drive->advance(600);
    EXPECT_EQ(drive->velocity(), 0);
    // Bit 12 depends on the mode: here it means standstill, in profile position mode it
    // acknowledges a set-point.
    EXPECT_EQ(drive->statusword() & 0x1000, 0x1000) << "speed is zero";
}

TEST_F(Cia402, ProfileTorqueFollowsTheSlopeAndTheLimit) {
    mode(4);
    ASSERT_EQ(write(0x6087, 0, 1000, 4), 0u);  // per mille per second
    ASSERT_EQ(write(0x6071, 0, 400, 2), 0u);
    enable();
    drive->advance(200);
    // 1000 per mille per second for 0.2 s gives 200; the target of 400 needs 0.4 s.
    EXPECT_NEAR(drive->torque(), 200, 2);
    EXPECT_EQ(drive->statusword() & 0x0400, 0);
    drive->advance(300);
    EXPECT_EQ(drive->torque(), 400);
    EXPECT_EQ(drive->statusword() & 0x0400, 0x0400);
    EXPECT_GT(drive->velocity(), 0);
    ASSERT_EQ(write(0x6072, 0, 250, 2), 0u);
    // Coming down from 400 to 250 on the slope would take 150 ms. After 5 ms the torque is already
    // there, so the limit cuts in without a ramp.
    drive->advance(5);
    EXPECT_EQ(drive->torque(), 250);
}

TEST_F(Cia402, CyclicPositionSetPointsTakenOnSync) {
    mode(8);
    // RPDO 1: target position, synchronous.
    ASSERT_EQ(write(0x1400, 1, 0x80000205u, 4), 0u);
    ASSERT_EQ(write(0x1600, 0, 0, 1), 0u);
    ASSERT_EQ(write(0x1600, 1, 0x607A0020, 4), 0u);
    ASSERT_EQ(write(0x1600, 0, 1, 1), 0u);
    ASSERT_EQ(write(0x1400, 2, 1, 1), 0u);
    ASSERT_EQ(write(0x1400, 1, 0x205, 4), 0u);
    ASSERT_EQ(write(0x60C2, 1, 2, 1), 0u);  // 2 ms cycle
    nmt(0x01);
    enable();
    // Leaves the count at the end with the set-points of the loop alone.
    drive->clearRecord();
    int32_t target = 0;
    for (int cycle = 1; cycle <= 200; ++cycle) {
        const double t = cycle * 0.002;
        // Half of 3000000 times t squared: the last cycle, at 0.4 s, asks for 240000 at a speed of
        // 1200000 increments/s.
        target = static_cast<int32_t>(0.5 * 3000000.0 * t * t);  // constant acceleration
        char frame[32];
        std::snprintf(frame, sizeof frame, "205#%02X%02X%02X%02X", target & 0xFF, (target >> 8) & 0xFF, (target >> 16) & 0xFF,
                      (target >> 24) & 0xFF);
        // Shows that the frame is held back: the object keeps its old value until the SYNC and has
        // the new one right after it.
        const int32_t before = drive->getI32(0x607A, 0);
        send(frame);
        EXPECT_EQ(drive->getI32(0x607A, 0), before) << "waits for the SYNC";
        sync();
        EXPECT_EQ(drive->getI32(0x607A, 0), target);
        drive->advance(2);
        // At the final speed one cycle covers 2400 increments, so a drive lagging a whole cycle
        // behind would fail here.
        EXPECT_NEAR(drive->position(), target, 1000) << "cycle " << cycle;
    }
    drive->advance(300);  // stopping from 1.2e6 increments/s at once overshoots; it settles
    EXPECT_EQ(drive->position(), target);
    EXPECT_EQ(drive->statusword() & 0x1000, 0x1000) << "follows the command value";
    unsigned taken = 0;
    for (const auto& e : drive->record()) taken += e.kind == sim::Event::Kind::SetPoint && e.object == 0x607A00;
    // One set-point for each SYNC: none lost and none taken twice.
    EXPECT_EQ(taken, 200u);
}

TEST_F(Cia402, InterpolatedPositionOnSync) {
    sim::Options o;
    // Without this option the drive would start on its own clock, as the next test shows, and the
    // wait for a SYNC could not be seen.
    o.interpolateWithoutSync = false;
    make(o);
    mode(7);
    enable();
    ASSERT_EQ(write(0x60C1, 1, 5000, 4), 0u);
    drive->advance(20);
    EXPECT_EQ(drive->position(), 0) << "not before interpolation is enabled and a SYNC comes";
    // In this mode bit 4 enables interpolation instead of handing over a target, and bit 12
    // reports that it is active.
    controlword(0x1F);
    EXPECT_EQ(drive->statusword() & 0x1000, 0x1000) << "interpolation active";
    // Enabled but without a SYNC: the motor must still stand.
    drive->advance(20);
    EXPECT_EQ(drive->position(), 0);
    sync();
    drive->advance(100);
    EXPECT_EQ(drive->position(), 5000);
    EXPECT_EQ(drive->statusword() & 0x0400, 0x0400);
}

TEST_F(Cia402, InterpolatedPositionWithoutSyncUsesTheDriveClock) {
    mode(7);
    enable();
    ASSERT_EQ(write(0x60C1, 1, 5000, 4), 0u);
    // The same sequence on a drive with default options, where enabling interpolation is enough to
    // move.
    controlword(0x1F);
    drive->advance(100);
    EXPECT_EQ(drive->position(), 5000);
}

TEST_F(Cia402, CyclicVelocityAndTorque) {
    mode(9);
    enable();
    ASSERT_EQ(write(0x60FF, 0, 300000, 4), 0u);
    drive->advance(100);
    EXPECT_EQ(drive->velocity(), 300000);
    ASSERT_EQ(write(0x60B1, 0, 10000, 4), 0u);  // velocity offset
    // The offset is added to the target: 300000 + 10000. Neither value needs a controlword or a
    // SYNC here.
    drive->advance(10);
    EXPECT_EQ(drive->velocity(), 310000);
    // Changed while the drive is enabled and turning; the new mode takes over without a new power
    // sequence.
    mode(10);
    ASSERT_EQ(write(0x6071, 0, static_cast<uint16_t>(-100), 2), 0u);
    drive->advance(10);
    EXPECT_EQ(drive->torque(), -100);
}

TEST_F(Cia402, FollowingErrorWhenTheTorqueLimitHoldsTheMotorBack) {
    // So little torque cannot follow the profile's acceleration. The demanded position runs ahead,
    // which sets bit 13 for the following error and bit 11 for the active limit.
    ASSERT_EQ(write(0x6072, 0, 20, 2), 0u);  // 2 % of rated torque
    mode(1);
    enable();
    ASSERT_EQ(write(0x607A, 0, 300000, 4), 0u);
    controlword(0x1F);
    drive->advance(200);
    EXPECT_GT(drive->followingError(), 182);
    EXPECT_EQ(drive->statusword() & 0x2000, 0x2000);
    EXPECT_EQ(drive->statusword() & 0x0800, 0x0800);
}

TEST_F(Cia402, DisabledMotorCoastsToStandstill) {
    mode(3);
    ASSERT_EQ(write(0x60FF, 0, 655360, 4), 0u);
    enable();
    drive->advance(500);
    // Shutdown out of operation takes the torque away at once instead of ramping down. The motor
    // then loses speed gradually, so after 100 ms it is slower but still turning.
    controlword(0x06);
    EXPECT_EQ(drive->torque(), 0);
    const int32_t v = drive->velocity();
    drive->advance(100);
    EXPECT_LT(drive->velocity(), v);
    EXPECT_GT(drive->velocity(), 0);
    drive->advance(5000);
    EXPECT_EQ(drive->velocity(), 0);
}

TEST_F(Cia402, HostProfileSequenceAcrossAResetNode) {
    // Mode and power state by SDO, then Reset Node and Start, then the
    // controlwords that assume the power state survived.
    mode(1);
    controlword(0x06);
    controlword(0x07);
    nmt(0x81);
    nmt(0x01);
    // From Switch on disabled 0x0F has no effect, as the transition table shows. Reaching 40000
    // therefore proves that mode and power state outlived the reset.
    controlword(0x0F);
    ASSERT_EQ(write(0x607A, 0, 40000, 4), 0u);
    controlword(0x1F);
    EXPECT_TRUE(runUntil([&] { return drive->position() == 40000; }, 3000));
}

TEST_F(Cia402, StrictDriveLosesThePowerStateInTheHostSequence) {
    sim::Options o;
    o.strictReset = true;
    make(o);
    mode(1);
    controlword(0x06);
    controlword(0x07);
    nmt(0x81);
    nmt(0x01);
    // Mode 0 shows that the reset cleared the mode as well as the power state.
    EXPECT_EQ(drive->modeDisplay(), 0);
    controlword(0x0F);
    ASSERT_EQ(write(0x607A, 0, 40000, 4), 0u);
    // The same controlwords as in the test before, but now the drive stays in Switch on disabled
    // and the set-point is not executed.
    controlword(0x1F);
    drive->advance(1000);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    EXPECT_EQ(drive->position(), 0);
}

// The supported drive modes 0x6502 (bit m - 1 for mode m) list exactly the
// modes of operation the drive takes and runs.
TEST_F(Cia402, SupportedModesAreTheModesTaken) {
    const uint32_t supported = read(0x6502, 0);
    for (int8_t m = 1; m <= 10; ++m) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(m));
        uint32_t code = 0;
        const bool listed = supported & (1u << (m - 1));
        code = write(0x6060, 0, static_cast<uint8_t>(m), 1);
        // Works in both directions: a listed mode must be accepted with code 0, and an unlisted
        // one, such as 2 or 5, must be refused with an abort code.
        EXPECT_EQ(code == 0, listed) << std::hex << code;
        // After a refusal the display is not compared, since it has no reason to show m.
        if (listed) {
            EXPECT_EQ(drive->modeDisplay(), m);
        }
    }
    // 0x03ED has bits 0, 2, 3 and 5 to 9 set. The mask leaves the upper half of the object out of
    // the comparison.
    EXPECT_EQ(supported & 0xFFFFu, 0x03EDu) << "no mode besides 1, 3, 4, 6 and 7 to 10";
}
