// Fault injection: silence, late answers, chosen aborts, lost heartbeats,
// dropped frames, device faults with EMCY.
#include "sim_fixture.h"

using simtest::Detached;

// Puts the simulated drive into one faulty condition per test and checks what still reaches the
// bus. Frames are candump-style text for node 5: 605 carries an SDO request, 585 its answer, 705
// the heartbeat or guarding reply, 085 an emergency. A test sets the fault, sends frames or
// advances the drive's clock, then compares the collected frames with its state and event record.
// Frames left over from setup have to be taken first, or they would show up in the next
// comparison.
class Faults : public Detached {};

TEST_F(Faults, SilentDriveNeitherAnswersNorSends) {
    // With a 10 ms heartbeat, the 100 ms advance below would normally yield ten frames, so an
    // empty result also covers unrequested traffic.
    ASSERT_EQ(write(0x1017, 0, 10, 2), 0u);
    drive->setSilent(true);
    EXPECT_TRUE(exchange("605#4000100000000000").empty());
    EXPECT_TRUE(exchange("705#R").empty());
    drive->advance(100);
    EXPECT_TRUE(take().empty());
    // It still hears: the command is recorded, and it is not obeyed.
    send("000#0105");
    EXPECT_EQ(drive->nmtState(), sim::NmtState::PreOperational);
    const auto rec = drive->record();
    EXPECT_TRUE(std::any_of(rec.begin(), rec.end(), [](const sim::Event& e) {
        return e.kind == sim::Event::Kind::Received && e.text == "000#0105";
    }));
    drive->setSilent(false);
    EXPECT_EQ(exchange("605#4000100000000000").size(), 1u);
}

TEST_F(Faults, LateAnswers) {
    drive->setReplyDelay(std::chrono::milliseconds(25));
    EXPECT_TRUE(exchange("605#4000100000000000").empty());
    EXPECT_TRUE(exchange("705#R").empty());
    // One millisecond short of the 25 ms delay: nothing may appear yet, and the next millisecond
    // releases both answers in request order.
    drive->advance(24);
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"585#4300100092010204", "705#7F"}));
    drive->setReplyDelay(std::chrono::milliseconds(0));
    EXPECT_EQ(exchange("605#4000100000000000").size(), 1u);
}

TEST_F(Faults, ChosenObjectAbortsWithTheChosenCode) {
    drive->abortObject(0x6064, 0, 0x08000021);
    // Subindex -1 covers the whole object: the write to sub 1 and the read of sub 2 below both
    // abort.
    drive->abortObject(0x607D, -1, 0x06060000);
    uint32_t code = 0;
    read(0x6064, 0, &code);
    EXPECT_EQ(code, 0x08000021u);
    EXPECT_EQ(write(0x607D, 1, 5, 4), 0x06060000u);
    read(0x607D, 2, &code);
    EXPECT_EQ(code, 0x06060000u);
    // code still holds 0x06060000 here, so the zero expected next also shows that a successful
    // read resets it.
    read(0x606C, 0, &code);
    EXPECT_EQ(code, 0u) << "other objects answer";
    drive->abortObject(0x6064, 0, 0);  // code 0 removes the rule
    read(0x6064, 0, &code);
    EXPECT_EQ(code, 0u);
    drive->clearAborts();
    EXPECT_EQ(write(0x607D, 1, 5, 4), 0u);
}

TEST_F(Faults, StoppedHeartbeat) {
    ASSERT_EQ(write(0x1017, 0, 10, 2), 0u);
    drive->advance(100);
    EXPECT_EQ(take().size(), 10u);
    drive->setHeartbeatStopped(true);
    drive->advance(100);
    EXPECT_TRUE(take().empty());
    drive->setHeartbeatStopped(false);
    // Ten beats again, not twenty: those suppressed during the stop are not made up.
    drive->advance(100);
    EXPECT_EQ(take().size(), 10u);
}

TEST_F(Faults, DroppedFrames) {
    struct Case {
        double fraction;
        unsigned low, high;  // answers to 1000 requests
    };
    // A request and its answer are each lost with the fraction.
    for (const Case& c : {Case{0.0, 1000, 1000}, Case{0.5, 150, 350}, Case{0.1, 750, 870}, Case{1.0, 0, 0}}) {
        // An answer needs both frames to survive, a chance of (1 - fraction) squared: 0.5 gives
        // about 250 of 1000, 0.1 about 810. The bounds leave room for random spread.
        drive->setDropFraction(c.fraction);
        unsigned answers = 0;
        for (int i = 0; i < 1000; ++i) answers += static_cast<unsigned>(exchange("605#4000100000000000").size());
        EXPECT_GE(answers, c.low) << c.fraction;
        EXPECT_LE(answers, c.high) << c.fraction;
    }
}

TEST_F(Faults, RaisedFaultSendsEmergencyAndStopsTheMotor) {
    nmt(0x01);
    ASSERT_EQ(write(0x6060, 0, 3, 1), 0u);
    ASSERT_EQ(write(0x60FF, 0, 300000, 4), 0u);
    enable();
    drive->advance(300);
    take();
    drive->raiseFault(0x4310);  // temperature
    // The error code is little-endian, 0x4310 as 10 43; the error register 09 sets the generic and
    // temperature bits.
    EXPECT_EQ(take(), std::vector<std::string>{"085#1043090000000000"});
    EXPECT_EQ(drive->powerState(), sim::PowerState::FaultReactionActive);
    drive->advance(500);
    EXPECT_EQ(drive->powerState(), sim::PowerState::Fault);
    EXPECT_EQ(drive->velocity(), 0);
    const auto rec = drive->record();
    EXPECT_TRUE(std::any_of(rec.begin(), rec.end(), [](const sim::Event& e) {
        return e.kind == sim::Event::Kind::Fault && e.object == 0x4310;
    }));
}

TEST_F(Faults, EmergencyInhibitTimeSpacesMessages) {
    nmt(0x01);
    ASSERT_EQ(write(0x1015, 0, 200, 2), 0u);  // 20 ms
    take();
    drive->raiseFault(0x5000);
    drive->raiseFault(0x6000);
    EXPECT_EQ(take(), std::vector<std::string>{"085#0050010000000000"});
    drive->advance(19);
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"085#0060010000000000"});
    // Sub 0 counts the stored errors and sub 1 is the newest, so 0x6000 has pushed 0x5000 down to
    // sub 2.
    EXPECT_EQ(read(0x1003, 0), 2u);
    EXPECT_EQ(read(0x1003, 1), 0x6000u);
    EXPECT_EQ(read(0x1003, 2), 0x5000u);
}

TEST_F(Faults, EmergencyCanBeDisabled) {
    nmt(0x01);
    // Bit 31 marks the emergency COB-ID as invalid; the low bits keep 0x085.
    ASSERT_EQ(write(0x1014, 0, 0x80000085u, 4), 0u);
    take();
    drive->raiseFault(0x5000);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(drive->powerState(), sim::PowerState::Fault);
}

TEST_F(Faults, RecordIsBounded) {
    sim::Options o;
    o.recordLimit = 100;
    make(o);
    for (int i = 0; i < 500; ++i) send("605#4000100000000000");
    const auto rec = drive->record();
    EXPECT_EQ(rec.size(), 100u);
    EXPECT_EQ(rec.back().kind, sim::Event::Kind::Sent);
}

TEST_F(Faults, FaultsPresentFromPowerOn) {
    sim::Options o;
    o.replyDelayMs = 10;
    o.aborts.push_back({0x1000, 0, 0x08000024});
    make(o);
    // The boot-up is there without any advance: the 10 ms delay holds back answers only.
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_TRUE(exchange("605#4000100000000000").empty());
    drive->advance(10);
    EXPECT_EQ(take(), std::vector<std::string>{"585#8000100024000008"});
    o = sim::Options{};
    o.silent = true;
    make(o);
    EXPECT_TRUE(take().empty()) << "not even a boot-up";
}

TEST_F(Faults, PowerCycleAfterAPowerLoss) {
    ASSERT_EQ(write(0x1017, 0, 10, 2), 0u);
    ASSERT_EQ(write(0x6081, 0, 1000, 4), 0u);
    enable();
    nmt(0x01);
    drive->setHeartbeatStopped(true);
    drive->setSilent(true);
    drive->advance(100);
    EXPECT_TRUE(take().empty());
    // The boot-up frame expected next shows that cycling the power also ends the injected silence.
    drive->powerCycle();
    EXPECT_EQ(take(), std::vector<std::string>{"705#00"});
    EXPECT_EQ(drive->nmtState(), sim::NmtState::PreOperational);
    EXPECT_EQ(drive->powerState(), sim::PowerState::SwitchOnDisabled);
    // The 1000 written earlier is gone: written values fall back to their defaults.
    EXPECT_EQ(read(0x6081, 0), 655360u);
    EXPECT_EQ(read(0x1017, 0), 0u);
}
