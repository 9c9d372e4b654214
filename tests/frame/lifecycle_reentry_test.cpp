// initDLL and freeDLL called from the host's frame callbacks: from the send
// callback inside initDLL, on the alarm thread and inside sendCanData, from
// the receive callback, and racing the host's own starts and stops. Each
// call completes; the library ends in the state the calls ask for in order.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include "controlcan/standin.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "support/bus_recorder.h"
#include "support/log_capture.h"
#include "support/thread_count.h"

using standin::Call;
using testbus::BusRecorder;
using testproc::threadCount;
using namespace std::chrono_literals;

namespace {

// Runs fn on a thread of its own: false when it has not returned within the
// limit (it is left hanging then, so that the test fails instead of hanging).
bool returnsWithin(std::function<void()> fn, std::chrono::seconds limit = 20s) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

size_t countOf(const BusRecorder& bus, const std::string& frame) {
    size_t n = 0;
    for (const std::string& t : bus.trace()) n += t == frame;
    return n;
}

bool boardUsable() {
    const uint8_t data[1] = {0x42};
    return sendCanData(0x1F0, data, 1);
}

void setHeartbeat(uint16_t ms) { ASSERT_EQ(writeLocalData(0x1017, 0, &ms, sizeof ms), 1); }

// What the callback under test does, once, for the frame it waits for.
enum class Request { Free, Init };
std::atomic<uint16_t> triggerId{0xFFFF};
std::atomic<uint8_t> triggerByte{0};
std::atomic<Request> request{Request::Free};
std::atomic<int> callsLeft{0};
std::atomic<int> callsDone{0};

void callBackIntoTheLibrary(const CanFrame* f) {
    if (f->cobId != triggerId.load() || f->len < 1 || f->data[0] != triggerByte.load()) return;
    if (callsLeft.fetch_sub(1) <= 0) return;
    if (request.load() == Request::Free)
        freeDLL();
    else
        initDLL(500);
    ++callsDone;
}

enum class Kind { Send, Receive };
enum class When {
    InsideInit,     // the master's boot-up, sent by initDLL on the host thread
    OnAlarmThread,  // the master's heartbeat
    InsideSend,     // a frame of sendCanData on the host thread
    OnReceive,      // a frame from the bus
};

struct ReentryCase {
    const char* name;
    Kind kind;
    When when;
    Request request;
};

void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

class ReentryTest : public ::testing::TestWithParam<ReentryCase> {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        callsDone = 0;
    }
    void TearDown() override {
        setSendDataCallBack(nullptr);
        setReceiveDataCallBack(nullptr);
    }
    void arm(uint16_t id, uint8_t byte, Request r) {
        triggerId = id;
        triggerByte = byte;
        request = r;
        callsLeft = 1;
    }
};

TEST_P(ReentryTest, CompletesAndEndsInTheStateTheCallsAskFor) {
    const ReentryCase& c = GetParam();
    BusRecorder bus;
    const bool startsInside = c.when == When::InsideInit;
    if (!startsInside) {
        ASSERT_TRUE(initDLL(500));
    }
    bus.clear();

    switch (c.when) {
        case When::InsideInit: arm(0x700, 0x00, c.request); break;
        case When::OnAlarmThread: arm(0x700, 0x05, c.request); break;
        case When::InsideSend: arm(0x1E5, 0x01, c.request); break;
        case When::OnReceive: arm(0x1E6, 0x02, c.request); break;
    }
    if (c.kind == Kind::Send)
        setSendDataCallBack(callBackIntoTheLibrary);
    else
        setReceiveDataCallBack(callBackIntoTheLibrary);

    bool outerResult = false;
    ASSERT_TRUE(returnsWithin([&] {
        const uint8_t data[1] = {0x01};
        switch (c.when) {
            case When::InsideInit: outerResult = initDLL(500); break;
            case When::OnAlarmThread: setHeartbeat(10); outerResult = true; break;
            case When::InsideSend: outerResult = sendCanData(0x1E5, data, 1); break;
            case When::OnReceive: bus.send("1E6#02"); outerResult = true; break;
        }
    })) << "the outer call hangs";
    EXPECT_TRUE(outerResult);
    ASSERT_TRUE(waitUntil([] { return callsDone.load() == 1; })) << "the callback's call hangs";
    setHeartbeat(0);

    if (c.request == Request::Free) {
        // The stop takes effect, at the latest once the outer call is done.
        EXPECT_TRUE(waitUntil([] { return !standin::deviceOpen(); }));
        EXPECT_FALSE(boardUsable());
    } else {
        // The restart runs after the outer call: the master boots once more.
        const size_t bootups = startsInside ? 2 : 1;
        EXPECT_TRUE(waitUntil([&] { return countOf(bus, "700#00") >= bootups; }));
        EXPECT_TRUE(waitUntil([&] { return countOf(bus, "000#8100") >= bootups; }));
        EXPECT_TRUE(standin::deviceOpen());
        EXPECT_TRUE(boardUsable());
    }
    // Either way the library still starts and works afterwards.
    setSendDataCallBack(nullptr);
    setReceiveDataCallBack(nullptr);
    ASSERT_TRUE(returnsWithin([] { ASSERT_TRUE(initDLL(500)); }));
    EXPECT_TRUE(boardUsable());
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ReentryTest,
    ::testing::Values(ReentryCase{"SendInsideInitFrees", Kind::Send, When::InsideInit, Request::Free},
                      ReentryCase{"SendInsideInitRestarts", Kind::Send, When::InsideInit, Request::Init},
                      ReentryCase{"SendOnAlarmThreadFrees", Kind::Send, When::OnAlarmThread, Request::Free},
                      ReentryCase{"SendOnAlarmThreadRestarts", Kind::Send, When::OnAlarmThread, Request::Init},
                      ReentryCase{"SendInsideSendCanDataFrees", Kind::Send, When::InsideSend, Request::Free},
                      ReentryCase{"SendInsideSendCanDataRestarts", Kind::Send, When::InsideSend, Request::Init},
                      ReentryCase{"ReceiveFrees", Kind::Receive, When::OnReceive, Request::Free},
                      ReentryCase{"ReceiveRestarts", Kind::Receive, When::OnReceive, Request::Init}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) { return std::string(info.param.name); });

// A stop asked for inside initDLL runs after it: initDLL still reports its
// own outcome, and a host call after it finds the library stopped.
TEST(ReentryOrder, StopFromInsideInitRunsAfterIt) {
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    triggerId = 0x700;
    triggerByte = 0x00;
    request = Request::Free;
    callsLeft = 1;
    callsDone = 0;
    BusRecorder bus;
    setSendDataCallBack(callBackIntoTheLibrary);
    bool started = false;
    ASSERT_TRUE(returnsWithin([&] { started = initDLL(500); }));
    EXPECT_TRUE(started);
    // initDLL walked the master up to the end before the stop ran.
    EXPECT_TRUE(waitUntil([&] { return countOf(bus, "000#8100") == 1; }));
    EXPECT_FALSE(standin::deviceOpen());
    EXPECT_EQ(standin::callCount(Call::Close), 1u);
    setSendDataCallBack(nullptr);
}

// Stops from both kinds of callback (on the alarm, receive and host threads)
// while the host starts and stops the library in a loop.
std::atomic<bool> stopFromCallbacks{false};
std::atomic<int> callbackStops{0};
void stopOnHeartbeat(const CanFrame* f) {
    if (!stopFromCallbacks.load() || f->cobId != 0x700) return;
    freeDLL();
    ++callbackStops;
}
void stopOnReceive(const CanFrame* f) {
    if (!stopFromCallbacks.load() || f->cobId != 0x1E7) return;
    freeDLL();
    ++callbackStops;
}

TEST(ReentryRace, CallbackStopsRacingHostStartsAndStopsNeverDeadlock) {
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    BusRecorder bus;
    ASSERT_TRUE(initDLL(500));
    const int threadsWithOneBoard = threadCount();
    setHeartbeat(1);
    setSendDataCallBack(stopOnHeartbeat);
    setReceiveDataCallBack(stopOnReceive);
    stopFromCallbacks = true;

    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        while (flooding.load()) {
            bus.send("1E7#01");
            std::this_thread::sleep_for(200us);
        }
    });
    testlog::LogCapture log;
    int failedStarts = 0;
    const bool finished = returnsWithin(
        [&] {
            for (int i = 0; i < 300; ++i) {
                if (!initDLL(500)) ++failedStarts;
                std::this_thread::sleep_for(1ms);  // room for a heartbeat in between
                if (i % 3 == 0) freeDLL();
            }
        },
        120s);
    flooding = false;
    flooder.join();
    ASSERT_TRUE(finished) << "initDLL/freeDLL hang against stops from callbacks";
    EXPECT_EQ(failedStarts, 0);
    EXPECT_GT(callbackStops.load(), 0);
    // No stop ever had to give up on a thread that would not end.
    EXPECT_FALSE(log.contains("CanOpen : thread did not end within 1000 ms, left to finish"));

    stopFromCallbacks = false;
    setSendDataCallBack(nullptr);
    setReceiveDataCallBack(nullptr);
    setHeartbeat(0);
    ASSERT_TRUE(initDLL(500));
    EXPECT_TRUE(boardUsable());
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsWithOneBoard; }));
}

}  // namespace
