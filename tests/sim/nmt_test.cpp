// NMT slave, heartbeat producer and node guarding of the drive (node 5).
#include "sim_fixture.h"

using simtest::Detached;
using sim::NmtState;
using sim::PowerState;

// Drives one simulated drive, node 5, by NMT commands, remote requests, SDO writes and simulated
// milliseconds, and compares the frames it sends with exact text such as "705#7F". Frames sent
// pile up until take() hands them over, so a test that expects silence or an exact list first
// empties what came before. The limits of the timers are checked from both sides: silence up to
// the last allowed millisecond, then a frame one millisecond later. make() replaces the drive
// where a test needs other options.
class Nmt : public Detached {};

TEST_F(Nmt, BootUpOnPowerOnThenPreOperational) {
    // 0x705 is 0x700 plus node 5; the data byte 00 marks the boot-up message.
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_EQ(drive->nmtState(), NmtState::PreOperational);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
}

TEST_F(Nmt, StateTransitionsFollowTheCommands) {
    struct Step {
        uint8_t command;
        NmtState state;
        const char* guardReply;  // node-guard answer without the toggle bit
    };
    const Step steps[] = {
        {0x01, NmtState::Operational, "05"},    {0x02, NmtState::Stopped, "04"},
        {0x80, NmtState::PreOperational, "7F"}, {0x01, NmtState::Operational, "05"},
        {0x80, NmtState::PreOperational, "7F"}, {0x02, NmtState::Stopped, "04"},
        {0x01, NmtState::Operational, "05"},    {0x55, NmtState::Operational, "05"},  // unknown: ignored
    };
    take();
    // Expected bit 7 of the next guard answer. It flips with each answer and runs on through state
    // changes and the unknown command, so the first answers are 05, 84, 7F and 85.
    uint8_t toggle = 0;
    for (const Step& s : steps) {
        nmt(s.command);
        EXPECT_EQ(drive->nmtState(), s.state) << "command " << int(s.command);
        auto out = exchange("705#R");
        ASSERT_EQ(out.size(), 1u);
        standin::BusFrame f;
        ASSERT_TRUE(sim::fromCandump(out[0], f));
        EXPECT_EQ(f.data[0] & 0x80, toggle);
        char expect[8];
        // Bit 7 is masked off here because it was compared above; 0x84 becomes "04", the form used
        // in the table.
        std::snprintf(expect, sizeof expect, "%02X", f.data[0] & 0x7F);
        EXPECT_STREQ(expect, s.guardReply);
        toggle ^= 0x80;
    }
}

TEST_F(Nmt, CommandsForOtherNodesAreIgnoredBroadcastIsObeyed) {
    // The first byte is the command, the second the addressed node: 06 is another node, 00
    // addresses all nodes.
    send("000#0106");
    EXPECT_EQ(drive->nmtState(), NmtState::PreOperational);
    send("000#0100");
    EXPECT_EQ(drive->nmtState(), NmtState::Operational);
    send("000#02");  // too short
    EXPECT_EQ(drive->nmtState(), NmtState::Operational);
}

TEST_F(Nmt, ServicesOfEachState) {
    take();
    // Pre-operational: SDO yes.
    EXPECT_EQ(exchange("605#4000100000000000").size(), 1u);
    // Stopped: no SDO, node guarding still answered.
    nmt(0x02);
    // 0x605 is the SDO request to node 5; 40 00 10 00 reads index 0x1000 sub 0, with the index low
    // byte first.
    EXPECT_TRUE(exchange("605#4000100000000000").empty());
    EXPECT_EQ(exchange("705#R").size(), 1u);
    drive->raiseFault(0x5000);
    EXPECT_TRUE(take().empty()) << "no EMCY while stopped";
    nmt(0x01);
    EXPECT_EQ(exchange("605#4000100000000000").size(), 1u);
}

TEST_F(Nmt, ResetKeepsValuesAndPowerStateByDefault) {
    ASSERT_EQ(write(0x6081, 0, 1000, 4), 0u);
    ASSERT_EQ(write(0x1017, 0, 50, 2), 0u);
    enable();
    nmt(0x01);
    for (uint8_t command : {0x81, 0x82}) {
        // Empties the queue in both rounds, so that the boot-up message of this reset is the one
        // frame compared below.
        take();
        nmt(command);
        EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
        EXPECT_EQ(drive->nmtState(), NmtState::PreOperational);
        EXPECT_EQ(read(0x6081, 0), 1000u);
        EXPECT_EQ(read(0x1017, 0), 50u);
        EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
        // Back to Operational, so that 0x82 starts from the same state as 0x81 did.
        nmt(0x01);
    }
}

TEST_F(Nmt, StrictResetRestoresPowerOnValues) {
    sim::Options o;
    o.strictReset = true;
    make(o);
    ASSERT_EQ(write(0x6081, 0, 1000, 4), 0u);
    ASSERT_EQ(write(0x1017, 0, 50, 2), 0u);
    enable();
    // Reset Communication: the communication area only.
    nmt(0x82);
    // 0x1017 lies in the communication area and falls back to 0, while 0x6081 is an application
    // object and keeps its 1000.
    EXPECT_EQ(read(0x1017, 0), 0u);
    EXPECT_EQ(read(0x6081, 0), 1000u);
    EXPECT_EQ(drive->powerState(), PowerState::OperationEnabled);
    // Reset Node: everything, and the power stage off.
    ASSERT_EQ(write(0x1017, 0, 50, 2), 0u);
    take();
    nmt(0x81);
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_EQ(read(0x1017, 0), 0u);
    // 655360 is the power-on value; the 1000 written above was not saved.
    EXPECT_EQ(read(0x6081, 0), 655360u);
    EXPECT_EQ(drive->powerState(), PowerState::SwitchOnDisabled);
    // The controlword is cleared with the power stage, so no enabling command from before the
    // reset is left in the object.
    EXPECT_EQ(read(0x6040, 0), 0u);
}

TEST_F(Nmt, SavedValuesAreThePowerOnValuesOfAStrictReset) {
    sim::Options o;
    o.strictReset = true;
    make(o);
    ASSERT_EQ(write(0x6081, 0, 1000, 4), 0u);
    // The signature goes out low byte first: 73 61 76 65, the letters s, a, v, e.
    ASSERT_EQ(write(0x1010, 1, 0x65766173, 4), 0u);  // "save"
    // Written after the save, so the reset has to drop 2000 and bring back the saved 1000.
    ASSERT_EQ(write(0x6081, 0, 2000, 4), 0u);
    nmt(0x81);
    EXPECT_EQ(read(0x6081, 0), 1000u);
    ASSERT_EQ(write(0x1011, 1, 0x64616F6C, 4), 0u);  // "load": factory values from the next reset
    nmt(0x81);
    EXPECT_EQ(read(0x6081, 0), 655360u);
}

TEST_F(Nmt, HeartbeatEveryPeriodWithTheState) {
    ASSERT_EQ(write(0x1017, 0, 100, 2), 0u);
    drive->advance(99);
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"705#7F"});
    nmt(0x01);
    // 1000 ms at a period of 100 ms gives ten beats, now with 05 for Operational.
    drive->advance(1000);
    const auto beats = take();
    EXPECT_EQ(beats.size(), 10u);
    for (const auto& b : beats) EXPECT_EQ(b, "705#05");
    // A period of 0 switches the producer off.
    ASSERT_EQ(write(0x1017, 0, 0, 2), 0u);
    drive->advance(500);
    EXPECT_TRUE(take().empty());
}

TEST_F(Nmt, InitialHeartbeatFromTheOptions) {
    sim::Options o;
    o.heartbeatMs = 20;
    make(o);
    EXPECT_EQ(read(0x1017, 0), 20u);
    take();
    drive->advance(100);
    EXPECT_EQ(take().size(), 5u);
}

TEST_F(Nmt, HeartbeatRestartsAfterAReset) {
    ASSERT_EQ(write(0x1017, 0, 100, 2), 0u);
    // 60 of the 100 ms have run when the reset comes. A timer that ran on would beat 40 ms later;
    // the silence of 99 ms below shows that the period starts anew.
    drive->advance(60);
    nmt(0x82);
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    drive->advance(99);
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"705#7F"});
}

TEST_F(Nmt, GuardToggleStartsAtZeroAfterReset) {
    // 7F is Pre-operational with the toggle bit clear, FF the same state with it set (0x7F |
    // 0x80).
    EXPECT_EQ(one("705#R"), "705#7F");
    EXPECT_EQ(one("705#R"), "705#FF");
    EXPECT_EQ(one("705#R"), "705#7F");
    EXPECT_EQ(one("705#R"), "705#FF");
    nmt(0x82);
    take();
    EXPECT_EQ(one("705#R"), "705#7F");
}

TEST_F(Nmt, HeartbeatConsumerReportsALostProducer) {
    // Node number in bits 16 to 23, time in the low 16 bits: 0x03 is node 3, 0x0064 is 100 ms.
    ASSERT_EQ(write(0x1016, 2, 0x00030064, 4), 0u);  // node 3 every 100 ms at most
    nmt(0x01);
    take();
    drive->advance(500);
    EXPECT_TRUE(take().empty()) << "watching starts with the first heartbeat";
    send("703#05");
    drive->advance(100);
    send("703#05");
    // Exactly 100 ms after the last heartbeat is still in time; the 101st millisecond is too late.
    drive->advance(100);
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    // 0x085 is the emergency of node 5. Bytes 30 81 are error code 0x8130, low byte first, and 11
    // is the error register.
    EXPECT_EQ(take(), std::vector<std::string>{"085#3081110000000000"});
    EXPECT_EQ(drive->nmtState(), NmtState::PreOperational);  // 0x1029 sub 1 = 0
    drive->advance(500);
    EXPECT_TRUE(take().empty()) << "reported once";
}

TEST_F(Nmt, ErrorBehaviourChoosesTheReaction) {
    struct Case {
        uint8_t behaviour;
        NmtState after;
    };
    for (const Case& c : {Case{1, NmtState::Operational}, Case{2, NmtState::Stopped}, Case{0, NmtState::PreOperational}}) {
        // A new drive for each case, so that neither the state nor the error of the previous one
        // carries over.
        make(sim::Options{});
        ASSERT_EQ(write(0x1029, 1, c.behaviour, 1), 0u);
        ASSERT_EQ(write(0x1016, 1, 0x00070032, 4), 0u);  // node 7, 50 ms
        nmt(0x01);
        send("707#05");
        // 60 ms exceeds the 50 ms allowed. The drive was Operational, so behaviour 1 shows as no
        // change of state.
        drive->advance(60);
        EXPECT_EQ(drive->nmtState(), c.after) << int(c.behaviour);
    }
}

TEST_F(Nmt, LifeGuardingAfterTheFirstGuardRequest) {
    ASSERT_EQ(write(0x100C, 0, 50, 2), 0u);
    // Guard time times life time factor: 50 ms * 2 = 100 ms.
    ASSERT_EQ(write(0x100D, 0, 2, 1), 0u);  // life time 100 ms
    take();
    drive->advance(300);
    EXPECT_TRUE(take().empty()) << "not guarded yet";
    EXPECT_EQ(one("705#R"), "705#7F");
    // The next request comes at exactly 100 ms, which is in time and starts the life time again.
    drive->advance(100);
    EXPECT_EQ(one("705#R"), "705#FF");
    drive->advance(100);
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"085#3081110000000000"});
    EXPECT_EQ(read(0x1001, 0), 0x11u);
}
