// Block transfers of the master's client: downloads and uploads of node 5
// (requests on 0x605, answers on 0x585) frame by frame, CRC, lost segments,
// the fall-back to segmented on a refusal, and the master's own server as peer.
#include <numeric>
#include "canopen/sdo_block_client.h"
#include "sdo_fixture.h"

namespace {

using namespace sdotest;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t NODE = 5;
constexpr uint16_t INDEX = 0x2000;
constexpr uint8_t SUB = 1;

// 1, 2, 3 ... n.
Bytes counting(size_t n) {
    // The values wrap after 255, as iota counts in uint8_t. Neighbouring bytes differ, so a
    // segment cut at the wrong offset does not match.
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t(1));
    return b;
}

// Builds one data segment. The command byte is the sequence number, counted from 1 within a
// sub-block, with bit 7 set on the last segment, so 0x83 is the third and last. The caller keeps
// from + n within data; there is no check here.
std::string segment(uint16_t cobId, uint8_t command, const Bytes& data, size_t from, size_t n) {
    return frame(cobId, command, data.data() + from, n);
}

// Builds the frame that ends a block transfer. Bits 2 to 4 of the command hold how many of the
// last segment's seven bytes carry no data, so unused = 1 gives 0xC5 and unused = 5 gives 0xD5.
// The CRC covers the payload without that padding and goes low byte first.
std::string crcEnd(uint16_t cobId, uint8_t unused, const Bytes& data) {
    uint16_t crc = sdoBlockCrc(data.data(), uint32_t(data.size()));
    const uint8_t payload[2] = {uint8_t(crc), uint8_t(crc >> 8)};
    return frame(cobId, uint8_t(0xC1 | unused << 2), payload, 2);
}

class BlockClient : public SdoTest {
protected:
    SdoTicket ticket;

    void SetUp() override {
        SdoTest::SetUp();
        pointClient(0, NODE);
    }

    // Returns the frames this start sent. Tests pass temporaries such as counting(20), which are
    // gone before the first segment goes out, so the client has to send from a copy taken during
    // the start.
    Trace startDownload(const Bytes& data, uint16_t index = INDEX, uint8_t sub = SUB) {
        fakeport::clearSent();
        StackLock lock;
        EXPECT_EQ(startSdoBlockDownload(master, NODE, index, sub, uint32_t(data.size()), data.data(), &ticket), 0);
        return sdoFrames();
    }

    // The request asks for sub-blocks of 0x7F = 127 segments, the largest count the seven sequence
    // bits can number, and offers a CRC through bit 2 of 0xA4.
    Trace startUpload(uint16_t index = INDEX, uint8_t sub = SUB) {
        fakeport::clearSent();
        StackLock lock;
        EXPECT_EQ(startSdoBlockUpload(master, NODE, index, sub, &ticket), 0);
        return sdoFrames();
    }

    SdoClientStatus status() {
        StackLock lock;
        return sdoClientStatus(master, ticket);
    }

    // capacity goes in as the room in the buffer and comes back as the number of bytes copied. A
    // refusal also gives an empty vector, so an empty result alone does not tell a failed transfer
    // from an empty object; status() does.
    Bytes received(uint32_t capacity = 1024) {
        Bytes out(capacity);
        StackLock lock;
        if (!takeSdoClientData(master, ticket, out.data(), &capacity)) return {};
        out.resize(capacity);
        return out;
    }
};

TEST(BlockCrc, IsTheCcittCrcOfCiA301) {
    const char text[] = "123456789";
    // The length 9 leaves out the terminating zero. 0x31C3 belongs to polynomial 0x1021 with start
    // value 0; starting from 0xFFFF would give 0x29B1 for the same text.
    EXPECT_EQ(sdoBlockCrc(reinterpret_cast<const uint8_t*>(text), 9), 0x31C3);
    EXPECT_EQ(sdoBlockCrc(nullptr, 0), 0);
    // Continued in pieces it gives the same.
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    EXPECT_EQ(sdoBlockCrc(p + 4, 5, sdoBlockCrc(p, 4)), 0x31C3);
}

TEST_F(BlockClient, DownloadWithCrcInOneSubBlock) {
    const Bytes data = counting(20);
    EXPECT_EQ(startDownload(data), Trace{"605#C600200114000000"});
    EXPECT_EQ(status().state, SDO_BLOCK_DOWNLOAD_IN_PROGRESS);
    EXPECT_EQ(exchange("585#A40020017F000000"),
              (Trace{segment(0x605, 0x01, data, 0, 7), segment(0x605, 0x02, data, 7, 7),
                     segment(0x605, 0x83, data, 14, 6)}));
    // done counts what the server has acknowledged, not what was sent: three segments are out and
    // it still stands at 0.
    EXPECT_EQ(status().done, 0u);
    EXPECT_EQ(exchange("585#A2037F0000000000"), Trace{"605#C5D3EA0000000000"});  // n = 1, CRC 0xEAD3
    EXPECT_EQ(status().done, 20u);
    EXPECT_EQ(exchange("585#A100000000000000"), Trace{});
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_FINISHED);
    EXPECT_EQ(s.done, 20u);
    EXPECT_EQ(s.total, 20u);
}

TEST_F(BlockClient, DownloadWithoutCrcWhenTheServerHasNone) {
    const Bytes data = counting(7);
    startDownload(data);
    // 0xA0 instead of 0xA4 says the server does no CRC, so the end frame carries zeros in its
    // place. Seven bytes fill one segment, which is first and last at once: 0x80 | 1.
    EXPECT_EQ(exchange("585#A00020017F000000"), Trace{segment(0x605, 0x81, data, 0, 7)});
    EXPECT_EQ(exchange("585#A2017F0000000000"), Trace{"605#C100000000000000"});  // n = 0, no CRC
    exchange("585#A100000000000000");
    EXPECT_EQ(status().state, SDO_FINISHED);
}

TEST_F(BlockClient, DownloadOfNothingSendsOneEmptySegment) {
    startDownload({});
    // The last flag travels on a segment, so even an empty object needs one. With seven bytes
    // unused the end command is 0xC1 | 7 << 2 = 0xDD.
    EXPECT_EQ(exchange("585#A40020017F000000"), Trace{"605#8100000000000000"});
    EXPECT_EQ(exchange("585#A2017F0000000000"), Trace{"605#DD00000000000000"});  // n = 7, CRC of nothing
    exchange("585#A100000000000000");
    EXPECT_EQ(status().state, SDO_FINISHED);
}

TEST_F(BlockClient, DownloadSendsAgainWhatTheServerDidNotTake) {
    const Bytes data = counting(30);
    startDownload(data);
    // Sub-blocks of two segments.
    EXPECT_EQ(exchange("585#A400200102000000"),
              (Trace{segment(0x605, 0x01, data, 0, 7), segment(0x605, 0x02, data, 7, 7)}));
    // Segment 2 was lost: the next sub-block starts with its bytes.
    EXPECT_EQ(exchange("585#A201020000000000"),
              (Trace{segment(0x605, 0x01, data, 7, 7), segment(0x605, 0x02, data, 14, 7)}));
    // Of the first 14 bytes sent, 7 were acknowledged; the second sub-block, bytes 7 to 20, is
    // still open. The acknowledged bytes set where the next sub-block starts, while the sequence
    // numbers begin again at 1.
    EXPECT_EQ(status().done, 7u);
    // Nothing taken at all: the same again, now in sub-blocks of three.
    EXPECT_EQ(exchange("585#A200030000000000"),
              (Trace{segment(0x605, 0x01, data, 7, 7), segment(0x605, 0x02, data, 14, 7),
                     segment(0x605, 0x03, data, 21, 7)}));
    EXPECT_EQ(exchange("585#A203030000000000"), Trace{segment(0x605, 0x81, data, 28, 2)});
    // The CRC is taken over the 30 bytes once. Segments sent again must not enter it a second
    // time.
    EXPECT_EQ(exchange("585#A201030000000000"), Trace{crcEnd(0x605, 5, data)});
    exchange("585#A100000000000000");
    EXPECT_EQ(status().state, SDO_FINISHED);
}

TEST_F(BlockClient, AcknowledgementBeyondWhatWasSentAborts) {
    startDownload(counting(20));
    exchange("585#A400200102000000");
    // Two segments went out, so 3 cannot be right. Moving on by it would skip the bytes from
    // offset 14 that were not sent yet; the client aborts with 0x05040003 (invalid sequence
    // number) instead.
    EXPECT_EQ(exchange("585#A203020000000000"), Trace{"605#8000200103000405"});
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_ABORTED_LOCALLY);
    EXPECT_EQ(s.abortCode, 0x05040003u);
}

TEST_F(BlockClient, LateAnswerForAnotherObjectIsIgnored) {
    startDownload(counting(3));
    // An initiate response and an abort carry index and sub-index, which the client compares with
    // its own transfer before it acts.
    EXPECT_EQ(exchange("585#A400210100000000"), Trace{});  // 0x2100, not ours
    EXPECT_EQ(exchange("585#8000210100000206"), Trace{});  // an abort of 0x2100 neither
    EXPECT_EQ(status().state, SDO_BLOCK_DOWNLOAD_IN_PROGRESS);
    EXPECT_EQ(exchange("585#A40020017F000000"), Trace{"605#8101020300000000"});
}

TEST_F(BlockClient, RefusedDownloadGoesOnSegmented) {
    const Bytes data = counting(10);
    startDownload(data);
    // Abort 0x05040001 (unknown command) to the initiate is how a server without block transfer
    // answers. The client starts over with 0x21, a segmented download of 10 bytes, under the same
    // ticket, so the caller sees just the state change.
    EXPECT_EQ(exchange("585#8000200101000405"), Trace{"605#210020010A000000"});
    EXPECT_EQ(status().state, SDO_DOWNLOAD_IN_PROGRESS);
    EXPECT_EQ(exchange("585#6000200100000000"), Trace{segment(0x605, 0x00, data, 0, 7)});
    EXPECT_EQ(exchange("585#2000000000000000"), Trace{segment(0x605, 0x19, data, 7, 3)});
    exchange("585#3000000000000000");
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_FINISHED);
    EXPECT_EQ(s.done, 10u);
}

TEST_F(BlockClient, RefusedShortDownloadGoesOnExpedited) {
    startDownload({0xAA, 0xBB});
    EXPECT_EQ(exchange("585#8000200101000405"), Trace{"605#2B002001AABB0000"});
    exchange("585#6000200100000000");
    EXPECT_EQ(status().state, SDO_FINISHED);
}

TEST_F(BlockClient, AbortDuringTheTransferEndsIt) {
    startDownload(counting(20));
    exchange("585#A40020017F000000");
    // This abort comes after the server has accepted the block transfer, so it is final: no
    // fall-back to segmented and no answer to the abort.
    EXPECT_EQ(exchange("585#8000200120000008"), Trace{});
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_ABORTED_BY_PEER);
    EXPECT_EQ(s.abortCode, 0x08000020u);
}

TEST_F(BlockClient, SegmentThatCannotBeSentEndsTheTransferAtOnce) {
    startDownload(counting(20));
    fakeport::setSendResult(1);
    exchange("585#A40020017F000000");
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_ABORTED_LOCALLY);
    // The state tells of the failure; the code stays 0 here, so callers must not take code 0 for
    // success.
    EXPECT_EQ(s.abortCode, 0u);
}

TEST_F(BlockClient, ClosingARunningTransferAbortsIt) {
    startDownload(counting(20));
    fakeport::clearSent();
    {
        StackLock lock;
        closeSdoClientLine(master, ticket, 0x05040000);
    }
    EXPECT_EQ(sdoFrames(), Trace{"605#8000200100000405"});
    EXPECT_EQ(status().state, SDO_ABORTED_LOCALLY);  // the line is gone
    // The channel is free for the next transfer.
    EXPECT_EQ(startUpload(), Trace{"605#A40020017F000000"});
}

TEST_F(BlockClient, SilentServerTimesOutAfter3000Ms) {
    startDownload(counting(20));
    EXPECT_EQ(advance(3000), Trace{"605#8000200100000405"});
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_ABORTED_LOCALLY);
    EXPECT_EQ(s.abortCode, 0x05040000u);
}

// The ticket names one transfer: once its line is freed and taken by the
// next transfer, the old ticket neither reads nor closes the new one.
TEST_F(BlockClient, TicketOfATimedOutTransferDoesNotReachTheNextOne) {
    startDownload(counting(20));
    advance(3000);
    const SdoTicket stale = ticket;
    EXPECT_EQ(startUpload(), Trace{"605#A40020017F000000"});
    ASSERT_EQ(ticket.line, stale.line) << "the freed line is taken again";
    fakeport::clearSent();
    {
        StackLock lock;
        const SdoClientStatus s = sdoClientStatus(master, stale);
        // The old ticket still gets the end of its own transfer, the time-out, although the line
        // now belongs to the upload.
        EXPECT_EQ(s.state, SDO_ABORTED_LOCALLY);
        EXPECT_EQ(s.abortCode, 0x05040000u);
        uint32_t size = 64;
        uint8_t buf[64];
        EXPECT_FALSE(takeSdoClientData(master, stale, buf, &size));
        closeSdoClientLine(master, stale, 0x05040000);
    }
    EXPECT_EQ(sdoFrames(), Trace{}) << "no abort for the transfer that now runs";
    EXPECT_EQ(status().state, SDO_BLOCK_UPLOAD_IN_PROGRESS);
}

TEST_F(BlockClient, UploadWithCrc) {
    const Bytes data = counting(20);
    EXPECT_EQ(startUpload(), Trace{"605#A40020017F000000"});
    EXPECT_EQ(exchange("585#C600200114000000"), Trace{"605#A300000000000000"});
    EXPECT_EQ(status().total, 20u);
    EXPECT_EQ(exchange(segment(0x585, 0x01, data, 0, 7)), Trace{});
    EXPECT_EQ(exchange(segment(0x585, 0x02, data, 7, 7)), Trace{});
    // Segments are not acknowledged one by one. The last flag ends the sub-block early, and 0xA2
    // names 3 as the last one taken in order and 0x7F as the next block size.
    EXPECT_EQ(exchange(segment(0x585, 0x83, data, 14, 6)), Trace{"605#A2037F0000000000"});
    EXPECT_EQ(exchange(crcEnd(0x585, 1, data)), Trace{"605#A100000000000000"});
    EXPECT_EQ(status().state, SDO_FINISHED);
    EXPECT_EQ(received(), data);
}

TEST_F(BlockClient, UploadWithWrongCrcIsAborted) {
    const Bytes data = counting(20);
    startUpload();
    exchange("585#C600200114000000");
    exchange(segment(0x585, 0x01, data, 0, 7));
    exchange(segment(0x585, 0x02, data, 7, 7));
    exchange(segment(0x585, 0x83, data, 14, 6));
    Bytes other = data;
    // The segments carried data unchanged; the CRC in the end frame is taken over a copy with one
    // bit flipped, so the two cannot match.
    other[3] ^= 0x40;
    EXPECT_EQ(exchange(crcEnd(0x585, 1, other)), Trace{"605#8000200104000405"});
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_ABORTED_LOCALLY);
    EXPECT_EQ(s.abortCode, 0x05040004u);
    EXPECT_EQ(received(), Bytes{});
}

TEST_F(BlockClient, UploadWithoutCrcTakesTheEndAsItIs) {
    const Bytes data = counting(9);
    startUpload();
    // 0xC2 has the size bit without the CRC bit, so the client must not compare the CRC bytes of
    // the end frame.
    exchange("585#C200200109000000");
    exchange(segment(0x585, 0x01, data, 0, 7));
    EXPECT_EQ(exchange(segment(0x585, 0x82, data, 7, 2)), Trace{"605#A2027F0000000000"});
    EXPECT_EQ(exchange("585#D500000000000000"), Trace{"605#A100000000000000"});  // n = 5, CRC bytes ignored
    EXPECT_EQ(received(), data);
}

TEST_F(BlockClient, UploadAsksAgainForALostSegment) {
    const Bytes data = counting(20);
    startUpload();
    exchange("585#C600200114000000");
    exchange(segment(0x585, 0x01, data, 0, 7));
    // Segment 2 lost: 3 is out of order, and being the last it ends the sub-block.
    EXPECT_EQ(exchange(segment(0x585, 0x83, data, 14, 6)), Trace{"605#A2017F0000000000"});
    EXPECT_EQ(status().done, 7u);
    exchange(segment(0x585, 0x01, data, 7, 7));
    EXPECT_EQ(exchange(segment(0x585, 0x82, data, 14, 6)), Trace{"605#A2027F0000000000"});
    EXPECT_EQ(exchange(crcEnd(0x585, 1, data)), Trace{"605#A100000000000000"});
    EXPECT_EQ(received(), data);
}

TEST_F(BlockClient, UploadOfMoreThanAnnouncedIsAborted) {
    const Bytes data = counting(20);
    startUpload();
    exchange("585#C600200108000000");  // 8 bytes announced
    exchange(segment(0x585, 0x01, data, 0, 7));
    // Segment 2 is not marked last, so it brings seven full bytes: 14 in total against the 8
    // announced. Abort 0x06070012 says the length is too high.
    EXPECT_EQ(exchange(segment(0x585, 0x02, data, 7, 7)), Trace{"605#8000200112000706"});
    EXPECT_EQ(status().abortCode, 0x06070012u);
}

TEST_F(BlockClient, RefusedUploadGoesOnSegmented) {
    startUpload();
    EXPECT_EQ(exchange("585#8000200101000405"), Trace{"605#4000200100000000"});
    EXPECT_EQ(exchange("585#4100200109000000"), Trace{"605#6000000000000000"});
    EXPECT_EQ(exchange("585#0001020304050607"), Trace{"605#7000000000000000"});
    exchange("585#1B08090000000000");
    EXPECT_EQ(status().state, SDO_FINISHED);
    EXPECT_EQ(received(), counting(9));
    EXPECT_EQ(received(8), Bytes{});  // does not fit: nothing copied
}

// The master's own server as the peer: the client points at node 0, whose
// server takes requests on 0x600 and answers on 0x580. Every frame the
// master sends comes back to it.
class BlockLoopback : public BlockClient {
protected:
    void SetUp() override {
        // Goes past BlockClient::SetUp() to the base, because channel 0 is to point at node 0 and
        // not at NODE.
        SdoTest::SetUp();
        pointClient(0, 0);
    }
    // Plays the bus: takes the frames sent so far, clears the record and feeds them back, which
    // may cause new frames for the next round. Clearing must come before receive(), or the answers
    // would be wiped with it. An exchange that goes quiet returns; one that keeps going fails
    // after 1000 rounds.
    void loop() {
        for (int rounds = 0; rounds < 1000; ++rounds) {
            std::vector<CanFrame> sent = fakeport::sent();
            if (sent.empty()) return;
            fakeport::clearSent();
            for (const CanFrame& f : sent) fakeport::receive(master, f);
        }
        ADD_FAILURE() << "the exchange does not end";
    }
    uint8_t startDownloadToSelf(const Bytes& data, uint16_t index, uint8_t sub) {
        fakeport::clearSent();
        StackLock lock;
        return startSdoBlockDownload(master, 0, index, sub, uint32_t(data.size()), data.data(), &ticket);
    }
    uint8_t startUploadFromSelf(uint16_t index, uint8_t sub) {
        fakeport::clearSent();
        StackLock lock;
        return startSdoBlockUpload(master, 0, index, sub, &ticket);
    }
};

TEST_F(BlockLoopback, UploadsTheDeviceNameFromItsOwnServer) {
    ASSERT_EQ(startUploadFromSelf(0x1008, 0), 0);
    loop();
    ASSERT_EQ(status().state, SDO_FINISHED);
    std::vector<uint8_t> name(64);
    uint32_t size = 64;
    uint8_t type;
    {
        StackLock lock;
        ASSERT_EQ(readEntry(master, 0x1008, 0, name.data(), &size, &type, false), SDO_OK);
    }
    name.resize(size);
    EXPECT_EQ(received(), name);
}

TEST_F(BlockLoopback, DownloadsTheHeartbeatTimeIntoItsOwnServer) {
    ASSERT_EQ(startDownloadToSelf({0xF4, 0x01}, 0x1017, 0), 0);
    loop();
    EXPECT_EQ(status().state, SDO_FINISHED);
    EXPECT_EQ(readU32(0x1017, 0), 500u);
}

TEST_F(BlockLoopback, RefusedWriteEndsAborted) {
    const uint32_t deviceType = readU32(0x1000, 0);
    ASSERT_EQ(startDownloadToSelf({1, 2, 3, 4}, 0x1000, 0), 0);
    loop();
    SdoClientStatus s = status();
    EXPECT_EQ(s.state, SDO_ABORTED_BY_PEER);
    EXPECT_EQ(s.abortCode, 0x06010002u);
    EXPECT_EQ(readU32(0x1000, 0), deviceType);
}

}  // namespace
