// The library's life cycle on the stand-in: initDLL, freeDLL, the last
// error, the host's frame callbacks and sendCanData.
#include <gtest/gtest.h>
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/standin.h"
#include "frame/last_error.h"
#include "korbex/lifecycle.h"
#include "korbex/local.h"
#include "support/bus_recorder.h"
#include "support/thread_count.h"
#include "support/log_capture.h"

using standin::Call;
using testbus::BusRecorder;
using testproc::threadCount;

namespace {

// What the host callbacks saw, in order, with the adapter's transmit count
// at the moment of each call.
struct Seen {
    char kind;  // 'S' sent, 'R' received
    CanFrame frame;
    unsigned transmitsBefore;
};

// Never destroyed: library threads may still call the callbacks at exit.
std::mutex& seenMutex = *new std::mutex();
// No fixture empties this list, so tests that expect an exact number of entries need a process in
// which no earlier test recorded frames.
std::vector<Seen>& seen = *new std::vector<Seen>();

// Stores a copy of the frame, so an entry stays valid whatever happens to f after the callback
// returns. The transmit count is read inside the callback, which lets a test tell whether the
// adapter already had the frame.
void record(char kind, const CanFrame* f) {
    std::lock_guard<std::mutex> lk(seenMutex);
    seen.push_back(Seen{kind, *f, standin::callCount(Call::Transmit)});
}
void onSent(const CanFrame* f) { record('S', f); }
void onReceived(const CanFrame* f) { record('R', f); }

// Returns a copy, so callers can walk the entries without holding the lock while library threads
// append more.
std::vector<Seen> seenFrames() {
    std::lock_guard<std::mutex> lk(seenMutex);
    return seen;
}

// Polls a fresh snapshot every millisecond until the limit. An entry recorded before the call
// matches too. A timeout only returns false, so the caller has to assert on the result.
bool waitSeen(char kind, uint16_t cobId, std::chrono::seconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const Seen& s : seenFrames())
            if (s.kind == kind && s.frame.cobId == cobId) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The callbacks outlive a single test, so TearDown removes them. It does not call freeDLL: a test
// that ends with an open board leaves it open.
class LifecycleTest : public ::testing::Test {
protected:
    // Has to be in the environment before the test calls initDLL. The last argument 1 replaces a
    // value inherited from outside.
    void SetUp() override { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void TearDown() override {
        setSendDataCallBack(nullptr);
        setReceiveDataCallBack(nullptr);
    }
    testlog::LogCapture log;
};

TEST_F(LifecycleTest, InitOpensTheAdapterAtTheRateAndKeepsTheLastError) {
    // Planted so that the 5 read back below proves that a successful first initDLL leaves an
    // earlier error alone.
    setLastError(LAST_ERROR_SDO_WRITE_FAILED);
    // The recorder must exist before initDLL, otherwise the start-up frames checked below could
    // pass unrecorded.
    BusRecorder bus;
    ASSERT_TRUE(initDLL(500));
    EXPECT_EQ(getLastError(), 5);
    // Rate 500 must select the pair 0x00 and 0x1C. For comparison, rate 1000 gives 0x14 as timing1
    // in the second-init test.
    EXPECT_EQ(standin::lastInitRecord().timing0, 0x00);
    EXPECT_EQ(standin::lastInitRecord().timing1, 0x1C);
    EXPECT_TRUE(standin::channelStarted());
    // The master announces itself and resets all nodes on its way up.
    ASSERT_TRUE(bus.waitForId(0x000));
    // Waiting for identifier 0x000 covers both entries, because 700#00 goes out ahead of 000#8100.
    auto trace = bus.trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0], "700#00");
    EXPECT_EQ(trace[1], "000#8100");
}

TEST_F(LifecycleTest, InitWithTheAdapterAbsentFailsWithError2) {
    standin::failNext(Call::Open);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(initDLL(500));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(getLastError(), 2);
    EXPECT_EQ(out, "CanOpen : Cannot open board {busname='1',baudrate='500'}\n");
    EXPECT_TRUE(log.contains("-------------Cannot open Master Board"));
    // An empty frame with null data is valid on an open board, so this refusal comes from the
    // missing board and not from the arguments.
    EXPECT_FALSE(sendCanData(0x100, nullptr, 0));
}

class RateTextTest : public LifecycleTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(RateTextTest, RateOutsideTheTableIsRefusedWithError2) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(initDLL(GetParam()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(getLastError(), 2);
    EXPECT_EQ(out, "CanOpen : Cannot open board {busname='1',baudrate='" + std::to_string(GetParam()) + "'}\n");
    // No Open call at all shows that the rate is checked before the adapter is touched.
    EXPECT_EQ(standin::callCount(Call::Open), 0u);
}

// The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int, so
// negating that literal would give a wider type.
INSTANTIATE_TEST_SUITE_P(Rates, RateTextTest, ::testing::Values(0, 1, 123, 5000, -500, -2147483647 - 1, 2147483647));

// The error is sticky: rate 7 sets 2, and the successful init at 250 does not reset it. Only when
// an init has an open board to close, as in the next test, does the error go back to 0.
TEST_F(LifecycleTest, SuccessAfterAFailureStillReportsTheFailure) {
    EXPECT_FALSE(initDLL(7));
    ASSERT_TRUE(initDLL(250));
    EXPECT_EQ(getLastError(), 2);
}

TEST_F(LifecycleTest, SecondInitClosesTheBoardFirstAndStartsNoMoreThreads) {
    ASSERT_TRUE(initDLL(500));
    setLastError(LAST_ERROR_SDO_READ_FAILED);
    // The baseline is measured rather than fixed, so the test does not depend on how many threads
    // the library or the test process runs.
    int threadsAfterFirst = threadCount();
    // Drops the first init's lines, so the "open success" found below can only belong to the
    // second one.
    log.clear();
    ASSERT_TRUE(initDLL(1000));
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(standin::callCount(Call::Close), 1u);
    // The old board is closed before the new one opens (other lines, such
    // as the note of a thread that may not run at real-time priority, may
    // come in between).
    const auto lines = log.lines();
    const auto closed = std::find(lines.begin(), lines.end(), "释放DLL");
    ASSERT_NE(closed, lines.end());
    EXPECT_LT(closed - lines.begin(), std::find(lines.begin(), lines.end(), "open success") - lines.begin());
    EXPECT_EQ(standin::lastInitRecord().timing1, 0x14);
    // Five more rounds make a leak visible: one extra thread per init would leave the count five
    // too high.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(initDLL(500));
    EXPECT_EQ(threadCount(), threadsAfterFirst);
}

// Four hosts run ten rounds each, 40 inits mixed with 40 frees. One host may free the board
// another has just opened, so inside the loop only the result of initDLL is checked, never whether
// the board is still open.
TEST_F(LifecycleTest, ConcurrentInitAndFreeLeaveOneWorkingBoard) {
    BusRecorder bus;
    ASSERT_TRUE(initDLL(500));
    int threadsWithOneBoard = threadCount();
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t)
        hosts.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (!initDLL(500)) ++failures;
                freeDLL();
            }
        });
    for (auto& h : hosts) h.join();
    EXPECT_EQ(failures.load(), 0);
    // Each host ends with freeDLL, so the board has to be opened again before threads are counted
    // and one frame is passed in each direction.
    ASSERT_TRUE(initDLL(500));
    EXPECT_EQ(threadCount(), threadsWithOneBoard);
    setReceiveDataCallBack(onReceived);
    bus.send("1A0#77");
    ASSERT_TRUE(waitSeen('R', 0x1A0));
    uint8_t data[1] = {0x78};
    ASSERT_TRUE(sendCanData(0x1A1, data, 1));
    EXPECT_TRUE(bus.waitForId(0x1A1));
}

// The refused rate 42 comes while a board is open. The third init and the send that follows show
// that the failure leaves nothing behind that blocks a later start.
TEST_F(LifecycleTest, FailedInitAfterASuccessLeavesAWorkingLibrary) {
    BusRecorder bus;
    ASSERT_TRUE(initDLL(500));
    EXPECT_FALSE(initDLL(42));
    EXPECT_EQ(getLastError(), 2);
    ASSERT_TRUE(initDLL(500));
    uint8_t data[2] = {0xAB, 0xCD};
    ASSERT_TRUE(sendCanData(0x222, data, 2));
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return f.id == 0x222 && f.data[1] == 0xCD; }));
}

TEST_F(LifecycleTest, FreeWithoutInitOnlyClearsTheLastError) {
    // Planted so that the 0 read after freeDLL is a real change and not the initial value.
    setLastError(LAST_ERROR_NO_CLIENT_CHANNEL);
    freeDLL();
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(standin::callCount(Call::Close), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LifecycleTest, FreeClosesTheBoardAndSendingFailsAfterwards) {
    ASSERT_TRUE(initDLL(500));
    setLastError(LAST_ERROR_SDO_READ_FAILED);
    freeDLL();
    EXPECT_EQ(getLastError(), 0);
    EXPECT_FALSE(standin::deviceOpen());
    uint8_t data[1] = {1};
    // The same frame is accepted on an open board in the refused-transmit test, so it is the
    // closed board that makes this one fail.
    EXPECT_FALSE(sendCanData(0x100, data, 1));
}

TEST_F(LifecycleTest, SendCanDataShowsTheFrameToTheHostBeforeTheAdapter) {
    BusRecorder bus;
    ASSERT_TRUE(initDLL(500));
    // Set after initDLL to keep frames sent during start-up out of the list, since exactly one
    // entry is expected below.
    setSendDataCallBack(onSent);
    // Baseline for the order check. If it is 2 here, the callback must also see 2; a 3 would mean
    // the adapter got the frame first.
    unsigned transmits = standin::callCount(Call::Transmit);
    const uint8_t data[8] = {0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(sendCanData(0x601, data, 8));
    ASSERT_TRUE(bus.waitForId(0x601));
    EXPECT_EQ(testbus::toCandump(bus.frames().back()), "601#4000100000000000");
    auto s = seenFrames();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, 'S');
    EXPECT_EQ(s[0].frame.cobId, 0x601);
    EXPECT_EQ(s[0].frame.rtr, 0);
    EXPECT_EQ(s[0].frame.len, 8);
    EXPECT_EQ(std::memcmp(s[0].frame.data, data, 8), 0);
    EXPECT_EQ(s[0].transmitsBefore, transmits);  // seen before the adapter got it
}

// One call that sendCanData must refuse. The name becomes part of the gtest test name, so it must
// be unique in the list and use letters and digits only.
struct BadSend {
    const char* name;
    bool nullData;
    int32_t length;
    uint16_t cobId;
};

class BadSendTest : public LifecycleTest, public ::testing::WithParamInterface<BadSend> {};

// A refusal has to come before both outputs: neither the host callback nor the adapter may see the
// frame.
TEST_P(BadSendTest, IsRefusedAndSendsNothing) {
    ASSERT_TRUE(initDLL(500));
    setSendDataCallBack(onSent);
    unsigned transmits = standin::callCount(Call::Transmit);
    // Larger than a frame, so the case with length 9 points at valid memory and fails on the
    // length alone.
    uint8_t data[16] = {};
    EXPECT_FALSE(sendCanData(GetParam().cobId, GetParam().nullData ? nullptr : data, GetParam().length));
    EXPECT_EQ(standin::callCount(Call::Transmit), transmits);
    EXPECT_TRUE(seenFrames().empty());
}

// The rows mark the limits: the length must be 0 to 8, data may be null only with length 0, and
// the identifier must fit 11 bits, so 0x7FF is the last valid one and 0x800 the first refused.
// NineWithoutData breaks two rules at once.
INSTANTIATE_TEST_SUITE_P(Cases, BadSendTest,
                         ::testing::Values(BadSend{"Nine", false, 9, 0x601}, BadSend{"Negative", false, -1, 0x601},
                                           BadSend{"Huge", false, 1 << 30, 0x601},
                                           BadSend{"NineWithoutData", true, 9, 0x601},
                                           BadSend{"NullDataWithLength", true, 3, 0x601},
                                           // would leave the adapter as 000#8100, Reset Node to all
                                           BadSend{"TwelveBitIdentifier", false, 2, 0x800},
                                           BadSend{"AllIdentifierBitsSet", false, 8, 0xFFFF}),
                         [](const ::testing::TestParamInfo<BadSend>& info) { return std::string(info.param.name); });

// Counterpart of the NullDataWithLength case: a null pointer is accepted here because the length
// is 0.
TEST_F(LifecycleTest, EmptyFrameNeedsNoData) {
    BusRecorder bus;
    ASSERT_TRUE(initDLL(500));
    EXPECT_TRUE(sendCanData(0x080, nullptr, 0));
    ASSERT_TRUE(bus.waitForId(0x080));
    EXPECT_EQ(testbus::toCandump(bus.frames().back()), "080#");
}

TEST_F(LifecycleTest, RefusedTransmitMakesSendCanDataFail) {
    ASSERT_TRUE(initDLL(500));
    // Affects one Transmit call only, so the identical send two lines further down succeeds.
    standin::failNext(Call::Transmit);
    uint8_t data[1] = {1};
    EXPECT_FALSE(sendCanData(0x100, data, 1));
    EXPECT_TRUE(sendCanData(0x100, data, 1));
}

TEST_F(LifecycleTest, ReceivedFrameReachesTheHostBeforeTheMasterAnswers) {
    BusRecorder bus;
    setReceiveDataCallBack(onReceived);
    setSendDataCallBack(onSent);
    ASSERT_TRUE(initDLL(500));
    bus.send("600#4000100000000000");  // upload 0x1000:00 from the master's SDO server
    ASSERT_TRUE(waitSeen('S', 0x580));
    auto s = seenFrames();
    // s.size() stands for "not found", and the comparison with it in the loop keeps the first
    // match. With the entries S 700, S 000, R 600, S 580, request becomes 2 and reply 3, and 2 < 3
    // passes.
    size_t request = s.size(), reply = s.size();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i].kind == 'R' && s[i].frame.cobId == 0x600 && request == s.size()) request = i;
        if (s[i].kind == 'S' && s[i].frame.cobId == 0x580 && reply == s.size()) reply = i;
    }
    // Must stop the test when no request was recorded, because s[request] is read below. The reply
    // needs no such check, as waitSeen has already found it.
    ASSERT_LT(request, s.size());
    EXPECT_LT(request, reply);
    EXPECT_EQ(s[request].frame.len, 8);
    EXPECT_EQ(s[request].frame.data[0], 0x40);
    ASSERT_TRUE(bus.waitForId(0x580));
}

TEST_F(LifecycleTest, ReceivedLengthCodeAboveEightReachesTheHostAsEight) {
    BusRecorder bus;
    setReceiveDataCallBack(onReceived);
    ASSERT_TRUE(initDLL(500));
    standin::BusFrame wide = testbus::fromCandump("1F0#0102030405060708");
    // A classic CAN length code has four bits and can reach 15, although a frame carries at most 8
    // bytes. The frame is built with 8 bytes first and only its length is raised.
    wide.len = 15;
    bus.send(wide);
    ASSERT_TRUE(waitSeen('R', 0x1F0));
    for (const Seen& s : seenFrames()) {
        if (s.frame.cobId == 0x1F0) {
            EXPECT_EQ(s.frame.len, 8);
        }
    }
}

TEST_F(LifecycleTest, CallbacksSetBeforeInitAndClearedLaterTakeEffect) {
    setSendDataCallBack(onSent);
    ASSERT_TRUE(initDLL(500));
    ASSERT_TRUE(waitSeen('S', 0x700));  // boot-up
    setSendDataCallBack(nullptr);
    // The list already holds start-up frames, so the test compares sizes instead of expecting an
    // empty list.
    size_t before = seenFrames().size();
    uint8_t data[1] = {9};
    ASSERT_TRUE(sendCanData(0x123, data, 1));
    EXPECT_EQ(seenFrames().size(), before);
}

// A host callback that calls back into the library from the receive thread.
// 0 until the callback's send returned, then 1 for success, 2 for failure.
std::atomic<int> echoed{0};
// Reacts to one identifier only, so other traffic cannot trigger a second echo. The result is
// stored after sendCanData returns; if that call blocked on the receive thread, echoed would stay
// 0.
void echoBack(const CanFrame* f) {
    if (f->cobId != 0x1E0) return;
    uint8_t data[1] = {0x55};
    echoed = sendCanData(0x1E1, data, 1) ? 1 : 2;
}

TEST_F(LifecycleTest, ReceiveCallbackMayCallBackIntoTheLibrary) {
    BusRecorder bus;
    setReceiveDataCallBack(echoBack);
    ASSERT_TRUE(initDLL(500));
    bus.send("1E0#01");
    ASSERT_TRUE(bus.waitForId(0x1E1));
    // The echo is on the bus before the callback's send has returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (echoed.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A 0 means the send did not return within the deadline, a 2 that the library refused it.
    EXPECT_EQ(echoed.load(), 1);
}

TEST_F(LifecycleTest, LocalStateRequests) {
    ASSERT_TRUE(initDLL(500));
    EXPECT_TRUE(setLocalNodeState(0x04));
    EXPECT_TRUE(setLocalNodeState(0x04));  // already there: accepted
    EXPECT_FALSE(setLocalNodeState(3));
    EXPECT_FALSE(setLocalNodeState(0x0F));
    // Stopped: the SDO server no longer answers.
    BusRecorder bus;
    bus.send("600#4000100000000000");
    // Proving silence takes the whole time limit, hence the short 300 ms.
    EXPECT_FALSE(bus.waitForId(0x580, std::chrono::milliseconds(300)));
    EXPECT_TRUE(setLocalNodeState(0x05));
    bus.send("600#4000100000000000");
    // The recorder is not cleared in between. The check above found no 0x580, so one seen now
    // comes after the return to state 0x05.
    EXPECT_TRUE(bus.waitForId(0x580));
}

}  // namespace

namespace {

// Frames on the bus from the first one matching text on (candump form).
std::vector<std::string> traceFrom(const BusRecorder& bus, const std::string& text) {
    std::vector<std::string> all = bus.trace();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == text) return std::vector<std::string>(all.begin() + static_cast<long>(i), all.end());
    // An empty result makes every count 0, so waits built on this function go on until the first
    // frame appears.
    return {};
}

size_t countOf(const std::vector<std::string>& trace, const std::string& text) {
    size_t n = 0;
    for (const std::string& t : trace) n += t == text;
    return n;
}

// Compares only the beginning, so "080#" counts SYNC frames whatever data follows the identifier.
size_t countId(const std::vector<std::string>& trace, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& t : trace) n += t.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Checks before it sleeps, so a condition that already holds returns at once. After five seconds
// it gives up and returns false.
bool waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Waits until the trace from the frame first holds `times` copies of frame.
bool waitRepeated(BusRecorder& bus, const std::string& first, const std::string& frame, size_t times) {
    // Counting from the first matching frame skips frames of the previous state that arrive after
    // a bus.clear(). When first and frame are the same text, that first copy counts as well.
    return waitUntil([&] { return countOf(traceFrom(bus, first), frame) >= times; });
}

}  // namespace

// The heartbeat carries the master's state: Stopped keeps error control on
// but ends the SYNC producer; a refused request changes nothing; Operational
// brings SYNC back; a reset passes through Initialisation into
// Pre-operational with boot-up and Reset Node.
TEST_F(LifecycleTest, LocalStateShowsInTheHeartbeatAndStoppedEndsSync) {
    BusRecorder bus;
    ASSERT_TRUE(initDLL(500));
    // The heartbeat time is a 16-bit object, so the variable's type matters: sizeof passes 2 as
    // the length.
    const uint16_t heartbeatMs = 20;
    ASSERT_EQ(writeLocalData(0x1017, 0, &heartbeatMs, sizeof heartbeatMs), 1);
    ASSERT_EQ(setLocalSyncCycle(5000), 1);  // 5 ms
    // Bit 30 makes the node a SYNC producer and the low bits hold identifier 0x080. The cycle is
    // set beforehand, so production starts with a valid period.
    ASSERT_EQ(setLocalSyncCOBID(0x40000080), 1);
    ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return f.id == 0x700 && f.len == 1 && f.data[0] == 0x05; }));
    // Heartbeat and SYNC must both be seen running first, otherwise the later absence of SYNC
    // would prove nothing.
    ASSERT_TRUE(bus.waitForId(0x080));

    bus.clear();
    ASSERT_TRUE(setLocalNodeState(0x04));
    ASSERT_TRUE(waitRepeated(bus, "700#04", "700#04", 4));
    EXPECT_FALSE(setLocalNodeState(3));
    ASSERT_TRUE(waitRepeated(bus, "700#04", "700#04", 8));
    // Eight heartbeats span seven periods of 20 ms, about 140 ms. A producer still running at 5 ms
    // would have put some 28 SYNC frames into this stretch.
    std::vector<std::string> stopped = traceFrom(bus, "700#04");
    EXPECT_EQ(countId(stopped, "080#"), 0u);
    EXPECT_EQ(countOf(stopped, "700#05"), 0u);

    bus.clear();
    ASSERT_TRUE(setLocalNodeState(0x05));
    ASSERT_TRUE(waitRepeated(bus, "700#05", "700#05", 1));
    ASSERT_TRUE(waitUntil([&bus] { return countId(traceFrom(bus, "700#05"), "080#") > 0; }));

    bus.clear();
    ASSERT_TRUE(setLocalNodeState(0x00));
    // Waits for two 700#7F heartbeats after the boot-up frame, so the trace reaches well into
    // Pre-operational before it is examined.
    ASSERT_TRUE(waitRepeated(bus, "700#00", "700#7F", 2));
    std::vector<std::string> reset = traceFrom(bus, "700#00");
    ASSERT_GE(reset.size(), 2u);
    EXPECT_EQ(reset[1], "000#8100");
    EXPECT_EQ(countOf(reset, "700#05"), 0u);

    // A heartbeat time of 0 and a SYNC identifier without bit 30 stop both producers. The
    // heartbeat setting survives even freeDLL, as the next test shows, so it has to be undone
    // here.
    const uint16_t off = 0;
    EXPECT_EQ(writeLocalData(0x1017, 0, &off, sizeof off), 1);
    EXPECT_EQ(setLocalSyncCOBID(0x80), 1);
}

// After freeDLL the master's alarms keep running, but what they would send
// reaches neither the host's send callback nor the bus.
TEST_F(LifecycleTest, AfterFreeTheAlarmFramesAreDroppedBeforeTheHost) {
    BusRecorder bus;
    setSendDataCallBack(onSent);
    ASSERT_TRUE(initDLL(500));
    const uint16_t heartbeatMs = 10;
    ASSERT_EQ(writeLocalData(0x1017, 0, &heartbeatMs, sizeof heartbeatMs), 1);
    // Shows that the heartbeat alarm is running before the board is freed, which gives the silence
    // afterwards its meaning.
    ASSERT_TRUE(waitRepeated(bus, "700#05", "700#05", 2));
    freeDLL();
    // Taken after freeDLL has returned, so frames sent up to that point are part of the baseline.
    const size_t seenAtFree = seenFrames().size();
    bus.clear();
    // Twenty heartbeat periods of silence.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seenFrames().size(), seenAtFree);
    EXPECT_TRUE(bus.trace().empty());

    // A later initDLL brings the master back, heartbeat included.
    ASSERT_TRUE(initDLL(500));
    // The heartbeat time is not written again, so these frames show that the setting was kept
    // across freeDLL and initDLL.
    ASSERT_TRUE(waitRepeated(bus, "700#05", "700#05", 2));
    const uint16_t off = 0;
    EXPECT_EQ(writeLocalData(0x1017, 0, &off, sizeof off), 1);
}
