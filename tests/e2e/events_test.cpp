// Event callbacks against the simulated drive: its emergency on a device
// fault, its NMT states from heartbeat and boot-up, and the loss of its
// heartbeat when it falls silent.
#include <mutex>
#include <string>
#include <vector>

#include "canopen/nmt.h"
#include "e2e/drive_fixture.h"
#include "korbex/ext_events.h"

namespace e2e {
namespace {

// Never destroyed: library threads may still deliver at exit.
std::mutex& eventsMutex = *new std::mutex();
std::vector<std::string>& events = *new std::vector<std::string>();

// Appends one line to the shared list. A format that names fewer than three values ignores the
// rest, and m, when given, must point to at least five bytes, added as hex. The longest line, an
// emergency, takes 16 characters plus 10 hex digits, well inside buf.
void note(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, const uint8_t* m = nullptr) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, format, a, b, c);
    for (int i = 0; m && i < 5 && n > 0; ++i) n += std::snprintf(buf + n, sizeof buf - n, "%02X", m[i]);
    // Locked only for the append; the formatting works on the local buffer.
    std::lock_guard<std::mutex> lk(eventsMutex);
    events.push_back(buf);
}
void onEmergency(uint8_t node, uint16_t code, uint8_t reg, const uint8_t* m, void*) {
    note("emcy %02X %04X %02X ", node, code, reg, m);
}
void onSlaveState(uint8_t node, uint8_t from, uint8_t to, void*) { note("state %02X %02X>%02X", node, from, to); }
void onLost(uint8_t node, void*) { note("lost %02X", node); }

// Returns a copy, so callers can walk it while library threads go on appending.
std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lk(eventsMutex);
    return events;
}
// Polls with a fresh copy each time until a line equals e exactly. An event recorded earlier in
// the same test satisfies it too.
bool sawEvent(const std::string& e) {
    return eventually([&] {
        for (const auto& s : seen())
            if (s == e) return true;
        return false;
    });
}
// Counts at this instant without waiting, so callers sleep first or poll it.
size_t countOf(const std::string& e) {
    size_t n = 0;
    for (const auto& s : seen()) n += s == e;
    return n;
}

class EventsTest : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here.
        if (HasFatalFailure()) return;
        {
            // Emptied before the callbacks are registered, so an earlier test's events cannot
            // satisfy this one.
            std::lock_guard<std::mutex> lk(eventsMutex);
            events.clear();
        }
        korbex_setEmergencyCallback(onEmergency, nullptr);
        korbex_setSlaveStateCallback(onSlaveState, nullptr);
        korbex_setHeartbeatLostCallback(onLost, nullptr);
    }
    void TearDown() override {
        korbex_setEmergencyCallback(nullptr, nullptr);
        korbex_setSlaveStateCallback(nullptr, nullptr);
        korbex_setHeartbeatLostCallback(nullptr, nullptr);
        DriveTest::TearDown();
    }
    // The drive's heartbeat producer, written over the bus.
    static bool driveHeartbeat(uint16_t ms) {
        return writeSDO(kNode, 0x1017, 0, 0x06, &ms, sizeof ms, kT) == 1;
    }
};

TEST_F(EventsTest, DriveFaultArrivesAsItsEmergency) {
    clearTrace();
    drive().raiseFault(0x2310);  // continuous over-current
    ASSERT_TRUE(bus_.waitFor([](const standin::BusFrame& f) { return f.id == 0x080u + kNode && f.len == 8; }));
    standin::BusFrame emcy{};
    // No break: the last matching frame wins.
    for (const auto& f : bus_.frames())
        if (f.id == 0x080u + kNode) emcy = f;
    char expected[64];
    // Only the node and 0x2310 are fixed here; the error register (byte 2) and the five bytes
    // after it come from the frame, so the callback must deliver what was on the bus.
    std::snprintf(expected, sizeof expected, "emcy %02X %04X %02X %02X%02X%02X%02X%02X", kNode, 0x2310, emcy.data[2],
                  emcy.data[3], emcy.data[4], emcy.data[5], emcy.data[6], emcy.data[7]);
    EXPECT_NE(emcy.data[2], 0);  // the drive sets its error register
    EXPECT_TRUE(sawEvent(expected)) << ::testing::PrintToString(seen());
}

TEST_F(EventsTest, DriveStatesFromHeartbeatAndBootUp) {
    // Booted after the master's reset (the master may still be taking the frame).
    ASSERT_TRUE(eventually([] { return getSlaveNodeState(kNode) == 0x00u; }));
    ASSERT_TRUE(driveHeartbeat(20));
    EXPECT_TRUE(sawEvent("state 01 00>7F"));
    ASSERT_TRUE(setSlaveNodeState(kNode, NMT_START_REMOTE_NODE));
    EXPECT_TRUE(sawEvent("state 01 7F>05"));
    ASSERT_TRUE(setSlaveNodeState(kNode, NMT_RESET_NODE));  // boots up again
    EXPECT_TRUE(sawEvent("state 01 05>00")) << ::testing::PrintToString(seen());
    // Waits on the drive itself, not on the master's table, so the second reset may come before or
    // after a heartbeat has changed the table from 00.
    ASSERT_TRUE(eventually([&] { return drive().nmtState() == sim::NmtState::PreOperational; }));
    ASSERT_TRUE(setSlaveNodeState(kNode, NMT_RESET_NODE));  // straight from boot-up to boot-up is reported too
    // Hence the three possible old states. The first reset already counts as one 05>00, so a sum
    // of 2 needs a second report.
    EXPECT_TRUE(eventually([&] { return countOf("state 01 05>00") + countOf("state 01 7F>00") +
                                            countOf("state 01 00>00") >= 2; }))
        << ::testing::PrintToString(seen());
    // Every report matches what the table says now.
    EXPECT_TRUE(eventually([&] {
        const auto all = seen();
        char last[8];
        std::snprintf(last, sizeof last, "%02X", getSlaveNodeState(kNode));
        // The new state is the last two characters, as 00 in "state 01 7F>00". Polled, since table
        // and list are read at different moments.
        return !all.empty() && all.back().substr(all.back().size() - 2) == last;
    }));
}

TEST_F(EventsTest, SilentDriveIsReportedLostAndItsReturnAsAChange) {
    ASSERT_TRUE(driveHeartbeat(20));
    // Node in bits 16 and up, time below: 1 << 16 | 100 is 0x00010064.
    const uint32_t consumer = static_cast<uint32_t>(kNode) << 16 | 100;  // node 1, 100 ms
    ASSERT_EQ(writeLocalData(0x1016, 1, &consumer, sizeof consumer), 1);
    ASSERT_TRUE(eventually([] { return getSlaveNodeState(kNode) == 0x7Fu; }));
    // Three consumer periods, or about fifteen beats at 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countOf("lost 01"), 0u) << "lost while still beating";
    drive().setSilent(true);
    ASSERT_TRUE(sawEvent("lost 01"));
    // The table holds 01 for a lost node, which is why the return below reads 01>7F.
    EXPECT_EQ(getSlaveNodeState(kNode), 0x01u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countOf("lost 01"), 1u);  // once, not each consumer period
    drive().setSilent(false);
    EXPECT_TRUE(sawEvent("state 01 01>7F")) << ::testing::PrintToString(seen());
    const uint32_t off = 0;
    EXPECT_EQ(writeLocalData(0x1016, 1, &off, sizeof off), 1);
}

}  // namespace
}  // namespace e2e
