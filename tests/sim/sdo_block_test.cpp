// The drive's SDO block transfers, driven frame by frame (node 5: 605 / 585),
// on a bulk domain 0x4F00 sub 1 of up to 64 KiB.
#include <numeric>
#include "sim_fixture.h"

using simtest::Detached;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t(1));
    return b;
}

// "585#" + command + the n bytes of data from `from`, padded to 8.
std::string frame(const char* prefix, uint8_t command, const Bytes& data, size_t from, size_t n) {
    char buf[8];
    std::string out = prefix;
    std::snprintf(buf, sizeof buf, "%02X", command);
    out += buf;
    for (size_t i = 0; i < 7; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", i < n ? data[from + i] : 0);
        out += buf;
    }
    return out;
}

using Trace = std::vector<std::string>;

class SdoBlock : public Detached {
protected:
    void SetUp() override {
        sim::Options o;
        o.domains.push_back({0x4F00, 1, 0x10000});
        make(o);
        take();
    }
    Bytes domain() {
        const std::string s = drive->getString(0x4F00, 1);
        return Bytes(s.begin(), s.end());
    }
    // Downloads 20 counting bytes with CRC up to the end request.
    void downloadTwentyUpToTheEnd() {
        const Bytes data = counting(20);
        ASSERT_EQ(one("605#C6004F0114000000"), "585#A4004F017F000000");
        EXPECT_EQ(exchange(frame("605#", 0x01, data, 0, 7)), Trace{});
        EXPECT_EQ(exchange(frame("605#", 0x02, data, 7, 7)), Trace{});
        ASSERT_EQ(one(frame("605#", 0x83, data, 14, 6)), "585#A2037F0000000000");
    }
};

TEST_F(SdoBlock, DownloadAndUploadWithCrc) {
    const Bytes data = counting(20);
    downloadTwentyUpToTheEnd();
    EXPECT_EQ(one("605#C5D3EA0000000000"), "585#A100000000000000");  // n = 1, CRC 0xEAD3
    EXPECT_EQ(domain(), data);

    EXPECT_EQ(one("605#A4004F017F000000"), "585#C6004F0114000000");
    EXPECT_EQ(exchange("605#A300000000000000"),
              (Trace{frame("585#", 0x01, data, 0, 7), frame("585#", 0x02, data, 7, 7), frame("585#", 0x83, data, 14, 6)}));
    EXPECT_EQ(one("605#A2037F0000000000"), "585#C5D3EA0000000000");
    EXPECT_EQ(exchange("605#A100000000000000"), Trace{});
    // The transfer is over.
    EXPECT_EQ(one("605#A2037F0000000000"), "585#8000000001000405");
}

TEST_F(SdoBlock, DownloadWithWrongCrcIsAbortedAndNotStored) {
    downloadTwentyUpToTheEnd();
    EXPECT_EQ(one("605#C5D3EB0000000000"), "585#80004F0104000405");
    EXPECT_EQ(domain(), Bytes{});
}

TEST_F(SdoBlock, ClientWithoutCrcSendsNone) {
    const Bytes data = counting(9);
    EXPECT_EQ(one("605#C2004F0109000000"), "585#A4004F017F000000");  // the drive offers CRC all the same
    exchange(frame("605#", 0x01, data, 0, 7));
    EXPECT_EQ(one(frame("605#", 0x82, data, 7, 2)), "585#A2027F0000000000");
    EXPECT_EQ(one("605#D500000000000000"), "585#A100000000000000");
    EXPECT_EQ(domain(), data);

    EXPECT_EQ(one("605#A0004F0102000000"), "585#C6004F0109000000");  // sub-blocks of 2
    EXPECT_EQ(exchange("605#A300000000000000"), (Trace{frame("585#", 0x01, data, 0, 7), frame("585#", 0x82, data, 7, 2)}));
    EXPECT_EQ(one("605#A202020000000000"), "585#D500000000000000");  // no CRC
}

TEST_F(SdoBlock, LostDownloadSegmentIsAskedForAgain) {
    const Bytes data = counting(20);
    ASSERT_EQ(one("605#C6004F0114000000"), "585#A4004F017F000000");
    exchange(frame("605#", 0x01, data, 0, 7));
    // Segment 2 lost: 3 is dropped, and being the last it ends the sub-block.
    EXPECT_EQ(one(frame("605#", 0x83, data, 14, 6)), "585#A2017F0000000000");
    exchange(frame("605#", 0x01, data, 7, 7));
    EXPECT_EQ(one(frame("605#", 0x82, data, 14, 6)), "585#A2027F0000000000");
    EXPECT_EQ(one("605#C5D3EA0000000000"), "585#A100000000000000");
    EXPECT_EQ(domain(), data);
}

TEST_F(SdoBlock, UploadSendsAgainFromTheLastAcknowledgedSegment) {
    const Bytes data = counting(20);
    one("605#C6004F0114000000");
    exchange(frame("605#", 0x01, data, 0, 7));
    exchange(frame("605#", 0x02, data, 7, 7));
    exchange(frame("605#", 0x83, data, 14, 6));
    one("605#C5D3EA0000000000");

    one("605#A4004F017F000000");
    exchange("605#A300000000000000");
    EXPECT_EQ(exchange("605#A2017F0000000000"), (Trace{frame("585#", 0x01, data, 7, 7), frame("585#", 0x82, data, 14, 6)}));
    EXPECT_EQ(one("605#A2037F0000000000"), "585#80004F0103000405");  // 3 was never sent in this sub-block
}

TEST_F(SdoBlock, RefusedWriteIsAnsweredByTheAbortOnly) {
    // Mode 2 (velocity mode) is not supported: the end request gets the
    // abort, never a confirmation.
    EXPECT_EQ(one("605#C660600001000000"), "585#A46060007F000000");
    EXPECT_EQ(one("605#8102000000000000"), "585#A2017F0000000000");
    EXPECT_EQ(exchange("605#D942200000000000"), Trace{"585#8060600030000906"});
}

TEST_F(SdoBlock, DownloadBeyondTheDomainIsRefused) {
    EXPECT_EQ(one("605#C6004F0101000100"), "585#80004F0112000706");  // 0x10001 bytes
}

TEST_F(SdoBlock, DriveWithoutBlockTransferRefusesBoth) {
    drive->setBlockTransfer(false);
    EXPECT_EQ(one("605#C6004F0114000000"), "585#80004F0101000405");
    EXPECT_EQ(one("605#A4004F017F000000"), "585#80004F0101000405");
    // Segmented still works.
    EXPECT_EQ(one("605#21004F0102000000"), "585#60004F0100000000");
}

TEST_F(SdoBlock, EmptyDomainUploadsAsOneEmptySegment) {
    EXPECT_EQ(one("605#A4004F017F000000"), "585#C6004F0100000000");
    EXPECT_EQ(exchange("605#A300000000000000"), Trace{"585#8100000000000000"});
    EXPECT_EQ(one("605#A2017F0000000000"), "585#DD00000000000000");  // n = 7, CRC of nothing
}

}  // namespace
