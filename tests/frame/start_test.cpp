// korbex_start: the specified start with another node id, joining a running
// bus without a frame of its own, refused arguments; korbex_setLogHandler:
// the library's lines at the host's handler, back to Qt's output with NULL,
// replaced safely while library threads log.
#include <gtest/gtest.h>
#include <QLoggingCategory>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/standin.h"
#include "frame/port_internal.h"
#include "korbex/ext_start.h"
#include "korbex/lifecycle.h"
#include "support/bus_recorder.h"
#include "support/log_capture.h"

using standin::BusFrame;
using testbus::BusRecorder;
using testbus::toCandump;

namespace {

// Asks the master's own SDO server (requests on requestId) for a 32-bit
// object and returns the frames the master put on the bus up to and with
// its answer on answerId; empty when no answer came.
std::vector<std::string> framesUntilServerAnswers(BusRecorder& bus, uint32_t requestId, uint32_t answerId,
                                                  uint16_t index, uint8_t subIndex) {
    BusFrame request;
    request.id = requestId;
    request.len = 8;
    request.data[0] = 0x40;
    request.data[1] = static_cast<uint8_t>(index & 0xFF);
    request.data[2] = static_cast<uint8_t>(index >> 8);
    request.data[3] = subIndex;
    bus.send(request);
    if (!bus.waitForId(answerId)) return {};
    std::vector<std::string> fromMaster;
    for (const BusFrame& f : bus.frames())
        if (f.id != requestId) fromMaster.push_back(toCandump(f));
    return fromMaster;
}

std::string expeditedAnswer(uint32_t answerId, uint16_t index, uint8_t subIndex, uint32_t value) {
    BusFrame f;
    f.id = answerId;
    f.len = 8;
    const uint8_t bytes[8] = {0x43,
                              static_cast<uint8_t>(index & 0xFF),
                              static_cast<uint8_t>(index >> 8),
                              subIndex,
                              static_cast<uint8_t>(value),
                              static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 24)};
    for (int i = 0; i < 8; ++i) f.data[i] = bytes[i];
    return toCandump(f);
}

class Start : public ::testing::Test {
protected:
    void SetUp() override { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void TearDown() override { freeDLL(); }
    testlog::LogCapture log;
};

struct StartCase {
    const char* name;
    int32_t nodeId;
    uint32_t flags;
    std::vector<std::string> startFrames;  // what the master sends on its own before it answers
};

// The master's answer to an upload of its SDO server's COB-ID client to
// server (0x1200:1) is the last frame of each case.
TEST_F(Start, SendsTheSpecifiedFramesOrNothingWhenJoiningAndAnswersAsItsNodeId) {
    const StartCase cases[] = {
        {"specified start", 0, 0, {"700#00", "000#8100"}},
        {"specified start as node 5", 5, 0, {"705#00", "000#8100"}},
        {"join as node 0", 0, KORBEX_START_JOIN, {}},
        {"join as node 127", 127, KORBEX_START_JOIN, {}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        BusRecorder bus;
        ASSERT_EQ(korbex_start(1000, c.nodeId, c.flags), 1);
        const uint32_t request = 0x600u + static_cast<uint32_t>(c.nodeId);
        const uint32_t answer = 0x580u + static_cast<uint32_t>(c.nodeId);
        std::vector<std::string> want = c.startFrames;
        want.push_back(expeditedAnswer(answer, 0x1200, 1, request));
        EXPECT_EQ(framesUntilServerAnswers(bus, request, answer, 0x1200, 1), want);
        freeDLL();
    }
}

TEST_F(Start, AnotherNodeIdMovesEmergencyAndServerAndInitDllMovesThemBack) {
    BusRecorder bus;
    ASSERT_EQ(korbex_start(1000, 9, KORBEX_START_JOIN), 1);
    EXPECT_EQ(framesUntilServerAnswers(bus, 0x609, 0x589, 0x1014, 0).back(),
              expeditedAnswer(0x589, 0x1014, 0, 0x89));
    bus.clear();
    EXPECT_EQ(framesUntilServerAnswers(bus, 0x609, 0x589, 0x1200, 2).back(),
              expeditedAnswer(0x589, 0x1200, 2, 0x589));
    freeDLL();

    bus.clear();
    ASSERT_TRUE(initDLL(1000));
    const std::vector<std::string> want = {"700#00", "000#8100", expeditedAnswer(0x580, 0x1014, 0, 0x80)};
    EXPECT_EQ(framesUntilServerAnswers(bus, 0x600, 0x580, 0x1014, 0), want);
}

TEST_F(Start, JoiningMasterTakesNoNmtCommandOfItsOwnWhenMadeOperational) {
    BusRecorder bus;
    ASSERT_EQ(korbex_start(1000, 0, KORBEX_START_JOIN), 1);
    EXPECT_TRUE(setLocalNodeState(0x05));
    // Operational: the server still answers, and nothing else came.
    const std::vector<std::string> want = {expeditedAnswer(0x580, 0x1014, 0, 0x80)};
    EXPECT_EQ(framesUntilServerAnswers(bus, 0x600, 0x580, 0x1014, 0), want);
}

TEST_F(Start, RefusesNodeIdsAndFlagsItDoesNotKnowBeforeOpeningAnything) {
    struct Refused {
        int32_t nodeId;
        uint32_t flags;
    };
    const Refused cases[] = {{-1, 0}, {128, 0}, {255, KORBEX_START_JOIN}, {1, 0x02u}, {1, 0x80000000u}};
    for (const Refused& c : cases) {
        SCOPED_TRACE(std::to_string(c.nodeId) + " flags " + std::to_string(c.flags));
        const unsigned opens = standin::callCount(standin::Call::Open);
        EXPECT_EQ(korbex_start(1000, c.nodeId, c.flags), 0);
        EXPECT_EQ(standin::callCount(standin::Call::Open), opens);
    }
}

// What the host's handler got.
struct Received {
    std::string category;
    int32_t level;
    std::string text;
};
struct HostLog {
    std::mutex mutex;
    std::vector<Received> lines;
    std::atomic<int> calls{0};
    bool has(const std::string& category, int32_t level, const std::string& text) {
        std::lock_guard<std::mutex> lk(mutex);
        for (const Received& r : lines)
            if (r.category == category && r.level == level && r.text == text) return true;
        return false;
    }
};
void intoHostLog(void* context, const char* category, int32_t level, const char* message) {
    HostLog* log = static_cast<HostLog*>(context);
    log->calls.fetch_add(1);
    std::lock_guard<std::mutex> lk(log->mutex);
    log->lines.push_back(Received{category, level, message});
}

TEST_F(Start, LogHandlerGetsEveryLibraryLineInsteadOfQtUntilCleared) {
    // On the stack: once the handler is cleared nothing reaches it any more.
    HostLog hostLog;
    HostLog* host = &hostLog;
    korbex_setLogHandler(intoHostLog, host);
    ASSERT_TRUE(initDLL(500));
    logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");
    qWarning("not a library line");
    EXPECT_TRUE(host->has("korbex.driver", 0, "open success"));
    EXPECT_TRUE(host->has("korbex.driver", 0, "CAN通道数： 2"));
    EXPECT_TRUE(host->has("korbex.port", 2, "CanOpen : thread did not end within 1000 ms, left to finish"));
    EXPECT_FALSE(log.contains("open success"));
    // Lines of other categories pass on to the handler installed before.
    EXPECT_TRUE(log.contains("not a library line"));
    EXPECT_FALSE(host->has("default", 2, "not a library line"));

    korbex_setLogHandler(nullptr, nullptr);
    const int before = host->calls.load();
    freeDLL();
    EXPECT_TRUE(log.contains("释放DLL"));
    EXPECT_EQ(host->calls.load(), before);
}

// One thread logs library lines without pause while another replaces the
// handler: each handler's count stops once the setter returned.
TEST_F(Start, HandlerReplacedWhileLinesAreLoggedIsNotCalledAfterTheSetterReturns) {
    HostLog firstLog, secondLog;
    HostLog* first = &firstLog;
    HostLog* second = &secondLog;
    std::atomic<bool> stop{false};
    korbex_setLogHandler(intoHostLog, first);  // in front of the fixture's capture
    std::thread logger([&] {
        while (!stop.load()) {
            logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 50; ++round) {
        korbex_setLogHandler(intoHostLog, first);
        korbex_setLogHandler(intoHostLog, second);
        const int seen = second->calls.load();
        for (int i = 0; i < 5000 && second->calls.load() == seen; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(second->calls.load(), seen);
        if (second->calls.load() == seen) break;  // the logger is stuck: stop it below
        const int firstCalls = first->calls.load();
        korbex_setLogHandler(nullptr, nullptr);
        const int secondCalls = second->calls.load();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(first->calls.load(), firstCalls);
        EXPECT_EQ(second->calls.load(), secondCalls);
    }
    korbex_setLogHandler(nullptr, nullptr);
    stop = true;
    logger.join();
    EXPECT_GT(first->calls.load() + second->calls.load(), 0);
}

// The handler may call the library and change the handler from its call
// without a deadlock; the new one takes the next line.
HostLog* reentryLog = nullptr;
void replacesItselfAndLogs(void* context, const char* category, int32_t level, const char* message) {
    intoHostLog(context, category, level, message);
    korbex_setLogHandler(intoHostLog, reentryLog);
    logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");
}

TEST_F(Start, HandlerMayReplaceItselfAndLogFromItsCall) {
    HostLog firstLog, secondLog;
    HostLog* first = &firstLog;
    reentryLog = &secondLog;
    korbex_setLogHandler(replacesItselfAndLogs, first);
    logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");
    EXPECT_EQ(first->calls.load(), 1);
    logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(reentryLog->calls.load(), 1);
    korbex_setLogHandler(nullptr, nullptr);
    reentryLog = nullptr;
}

}  // namespace
