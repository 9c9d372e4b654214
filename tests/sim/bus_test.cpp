// Drives on the stand-in's bus: real threads and real time, generous bounds.
#include <gtest/gtest.h>
#include <cstdlib>
#include <thread>
#include "sim/drive.h"
#include "sim/embedded.h"
#include "support/bus_recorder.h"

using namespace std::chrono;
using testbus::BusRecorder;

namespace {
// Compares identifier and data as candump text, so the length of the data has to match too.
bool is(const standin::BusFrame& f, const char* candump) { return testbus::toCandump(f) == candump; }

// Polls cond until it holds or the time is up.
template <typename F>
bool eventually(F cond, milliseconds timeout = seconds(5)) {
    const auto end = steady_clock::now() + timeout;
    while (steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(milliseconds(2));
    }
    // One last look after the deadline: a condition that came true during the final sleep, or
    // while the thread was held up, still counts.
    return cond();
}
}  // namespace

TEST(SimBus, BootUpAndSdoRoundTrip) {
    // The recorder has to exist before the drive, which sends its boot-up message on its own; the
    // other way round that frame could be missed.
    BusRecorder bus;
    sim::SimDrive drive(9);
    ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return is(f, "709#00"); }));
    // Reads 0x1008, index low byte first. The answer 41 announces a segmented transfer of 0x14 =
    // 20 bytes, which the 60 request then starts to fetch, seven bytes to a segment.
    bus.send("609#4008100000000000");
    ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return is(f, "589#4108100014000000"); }));
    bus.send("609#6000000000000000");
    ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return is(f, "589#0053747261766F6E"); }));
    EXPECT_TRUE(drive.waitFor([](const sim::Event& e) {
        return e.kind == sim::Event::Kind::Received && e.text == "609#6000000000000000";
    }));
}

TEST(SimBus, HeartbeatKeepsItsPeriod) {
    BusRecorder bus;
    sim::Options o;
    o.heartbeatMs = 20;
    sim::SimDrive drive(10, o);
    ASSERT_TRUE(bus.waitForId(0x70A));
    // Drops the boot-up message, which has the same identifier as the heartbeat, and the beats so
    // far.
    bus.clear();
    std::this_thread::sleep_for(milliseconds(1000));
    size_t beats = 0;
    for (const auto& f : bus.frames()) beats += f.id == 0x70A;
    EXPECT_GE(beats, 25u);  // 50 expected
    EXPECT_LE(beats, 60u);
}

TEST(SimBus, ProfilePositionMoveInRealTime) {
    BusRecorder bus;
    sim::SimDrive drive(11);
    // SDO writes to node 11: mode 1 into 0x6060, controlwords 6, 7 and 0x0F, the target 00 00 01
    // 00 = 65536 into 0x607A, then 0x1F, whose bit 4 starts the move.
    const char* script[] = {"60B#2F60600001000000", "60B#2B40600006000000", "60B#2B40600007000000",
                            "60B#2B4060000F000000", "60B#237A600000000100", "60B#2B4060001F000000"};
    for (const char* req : script) {
        // Cleared before sending, so the answer found below belongs to this request and not to the
        // one before.
        bus.clear();
        bus.send(req);
        ASSERT_TRUE(bus.waitForId(0x58B)) << req;
        EXPECT_EQ(testbus::toCandump(bus.frames().back()).substr(0, 6), "58B#60") << req;
    }
    // 65536 increments at 655360/s: about 0.1 s plus ramps.
    EXPECT_TRUE(eventually([&] { return (drive.statusword() & 0x0400) && drive.position() == 65536; }));
    EXPECT_EQ(drive.position(), 65536);
}

TEST(SimBus, EmbeddedDrivesFromTheSetting) {
    // The space before 4 is accepted, while 200 is above the highest node number 127 and x is no
    // number; neither keeps 3 and 4 from starting.
    setenv("CONTROLCAN_SIM_NODES", "3, 4,200,x", 1);
    BusRecorder bus;
    sim::startEmbeddedDrives();
    ASSERT_NE(sim::embeddedDrive(3), nullptr);
    ASSERT_NE(sim::embeddedDrive(4), nullptr);
    EXPECT_EQ(sim::embeddedDrive(1), nullptr);
    EXPECT_EQ(sim::embeddedDrive(200), nullptr);
    bus.send("604#4018100100000000");
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return is(f, "584#43181001EEEE0000"); }));
}

TEST(SimBus, OneEmbeddedDriveAtNodeOneByDefault) {
    // The variable lasts for the whole process, so a value set by another test has to be removed
    // to see the default.
    unsetenv("CONTROLCAN_SIM_NODES");
    sim::startEmbeddedDrives();
    ASSERT_NE(sim::embeddedDrive(1), nullptr);
    EXPECT_EQ(sim::embeddedDrive(1)->nodeId(), 1);
    EXPECT_EQ(sim::embeddedDrive(2), nullptr);
}

TEST(SimBus, NoEmbeddedDriveWithNone) {
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    sim::startEmbeddedDrives();
    // Run in one process after the tests above, this also needs startEmbeddedDrives to drop the
    // drives of an earlier call.
    for (int id = 1; id <= 127; ++id) EXPECT_EQ(sim::embeddedDrive(static_cast<uint8_t>(id)), nullptr);
}

// Like a CAN controller's acceptance filter: the bus hands the drive only
// what it acts on, and a newly configured PDO identifier from the moment
// the write is answered.
TEST(SimBus, DriveTakesOnlyTheFramesItActsOn) {
    BusRecorder bus;
    sim::SimDrive drive(12);
    ASSERT_TRUE(bus.waitForId(0x70C));
    // In order: an SDO request for node 13, the PDO identifier 20C before it is configured, 18C,
    // which is the drive's own transmit PDO, and an extended identifier 0.
    for (const char* other : {"60D#4000100000000000", "20C#01", "18C#02", "00000000#03"}) bus.send(other);
    bus.send("60C#4000100000000000");
    ASSERT_TRUE(bus.waitForId(0x58C));
    // RPDO 1 valid on 20C.
    bus.clear();
    // Writes 0x0000020C to 0x1400 sub 1; bit 31 is clear, so the PDO is valid.
    bus.send("60C#230014010C020000");
    ASSERT_TRUE(bus.waitForId(0x58C));
    EXPECT_EQ(testbus::toCandump(bus.frames().back()), "58C#6000140100000000");
    bus.send("20C#04");
    // Waiting for the last frame makes sure the record is complete before it is compared.
    EXPECT_TRUE(drive.waitFor([](const sim::Event& e) { return e.text == "20C#04"; }));
    std::vector<std::string> received;
    for (const sim::Event& e : drive.record())
        if (e.kind == sim::Event::Kind::Received) received.push_back(e.text);
    // An exact list: 20C#01, sent before the PDO was valid, must be missing, while 20C#04 is
    // there.
    EXPECT_EQ(received, (std::vector<std::string>{"60C#4000100000000000", "60C#230014010C020000", "20C#04"}));
}
