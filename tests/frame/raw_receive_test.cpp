// The raw receive callback of the extension: every frame the adapter
// delivers, 29-bit ones too, while the node and the specified receive
// callback go on seeing 11-bit frames only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korbex.h"
#include "korbex/ext_events.h"
#include "korbex/ext_raw.h"
#include "support/bus_recorder.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// What the callbacks saw. Never destroyed: library threads may still
// deliver at exit.
struct Seen {
    std::mutex mutex;
    std::vector<KorbexRawFrame> raw;
    // Entry i belongs to entry i of raw: onRaw appends to both under one hold of the mutex.
    std::vector<void*> rawUsers;
    std::vector<CanFrame> received;
    // Atomic because onEmergency counts without taking the mutex.
    std::atomic<unsigned> emergencies{0};
};
Seen& seen = *new Seen();

void onRaw(const KorbexRawFrame* f, void* user) {
    std::lock_guard<std::mutex> lk(seen.mutex);
    seen.raw.push_back(*f);
    seen.rawUsers.push_back(user);
}
void onReceive(const CanFrame* f) {
    std::lock_guard<std::mutex> lk(seen.mutex);
    seen.received.push_back(*f);
}
void onEmergency(uint8_t, uint16_t, uint8_t, const uint8_t*, void*) { ++seen.emergencies; }

// Both the number and the frame format must match, since 0x705 as an 11-bit identifier and 0x705
// as a 29-bit one are different frames. Takes the mutex itself, so it must not be called with the
// mutex held.
bool rawSeen(uint32_t id, bool extended) {
    std::lock_guard<std::mutex> lk(seen.mutex);
    for (const KorbexRawFrame& f : seen.raw)
        if (f.id == id && (f.extended != 0) == extended) return true;
    return false;
}

class RawReceive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    // Seen outlives each test, so what an earlier test recorded is cleared before the library
    // starts. A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lk(seen.mutex);
            seen.raw.clear();
            seen.rawUsers.clear();
            seen.received.clear();
        }
        seen.emergencies = 0;
        ASSERT_TRUE(initDLL(1000));
        // Holds the test back until the frame with identifier 0x700 has shown up on the bus, so
        // frames are injected only into a library that has begun to send.
        ASSERT_TRUE(bus.waitForId(0x700));
    }
    void TearDown() override {
        // Stopped first, callbacks removed afterwards. A raw callback can therefore still be set
        // when the locals of the test body are gone, so a user pointer to such a local may be
        // stored and compared but not dereferenced.
        freeDLL();
        korbex_setRawReceiveCallback(nullptr, nullptr);
        korbex_setEmergencyCallback(nullptr, nullptr);
        setReceiveDataCallBack(nullptr);
    }
    testbus::BusRecorder bus;
};

// Expects at most 8 data bytes: the copy ends at 8, while the length is taken from the whole
// vector.
standin::BusFrame busFrame(uint32_t id, bool ext, bool rtr, std::vector<uint8_t> data) {
    standin::BusFrame f;
    f.id = id;
    f.ext = ext ? 1 : 0;
    f.rtr = rtr ? 1 : 0;
    f.len = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    return f;
}

TEST_F(RawReceive, SeesEveryFrameInOrderWhileTheSpecifiedCallbackSeesElevenBitFramesOnly) {
    int user = 0;
    korbex_setRawReceiveCallback(onRaw, &user);
    setReceiveDataCallBack(onReceive);
    korbex_setEmergencyCallback(onEmergency, nullptr);
    struct Case {
        standin::BusFrame frame;
        bool reachesHost;  // the specified receive callback sees it
    };
    // The 29-bit identifiers end in an EMCY COB-ID (0x085) and a TPDO1 one:
    // cut to 16 bits they would pass for frames of this network.
    const Case cases[] = {
        {busFrame(0x12345678, true, false, {0xDE, 0xAD, 0xBE, 0xEF}), false},
        {busFrame(0x10000085, true, false, {0x10, 0x81, 0x11, 0, 0, 0, 0, 0}), false},
        {busFrame(0x1FFFFFFF, true, true, {}), false},
        {busFrame(0x0185, true, false, {1, 2, 3, 4, 5, 6, 7, 8}), false},
        {busFrame(0x385, false, false, {9, 8, 7}), true},
        {busFrame(0x705, false, true, {}), true},
    };
    for (const Case& c : cases) bus.send(c.frame);
    // 0x705 is sent last, so with delivery in order its arrival means the frames before it have
    // been handled. The specified callback is waited for separately, because one callback having
    // run does not show that the other has.
    ASSERT_TRUE(testwait::eventually([] { return rawSeen(0x705, false); }));
    ASSERT_TRUE(testwait::eventually([] {
        std::lock_guard<std::mutex> lk(seen.mutex);
        for (const CanFrame& f : seen.received)
            if (f.cobId == 0x705) return true;
        return false;
    }));

    // Held to the end of the test body and released before TearDown stops the library, so a
    // callback waiting for the mutex can finish.
    std::lock_guard<std::mutex> lk(seen.mutex);
    // Frames of the master's own start do not come back; only the injected ones are here.
    ASSERT_EQ(seen.raw.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const standin::BusFrame& want = cases[i].frame;
        const KorbexRawFrame& got = seen.raw[i];
        SCOPED_TRACE(testbus::toCandump(want));
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.extended, want.ext);
        EXPECT_EQ(got.rtr, want.rtr);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.len, want.len);
        EXPECT_EQ(std::memcmp(got.data, want.data, want.len), 0);
        EXPECT_EQ(seen.rawUsers[i], &user);
    }
    std::vector<uint16_t> hostIds;
    for (const CanFrame& f : seen.received) hostIds.push_back(f.cobId);
    EXPECT_EQ(hostIds, (std::vector<uint16_t>{0x385, 0x705})) << "the specified callback sees no 29-bit frame";
    // Cut to 16 bits, 0x10000085 becomes 0x085, which is 0x80 + 5, the emergency identifier of
    // node 5.
    EXPECT_EQ(seen.emergencies.load(), 0u) << "a 29-bit frame is no emergency of node 5";
}

TEST_F(RawReceive, AReplacedCallbackIsNotCalledOnceTheSettingReturns) {
    // Static, so that the lambdas can use them without a capture and still convert to plain
    // function pointers; hence the reset for a repeated run.
    static std::atomic<bool> replaced{false};
    static std::atomic<unsigned> oldAfterReplace{0};
    static std::atomic<unsigned> newCalls{0};
    replaced = false;
    oldAfterReplace = 0;
    newCalls = 0;
    auto oldCb = [](const KorbexRawFrame*, void*) {
        std::this_thread::sleep_for(200us);  // a call in progress while the setting is made
        // A call that began before the replacement and ends after the setter has returned finds
        // the flag set and is counted. The count stays 0 only if the setter waits for the call in
        // progress.
        if (replaced.load()) ++oldAfterReplace;
    };
    auto newCb = [](const KorbexRawFrame*, void*) { ++newCalls; };
    korbex_setRawReceiveCallback(oldCb, nullptr);
    std::atomic<bool> stop{false};
    // Sends about every 100 us while the old callback takes at least 200 us, so a call is very
    // likely in progress when the setting is changed.
    std::thread sender([&] {
        while (!stop.load()) {
            bus.send(busFrame(0x1ABCDE00, true, false, {0x11}));
            std::this_thread::sleep_for(100us);
        }
    });
    std::this_thread::sleep_for(50ms);
    korbex_setRawReceiveCallback(newCb, nullptr);
    replaced = true;
    // Kept in a variable and checked after the join: an assertion that returned here would destroy
    // a joinable thread and end the process.
    const bool newHeard = testwait::eventually([] { return newCalls.load() >= 20; });
    korbex_setRawReceiveCallback(nullptr, nullptr);
    // Read after the setter has returned, while the sender goes on for another 50 ms; a late call
    // would raise the count above this value.
    const unsigned afterRemoval = newCalls.load();
    std::this_thread::sleep_for(50ms);
    stop = true;
    sender.join();
    EXPECT_TRUE(newHeard);
    EXPECT_EQ(oldAfterReplace.load(), 0u);
    EXPECT_EQ(newCalls.load(), afterRemoval) << "no call once the callback is removed";
}

// A callback may replace itself; the new one takes the following frames.
TEST_F(RawReceive, ACallbackMayReplaceItself) {
    static std::atomic<unsigned> firstCalls{0};
    firstCalls = 0;
    korbex_setRawReceiveCallback(
        [](const KorbexRawFrame*, void*) {
            ++firstCalls;
            // Called from within the callback being replaced, so the setter must not wait for that
            // call to end, or it would wait for itself.
            korbex_setRawReceiveCallback(onRaw, nullptr);
        },
        nullptr);
    bus.send(busFrame(0x1000001, true, false, {}));
    // The count rises before the replacement is made, so the second frame may be sent while the
    // first call is still running. It must reach onRaw all the same.
    ASSERT_TRUE(testwait::eventually([] { return firstCalls.load() == 1; }));
    bus.send(busFrame(0x1000002, true, false, {}));
    ASSERT_TRUE(testwait::eventually([] { return rawSeen(0x1000002, true); }));
    EXPECT_EQ(firstCalls.load(), 1u);
}

// A callback may stop the library: the stop completes, the library is
// stopped and starts again.
TEST_F(RawReceive, ACallbackMayStopTheLibrary) {
    static std::atomic<int> stopped{0};
    stopped = 0;
    korbex_setRawReceiveCallback(
        [](const KorbexRawFrame*, void*) {
            // A further frame must not stop the library a second time, least of all after the
            // restart below.
            if (stopped.load()) return;
            freeDLL();
            // Counted only after freeDLL has returned, so the wait below proves that a stop made
            // from inside a callback completes.
            ++stopped;
        },
        nullptr);
    bus.send(busFrame(0x1000003, true, false, {}));
    ASSERT_TRUE(testwait::eventually([] { return stopped.load() == 1; }));
    const uint8_t data[1] = {1};
    EXPECT_FALSE(sendCanData(0x1EA, data, 1)) << "the library is stopped";
    korbex_setRawReceiveCallback(nullptr, nullptr);
    // TearDown stops this second start again.
    EXPECT_TRUE(initDLL(1000));
    EXPECT_TRUE(sendCanData(0x1EA, data, 1));
}

}  // namespace
