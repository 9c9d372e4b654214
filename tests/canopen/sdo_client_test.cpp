// SDO client of the master: reads and writes of node 5 (requests on 0x605,
// answers on 0x585), line results, aborts and the 3000 ms time-out.
#include <algorithm>
#include "sdo_fixture.h"

namespace {

using namespace sdotest;

constexpr uint8_t NODE = 5;

int callbacks = 0;
uint8_t callbackPeer = 0;
void countCallback(MasterNode*, uint8_t peer) {
    ++callbacks;
    callbackPeer = peer;
}

class SdoClient : public SdoTest {
protected:
    void SetUp() override {
        SdoTest::SetUp();
        pointClient(0, NODE);
        callbacks = 0;
        callbackPeer = 0;
    }

    Trace startRead(uint16_t index, uint8_t sub, SdoCallback cb = nullptr) {
        fakeport::clearSent();
        StackLock lock;
        EXPECT_EQ(startSdoRead(master, NODE, index, sub, TC_UNSIGNED32, cb), 0);
        return sdoFrames();
    }

    Trace startWrite(uint16_t index, uint8_t sub, const std::vector<uint8_t>& data, SdoCallback cb = nullptr) {
        fakeport::clearSent();
        StackLock lock;
        EXPECT_EQ(startSdoWrite(master, NODE, index, sub, uint32_t(data.size()), TC_UNSIGNED32, data.data(), cb), 0);
        return sdoFrames();
    }

    uint8_t readResult(std::vector<uint8_t>* out, uint32_t capacity = 64, uint32_t* abortCode = nullptr) {
        std::vector<uint8_t> buf(capacity);
        uint32_t size = capacity, code = 0;
        StackLock lock;
        uint8_t r = getSdoReadResult(master, NODE, buf.data(), &size, &code);
        buf.resize(size);
        if (out) *out = buf;
        if (abortCode) *abortCode = code;
        return r;
    }

    uint8_t writeResult(uint32_t* abortCode = nullptr) {
        uint32_t code = 0;
        StackLock lock;
        uint8_t r = getSdoWriteResult(master, NODE, &code);
        if (abortCode) *abortCode = code;
        return r;
    }

    uint8_t close() {
        StackLock lock;
        return closeSdoLine(master, NODE, SDO_ROLE_CLIENT);
    }
};

std::vector<uint8_t> bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i + 1);
    return v;
}

TEST_F(SdoClient, ExpeditedRead) {
    EXPECT_EQ(startRead(0x1000, 0, countCallback), Trace{"605#4000100000000000"});
    EXPECT_EQ(readResult(nullptr), SDO_UPLOAD_IN_PROGRESS);
    uint32_t signals = fakeport::signalCount();
    EXPECT_EQ(exchange("585#4300100092010204"), Trace{});
    EXPECT_GT(fakeport::signalCount(), signals);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(callbackPeer, NODE);
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x92, 0x01, 0x02, 0x04}));
    // Fetching the result freed the line.
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
}

TEST_F(SdoClient, ExpeditedReadOfTwoBytes) {
    startRead(0x6041, 0);
    exchange("585#4B41600037020000");
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x37, 0x02}));
}

TEST_F(SdoClient, SegmentedReadOfDeviceName) {
    EXPECT_EQ(startRead(0x1008, 0), Trace{"605#4008100000000000"});
    EXPECT_EQ(exchange("585#4108100014000000"), Trace{"605#6000000000000000"});
    EXPECT_EQ(exchange("585#0053747261766F6E"), Trace{"605#7000000000000000"});
    EXPECT_EQ(exchange("585#1020536572766F20"), Trace{"605#6000000000000000"});
    EXPECT_EQ(exchange("585#0344726976657200"), Trace{});
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_EQ(std::string(got.begin(), got.end()), "Stravon Servo Driver");
}

// Above 32 bytes the line keeps the data on the heap.
TEST_F(SdoClient, SegmentedReadOfFortyBytes) {
    const std::vector<uint8_t> data = counting(40);
    startRead(0x2000, 0);
    EXPECT_EQ(exchange("585#4100200028000000"), Trace{"605#6000000000000000"});
    uint8_t t = 0;
    for (size_t at = 0; at < data.size(); at += 7) {
        size_t n = std::min<size_t>(7, data.size() - at);
        bool last = at + n == data.size();
        uint8_t command = uint8_t(t << 4 | (7 - n) << 1 | (last ? 1 : 0));
        Trace answer = exchange(frame(0x585, command, data.data() + at, n));
        t ^= 1;
        EXPECT_EQ(answer, last ? Trace{} : Trace{t ? "605#7000000000000000" : "605#6000000000000000"});
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_EQ(got, data);
}

TEST_F(SdoClient, ExpeditedWrite) {
    EXPECT_EQ(startWrite(0x6040, 0, {0x0F, 0x00}, countCallback), Trace{"605#2B4060000F000000"});
    EXPECT_EQ(writeResult(), SDO_DOWNLOAD_IN_PROGRESS);
    EXPECT_EQ(exchange("585#6040600000000000"), Trace{});
    EXPECT_EQ(callbacks, 1);
    uint32_t code = 1;
    EXPECT_EQ(writeResult(&code), SDO_FINISHED);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(writeResult(), SDO_ABORTED_LOCALLY);
}

TEST_F(SdoClient, WriteOfNoBytes) {
    EXPECT_EQ(startWrite(0x6040, 0, {}), Trace{"605#3340600000000000"});
    exchange("585#6040600000000000");
    EXPECT_EQ(writeResult(), SDO_FINISHED);
}

TEST_F(SdoClient, SegmentedWriteOfTenBytes) {
    EXPECT_EQ(startWrite(0x1008, 0, bytes("ABCDEFGHIJ")), Trace{"605#210810000A000000"});
    EXPECT_EQ(exchange("585#6008100000000000"), Trace{"605#0041424344454647"});
    EXPECT_EQ(exchange("585#2000000000000000"), Trace{"605#1948494A00000000"});
    EXPECT_EQ(writeResult(), SDO_DOWNLOAD_IN_PROGRESS);
    EXPECT_EQ(exchange("585#3000000000000000"), Trace{});
    EXPECT_EQ(writeResult(), SDO_FINISHED);
}

TEST_F(SdoClient, SegmentedWriteOfFortyBytes) {
    const std::vector<uint8_t> data = counting(40);
    EXPECT_EQ(startWrite(0x2000, 0, data), Trace{"605#2100200028000000"});
    std::vector<uint8_t> sentData;
    Trace answer = exchange("585#6000200000000000");
    for (uint8_t t = 0;; t ^= 1) {
        ASSERT_EQ(answer.size(), 1u);
        CanFrame f = fakeport::fromCandump(answer[0]);
        ASSERT_EQ((f.data[0] >> 4) & 1, t);
        size_t n = 7 - ((f.data[0] >> 1) & 7);
        sentData.insert(sentData.end(), f.data + 1, f.data + 1 + n);
        answer = exchange(t ? "585#3000000000000000" : "585#2000000000000000");
        if (f.data[0] & 1) break;
    }
    EXPECT_EQ(answer, Trace{});
    EXPECT_EQ(sentData, data);
    EXPECT_EQ(writeResult(), SDO_FINISHED);
}

TEST_F(SdoClient, UploadToggleErrorAbortsLocally) {
    startRead(0x1008, 0);
    exchange("585#4108100014000000");
    EXPECT_EQ(exchange("585#1053747261766F6E"), Trace{"605#8008100000000305"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(close(), 0xFF);
}

TEST_F(SdoClient, DownloadToggleErrorAbortsLocally) {
    startWrite(0x1008, 0, bytes("ABCDEFGHIJ"));
    exchange("585#6008100000000000");
    EXPECT_EQ(exchange("585#3000000000000000"), Trace{"605#8008100000000305"});
    EXPECT_EQ(writeResult(), SDO_ABORTED_LOCALLY);
}

TEST_F(SdoClient, PeerAbortKeptUntilClosed) {
    startRead(0x1000, 0, countCallback);
    EXPECT_EQ(exchange("585#8000100000000206"), Trace{});
    EXPECT_EQ(callbacks, 1);
    for (int i = 0; i < 2; ++i) {
        uint32_t code = 0;
        std::vector<uint8_t> got;
        EXPECT_EQ(readResult(&got, 64, &code), SDO_ABORTED_BY_PEER);
        EXPECT_EQ(code, 0x06020000u);
        EXPECT_TRUE(got.empty());
    }
    {
        StackLock lock;
        EXPECT_EQ(startSdoRead(master, NODE, 0x1000, 0, TC_UNSIGNED32, nullptr), 0xFF) << "channel still held";
    }
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(startRead(0x1000, 0), Trace{"605#4000100000000000"});
}

TEST_F(SdoClient, WriteAbortedByPeer) {
    startWrite(0x1000, 0, {1, 2, 3, 4});
    exchange("585#8000100002000106");
    uint32_t code = 0;
    EXPECT_EQ(writeResult(&code), SDO_ABORTED_BY_PEER);
    EXPECT_EQ(code, 0x06010002u);
}

TEST_F(SdoClient, BufferTooSmallKeepsResult) {
    startRead(0x1000, 0);
    exchange("585#4300100092010204");
    std::vector<uint8_t> got;
    EXPECT_EQ(readResult(&got, 1), SDO_BUFFER_TOO_SMALL);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(readResult(&got, 4), SDO_FINISHED);
    EXPECT_EQ(got.size(), 4u);
}

TEST_F(SdoClient, SilentServerTimesOutAfter3000ms) {
    startRead(0x1000, 0);
    EXPECT_EQ(advance(2999), Trace{});
    EXPECT_EQ(readResult(nullptr), SDO_UPLOAD_IN_PROGRESS);
    uint32_t signals = fakeport::signalCount();
    EXPECT_EQ(advance(1), Trace{"605#8000100000000405"});
    EXPECT_GT(fakeport::signalCount(), signals);
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    // Without a callback the line is freed at once.
    EXPECT_EQ(close(), 0xFF);
}

TEST_F(SdoClient, TimeoutCallsCallbackWithPeer) {
    startWrite(0x6040, 0, {1, 0}, countCallback);
    advance(3000);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(callbackPeer, NODE);
    EXPECT_EQ(close(), 0xFF);
}

TEST_F(SdoClient, FinishedLineHasNoTimeout) {
    startRead(0x1000, 0);
    exchange("585#4300100092010204");
    EXPECT_EQ(advance(5000), Trace{});
    EXPECT_EQ(readResult(nullptr), SDO_FINISHED);
}

TEST_F(SdoClient, AnswersWithoutTransferAreRefused) {
    EXPECT_EQ(exchange("585#4300100092010204"), Trace{"605#8000000021000008"});
    EXPECT_EQ(exchange("585#8000100000000206"), Trace{});
    EXPECT_EQ(exchange("585#E000000000000000"), Trace{});
}

TEST_F(SdoClient, AnswerOfTheWrongKindAbortsLocally) {
    startRead(0x1000, 0);
    EXPECT_EQ(exchange("585#6000100000000000"), Trace{"605#8000000021000008"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(close(), 0);
    startWrite(0x6040, 0, {1, 0});
    EXPECT_EQ(exchange("585#C000000000000000"), Trace{"605#8000000021000008"});
    EXPECT_EQ(writeResult(), SDO_ABORTED_LOCALLY);
}

// A server may not send more than it announced, nor announce more than a
// line takes in; a short transfer yields only what arrived.
TEST_F(SdoClient, SegmentBeyondAnnouncedSizeAborts) {
    startRead(0x1008, 0);
    exchange("585#410810000A000000");
    EXPECT_EQ(exchange("585#0053747261766F6E"), Trace{"605#7000000000000000"});
    EXPECT_EQ(exchange("585#1020536572766F20"), Trace{"605#8008100000000008"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
}

TEST_F(SdoClient, AnnouncedSizeBeyondLargestObjectAborts) {
    startRead(0x1008, 0);
    EXPECT_EQ(exchange("585#4108100001000200"), Trace{"605#8008100000000008"});
}

TEST_F(SdoClient, ShortTransferYieldsWhatArrived) {
    startRead(0x1008, 0);
    exchange("585#4108100014000000");
    EXPECT_EQ(exchange("585#0153747261766F6E"), Trace{});
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_EQ(std::string(got.begin(), got.end()), "Stravon");
}

TEST_F(SdoClient, UnannouncedUploadStopsAtLargestObject) {
    startRead(0x1008, 0);
    exchange("585#4008100000000000");
    // Each segment is answered by the request for the next, with the other toggle.
    Trace beyond = feedSegmentsBeyondLimit(0x585, [](uint8_t t) {
        return t ? "605#6000000000000000" : "605#7000000000000000";
    });
    EXPECT_EQ(beyond, Trace{"605#8008100000000008"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
}

struct StartCase {
    const char* name;
    void (*arrange)(SdoTest*);
    uint8_t nodeId;
    uint32_t count;
    uint8_t expected;
    size_t framesSeen;  // by the port, sent or refused
};

class SdoClientStart : public SdoClient, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SdoClientStart, RefusedWithoutSendingAndWithoutHoldingALine) {
    const StartCase& c = GetParam();
    c.arrange(this);
    fakeport::clearSent();
    std::vector<uint8_t> data(c.count, 0x55);
    {
        StackLock lock;
        EXPECT_EQ(startSdoRead(master, c.nodeId, 0x1000, 0, TC_UNSIGNED32, nullptr), c.expected) << "read";
        EXPECT_EQ(startSdoWrite(master, c.nodeId, 0x1000, 0, c.count, TC_UNSIGNED32, data.data(), nullptr), c.expected)
            << "write";
    }
    EXPECT_EQ(sdoFrames().size(), c.framesSeen);
    fakeport::setSendResult(0);
    if (master->nodeState != NS_PRE_OPERATIONAL) setNodeState(master, NS_PRE_OPERATIONAL);
    StackLock lock;
    closeSdoLine(master, NODE, SDO_ROLE_CLIENT);
    EXPECT_EQ(startSdoRead(master, NODE, 0x1000, 0, TC_UNSIGNED32, nullptr), 0) << "no line left behind";
}

void nothing(SdoTest*) {}
void busy(SdoTest*) { startSdoRead(&TestMaster, NODE, 0x1000, 0, TC_UNSIGNED32, nullptr); }
void stopped(SdoTest*) { setNodeState(&TestMaster, NS_STOPPED); }
void portRefuses(SdoTest*) { fakeport::setSendResult(1); }

INSTANTIATE_TEST_SUITE_P(Sdo, SdoClientStart,
                         ::testing::Values(StartCase{"NoChannelNamesNode", nothing, 9, 4, 0xFE, 0},
                                           StartCase{"ChannelBusy", busy, NODE, 4, 0xFF, 0},
                                           StartCase{"MasterStopped", stopped, NODE, 4, 0xFF, 0},
                                           StartCase{"PortRefusesFrame", portRefuses, NODE, 4, 0xFF, 2}),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST_F(SdoClient, WriteBeyondLargestObjectRefused) {
    std::vector<uint8_t> data(0x20001, 1);
    StackLock lock;
    EXPECT_EQ(startSdoWrite(master, NODE, 0x2000, 0, uint32_t(data.size()), TC_UNSIGNED32, data.data(), nullptr), 0xFE);
    EXPECT_EQ(startSdoRead(master, NODE, 0x1000, 0, TC_UNSIGNED32, nullptr), 0);
}

TEST_F(SdoClient, FindClientChannel) {
    pointClient(3, 9);
    StackLock lock;
    EXPECT_EQ(findClientChannel(master, NODE), 0);
    EXPECT_EQ(findClientChannel(master, 9), 3);
    EXPECT_EQ(findClientChannel(master, 77), 0xFE);
    EXPECT_EQ(closeSdoLine(master, 77, SDO_ROLE_CLIENT), SDO_ABORTED_LOCALLY);
}

TEST_F(SdoClient, SecondChannelTalksToItsOwnNode) {
    pointClient(3, 9);
    fakeport::clearSent();
    {
        StackLock lock;
        ASSERT_EQ(startSdoRead(master, 9, 0x1000, 0, TC_UNSIGNED32, nullptr), 0);
    }
    EXPECT_EQ(sdoFrames(), Trace{"609#4000100000000000"});
    EXPECT_EQ(startRead(0x1000, 0), Trace{"605#4000100000000000"});
    exchange("589#4300100011223344");
    uint32_t v = 0, size = 4, code;
    StackLock lock;
    ASSERT_EQ(getSdoReadResult(master, 9, &v, &size, &code), SDO_FINISHED);
    EXPECT_EQ(v, 0x44332211u);
    EXPECT_EQ(getSdoReadResult(master, NODE, &v, &size, &code), SDO_UPLOAD_IN_PROGRESS);
}

TEST_F(SdoClient, LeavingPreOperationalFreesClientLines) {
    startRead(0x1000, 0);
    setNodeState(master, NS_STOPPED);
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(advance(4000), Trace{});
}

}  // namespace
