// An idle drive skips the model steps that would change nothing: it must
// behave exactly as one that steps every millisecond, and still wake for
// everything that is due.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "sim/drive.h"
#include "support/bus_recorder.h"

namespace {

constexpr uint8_t kNode = 5;

// One scenario step:
//   "+N"             advance N ms
//   "605#..."        a frame from the bus
//   "w 1017.0=100"   local write (hex index, decimal sub and value)
//   "fault 2310"     raiseFault, "cycle" powerCycle, "delay N" reply delay,
//   "hbstop"         heartbeat stopped
void run(sim::SimDrive& d, const std::string& action) {
    if (action[0] == '+') {
        d.advance(static_cast<uint32_t>(std::stoul(action.substr(1))));
    } else if (action.rfind("w ", 0) == 0) {
        unsigned index = 0, sub = 0;
        long long value = 0;
        ASSERT_EQ(std::sscanf(action.c_str(), "w %x.%u=%lld", &index, &sub, &value), 3) << action;
        ASSERT_EQ(d.setValue(static_cast<uint16_t>(index), static_cast<uint8_t>(sub), value), 0u) << action;
    } else if (action.rfind("fault ", 0) == 0) {
        d.raiseFault(static_cast<uint16_t>(std::stoul(action.substr(6), nullptr, 16)));
    } else if (action == "cycle") {
        d.powerCycle();
    } else if (action.rfind("delay ", 0) == 0) {
        d.setReplyDelay(std::chrono::milliseconds(std::stoi(action.substr(6))));
    } else if (action == "hbstop") {
        d.setHeartbeatStopped(true);
    } else {
        standin::BusFrame f;
        ASSERT_TRUE(sim::fromCandump(action, f)) << action;
        d.receive(f);
    }
}

struct Outcome {
    std::vector<std::string> record;  // every event, with its time
    std::string state;
    uint64_t steps = 0;
};

Outcome play(const std::vector<std::string>& script, bool sleepWhenIdle) {
    sim::Options o;
    o.sleepWhenIdle = sleepWhenIdle;
    sim::SimDrive d(kNode, o, [](const standin::BusFrame&) {});
    for (const std::string& a : script) run(d, a);
    Outcome out;
    for (const sim::Event& e : d.record()) out.record.push_back(e.describe());
    std::ostringstream s;
    s << "nmt " << static_cast<int>(d.nmtState()) << " power " << static_cast<int>(d.powerState()) << " sw " << std::hex
      << d.statusword() << std::dec << " pos " << d.position() << " vel " << d.velocity() << " torque " << d.torque()
      << " fe " << d.followingError() << " err " << d.getU32(0x1001, 0) << " demand " << d.getI32(0x6062, 0);
    out.state = s.str();
    out.steps = d.modelSteps();
    return out;
}

struct Scenario {
    const char* name;
    std::vector<std::string> script;
    const char* expect;  // a text the record must contain, so that the scenario shows something
};

// NMT start, then TPDO 1 mapped to one object (decimal 0x1A00 entry) with
// the given transmission type, inhibit time and event timer, then the rest.
std::vector<std::string> operationalWithTpdo1(const std::string& mapping, const std::string& type,
                                              const std::string& inhibit, const std::string& timer,
                                              const std::vector<std::string>& then) {
    std::vector<std::string> script = {"000#0105",          "w 1800.1=2147484037", "w 1A00.0=0",
                                       "w 1A00.1=" + mapping, "w 1A00.0=1",          "w 1800.2=" + type,
                                       "w 1800.3=" + inhibit, "w 1800.5=" + timer,   "w 1800.1=389"};
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"heartbeat producer, period changed on the way",
         {"+3", "605#2B17100064000000", "+1049", "605#2B1710002C010000", "+1000", "605#2B17100000000000", "+500"},
         "tx 705#7F"},
        {"event-timer TPDO held back by its inhibit time",
         operationalWithTpdo1("1614872592", "254", "150", "20", {"+333", "w 1800.5=7", "+101"}),
         "tx 185#4002"},
        {"change-driven TPDO: a change within the inhibit time goes out when it ends",
         operationalWithTpdo1("1627324448", "255", "1000", "0",
                              {"+5", "605#23FF600010000000", "+10", "605#23FF600020000000", "+250"}),
         "tx 185#20000000"},
        {"segmented upload left hanging times out", {"+7", "605#4008100000000000", "+2500"}, "tx 585#8008100000000405"},
        {"life guarding: the master stops guarding",
         {"w 100C.0=100", "w 100D.0=3", "+10", "705#R", "+90", "705#R", "+1000"},
         "tx 085#3081"},
        {"heartbeat consumer: the producer goes quiet",
         {"w 1016.1=8323272", "+4", "77F#05", "+150", "77F#05", "+150", "77F#05", "+1000"},
         "tx 085#3081"},
        {"RPDO deadline by its event timer",
         {"000#0105", "w 1400.1=2147484165", "w 1600.0=0", "w 1600.1=1627324448", "w 1600.0=1", "w 1400.5=50",
          "w 1400.1=517", "+3", "205#10000000", "+20", "205#20000000", "+500"},
         "tx 085#5082"},
        {"EMCY inhibit time queues the second one",
         {"w 1015.0=500", "+2", "fault 2310", "+3", "fault 4210", "+200"},
         "tx 085#1042"},
        {"delayed replies", {"delay 30", "+1", "605#4000100000000000", "+12", "605#4064600000000000", "+100"},
         "tx 585#4364600000000000"},
        {"disabled while moving: the motor coasts to a standstill",
         {"w 6060.0=3", "w 60FF.0=600000", "w 6040.0=6", "w 6040.0=7", "w 6040.0=15", "+400", "w 6040.0=0", "+6000",
          "605#4064600000000000", "+1"},
         "power Switch on disabled"},
        {"quick stop ramp, then Switch on disabled",
         {"w 6060.0=3", "w 60FF.0=600000", "w 6040.0=6", "w 6040.0=7", "w 6040.0=15", "+300", "w 6040.0=2", "+2000"},
         "power Quick stop active"},
        {"profile move, then the power stage off; a later move starts from there",
         {"w 6060.0=1", "w 607A.0=50000", "w 6040.0=6", "w 6040.0=7", "w 6040.0=15", "w 6040.0=31", "+700",
          "w 6040.0=6", "+1500", "w 6040.0=7", "w 6040.0=15", "w 607A.0=-20000", "w 6040.0=31", "+900"},
         "set-point 607A.0 = -20000"},
        {"fault while moving, reset after a pause",
         {"w 6060.0=3", "w 60FF.0=300000", "w 6040.0=6", "w 6040.0=7", "w 6040.0=15", "+200", "fault 2310", "+1500",
          "w 6040.0=128", "+700", "hbstop", "+5"},
         "fault 0x0000"},
        {"power cycle after a long idle",
         {"605#2B17100032000000", "+1234", "cycle", "+333"},
         "tx 705#7F"},
    };
    return all;
}

TEST(SimIdle, SkippingIdleStepsChangesNothing) {
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        const Outcome every = play(s.script, false);
        const Outcome skipping = play(s.script, true);
        EXPECT_EQ(skipping.record, every.record);
        EXPECT_EQ(skipping.state, every.state);
        const bool shown = std::any_of(every.record.begin(), every.record.end(),
                                       [&](const std::string& e) { return e.find(s.expect) != std::string::npos; });
        EXPECT_TRUE(shown) << "no \"" << s.expect << "\" in the record";
        EXPECT_LT(skipping.steps, every.steps) << "the idle stretches were stepped";
    }
}

TEST(SimIdle, AnIdleDriveStepsOnlyForWhatIsDue) {
    // Heartbeat every 100 ms, nothing else going on: a step per beat.
    sim::Options o;
    o.heartbeatMs = 100;
    std::vector<standin::BusFrame> sent;
    sim::SimDrive d(kNode, o, [&](const standin::BusFrame& f) { sent.push_back(f); });
    sent.clear();
    d.advance(10000);
    EXPECT_EQ(sent.size(), 100u);
    for (const auto& f : sent) EXPECT_EQ(sim::toCandump(f), "705#7F");
    EXPECT_LE(d.modelSteps(), sent.size() + 2);
}

TEST(SimIdle, AnEnabledDriveStepsEveryMillisecond) {
    sim::SimDrive d(kNode, sim::Options{}, nullptr);
    for (int cw : {6, 7, 15}) ASSERT_EQ(d.setValue(0x6040, 0, cw), 0u);
    ASSERT_EQ(d.powerState(), sim::PowerState::OperationEnabled);
    const uint64_t before = d.modelSteps();
    d.advance(500);
    EXPECT_EQ(d.modelSteps() - before, 500u);
    // Switched off and at rest again: it goes quiet.
    ASSERT_EQ(d.setValue(0x6040, 0, 0), 0u);
    d.advance(10);
    const uint64_t off = d.modelSteps();
    d.advance(5000);
    EXPECT_EQ(d.modelSteps(), off);
}

// A local write made long after the last step is timed from now, not from
// that step: the heartbeat it starts comes a full period later.
TEST(SimIdle, WriteAfterALongIdleCountsFromNow) {
    std::vector<standin::BusFrame> sent;
    sim::SimDrive d(kNode, sim::Options{}, [&](const standin::BusFrame& f) { sent.push_back(f); });
    d.advance(5000);
    sent.clear();
    ASSERT_EQ(d.setValue(0x1017, 0, 300), 0u);
    d.advance(299);
    EXPECT_TRUE(sent.empty());
    d.advance(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sim::toCandump(sent[0]), "705#7F");
}

// On the bus, in real time.

class SimIdleBus : public ::testing::Test {
protected:
    // A drive on the bus, booted, then left alone for idleMs.
    void start(uint8_t node, int idleMs) {
        drive.reset(new sim::SimDrive(node));
        ASSERT_TRUE(bus.waitForId(0x700u + node));
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    }

    testbus::BusRecorder bus;
    std::unique_ptr<sim::SimDrive> drive;
};

TEST_F(SimIdleBus, AnIdleDriveOnTheBusSleeps) {
    start(21, 100);
    const uint64_t before = drive->modelSteps();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LT(drive->modelSteps() - before, 60u);  // 600 when stepping every millisecond
}

// Nothing due at all (no heartbeat, no timers): the drive sleeps through
// seconds without a single step, and answers at once afterwards.
TEST_F(SimIdleBus, AnIdleDriveWithNothingDueSleepsThroughSeconds) {
    start(24, 100);
    const uint64_t before = drive->modelSteps();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LE(drive->modelSteps() - before, 1u);
    bus.send("618#4000100000000000");
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return f.id == 0x598; }));
}

TEST_F(SimIdleBus, WakesAtOnceForAFrameAfterALongSleep) {
    start(22, 300);
    // The record stamps the request with the time it came, after the sleep.
    drive->clearRecord();
    bus.send("616#4064600000000000");
    ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return testbus::toCandump(f) == "596#4364600000000000"; }));
    std::vector<sim::Event> rec = drive->record();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec[0].kind, sim::Event::Kind::Received);
    EXPECT_GE(rec[0].timeUs, 300000u);
    // A move started now runs to its target.
    for (const char* req : {"616#2F60600001000000", "616#2B40600006000000", "616#2B40600007000000",
                            "616#2B4060000F000000", "616#237A600000400000", "616#2B4060001F000000"}) {
        bus.clear();
        bus.send(req);
        ASSERT_TRUE(bus.waitForId(0x596)) << req;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && !((drive->statusword() & 0x0400) && drive->position() == 0x4000))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(drive->position(), 0x4000);
    EXPECT_TRUE(drive->statusword() & 0x0400);
}

TEST_F(SimIdleBus, HeartbeatStartedAfterALongSleepKeepsItsPeriod) {
    start(23, 400);
    ASSERT_EQ(drive->setValue(0x1017, 0, 200), 0u);
    const auto written = std::chrono::steady_clock::now();
    bus.clear();
    ASSERT_TRUE(bus.waitForId(0x717));
    // Not at once: a full period after the write (the drive's clock moved on
    // while it slept).
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written);
    EXPECT_GE(waited.count(), 150);
}

}  // namespace
