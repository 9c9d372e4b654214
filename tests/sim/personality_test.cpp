// Drive personalities: what sets the strict drive apart from the default one.
#include <stdexcept>
#include "sim_fixture.h"

using simtest::Detached;
using sim::NmtState;
using sim::PowerState;

// Compares the two named option sets of the simulated drive, "default" and "strict". The strict
// drive boots for 30 ms, ignores what it is sent meanwhile, restores power-on values on a node
// reset and insists on the full switch-on sequence and on SYNC for interpolation. Tests of the
// boot-up itself make the drive directly; the others call strict(), which lets the boot-up pass
// and clears its frame. The last test pins the default drive's opposite behaviour.
class Personality : public Detached {
protected:
    void strict() {
        // The drive answers no SDO while booting, so the 100 ms have to pass before a test can
        // write objects; the boot takes 30 of them.
        make(sim::personality("strict"));
        drive->advance(100);  // past the boot-up
        take();
    }
};

TEST_F(Personality, NamesAndUnknownName) {
    const auto names = sim::personalityNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "default");
    EXPECT_EQ(names[1], "strict");
    EXPECT_THROW(sim::personality("lenient"), std::invalid_argument);
    EXPECT_THROW(sim::personality(""), std::invalid_argument);
    // The default personality is a drive made with Options{}.
    const sim::Options d = sim::personality("default"), plain;
    // Compared option by option; an option added later is not covered until it gets a line here.
    EXPECT_EQ(d.strictReset, plain.strictReset);
    EXPECT_EQ(d.switchOnFromDisabled, plain.switchOnFromDisabled);
    EXPECT_EQ(d.interpolateWithoutSync, plain.interpolateWithoutSync);
    EXPECT_EQ(d.bootUpDelayMs, plain.bootUpDelayMs);
}

TEST_F(Personality, StrictBootUpComesLateAndTheDriveIsDeafUntilThen) {
    make(sim::personality("strict"));
    EXPECT_EQ(drive->nmtState(), NmtState::Initialising);
    EXPECT_TRUE(take().empty()) << "no boot-up at power-on";
    EXPECT_TRUE(exchange("605#4000100000000000").empty()) << "no SDO answer while booting";
    // Sent during the boot to show that it is not queued: the drive comes up in Pre-operational
    // below, not in Operational.
    nmt(0x01);
    drive->advance(29);
    EXPECT_EQ(drive->nmtState(), NmtState::Initialising) << "Start while booting is lost";
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_EQ(drive->nmtState(), NmtState::PreOperational);
    EXPECT_EQ(exchange("605#4000100000000000").size(), 1u);
}

TEST_F(Personality, StrictResetNodeReboots) {
    strict();
    ASSERT_EQ(write(0x1017, 0, 10, 2), 0u);
    ASSERT_EQ(write(0x6081, 0, 1000, 4), 0u);
    enable();
    nmt(0x01);
    drive->advance(5);
    take();
    nmt(0x81);
    nmt(0x01);  // back to back, as a hasty master sends it
    EXPECT_EQ(drive->nmtState(), NmtState::Initialising);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    // With its 10 ms period the heartbeat would have fallen due in these 29 ms, had it survived
    // the reset.
    drive->advance(29);
    EXPECT_TRUE(take().empty()) << "neither heartbeat nor answer while booting";
    drive->advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_EQ(drive->nmtState(), NmtState::PreOperational) << "the Start sent while booting was lost";
    EXPECT_EQ(read(0x6081, 0), 655360u) << "power-on value";
    EXPECT_EQ(read(0x1017, 0), 0u);
    // Reset Communication reboots too, keeping the application values.
    ASSERT_EQ(write(0x6081, 0, 1000, 4), 0u);
    take();
    nmt(0x82);
    // The request reads 0x6081, which the drive answers again once the 30 ms are over.
    EXPECT_TRUE(exchange("605#4081600000000000").empty());
    drive->advance(30);
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_EQ(read(0x6081, 0), 1000u);
}

TEST_F(Personality, StrictSwitchOnNeedsShutdownFirst) {
    strict();
    // Switch On without a Shutdown before it. The strict drive stays in SwitchOnDisabled, while
    // the default one goes to SwitchedOn, as the last test shows.
    controlword(0x07);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    controlword(0x0F);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    enable();
    EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
}

TEST_F(Personality, StrictInterpolationWaitsForSync) {
    strict();
    nmt(0x01);
    mode(7);
    ASSERT_EQ(write(0x60C2, 1, 100, 1), 0u);  // 100 ms a set-point
    enable();
    ASSERT_EQ(write(0x60C1, 1, 2000, 4), 0u);
    // 0x1F is 0x0F with bit 4, which enables interpolation in mode 7.
    controlword(0x1F);
    // Twice the set-point period, so the standstill is due to the missing SYNC and not to a lack
    // of time.
    drive->advance(200);
    EXPECT_EQ(drive->position(), 0) << "no SYNC, no motion";
    sync();
    // Longer than the 100 ms of one set-point, so the move to 2000 is complete.
    drive->advance(150);
    EXPECT_EQ(drive->position(), 2000);
    EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
}

TEST_F(Personality, DefaultDriveKeepsItsKindWays) {
    make(sim::personality("default"));
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"}) << "boot-up at once";
    controlword(0x07);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchedOn);
    // Reset Node leaves the power state alone here, whereas the strict drive falls back to
    // SwitchOnDisabled.
    nmt(0x81);
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_EQ(drive->powerState(), PowerState::SwitchedOn);
}
