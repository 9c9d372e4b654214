// SDO client of the master: reads and writes of node 5 (requests on 0x605,
// answers on 0x585), line results, aborts and the 3000 ms time-out.
#include <algorithm>
#include "sdo_fixture.h"

namespace {

using namespace sdotest;

constexpr uint8_t NODE = 5;

// Globals, because the callback is given the master and the peer and has no place for a test's own
// pointer. They outlive a test, so SetUp() clears them.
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

    // Returns the frames the start sent. The type stays TC_UNSIGNED32 even for the 20-byte name at
    // 0x1008: the bytes that arrive come back unchanged whatever their number.
    Trace startRead(uint16_t index, uint8_t sub, SdoCallback cb = nullptr) {
        fakeport::clearSent();
        StackLock lock;
        EXPECT_EQ(startSdoRead(master, NODE, index, sub, TC_UNSIGNED32, cb), 0);
        return sdoFrames();
    }

    // Tests hand in temporaries, yet later segments still carry the right bytes, as in
    // SegmentedWriteOfTenBytes: the line must keep its own copy of the data. An empty vector may
    // pass a null pointer with a count of 0.
    Trace startWrite(uint16_t index, uint8_t sub, const std::vector<uint8_t>& data, SdoCallback cb = nullptr) {
        fakeport::clearSent();
        StackLock lock;
        EXPECT_EQ(startSdoWrite(master, NODE, index, sub, uint32_t(data.size()), TC_UNSIGNED32, data.data(), cb), 0);
        return sdoFrames();
    }

    // size goes in as the capacity and comes back as the length, 0 when nothing was copied, and
    // the vector is cut to it. Fetching a finished result frees the line, so a second call gives
    // SDO_ABORTED_LOCALLY. In progress, aborted and too-small results leave the line as it is.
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

    // 0 says a line was held and is now free, 0xFF that the channel had none. The tests use the
    // pair to tell a line kept after an abort from one freed by a time-out.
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
    // 0x43 is an expedited response with no unused bytes, so the four data bytes all belong to the
    // value. One frame completes the read, and the client has nothing left to send.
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
    // The announced 0x14 = 20 bytes come as 7 + 7 + 6. Requests alternate between 0x60 and 0x70,
    // and a segment must carry the toggle of the request it answers. In 0x03 the last flag is set
    // and 1 << 1 marks one unused byte, so no further request follows.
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
        // Toggle in bit 4, unused bytes in bits 1 to 3, last flag in bit 0. The sixth and last
        // segment has toggle 1 and 5 bytes: 0x10 | 2 << 1 | 1 = 0x15.
        uint8_t command = uint8_t(t << 4 | (7 - n) << 1 | (last ? 1 : 0));
        Trace answer = exchange(frame(0x585, command, data.data() + at, n));
        // Flipped before the check, because the client's next request already carries the other
        // toggle.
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

// An expedited request always carries data (0x33 is a 4-byte write to every
// CiA 301 server): nothing to write goes as a segmented download of size 0
// with one empty last segment.
TEST_F(SdoClient, WriteOfNoBytesIsASegmentedDownloadOfSizeZero) {
    EXPECT_EQ(startWrite(0x6040, 0, {}), Trace{"605#2140600000000000"});
    // 0x0F is the last flag with seven bytes unused (7 << 1). The 0x20 after it, not the
    // confirmation of the initiate, finishes the write.
    EXPECT_EQ(exchange("585#6040600000000000"), Trace{"605#0F00000000000000"});
    EXPECT_EQ(writeResult(), SDO_DOWNLOAD_IN_PROGRESS);
    EXPECT_EQ(exchange("585#2000000000000000"), Trace{});
    EXPECT_EQ(writeResult(), SDO_FINISHED);
}

// Peers of our own older design answer an empty object with 0x53: no data.
TEST_F(SdoClient, EmptyObjectResponseYieldsNoBytes) {
    startRead(0x1009, 0);
    // 0x53 differs from 0x43 in bit 4 alone. Without a case of its own it would read as an
    // expedited response with four data bytes and yield four zeros.
    EXPECT_EQ(exchange("585#5309100000000000"), Trace{});
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_TRUE(got.empty());
}

TEST_F(SdoClient, SegmentedUploadOfSizeZeroYieldsNoBytes) {
    startRead(0x1009, 0);
    // A size of 0 does not end the transfer by itself; the client still asks for the one empty
    // last segment, or the server would be left waiting.
    EXPECT_EQ(exchange("585#4109100000000000"), Trace{"605#6000000000000000"});
    EXPECT_EQ(exchange("585#0F00000000000000"), Trace{});
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_TRUE(got.empty());
}

TEST_F(SdoClient, SegmentedWriteOfTenBytes) {
    EXPECT_EQ(startWrite(0x1008, 0, bytes("ABCDEFGHIJ")), Trace{"605#210810000A000000"});
    EXPECT_EQ(exchange("585#6008100000000000"), Trace{"605#0041424344454647"});
    // The last three bytes go with toggle 1: 0x10 | 4 << 1 | 1 = 0x19. The state stays in progress
    // until this segment is confirmed too.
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
    // Plays the server: takes one segment, checks its toggle, collects its bytes and confirms with
    // the same toggle in bit 4 (0x20 or 0x30). The last segment is confirmed before the loop ends,
    // so answer then holds the client's reaction to that, which must be none.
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
    // The first segment must have toggle 0, but 0x10 has toggle 1. Abort 0x05030000 goes to the
    // server.
    EXPECT_EQ(exchange("585#1053747261766F6E"), Trace{"605#8008100000000305"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    // A transfer aborted over a wrong answer keeps its line until it is closed, so the cause can
    // be read; the second close finds nothing.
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
    // One byte of room for four: nothing is copied and the result stays, so the caller can try
    // again with a larger buffer.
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
    // A time-out frees the line with a callback too, unlike an abort by the peer, which keeps it
    // until closed.
    EXPECT_EQ(close(), 0xFF);
}

TEST_F(SdoClient, FinishedLineHasNoTimeout) {
    startRead(0x1000, 0);
    exchange("585#4300100092010204");
    // Well past 3000 ms: the time-out runs for open transfers, and a finished result waits for its
    // reader.
    EXPECT_EQ(advance(5000), Trace{});
    EXPECT_EQ(readResult(nullptr), SDO_FINISHED);
}

// With no transfer of its own the client answers nothing: no abort for a
// late answer or a frame not meant for it.
TEST_F(SdoClient, AnswersWithoutTransferGetNoAnswer) {
    EXPECT_EQ(exchange("585#4300100092010204"), Trace{});
    EXPECT_EQ(exchange("585#0053747261766F6E"), Trace{});
    EXPECT_EQ(exchange("585#8000100000000206"), Trace{});
    EXPECT_EQ(exchange("585#E000000000000000"), Trace{});
    EXPECT_EQ(startRead(0x1000, 0), Trace{"605#4000100000000000"}) << "the channel is free";
}

TEST_F(SdoClient, AnswerOfTheWrongKindAbortsLocally) {
    startRead(0x1000, 0);
    // 0x60 confirms a write, but it names the object being read, so it is not passed over as a
    // late answer: the client aborts with 0x05040001. The same kind of frame for another object is
    // ignored, see SdoClientStale.
    EXPECT_EQ(exchange("585#6000100000000000"), Trace{"605#8000100001000405"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(close(), 0);
    startWrite(0x6040, 0, {1, 0});
    EXPECT_EQ(exchange("585#C040600000000000"), Trace{"605#8040600001000405"});
    EXPECT_EQ(writeResult(), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(close(), 0);
    // No command of CiA 301 at all ends the transfer the same way.
    startRead(0x1000, 0);
    EXPECT_EQ(exchange("585#E000100000000000"), Trace{"605#8000100001000405"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
}

// Late answers to earlier transfers: an initiate response or an abort that
// names another object, or a segment before the initiate response. None is
// taken and none aborts the transfer; the right answer then completes it.
struct StaleCase {
    const char* name;
    bool write;
    std::string stale;
    std::string answer;  // completes the transfer of 0x6083 (read) or 0x6081 (write)
};

// Lets GoogleTest print a failing case by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const StaleCase& c) { return os << c.name; }

class SdoClientStale : public SdoClient, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(SdoClientStale, IgnoredAndTheRightAnswerCompletes) {
    const StaleCase& c = GetParam();
    if (c.write)
        startWrite(0x6081, 0, {0x10, 0x27, 0, 0});
    else
        startRead(0x6083, 0);
    EXPECT_EQ(exchange(c.stale), Trace{}) << "neither taken nor aborted";
    EXPECT_EQ(c.write ? writeResult() : readResult(nullptr),
              c.write ? SDO_DOWNLOAD_IN_PROGRESS : SDO_UPLOAD_IN_PROGRESS);
    EXPECT_EQ(exchange(c.answer), Trace{});
    if (c.write) {
        EXPECT_EQ(writeResult(), SDO_FINISHED);
        return;
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(readResult(&got), SDO_FINISHED);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x88, 0x13, 0, 0}));
}

// Frames with an index are told apart by index and sub-index. Segments name no object: 0x0B (last,
// 5 unused) and 0x20 are recognised as stale because the initiate response has not come yet, and
// before it no segment can belong to this transfer.
INSTANTIATE_TEST_SUITE_P(
    Sdo, SdoClientStale,
    ::testing::Values(
        StaleCase{"ReadGetsUploadResponseOfAnotherObject", false, "585#4381600010270000", "585#4383600088130000"},
        StaleCase{"ReadGetsOtherSubIndex", false, "585#4383600110270000", "585#4383600088130000"},
        StaleCase{"ReadGetsAbortOfAnotherObject", false, "585#8081600000000206", "585#4383600088130000"},
        StaleCase{"ReadGetsLastSegmentBeforeItsInitiateResponse", false, "585#0B11220000000000",
                  "585#4383600088130000"},
        StaleCase{"ReadGetsDownloadResponseOfAnotherObject", false, "585#6081600000000000",
                  "585#4383600088130000"},
        StaleCase{"WriteGetsDownloadResponseOfAnotherObject", true, "585#6040600000000000", "585#6081600000000000"},
        StaleCase{"WriteGetsAbortOfAnotherObject", true, "585#8040600002000106", "585#6081600000000000"},
        StaleCase{"WriteGetsSegmentResponseBeforeItsInitiateResponse", true, "585#2000000000000000",
                  "585#6081600000000000"},
        StaleCase{"WriteGetsBlockResponseOfAnotherObject", true, "585#A440600000000000", "585#6081600000000000"}),
    [](const ::testing::TestParamInfo<StaleCase>& i) { return std::string(i.param.name); });

// A refusal naming the transfer's own object still ends it.
TEST_F(SdoClient, AbortNamingTheObjectEndsTheWrite) {
    startWrite(0x6081, 0, {0x10, 0x27, 0, 0});
    // An abort for 0x6040 comes first and must be passed over; the one for 0x6081 then ends the
    // write. Taking the first would fail a healthy transfer, and ignoring both would leave it to
    // the time-out.
    exchange("585#8040600002000106");
    EXPECT_EQ(exchange("585#8081600002000106"), Trace{});
    uint32_t code = 0;
    EXPECT_EQ(writeResult(&code), SDO_ABORTED_BY_PEER);
    EXPECT_EQ(code, 0x06010002u);
}

// A server may not send more than it announced, nor announce more than a
// line takes in, nor end before the size it announced.
TEST_F(SdoClient, SegmentBeyondAnnouncedSizeAborts) {
    startRead(0x1008, 0);
    // 0x0A = 10 bytes are announced. The first segment brings 7, the second would make it 14, so
    // the client aborts with 0x06070012 without waiting for the end.
    exchange("585#410810000A000000");
    EXPECT_EQ(exchange("585#0053747261766F6E"), Trace{"605#7000000000000000"});
    EXPECT_EQ(exchange("585#1020536572766F20"), Trace{"605#8008100012000706"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
}

TEST_F(SdoClient, AnnouncedSizeBeyondLargestObjectAborts) {
    startRead(0x1008, 0);
    // 0x00020001 = 131073 is refused before the first segment is asked for, with 0x05040005 (out
    // of memory). The block server answers the same size with 0x06070012.
    EXPECT_EQ(exchange("585#4108100001000200"), Trace{"605#8008100005000405"});
}

TEST_F(SdoClient, TransferEndingBeforeItsSizeFails) {
    startRead(0x1008, 0);
    exchange("585#4108100014000000");
    // The last flag comes after 7 of 20 bytes, so the client aborts with 0x06070010, length does
    // not match. A caller could otherwise take the 7 bytes for the whole object.
    EXPECT_EQ(exchange("585#0153747261766F6E"), Trace{"605#8008100010000706"});
    std::vector<uint8_t> got;
    EXPECT_EQ(readResult(&got), SDO_ABORTED_LOCALLY);
    EXPECT_TRUE(got.empty()) << "no bytes of an incomplete object";
}

TEST_F(SdoClient, UnannouncedUploadStopsAtLargestObject) {
    startRead(0x1008, 0);
    // 0x40 has neither the expedited nor the size bit, so no announced size bounds the upload; the
    // client has to count what arrives and stop by itself.
    exchange("585#4008100000000000");
    // Each segment is answered by the request for the next, with the other toggle.
    Trace beyond = feedSegmentsBeyondLimit(0x585, [](uint8_t t) {
        return t ? "605#6000000000000000" : "605#7000000000000000";
    });
    EXPECT_EQ(beyond, Trace{"605#8008100005000405"});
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
    // Drops what arrange sent, such as the request of busy(), so that framesSeen counts the two
    // refused starts alone.
    fakeport::clearSent();
    std::vector<uint8_t> data(c.count, 0x55);
    {
        StackLock lock;
        EXPECT_EQ(startSdoRead(master, c.nodeId, 0x1000, 0, TC_UNSIGNED32, nullptr), c.expected) << "read";
        EXPECT_EQ(startSdoWrite(master, c.nodeId, 0x1000, 0, c.count, TC_UNSIGNED32, data.data(), nullptr), c.expected)
            << "write";
    }
    EXPECT_EQ(sdoFrames().size(), c.framesSeen);
    // Undoes what arrange set up: the port, the node state and the line of busy(). Otherwise the
    // last start would fail for that reason.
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

// 0xFE says that no client channel names the node, 0xFF that a channel exists but no transfer
// could be started. The port records refused frames as well, so PortRefusesFrame sees two: one
// from the read, one from the write.
INSTANTIATE_TEST_SUITE_P(Sdo, SdoClientStart,
                         ::testing::Values(StartCase{"NoChannelNamesNode", nothing, 9, 4, 0xFE, 0},
                                           StartCase{"ChannelBusy", busy, NODE, 4, 0xFF, 0},
                                           StartCase{"MasterStopped", stopped, NODE, 4, 0xFF, 0},
                                           StartCase{"PortRefusesFrame", portRefuses, NODE, 4, 0xFF, 2}),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST_F(SdoClient, WriteBeyondLargestObjectRefused) {
    std::vector<uint8_t> data(0x20001, 1);
    StackLock lock;
    // Size 0x20001 is refused with 0xFE, the code that also stands for a node without a channel.
    // The read after it shows that the channel is not held.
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
    // Answers are told apart by COB-ID: 0x589 completes the read of node 9 on channel 3 and leaves
    // the one of node 5 open, although both ask for 0x1000.
    exchange("589#4300100011223344");
    uint32_t v = 0, size = 4, code;
    StackLock lock;
    ASSERT_EQ(getSdoReadResult(master, 9, &v, &size, &code), SDO_FINISHED);
    EXPECT_EQ(v, 0x44332211u);
    EXPECT_EQ(getSdoReadResult(master, NODE, &v, &size, &code), SDO_UPLOAD_IN_PROGRESS);
}

TEST_F(SdoClient, LeavingPreOperationalFreesClientLines) {
    startRead(0x1000, 0);
    // The state change drops the running read. Its time-out must go with it: a timer left behind
    // would send an abort within the 4000 ms below.
    setNodeState(master, NS_STOPPED);
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(advance(4000), Trace{});
}


// Transfers held by ticket (line and generation), as the blocking layer holds them.
class SdoTicketTest : public SdoClient {
protected:
    SdoTicket ticket;

    Trace startTicketRead(uint16_t index, uint8_t sub) {
        fakeport::clearSent();
        StackLock lock;
        EXPECT_EQ(startSdoReadTicket(master, NODE, index, sub, TC_UNSIGNED32, &ticket), 0);
        return sdoFrames();
    }
    uint8_t ticketRead(std::vector<uint8_t>* out, uint32_t* code = nullptr, const SdoTicket* t = nullptr) {
        std::vector<uint8_t> buf(64);
        uint32_t size = 64, abortCode = 0;
        StackLock lock;
        uint8_t r = getSdoTicketReadResult(master, t ? *t : ticket, buf.data(), &size, &abortCode);
        buf.resize(size);
        if (out) *out = buf;
        if (code) *code = abortCode;
        return r;
    }
    Trace closeTicket(const SdoTicket* t = nullptr) {
        fakeport::clearSent();
        StackLock lock;
        closeSdoTicket(master, t ? *t : ticket);
        return sdoFrames();
    }
};

TEST_F(SdoTicketTest, ClosingARunningTransferAbortsItOnTheBus) {
    startTicketRead(0x6081, 0);
    EXPECT_EQ(closeTicket(), Trace{"605#8081600000000405"});
    EXPECT_EQ(readResult(nullptr), SDO_ABORTED_LOCALLY) << "line freed";
    // The server's late answer finds no transfer and gets no answer.
    EXPECT_EQ(exchange("585#4381600010270000"), Trace{});
    EXPECT_EQ(startRead(0x6083, 0), Trace{"605#4083600000000000"});
}

TEST_F(SdoTicketTest, ClosingAFinishedOrAbortedTransferSendsNothing) {
    // First a finished read, then one aborted by the peer: in both the server has nothing open, so
    // an abort would be out of place.
    startTicketRead(0x1000, 0);
    exchange("585#4300100092010204");
    EXPECT_EQ(closeTicket(), Trace{});
    startTicketRead(0x1000, 0);
    exchange("585#8000100000000206");
    EXPECT_EQ(closeTicket(), Trace{});
    EXPECT_EQ(startRead(0x1000, 0), Trace{"605#4000100000000000"});
}

TEST_F(SdoTicketTest, StaleTicketTouchesNoOtherTransfer) {
    startTicketRead(0x1000, 0);
    const SdoTicket old = ticket;
    advance(3000);  // the SDO time-out frees the line
    uint32_t code = 0;
    // The line is free, yet the old ticket still learns why its transfer ended: 0x05040000, the
    // time-out.
    EXPECT_EQ(ticketRead(nullptr, &code, &old), SDO_ABORTED_LOCALLY);
    EXPECT_EQ(code, 0x05040000u);
    startTicketRead(0x6083, 0);
    ASSERT_EQ(ticket.line, old.line) << "the same line taken again";
    // Closing by line number alone would abort the new read; the generation in the ticket keeps
    // the two apart.
    EXPECT_EQ(closeTicket(&old), Trace{});
    EXPECT_EQ(ticketRead(nullptr), SDO_UPLOAD_IN_PROGRESS);
    exchange("585#4383600088130000");
    std::vector<uint8_t> got;
    EXPECT_EQ(ticketRead(&got), SDO_FINISHED);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x88, 0x13, 0, 0}));
}

// A peer may rewrite the client record at any time: the ticket still finds,
// reads and frees its own line, and the channel is free for the next call.
TEST_F(SdoTicketTest, ClientRecordRewrittenDuringTheTransfer) {
    startTicketRead(0x1000, 0);
    const uint8_t otherNode = 0x7F;
    // Sub-index 3 of the client record is the server's node id. The COB-IDs stay as they are, so
    // the answer still comes on 0x585, while a look-up by node 5 would no longer find the channel.
    writeLocal(0x1280, 3, &otherNode, 1);
    exchange("585#4300100092010204");
    std::vector<uint8_t> got;
    ASSERT_EQ(ticketRead(&got), SDO_FINISHED);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x92, 0x01, 0x02, 0x04}));

    pointClient(0, NODE);
    startTicketRead(0x1000, 0);
    pointClient(0, 9);  // rewritten again: answers come on 0x589 from here on
    EXPECT_EQ(exchange("585#4300100092010204"), Trace{}) << "not a frame of the client channel any more";
    // The abort goes out on 0x609: the object comes from the line, but the COB-ID from the record
    // as it stands now.
    EXPECT_EQ(closeTicket(), Trace{"609#8000100000000405"});
    pointClient(0, NODE);
    EXPECT_EQ(startRead(0x1000, 0), Trace{"605#4000100000000000"});
}

// A frame the port refuses ends the transfer at once, with its own cause.
struct RefusedCase {
    const char* name;
    bool write;
    uint16_t index;
    size_t count;        // bytes written
    Trace answers;       // the server's answers before the refused frame
    std::string refusedAnswer;
    Trace sent;          // what the client then tried to send
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class SdoClientRefused : public SdoTicketTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SdoClientRefused, EndsTheTransferAtOnce) {
    const RefusedCase& c = GetParam();
    fakeport::clearSent();
    {
        StackLock lock;
        std::vector<uint8_t> data = counting(c.count);
        uint8_t r = c.write ? startSdoWriteTicket(master, NODE, c.index, 0, uint32_t(c.count), TC_VISIBLE_STRING,
                                                  data.data(), &ticket)
                            : startSdoReadTicket(master, NODE, c.index, 0, TC_VISIBLE_STRING, &ticket);
        ASSERT_EQ(r, 0);
    }
    // Brings the transfer to the point where the next answer makes the client send; the frames of
    // these exchanges still get through.
    for (const std::string& a : c.answers) exchange(a);
    fakeport::setSendResult(1);
    // Refused frames are recorded too, so c.sent lists the frame the client tried and the abort
    // 0x08000000 it tried after it.
    EXPECT_EQ(exchange(c.refusedAnswer), c.sent);
    fakeport::setSendResult(0);
    uint32_t code = 0;
    uint8_t r;
    {
        StackLock lock;
        r = c.write ? getSdoTicketWriteResult(master, ticket, &code)
                    : getSdoTicketReadResult(master, ticket, nullptr, nullptr, &code);
    }
    EXPECT_EQ(r, SDO_ABORTED_LOCALLY);
    EXPECT_EQ(code, SDO_LOCAL_SEND_FAILED);
    EXPECT_EQ(closeTicket(), Trace{});
    EXPECT_EQ(startRead(0x1000, 0), Trace{"605#4000100000000000"});
}

// The 20-byte upload fails at its first or second segment request, the 10-byte download at its
// first or second segment. In the last case 0x19 is toggle 1, four unused bytes and the last flag,
// with the bytes 8, 9 and 10.
INSTANTIATE_TEST_SUITE_P(
    Sdo, SdoClientRefused,
    ::testing::Values(
        RefusedCase{"FirstUploadSegmentRequest", false, 0x1008, 0, {}, "585#4108100014000000",
                    {"605#6000000000000000", "605#8008100000000008"}},
        RefusedCase{"LaterUploadSegmentRequest", false, 0x1008, 0, {"585#4108100014000000"},
                    "585#0053747261766F6E", {"605#7000000000000000", "605#8008100000000008"}},
        RefusedCase{"FirstDownloadSegment", true, 0x1008, 10, {}, "585#6008100000000000",
                    {"605#0001020304050607", "605#8008100000000008"}},
        RefusedCase{"LaterDownloadSegment", true, 0x1008, 10, {"585#6008100000000000"}, "585#2000000000000000",
                    {"605#1908090A00000000", "605#8008100000000008"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST_F(SdoTicketTest, RequestThatCannotBeSentIsReportedAsSuch) {
    fakeport::setSendResult(1);
    StackLock lock;
    // The ticket call has a result of its own for a frame the port refuses; the call by node gives
    // 0xFF, the same as for a busy channel.
    EXPECT_EQ(startSdoReadTicket(master, NODE, 0x1000, 0, TC_UNSIGNED32, &ticket), SDO_START_NOT_SENT);
    EXPECT_EQ(startSdoRead(master, NODE, 0x1000, 0, TC_UNSIGNED32, nullptr), 0xFF) << "the specified code";
}

// The master's client against its own server (client channel pointed at
// node 0: requests on 0x600, answers on 0x580), every frame relayed back as
// a bus would. Empty transfers in both directions, byte for byte.
class SdoLoopback : public SdoTicketTest {
protected:
    // Feeds sent frames back to the master until it falls silent and returns them in order. The
    // record is cleared before receive(), as the answers land in it. Sixteen rounds are more than
    // the four frames of an empty transfer need; a longer exchange is cut off and then fails the
    // comparison.
    Trace relay() {
        Trace all;
        for (size_t guard = 0; guard < 16; ++guard) {
            Trace out = sdoFrames();
            if (out.empty()) break;
            all.insert(all.end(), out.begin(), out.end());
            fakeport::clearSent();
            for (const std::string& f : out) fakeport::receive(master, f);
        }
        return all;
    }
};

TEST_F(SdoLoopback, EmptyWriteAndEmptyRead) {
    pointClient(0, 0);
    {
        StackLock lock;
        ASSERT_EQ(startSdoWriteTicket(master, 0, 0x1017, 0, 0, TC_UNSIGNED16, nullptr, &ticket), 0);
    }
    // A size of 0 takes the full segmented exchange: initiate, confirmation, one segment with
    // seven unused bytes and the last flag (0x0F), confirmation. The same master sends the
    // requests on 0x600 and the answers on 0x580.
    EXPECT_EQ(relay(), (Trace{"600#2117100000000000", "580#6017100000000000", "600#0F00000000000000",
                              "580#2000000000000000"}));
    {
        StackLock lock;
        EXPECT_EQ(getSdoTicketWriteResult(master, ticket, nullptr), SDO_FINISHED);
    }
    char empty = 0;
    writeLocal(0x1009, 0, &empty, 0);
    fakeport::clearSent();
    {
        StackLock lock;
        ASSERT_EQ(startSdoReadTicket(master, 0, 0x1009, 0, TC_VISIBLE_STRING, &ticket), 0);
    }
    EXPECT_EQ(relay(), (Trace{"600#4009100000000000", "580#4109100000000000", "600#6000000000000000",
                              "580#0F00000000000000"}));
    uint8_t buf[8];
    // A pattern that the transfer does not contain, to show below that the buffer was left alone.
    std::memset(buf, 0xEE, sizeof buf);
    uint32_t size = sizeof buf;
    StackLock lock;
    ASSERT_EQ(getSdoTicketReadResult(master, ticket, buf, &size, nullptr), SDO_FINISHED);
    EXPECT_EQ(size, 0u);
    for (uint8_t b : buf) EXPECT_EQ(b, 0xEE) << "no byte copied that did not arrive";
}

}  // namespace
