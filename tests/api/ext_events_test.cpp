// Event callbacks of the extension against frames put on the virtual bus:
// emergencies, slave state changes from error-control frames, heartbeat
// losses; where they run and what they may do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canopen/nmt.h"
#include "korbex.h"
#include "korbex/ext_events.h"
#include "support/bus_recorder.h"

namespace {

using namespace std::chrono_literals;

// What the callbacks saw, as text: "emcy 05 1000 01 3132333435",
// "state 03 0F>05", "lost 03". Never destroyed: library threads may still
// deliver at exit.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    std::vector<void*> users;
};
EventLog& events = *new EventLog();

void note(const std::string& line, void* user) {
    std::lock_guard<std::mutex> lk(events.mutex);
    events.lines.push_back(line);
    events.threads.push_back(std::this_thread::get_id());
    events.users.push_back(user);
}

std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lk(events.mutex);
    return events.lines;
}

bool waitSeen(size_t count, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (seen().size() >= count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::string hex(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

// Extra work a test lets the callbacks do, on the library's thread.
std::function<void()>& onEvent = *new std::function<void()>();
std::mutex& onEventMutex = *new std::mutex();
void runOnEvent() {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lk(onEventMutex);
        fn = onEvent;
    }
    if (fn) fn();
}

void onEmergency(uint8_t nodeId, uint16_t code, uint8_t reg, const uint8_t* m, void* user) {
    std::string line = hex("emcy %02X %04X %02X ", nodeId, code, reg);
    for (int i = 0; i < 5; ++i) line += hex("%02X", m[i]);
    note(line, user);
    runOnEvent();
}
void onSlaveState(uint8_t nodeId, uint8_t oldState, uint8_t newState, void* user) {
    note(hex("state %02X %02X>%02X", nodeId, oldState, newState), user);
    runOnEvent();
}
void onHeartbeatLost(uint8_t nodeId, void* user) {
    note(hex("lost %02X", nodeId), user);
    runOnEvent();
}
void onInvalidState(uint8_t nodeId, uint8_t byte, void* user) {
    note(hex("invalid %02X %02X", nodeId, byte), user);
    runOnEvent();
}

int userTag;

class ExtEvents : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        korbex_setEmergencyCallback(onEmergency, &userTag);
        korbex_setSlaveStateCallback(onSlaveState, &userTag);
        korbex_setHeartbeatLostCallback(onHeartbeatLost, &userTag);
        korbex_setInvalidStateCallback(onInvalidState, &userTag);
        ASSERT_TRUE(initDLL(1000));
        ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return f.id == 0x700 && !f.rtr; }));
        bus.clear();
    }
    void TearDown() override {
        korbex_setEmergencyCallback(nullptr, nullptr);
        korbex_setSlaveStateCallback(nullptr, nullptr);
        korbex_setHeartbeatLostCallback(nullptr, nullptr);
        korbex_setInvalidStateCallback(nullptr, nullptr);
        freeDLL();
    }
    // Node `node` supervised by the master's heartbeat consumer entry 1.
    static void superviseNode(uint8_t node, uint16_t ms) {
        const uint32_t entry = static_cast<uint32_t>(node) << 16 | ms;
        ASSERT_EQ(writeLocalData(0x1016, 1, &entry, sizeof entry), 1);
    }
    testbus::BusRecorder bus;
};

TEST_F(ExtEvents, EmergencyCarriesCodeRegisterAndManufacturerBytes) {
    bus.send("085#0010013132333435");
    bus.send("086#00100131323334");  // seven bytes: not an emergency
    bus.send("0FF#3412FFA0A1A2A3A4");
    ASSERT_TRUE(waitSeen(2));
    EXPECT_EQ(seen(), (std::vector<std::string>{"emcy 05 1000 01 3132333435", "emcy 7F 1234 FF A0A1A2A3A4"}));
    std::lock_guard<std::mutex> lk(events.mutex);
    EXPECT_EQ(events.users.front(), &userTag);
}

TEST_F(ExtEvents, SlaveStateChangesFollowTheErrorControlFrames) {
    struct Step {
        const char* frame;
        const char* event;  // nullptr: no event
    };
    const Step steps[] = {
        {"703#05", "state 03 0F>05"},  // first heard
        {"703#05", nullptr},           // the same state again
        {"703#85", nullptr},           // node-guard answer, toggle bit set: still Operational
        {"703#7F", "state 03 05>7F"},
        {"703#00", "state 03 7F>00"},  // boot-up
        {"703#00", "state 03 00>00"},  // boot-up again: reported again
        {"703#04", "state 03 00>04"},
        {"703#", nullptr},  // no state byte
        // no NMT state: an error of the node, and its state stays Stopped
        {"703#55", "invalid 03 55"},
        {"703#01", "invalid 03 01"},  // the master's own "Disconnected"
        {"703#8F", "invalid 03 8F"},  // "Unknown" with the toggle bit
    };
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        bus.send(s.frame);
        if (s.event) expected.push_back(s.event);
    }
    bus.send("704#05");  // marks the end
    expected.push_back("state 04 0F>05");
    ASSERT_TRUE(waitSeen(expected.size()));
    std::this_thread::sleep_for(50ms);  // nothing more comes
    EXPECT_EQ(seen(), expected);
    EXPECT_EQ(getSlaveNodeState(3), 0x04u);
}

TEST_F(ExtEvents, AnswerToAStateRequestIsAChangeFromUnknown) {
    bus.send("703#05");
    ASSERT_TRUE(waitSeen(1));
    ASSERT_TRUE(requestSlaveNodeState(3));
    bus.send("703#85");
    ASSERT_TRUE(waitSeen(2));
    EXPECT_EQ(seen(), (std::vector<std::string>{"state 03 0F>05", "state 03 0F>05"}));
}

TEST_F(ExtEvents, SilentNodeIsReportedLostOnceAndItsReturnAsAChange) {
    superviseNode(3, 100);
    bus.send("703#05");
    ASSERT_TRUE(waitSeen(2, 10s));  // first heard, then lost after 100 ms of silence
    EXPECT_EQ(getSlaveNodeState(3), 0x01u);
    std::this_thread::sleep_for(300ms);  // no second loss without a new heartbeat
    EXPECT_EQ(seen(), (std::vector<std::string>{"state 03 0F>05", "lost 03"}));
    bus.send("703#05");
    ASSERT_TRUE(waitSeen(3));
    EXPECT_EQ(seen().back(), "state 03 01>05");
    const uint32_t off = 0;
    writeLocalData(0x1016, 1, &off, sizeof off);
}

TEST_F(ExtEvents, EventsRunOnTheLibraryThreadsThatSawThem) {
    superviseNode(3, 100);
    bus.send("703#05");  // receive thread
    ASSERT_TRUE(waitSeen(2));  // the loss: alarm thread
    const uint32_t off = 0;
    writeLocalData(0x1016, 1, &off, sizeof off);
    bus.send("085#0010010000000000");  // receive thread
    ASSERT_TRUE(waitSeen(3));
    std::lock_guard<std::mutex> lk(events.mutex);
    ASSERT_EQ(events.lines, (std::vector<std::string>{"state 03 0F>05", "lost 03", "emcy 05 1000 01 0000000000"}));
    for (const auto& id : events.threads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(events.threads[0], events.threads[2]);
    EXPECT_NE(events.threads[0], events.threads[1]);
}

// The callback runs after the library let go of its lock: another thread
// gets through the library while the callback waits for it, and exports that
// do not wait for the bus work from the callback itself.
TEST_F(ExtEvents, CallbacksRunOutsideTheLockAndMayCallTheLibrary) {
    std::atomic<int> otherThreadGotThrough{0};
    std::atomic<int> sentFromCallback{0};
    {
        std::lock_guard<std::mutex> lk(onEventMutex);
        onEvent = [&] {
            auto other = std::async(std::launch::async, [] { return getSlaveNodeState(9); });
            if (other.wait_for(5s) == std::future_status::ready) ++otherThreadGotThrough;
            const uint8_t data[1] = {0x99};
            if (sendCanData(0x1E9, data, 1) && setSlaveNodeState(9, NMT_START_REMOTE_NODE)) ++sentFromCallback;
        };
    }
    superviseNode(9, 50);  // the loss of node 9 comes on the alarm thread
    bus.send("085#0010010000000000");
    bus.send("709#7F");
    ASSERT_TRUE(waitSeen(3));
    // The third callback may still be at work.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sentFromCallback.load() + otherThreadGotThrough.load() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const uint32_t off = 0;
    writeLocalData(0x1016, 1, &off, sizeof off);
    EXPECT_EQ(otherThreadGotThrough.load(), 3);
    EXPECT_EQ(sentFromCallback.load(), 3);
    {
        std::lock_guard<std::mutex> lk(onEventMutex);
        onEvent = nullptr;
    }
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return f.id == 0x1E9; }));
}

TEST_F(ExtEvents, NullRemovesTheCallback) {
    korbex_setEmergencyCallback(nullptr, nullptr);
    bus.send("085#0010010000000000");
    bus.send("703#05");  // still reported: marks that the emergency was processed
    ASSERT_TRUE(waitSeen(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen(), (std::vector<std::string>{"state 03 0F>05"}));
}

// A callback stopping the library from either library thread: the stop
// completes, the library is stopped and starts again.
class StopFromEvent : public ExtEvents, public ::testing::WithParamInterface<bool> {};

TEST_P(StopFromEvent, StopCompletes) {
    const bool fromAlarmThread = GetParam();
    std::atomic<int> stopped{0};
    {
        std::lock_guard<std::mutex> lk(onEventMutex);
        onEvent = [&] {
            if (stopped.load()) return;
            freeDLL();
            ++stopped;
        };
    }
    if (fromAlarmThread) {
        korbex_setSlaveStateCallback(nullptr, nullptr);
        superviseNode(3, 50);
        bus.send("703#05");
    } else {
        bus.send("085#0010010000000000");
    }
    ASSERT_TRUE(waitSeen(1));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stopped.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stopped.load(), 1);
    const uint8_t data[1] = {1};
    EXPECT_FALSE(sendCanData(0x1EA, data, 1));
    {
        std::lock_guard<std::mutex> lk(onEventMutex);
        onEvent = nullptr;
    }
    ASSERT_TRUE(initDLL(1000));
    EXPECT_TRUE(sendCanData(0x1EA, data, 1));
    const uint32_t off = 0;
    writeLocalData(0x1016, 1, &off, sizeof off);
}

INSTANTIATE_TEST_SUITE_P(Threads, StopFromEvent, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AlarmThread" : "ReceiveThread");
                         });

}  // namespace
