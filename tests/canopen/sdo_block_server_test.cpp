// Block transfers served by the master (no CRC): a remote client on 0x600
// uploads and downloads in sub-blocks, the master answers on 0x580.
#include "sdo_fixture.h"

namespace {

using namespace sdotest;

class BlockScript : public SdoTest, public ::testing::WithParamInterface<Script> {};

// A script is a list of steps, each pairing a request with the frames expected in answer; {}
// expects silence. GoogleTest builds a new fixture for each script, so no fixture state is carried
// over from the one before.
TEST_P(BlockScript, AnswersFrameByFrame) { runScript(GetParam()); }

// A frame that fits no open transfer.
const char* const kNoTransfer = "580#8000000001000405";
// The 20-byte device name cut into segments of 7 + 7 + 6. Byte 0 is the sequence number, plus 0x80
// on the last one. After an acknowledgement of segment 1 alone the rest is numbered afresh, so the
// same bytes come as kFirstSeg2 and kLastSeg2.
const char* const kSeg1 = "580#0153747261766F6E";       // "Stravon"
const char* const kSeg2 = "580#0220536572766F20";       // " Servo "
const char* const kLastSeg3 = "580#8344726976657200";   // "Driver", last
const char* const kFirstSeg2 = "580#0120536572766F20";  // " Servo " numbered 1
const char* const kLastSeg2 = "580#8244726976657200";
// Three segments hold 21 bytes, so one is unused: 0xC1 | 1 << 2. The CRC bytes stay 0, as this
// server does none.
const char* const kEnd1Unused = "580#C500000000000000";

// In the end frame bits 2 to 4 count unused bytes: after one segment 0xD5 means 7 - 5 = 2 bytes,
// which fits the announced 2, while 0xD1 means 3 and is aborted with 0x06070010. The read with
// 0x40 shows that 0x1017 is written at the end and stays 0 after a failure. An announced size of
// 0x00020001 = 131073 is refused at the initiate. Block sizes run from 1 to 127, so 0 and 0x80 are
// refused, 0x80 in an acknowledgement too. Acknowledging 5 after two segments ends the upload.
INSTANTIATE_TEST_SUITE_P(
    Sdo, BlockScript,
    ::testing::Values(
        Script{"DownloadTwoBytes",
               {{"600#C217100002000000", {"580#A017100010000000"}},
                {"600#81F4010000000000", {"580#A201100000000000"}},
                {"600#D500000000000000", {"580#A100000000000000"}},
                {"600#4017100000000000", {"580#4B171000F4010000"}}}},
        Script{"DownloadSizeDiffersFromAnnounced",
               {{"600#C217100002000000", {"580#A017100010000000"}},
                {"600#81F4010000000000", {"580#A201100000000000"}},
                {"600#D100000000000000", {"580#8017100010000706"}},
                {"600#4017100000000000", {"580#4B17100000000000"}}}},
        Script{"DownloadSegmentBeyondAnnouncedSize",
               {{"600#C217100002000000", {"580#A017100010000000"}},
                {"600#0101020304050607", {"580#8017100012000706"}},
                {"600#4017100000000000", {"580#4B17100000000000"}}}},
        Script{"DownloadAnnouncedBeyondLargestObject",
               {{"600#C217100001000200", {"580#8017100012000706"}}}},
        Script{"DownloadAbortFreesLine",
               {{"600#C217100002000000", {"580#A017100010000000"}},
                {"600#8017100000000000", {}},
                {"600#4017100000000000", {"580#4B17100000000000"}}}},
        Script{"DownloadEndExpectedButSegmentArrives",
               {{"600#C217100002000000", {"580#A017100010000000"}},
                {"600#81F4010000000000", {"580#A201100000000000"}},
                {"600#0101000000000000", {"580#8017100001000405"}}}},
        Script{"DownloadOfReadOnlyObjectRefusedAtOnce",
               {{"600#C200100004000000", {"580#8000100002000106"}}, {"600#0101020304050607", {kNoTransfer}}}},
        Script{"DownloadOfMissingObjectRefusedAtOnce", {{"600#C00C100000000000", {"580#800C100000000206"}}}},
        Script{"DownloadEndWithoutTransfer", {{"600#C100000000000000", {kNoTransfer}}}},
        // A client that restarted: the open upload is dropped, the block download served.
        Script{"DownloadInitiateDuringUploadIsServed",
               {{"600#4008100000000000", {"580#4108100014000000"}},
                {"600#C217100002000000", {"580#A017100010000000"}},
                {"600#81F4010000000000", {"580#A201100000000000"}},
                {"600#D500000000000000", {"580#A100000000000000"}}}},
        Script{"UploadDeviceName",
               {{"600#A008100010000000", {"580#C208100014000000"}},
                {"600#A300000000000000", {kSeg1, kSeg2, kLastSeg3}},
                {"600#A203100000000000", {kEnd1Unused}},
                {"600#A100000000000000", {}},
                {"600#A300000000000000", {kNoTransfer}}}},
        Script{"UploadResendsAfterPartialAcknowledgement",
               {{"600#A008100010000000", {"580#C208100014000000"}},
                {"600#A300000000000000", {kSeg1, kSeg2, kLastSeg3}},
                {"600#A201100000000000", {kFirstSeg2, kLastSeg2}},
                {"600#A202100000000000", {kEnd1Unused}},
                {"600#A100000000000000", {}}}},
        Script{"UploadInSubBlocksOfTwo",
               {{"600#A008100002000000", {"580#C208100014000000"}},
                {"600#A300000000000000", {kSeg1, kSeg2}},
                {"600#A202020000000000", {"580#8144726976657200"}},
                {"600#A201020000000000", {kEnd1Unused}}}},
        Script{"UploadTwoByteEntry",
               {{"600#A073600010000000", {"580#C273600002000000"}},
                {"600#A300000000000000", {"580#81B80B0000000000"}},
                {"600#A201100000000000", {"580#D500000000000000"}}}},
        Script{"UploadAcknowledgesSegmentsNeverSent",
               {{"600#A008100002000000", {"580#C208100014000000"}},
                {"600#A300000000000000", {kSeg1, kSeg2}},
                {"600#A205020000000000", {"580#8008100003000405"}},
                {"600#A300000000000000", {kNoTransfer}}}},
        Script{"UploadBlockSizeTooLarge", {{"600#A008100080000000", {"580#8008100002000405"}}}},
        Script{"UploadNextBlockSizeTooLarge",
               {{"600#A008100002000000", {"580#C208100014000000"}},
                {"600#A300000000000000", {kSeg1, kSeg2}},
                {"600#A202800000000000", {"580#8008100002000405"}}}},
        Script{"UploadMissingObject", {{"600#A00C100010000000", {"580#800C100000000206"}}}},
        Script{"UploadCrcRequestIgnored",
               {{"600#A400100010000000", {"580#C200100004000000"}},
                {"600#A300000000000000", {"580#8192010204000000"}},
                {"600#A201100000000000", {"580#CD00000000000000"}}}},
        Script{"UploadSubBlockResponseWithoutTransfer", {{"600#A201100000000000", {kNoTransfer}}}},
        Script{"UploadSecondInitiateOnBusyChannelIsServed",
               {{"600#A008100010000000", {"580#C208100014000000"}},
                {"600#A000100010000000", {"580#C200100004000000"}},
                {"600#A300000000000000", {"580#8192010204000000"}}}},
        Script{"UploadBlockSizeZero", {{"600#A008100000000000", {"580#8008100002000405"}}}},
        Script{"UploadEndResponseWithoutTransfer", {{"600#A100000000000000", {kNoTransfer}}}}),
    scriptName);

TEST_F(SdoTest, OutOfSequenceSegmentsAreDropped) {
    ASSERT_EQ(exchange("600#C017100000000000"), Trace{"580#A017100010000000"});
    // The remaining five bytes are zero; the end frame 0xD5 declares them unused, which leaves F4
    // 01 = 500.
    const uint8_t value[7] = {0xF4, 0x01};
    auto segment = [&](uint8_t number) { return exchange(frame(0x600, number, value, 7)); };
    EXPECT_EQ(segment(2), Trace{}) << "out of sequence, dropped";
    // The last segment out of sequence ends the sub-block, which names none taken.
    EXPECT_EQ(segment(0x83), Trace{"580#A200100000000000"});
    // The client sends again from the first; taken in sequence, it ends the download.
    EXPECT_EQ(segment(0x81), Trace{"580#A201100000000000"});
    EXPECT_EQ(exchange("600#D500000000000000"), Trace{"580#A100000000000000"});
    EXPECT_EQ(readU32(0x1017, 0), 500u);
}

// A segment the port refuses ends the block upload at once.
TEST_F(SdoTest, RefusedBlockSegmentEndsTheUpload) {
    // The port still works for the initiate, so it is a data segment that meets the refusal.
    ASSERT_EQ(exchange("600#A008100010000000"), Trace{"580#C208100014000000"});
    fakeport::setSendResult(1);
    // The fake port records refused frames too: the first segment and the abort 0x08000000 after
    // it. Segments 2 and 3 are not tried.
    EXPECT_EQ(exchange("600#A300000000000000"), (Trace{"580#0153747261766F6E", "580#8008100000000008"}));
    fakeport::setSendResult(0);
    // Sending works again, yet the acknowledgement finds no transfer: the line was freed even
    // though the abort was refused as well.
    EXPECT_EQ(exchange("600#A201100000000000"), Trace{kNoTransfer});
}

TEST_F(SdoTest, BlockDownloadTimesOut) {
    ASSERT_EQ(exchange("600#C217100002000000"), Trace{"580#A017100010000000"});
    // The time-out runs from the last segment taken, not from the initiate. The segment at 2999 ms
    // starts it afresh, so the transfer lives through another 2999 ms and ends 1 ms later, 5999 ms
    // after it began.
    EXPECT_EQ(advance(2999), Trace{});
    EXPECT_EQ(exchange("600#81F4010000000000"), Trace{"580#A201100000000000"});
    EXPECT_EQ(advance(2999), Trace{});
    EXPECT_EQ(advance(1), Trace{"580#8017100000000405"});
    EXPECT_EQ(exchange("600#D500000000000000"), Trace{kNoTransfer});
}

TEST_F(SdoTest, BlockUploadTimesOut) {
    ASSERT_EQ(exchange("600#A008100010000000"), Trace{"580#C208100014000000"});
    // Here the server waits for 0xA3 from the client; the same 3000 ms apply before a single
    // segment has gone out.
    EXPECT_EQ(advance(3000), Trace{"580#8008100000000405"});
}

// Without an announced size the object's storage bounds the download.
TEST_F(SdoTest, UnannouncedBlockDownloadStopsAtTheObjectsSize) {
    ASSERT_EQ(exchange("600#C017100000000000"), Trace{"580#A017100010000000"});
    // 0x1017 holds two bytes. Segment 1 is not marked last, so its seven bytes count in full and
    // go beyond them. With the last flag (0x81) the check has to wait for the end frame, which
    // tells how many bytes are padding.
    EXPECT_EQ(exchange("600#0101020304050607"), Trace{"580#8017100012000706"});
    EXPECT_EQ(exchange("600#C100000000000000"), Trace{kNoTransfer});
}

}  // namespace
