// The adapter driver on the stand-in: bit timing per rate text, log lines,
// failures of each adapter call, frame conversion and the reconnect path.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/controlcan.h"
#include "controlcan/standin.h"
#include "korbex/lifecycle.h"
#include "support/bus_recorder.h"
#include "support/log_capture.h"

using standin::Call;
using testbus::BusRecorder;
using testbus::toCandump;

namespace {

class DriverTest : public ::testing::Test {
protected:
    // Set before the test body opens the adapter; the final 1 replaces a value inherited from the
    // environment.
    void SetUp() override { setenv("CONTROLCAN_SIM_NODES", "none", 1); }

    // Gives 1 on success and 0 on refusal. The descriptor lives only for this call, yet a later
    // reconnect has to use the same rate, so the driver cannot rely on the descriptor still being
    // there.
    uintptr_t open(const char* rate) {
        BoardDescriptor board{"1", rate};
        return canOpen_driver(&board);
    }

    // Polls the driver as the receive thread does until a frame arrives.
    bool receive(CanFrame* frame, std::chrono::seconds limit = std::chrono::seconds(5)) {
        // The steady clock keeps the limit right when the system time is changed. It is checked
        // only between polls.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
            if (canReceive_driver(1, frame) == 0) return true;
        return false;
    }

    // A member, so capturing starts before SetUp and covers the whole test. Tests that judge only
    // later lines call log.clear() after opening.
    testlog::LogCapture log;
};

struct RateCase {
    const char* text;
    uint8_t timing0;
    uint8_t timing1;
};

// WithParamInterface only adds GetParam(). TestWithParam would bring in a second ::testing::Test
// base beside the one from DriverTest.
class BitRateTest : public DriverTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(BitRateTest, OpensTheChannelWithTheRatesBitTiming) {
    const RateCase& c = GetParam();
    ASSERT_EQ(open(c.text), 1u);
    standin::InitRecord init = standin::lastInitRecord();
    // The fields mean nothing unless an init was recorded, so the test ends here if none was.
    ASSERT_TRUE(init.valid);
    EXPECT_EQ(init.timing0, c.timing0);
    EXPECT_EQ(init.timing1, c.timing1);
    // From here on the expected values are the same for each rate; only the two timing bytes above
    // vary.
    EXPECT_EQ(init.accCode, 0x80000008u);
    EXPECT_EQ(init.accMask, 0xFFFFFFFFu);
    EXPECT_EQ(init.filter, 1);
    EXPECT_EQ(init.mode, 0);
    EXPECT_TRUE(standin::channelStarted());
}

// Both bytes have to be checked, because rates share one of them: "50" and "33" both use 0x09
// first and differ only in the second, 0x1C against 0x6F.
INSTANTIATE_TEST_SUITE_P(AllRates, BitRateTest,
                         ::testing::Values(RateCase{"10", 0x31, 0x1C}, RateCase{"20", 0x18, 0x1C},
                                           RateCase{"40", 0x87, 0xFF}, RateCase{"50", 0x09, 0x1C},
                                           RateCase{"80", 0x83, 0xFF}, RateCase{"100", 0x04, 0x1C},
                                           RateCase{"125", 0x03, 0x1C}, RateCase{"200", 0x81, 0xFA},
                                           RateCase{"250", 0x01, 0x1C}, RateCase{"400", 0x80, 0xFA},
                                           RateCase{"500", 0x00, 0x1C}, RateCase{"666", 0x80, 0xB6},
                                           RateCase{"800", 0x00, 0x16}, RateCase{"1000", 0x00, 0x14},
                                           RateCase{"33", 0x09, 0x6F}, RateCase{"66", 0x04, 0x6F},
                                           RateCase{"83", 0x03, 0x6F}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             // The test name may hold only letters, digits and underscores and has
                             // to be unique, which the rate texts satisfy: "500" becomes kbit500.
                             return std::string("kbit") + info.param.text;
                         });

class UnknownRateTest : public DriverTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnknownRateTest, IsRefusedWithoutTouchingTheAdapter) {
    EXPECT_EQ(open(GetParam()), 0u);
    // The count shows that no open was even tried; the state check below would also pass after an
    // open followed by a close.
    EXPECT_EQ(standin::callCount(Call::Open), 0u);
    EXPECT_FALSE(standin::deviceOpen());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("unsupported bit rate:"), std::string::npos) << lines[0];
}

// Mostly near misses that a lenient number parser would accept: atoi reads "0100" as 100, and "
// 500" and "500k" as 500. Only the exact text of a rate may match.
INSTANTIATE_TEST_SUITE_P(Texts, UnknownRateTest,
                         ::testing::Values("", "1", "5000", "0100", " 500", "500 ", "-500", "500k", "12345"));

TEST_F(DriverTest, NullDescriptorIsRefused) {
    EXPECT_EQ(canOpen_driver(nullptr), 0u);
    EXPECT_EQ(standin::callCount(Call::Open), 0u);
}

TEST_F(DriverTest, SuccessfulOpenLogsEachStepAndTheBoardInformation) {
    ASSERT_EQ(open("500"), 1u);
    VciBoardInfo info{};
    ASSERT_EQ(VCI_ReadBoardInfo(4, 0, &info), 1u);
    // The whole vector is compared, so order, number of lines and each byte count. Some labels use
    // the full-width colon and others the ASCII one; the driver's texts have to match exactly.
    std::vector<std::string> expected = {
        "open success",
        "init success",
        "CAN通道数： " + std::to_string(info.canChannels),
        "硬件版本号: " + std::to_string(info.hardwareVersion),
        "接口库版本号： " + std::to_string(info.interfaceVersion),
        "中断号 " + std::to_string(info.irqNumber),
        "start 0 success:",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(standin::callCount(Call::ClearBuffer), 1u);
}

// One adapter call to fail, and the lines the log has to end with. These are the last lines only,
// not the whole log.
struct OpenFailure {
    Call call;
    std::vector<std::string> log;
};

// Names have to be unique within the suite. A second row that fell through to "Other" would make
// gtest reject the suite, so a new call in the table needs its own case.
std::string openFailureName(const ::testing::TestParamInfo<OpenFailure>& info) {
    switch (info.param.call) {
        case Call::Open: return "Open";
        case Call::Init: return "Init";
        case Call::ReadBoardInfo: return "ReadBoardInfo";
        case Call::Start: return "Start";
        default: return "Other";
    }
}

class OpenFailureTest : public DriverTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, ClosesTheDeviceAndLogsTheStep) {
    // Armed before the open and used up by the next call of that kind.
    standin::failNext(GetParam().call);
    EXPECT_EQ(open("500"), 0u);
    EXPECT_FALSE(standin::deviceOpen());
    EXPECT_FALSE(standin::channelStarted());
    // The tail is as long as the expected list: with 8 lines logged and 2 expected it starts at
    // index 6. The min keeps the start from going before begin() when fewer lines were logged, so
    // the comparison fails cleanly instead.
    auto lines = log.lines();
    // Keep only the failure lines (the board-information lines come before a failing start).
    std::vector<std::string> tail(lines.end() - static_cast<long>(std::min(lines.size(), GetParam().log.size())),
                                  lines.end());
    EXPECT_EQ(tail, GetParam().log);
}

// Where the device was already open, the close line comes before the line that names the failed
// step. A failing open has no close line, as there is nothing to close.
INSTANTIATE_TEST_SUITE_P(
    EachCall, OpenFailureTest,
    ::testing::Values(OpenFailure{Call::Open, {"open fail: error: 0"}},
                      OpenFailure{Call::Init, {"open success", "释放DLL", "init fail:"}},
                      OpenFailure{Call::ReadBoardInfo, {"init success", "释放DLL", "get dev message fail:"}},
                      OpenFailure{Call::Start, {"释放DLL", "start 0 fail:"}}),
    openFailureName);

// The table above compares only the end of the log, so a stray close line ahead of "open fail"
// would go unnoticed there. This test looks at the whole log and at the Close count.
TEST_F(DriverTest, OpenFailureLogsNoCloseWhenTheDeviceNeverOpened) {
    standin::failNext(Call::Open);
    EXPECT_EQ(open("250"), 0u);
    EXPECT_FALSE(log.contains("释放DLL"));
    EXPECT_EQ(standin::callCount(Call::Close), 0u);
}

TEST_F(DriverTest, CloseLogsAndClosesTheDevice) {
    ASSERT_EQ(open("500"), 1u);
    log.clear();
    // Open and close report success as 1, while send and receive report it as 0 and failure as
    // 0xFF.
    EXPECT_EQ(canClose_driver(1), 1);
    EXPECT_FALSE(standin::deviceOpen());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"释放DLL"});
}

TEST_F(DriverTest, SendsDataAndRemoteFramesOntoTheBus) {
    // Created before the driver sends, so that it records from the first frame.
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    CanFrame data{0x601, 0, 8, {0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}};
    CanFrame remote{0x701, 1, 0, {}};
    CanFrame empty{0x080, 0, 0, {}};
    EXPECT_EQ(canSend_driver(1, &data), 0);
    EXPECT_EQ(canSend_driver(1, &remote), 0);
    EXPECT_EQ(canSend_driver(1, &empty), 0);
    // 0x080 was sent last, so once it is seen the two frames before it are in the trace as well.
    ASSERT_TRUE(bus.waitForId(0x080));
    EXPECT_EQ(bus.trace(), (std::vector<std::string>{"601#4000100000000000", "701#R", "080#"}));
    EXPECT_EQ(bus.frames()[1].len, 0);
}

// Frames the adapter must not get: longer than 8 bytes, or an identifier
// above 11 bits (the adapter would cut it to another one, 0x800 to the NMT
// identifier 0x000). Nothing reaches the adapter; the next frame does.
struct RefusedFrame {
    const char* name;
    CanFrame frame;
    // Empty for the identifier cases: those are refused without a log line, and only the excess
    // length is reported.
    std::vector<std::string> log;
};

class RefusedFrameTest : public DriverTest, public ::testing::WithParamInterface<RefusedFrame> {};

TEST_P(RefusedFrameTest, IsNotSentAndTheNextFrameIs) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    log.clear();
    CanFrame refused = GetParam().frame;
    EXPECT_EQ(canSend_driver(1, &refused), 0xFF);
    EXPECT_EQ(log.lines(), GetParam().log);
    EXPECT_EQ(standin::callCount(Call::Transmit), 0u);
    // 0x7FF is the highest 11-bit identifier, so the marker also shows that the limit itself is
    // still accepted.
    CanFrame marker{0x7FF, 0, 1, {0xAA}};
    ASSERT_EQ(canSend_driver(1, &marker), 0);
    ASSERT_TRUE(bus.waitForId(0x7FF));
    // The marker was sent after the refused frame. A trace holding only the marker therefore shows
    // that the refused one did not reach the bus.
    EXPECT_EQ(bus.trace(), std::vector<std::string>{"7FF#AA"});
}

// Cut to 11 bits, 0x880 would become 0x080 and 0xFFFF would become 0x7FF, both valid identifiers
// of other frames.
INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrameTest,
    ::testing::Values(RefusedFrame{"LongerThanEightBytes", {0x601, 0, 9, {1, 2, 3, 4, 5, 6, 7, 8}},
                                   {"错误: 写入的最大数据长度为8!!!"}},
                      RefusedFrame{"Identifier0x800", {0x800, 0, 2, {0x81, 0x00}}, {}},
                      RefusedFrame{"Identifier0x880", {0x880, 0, 2, {0x81, 0x00}}, {}},
                      RefusedFrame{"Identifier0xFFFF", {0xFFFF, 1, 0, {}}, {}}),
    [](const ::testing::TestParamInfo<RefusedFrame>& info) { return std::string(info.param.name); });

TEST_F(DriverTest, RefusedTransmitReports0xFF) {
    ASSERT_EQ(open("500"), 1u);
    standin::failNext(Call::Transmit);
    CanFrame f{0x181, 0, 2, {1, 2}};
    EXPECT_EQ(canSend_driver(1, &f), 0xFF);
    // The same frame goes through on the second try: the failure was for one call, and the driver
    // does not stay in an error state.
    EXPECT_EQ(canSend_driver(1, &f), 0);
}

TEST_F(DriverTest, SendWithTheDeviceClosedFails) {
    CanFrame f{0x181, 0, 2, {1, 2}};
    EXPECT_EQ(canSend_driver(1, &f), 0xFF);
}

TEST_F(DriverTest, ReceiveWithNothingQueuedReturnsNoFrame) {
    ASSERT_EQ(open("500"), 1u);
    CanFrame f{};
    EXPECT_EQ(canReceive_driver(1, &f), 0xFF);
}

TEST_F(DriverTest, ReceivesFramesFromTheBus) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    bus.send("581#4B00100002010000");
    bus.send("701#R");
    CanFrame f{};
    ASSERT_TRUE(receive(&f));
    EXPECT_EQ(f.cobId, 0x581);
    EXPECT_EQ(f.rtr, 0);
    ASSERT_EQ(f.len, 8);
    const uint8_t expected[8] = {0x4B, 0x00, 0x10, 0x00, 0x02, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(f.data, expected, 8), 0);
    // The record is reused on purpose: rtr 1 and length 0 show that the values of the first frame,
    // 0 and 8, were overwritten.
    ASSERT_TRUE(receive(&f));
    EXPECT_EQ(f.cobId, 0x701);
    EXPECT_EQ(f.rtr, 1);
    EXPECT_EQ(f.len, 0);
}

TEST_F(DriverTest, ExtendedFramesAreNotTakenForCanopenFrames) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    // Its low 16 bits would read as an SDO answer of node 1.
    bus.send("12340581#4B00100002010000");
    // Sent after the extended frame, so getting this one first shows that the other was skipped
    // and not just late.
    bus.send("185#42");
    CanFrame f{};
    ASSERT_TRUE(receive(&f));
    EXPECT_EQ(f.cobId, 0x185);
    EXPECT_EQ(f.len, 1);
    EXPECT_EQ(canReceive_driver(1, &f), 0xFF);  // nothing else: the extended frame was dropped
}

TEST_F(DriverTest, LengthCodeAboveEightIsTakenAsEightBytes) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    standin::BusFrame wide = testbus::fromCandump("181#0102030405060708");
    // Classic CAN allows length codes 9 to 15 on the wire, and they still mean 8 data bytes.
    wide.len = 13;
    bus.send(wide);
    // The guard lies directly behind the frame, so a copy that trusted the 13 would change its
    // 0xEE bytes.
    struct {
        CanFrame frame;
        uint8_t guard[16];
    } out;
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_TRUE(receive(&out.frame));
    EXPECT_EQ(out.frame.len, 8);
    EXPECT_EQ(out.frame.data[7], 0x08);
    for (uint8_t g : out.guard) EXPECT_EQ(g, 0xEE);
}

TEST_F(DriverTest, LostDeviceIsReconnectedOnEveryPollAndFramesFlowAgain) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    // Kept to compare with the init made by the reconnect, which has to repeat the timing without
    // a new canOpen_driver call.
    standin::InitRecord before = standin::lastInitRecord();
    log.clear();
    standin::setDeviceLost(true);
    CanFrame f{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(canReceive_driver(1, &f), 0xFF);
    // Each of the three polls does a full round: one loss line, one close and one attempt to open.
    EXPECT_EQ(log.count("设备不存在或USB掉线, 正在自动重连。。。"), 3u);
    EXPECT_EQ(standin::callCount(Call::Close), 3u);
    EXPECT_EQ(standin::callCount(Call::Open), 4u);  // the first open plus one per poll
    EXPECT_FALSE(standin::deviceOpen());

    standin::setDeviceLost(false);
    EXPECT_EQ(canReceive_driver(1, &f), 0xFF);  // this poll finds the device closed and reopens it
    EXPECT_TRUE(standin::deviceOpen());
    EXPECT_TRUE(standin::channelStarted());
    standin::InitRecord after = standin::lastInitRecord();
    EXPECT_EQ(after.timing0, before.timing0);
    EXPECT_EQ(after.timing1, before.timing1);
    EXPECT_FALSE(log.contains("open success"));  // reconnecting logs only the loss

    bus.send("185#42");
    ASSERT_TRUE(receive(&f));
    EXPECT_EQ(f.cobId, 0x185);
    EXPECT_EQ(f.data[0], 0x42);
}

TEST_F(DriverTest, ReceiveWithoutARecordLeavesTheFrameWithTheAdapter) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    bus.send("183#07");
    // Gives the frame time to reach the adapter, so that the null call below really has something
    // it could lose.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(canReceive_driver(1, nullptr), 0xFF);
    // Reading from the adapter takes the frame out of it. With no record to fill, the driver must
    // return before that read.
    EXPECT_EQ(standin::callCount(Call::Receive), 0u);
    CanFrame f{};
    ASSERT_TRUE(receive(&f));
    EXPECT_EQ(f.cobId, 0x183);
    EXPECT_EQ(f.data[0], 0x07);
}

TEST_F(DriverTest, OneAdapterReadTakesEveryQueuedFrame) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    const std::vector<std::string> sent = {"181#01", "182#02", "183#03", "184#04", "185#05",
                                           "186#06", "187#07", "188#08", "189#09", "18A#0A"};
    for (const std::string& text : sent) bus.send(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all queued at the adapter
    const unsigned readsBefore = standin::callCount(Call::Receive);
    std::vector<std::string> got;
    CanFrame f{};
    for (size_t i = 0; i < sent.size(); ++i) {
        // Calls the driver directly rather than through receive(), whose empty polls could add
        // adapter reads and spoil the count below.
        ASSERT_EQ(canReceive_driver(1, &f), 0) << i;
        // "181#01" is 6 characters plus the terminator, so 8 bytes are enough.
        char text[8];
        std::snprintf(text, sizeof text, "%03X#%02X", f.cobId, f.data[0]);
        got.push_back(text);
    }
    EXPECT_EQ(got, sent);
    // Ten frames from one read: the driver holds the rest itself and hands them out one per call.
    EXPECT_EQ(standin::callCount(Call::Receive) - readsBefore, 1u);
}

TEST_F(DriverTest, FramesReadBeforeACloseAreNotDeliveredAfterIt) {
    BusRecorder bus;
    ASSERT_EQ(open("500"), 1u);
    bus.send("181#01");
    bus.send("182#02");
    // Both frames have to be queued before the first poll, so that one adapter read takes both and
    // 0x182 is left waiting in the driver.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CanFrame f{};
    ASSERT_EQ(canReceive_driver(1, &f), 0);  // both taken from the adapter, one handed out
    EXPECT_EQ(f.cobId, 0x181);
    canClose_driver(1);
    // Reopening must not bring back 0x182, which the driver had read but not yet delivered when it
    // was closed.
    ASSERT_EQ(open("500"), 1u);
    EXPECT_EQ(canReceive_driver(1, &f), 0xFF) << "a frame of the closed channel came out";
}

// A text that ends exactly at the end of readable memory, with no
// terminator: reading one byte past it faults.
class GuardedText {
public:
    // Maps two pages, makes the second unreadable and places the text against the boundary. With
    // 4096-byte pages "10000" starts at offset 4091, and reading a sixth character touches offset
    // 4096 and faults. The text may be at most one page long.
    explicit GuardedText(const std::string& text) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<char*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) {
            // base_ and text_ both stay null, so the destructor unmaps nothing and the test stops
            // at its check of get().
            base_ = nullptr;
            return;
        }
        mprotect(base_ + page_, page_, PROT_NONE);
        text_ = base_ + page_ - text.size();
        // Copies the characters only; the missing terminator is the point of the class.
        std::memcpy(text_, text.data(), text.size());
    }
    ~GuardedText() {
        if (base_) munmap(base_, 2 * page_);
    }
    const char* get() const { return text_; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    char* text_ = nullptr;
};

class UnterminatedRateTest : public DriverTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnterminatedRateTest, IsReadNoFurtherThanAValidTextAndRefused) {
    GuardedText text(GetParam());
    ASSERT_NE(text.get(), nullptr);
    BoardDescriptor board{"1", text.get()};
    EXPECT_EQ(canOpen_driver(&board), 0u);
    EXPECT_EQ(standin::callCount(Call::Open), 0u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The log line is covered too: printing the rate as an ordinary C string would run into the
    // unreadable page.
    EXPECT_EQ(lines[0].find("unsupported bit rate:"), 0u) << lines[0];
}

// Five characters or more: one past the longest rate text ("1000") says it
// is none, whatever follows.
INSTANTIATE_TEST_SUITE_P(Texts, UnterminatedRateTest,
                         ::testing::Values("10000", "50000000", "1000 ", "12345678901234567890",
                                           "500500500500500500500500500500500500"));

TEST_F(DriverTest, RateTextFollowedByMoreBytesAfterItsEndOpens) {
    // The zeros behind the terminator would spoil the match if the driver compared a fixed number
    // of bytes instead of stopping at the end of the text.
    const char text[] = {'5', '0', '0', '\0', '0', '0'};
    BoardDescriptor board{"1", text};
    EXPECT_EQ(canOpen_driver(&board), 1u);
    EXPECT_EQ(standin::lastInitRecord().timing1, 0x1C);
}

TEST_F(DriverTest, ChangeBaudRateIsNotSupportedAndKeepsTheRate) {
    ASSERT_EQ(open("250"), 1u);
    log.clear();
    // Here 0 means that the change was refused, unlike send and receive, where it means success.
    EXPECT_EQ(canChangeBaudRate_driver(1, "1000"), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"波特率未设置"});
    EXPECT_EQ(standin::lastInitRecord().timing0, 0x01);
    EXPECT_EQ(standin::lastInitRecord().timing1, 0x1C);
    // The one init is from the open, so the adapter was not set up again with the old rate either.
    EXPECT_EQ(standin::callCount(Call::Init), 1u);
}

}  // namespace

namespace {

// Atomic because the library's receive thread counts while the test thread polls. It is global
// because the callback is a plain function that cannot carry state.
std::atomic<unsigned> received0x1C0{0};
void countReceived(const CanFrame* f) {
    // Other identifiers are ignored, so unrelated traffic cannot end a wait early.
    if (f->cobId == 0x1C0) ++received0x1C0;
}

TEST_F(DriverTest, LibraryReconnectsWhileRunningAndReceivesAgain) {
    BusRecorder bus;
    // Registered before the library starts, so the first frame cannot arrive without a receiver.
    setReceiveDataCallBack(countReceived);
    ASSERT_TRUE(initDLL(500));
    bus.send("1C0#01");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received0x1C0.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(received0x1C0.load(), 1u);

    standin::setDeviceLost(true);
    const std::string lost = "设备不存在或USB掉线, 正在自动重连。。。";
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log.count(lost) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(log.count(lost), 3u);  // the receive thread retries on every poll
    bus.send("1C0#02");              // unplugged: this one is lost, as on a real bus

    standin::setDeviceLost(false);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The next frame may be sent only once the channel runs again; one sent earlier would be lost
    // like the one above.
    while (!standin::channelStarted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(standin::channelStarted());
    bus.send("1C0#03");
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received0x1C0.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(received0x1C0.load(), 2u);
    setReceiveDataCallBack(nullptr);
    freeDLL();
}

}  // namespace
