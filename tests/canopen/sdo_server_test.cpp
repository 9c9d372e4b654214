// SDO server of the master (expedited and segmented): a remote client on
// 0x600 talks to the master's dictionary, the master answers on 0x580.
#include "sdo_fixture.h"

namespace {

using namespace sdotest;

class ServerScript : public SdoTest, public ::testing::WithParamInterface<Script> {};

TEST_P(ServerScript, AnswersFrameByFrame) { runScript(GetParam()); }

// A frame that fits no open transfer.
const char* const kNoTransfer = "580#8000000001000405";

INSTANTIATE_TEST_SUITE_P(
    Sdo, ServerScript,
    ::testing::Values(
        Script{"ExpeditedUploadTwoBytes", {{"600#4073600000000000", {"580#4B736000B80B0000"}}}},
        Script{"ExpeditedUploadFourBytes", {{"600#4000100000000000", {"580#4300100092010204"}}}},
        Script{"ExpeditedUploadShortText", {{"600#4009100000000000", {"580#43091000312E3030"}}}},
        Script{"SegmentedUploadDeviceName",
               {{"600#4008100000000000", {"580#4108100014000000"}},
                {"600#6000000000000000", {"580#0053747261766F6E"}},
                {"600#7000000000000000", {"580#1020536572766F20"}},
                {"600#6000000000000000", {"580#0344726976657200"}},
                // The transfer is over: a further request finds no line.
                {"600#6000000000000000", {kNoTransfer}}}},
        Script{"UploadMissingObject", {{"600#400C100000000000", {"580#800C100000000206"}}}},
        Script{"UploadMissingSubIndex", {{"600#4003100900000000", {"580#8003100911000906"}}}},
        Script{"ExpeditedDownload",
               {{"600#237A600078563412", {"580#607A600000000000"}},
                {"600#407A600000000000", {"580#437A600078563412"}}}},
        Script{"DownloadReadOnly", {{"600#2300100001000000", {"580#8000100002000106"}}}},
        Script{"DownloadOutOfRange", {{"600#2F03100001000000", {"580#8003100030000906"}}}},
        Script{"DownloadTooShort", {{"600#2B7A600001000000", {"580#807A600013000706"}}}},
        Script{"DownloadTooLong", {{"600#2317100001000000", {"580#8017100012000706"}}}},
        Script{"SegmentedDownload",
               {{"600#217A600004000000", {"580#607A600000000000"}},
                {"600#0744332211000000", {"580#2000000000000000"}},
                {"600#407A600000000000", {"580#437A600044332211"}}}},
        // 8 bytes can never fit the 4-byte object: refused before any data.
        Script{"SegmentedDownloadAnnouncingMoreThanTheObject",
               {{"600#217A600008000000", {"580#807A600012000706"}},
                {"600#0001020304050607", {kNoTransfer}},
                {"600#407A600000000000", {"580#437A600000000000"}}}},
        Script{"WrongToggleAbortsAndFreesLine",
               {{"600#217A600004000000", {"580#607A600000000000"}},
                {"600#1744332211000000", {"580#807A600000000305"}},
                {"600#0744332211000000", {kNoTransfer}}}},
        // A client that restarted: its old transfer is dropped, the new one served.
        Script{"SecondInitiateOnBusyChannel",
               {{"600#217A600004000000", {"580#607A600000000000"}},
                {"600#2B40600006000000", {"580#6040600000000000"}},
                {"600#0744332211000000", {kNoTransfer}}}},
        Script{"SevenByteFrame", {{"600#40001000000000", {"580#8000000000000008"}}}},
        Script{"SevenByteFrameEndsTransfer",
               {{"600#4008100000000000", {"580#4108100014000000"}},
                {"600#60000000000000", {"580#8000000000000008"}},
                {"600#6000000000000000", {kNoTransfer}}}},
        Script{"AbortReceivedFreesLineSilently",
               {{"600#4008100000000000", {"580#4108100014000000"}},
                {"600#8008100000000000", {}},
                {"600#6000000000000000", {kNoTransfer}}}},
        Script{"AbortWithoutLineIgnored", {{"600#8000100000000000", {}}}},
        Script{"SegmentWithoutLine",
               {{"600#0000000000000000", {kNoTransfer}}, {"600#6000000000000000", {kNoTransfer}}}},
        Script{"UploadSegmentDuringDownload",
               {{"600#217A600004000000", {"580#607A600000000000"}},
                {"600#6000000000000000", {"580#807A600001000405"}},
                {"600#0744332211000000", {kNoTransfer}}}},
        Script{"DownloadSegmentDuringUpload",
               {{"600#4008100000000000", {"580#4108100014000000"}},
                {"600#0000000000000000", {"580#8008100001000405"}},
                {"600#6000000000000000", {kNoTransfer}}}},
        Script{"SpecifierSevenAnswered", {{"600#E000000000000000", {kNoTransfer}}}},
        // A peer may not grow a transfer beyond what it announced.
        Script{"SegmentBeyondAnnouncedSize",
               {{"600#217A600004000000", {"580#607A600000000000"}},
                {"600#0001020304050607", {"580#807A600012000706"}},
                {"600#1001020304050607", {kNoTransfer}}}},
        Script{"AnnouncedSizeBeyondLargestObject",
               {{"600#217A600001000200", {"580#807A600012000706"}},
                {"600#0001020304050607", {kNoTransfer}}}},
        Script{"DownloadEndingBeforeItsSizeIsRefused",
               {{"600#217A600004000000", {"580#607A600000000000"}},
                {"600#0B11220000000000", {"580#807A600013000706"}}}},
        // An initiate for what can never be stored is refused before any data.
        Script{"SegmentedDownloadOfMissingObject", {{"600#210C100004000000", {"580#800C100000000206"}}}},
        Script{"SegmentedDownloadOfMissingSubIndex", {{"600#2103100904000000", {"580#8003100911000906"}}}},
        Script{"SegmentedDownloadOfReadOnlyObject",
               {{"600#2100100004000000", {"580#8000100002000106"}},
                {"600#0701020304000000", {kNoTransfer}}}},
        Script{"UnsizedDownloadOfReadOnlyObject", {{"600#2000100000000000", {"580#8000100002000106"}}}},
        Script{"LastSegmentConfirmedAfterTheStore",
               {{"600#217A600004000000", {"580#607A600000000000"}},
                {"600#0744332211000000", {"580#2000000000000000"}},
                {"600#407A600000000000", {"580#437A600044332211"}}}}),
    scriptName);

// The dictionary is untouched by a refused segmented download.
TEST_F(SdoTest, RefusedDownloadKeepsValue) {
    uint32_t before = readU32(0x607A, 0);
    exchange("600#217A600004000000");
    exchange("600#0001020304050607");
    EXPECT_EQ(readU32(0x607A, 0), before);
    exchange("600#217A600004000000");
    EXPECT_EQ(exchange("600#0BAABB0000000000"), Trace{"580#807A600013000706"});
    EXPECT_EQ(readU32(0x607A, 0), before);
}

// An expedited response always carries data: an empty object goes as a
// segmented upload of size 0 with one empty last segment.
TEST_F(SdoTest, EmptyTextAnsweredAsSegmentedUploadOfSizeZero) {
    char empty = 0;
    uint32_t size = 0;
    {
        StackLock lock;
        ASSERT_EQ(writeEntry(master, 0x1009, 0, &empty, &size, false), SDO_OK);
    }
    EXPECT_EQ(exchange("600#4009100000000000"), Trace{"580#4109100000000000"});
    EXPECT_EQ(exchange("600#6000000000000000"), Trace{"580#0F00000000000000"});
    // The line was released: the next upload is served.
    EXPECT_EQ(exchange("600#4000100000000000"), Trace{"580#4300100092010204"});
}

// A frame the port refuses ends the server's transfer at once.
TEST_F(SdoTest, RefusedAcknowledgementEndsTheTransfer) {
    ASSERT_EQ(exchange("600#207A600000000000"), Trace{"580#607A600000000000"});
    fakeport::setSendResult(1);
    // The refused acknowledgement, then the abort the port refuses as well.
    EXPECT_EQ(exchange("600#0601020304000000"), (Trace{"580#2000000000000000", "580#807A600000000008"}));
    fakeport::setSendResult(0);
    EXPECT_EQ(exchange("600#1001020304050607"), Trace{kNoTransfer});
}

// Without an announced size the object's storage bounds the download.
TEST_F(SdoTest, UnannouncedDownloadStopsAtTheObjectsSize) {
    ASSERT_EQ(exchange("600#207A600000000000"), Trace{"580#607A600000000000"});
    EXPECT_EQ(exchange("600#0001020304050607"), Trace{"580#807A600012000706"});
    EXPECT_EQ(exchange("600#0000000000000000"), Trace{kNoTransfer});
    ASSERT_EQ(exchange("600#207A600000000000"), Trace{"580#607A600000000000"});
    EXPECT_EQ(exchange("600#0744332211000000"), Trace{"580#2000000000000000"});
    EXPECT_EQ(readU32(0x607A, 0), 0x11223344u);
}

TEST_F(SdoTest, ServerLineTimesOutAfter3000ms) {
    ASSERT_EQ(exchange("600#4008100000000000"), Trace{"580#4108100014000000"});
    EXPECT_EQ(advance(2999), Trace{});
    EXPECT_EQ(advance(1), Trace{"580#8008100000000405"});
    EXPECT_EQ(exchange("600#6000000000000000"), Trace{kNoTransfer});
    // A new transfer is served on the freed channel.
    EXPECT_EQ(exchange("600#4000100000000000"), Trace{"580#4300100092010204"});
}

TEST_F(SdoTest, EachSegmentRestartsTheTimeout) {
    ASSERT_EQ(exchange("600#4008100000000000"), Trace{"580#4108100014000000"});
    EXPECT_EQ(advance(2000), Trace{});
    EXPECT_EQ(exchange("600#6000000000000000"), Trace{"580#0053747261766F6E"});
    EXPECT_EQ(advance(2999), Trace{});
    EXPECT_EQ(advance(1), Trace{"580#8008100000000405"});
}

TEST_F(SdoTest, FinishedTransferLeavesNoTimeout) {
    ASSERT_EQ(exchange("600#4000100000000000"), Trace{"580#4300100092010204"});
    EXPECT_EQ(advance(10000), Trace{});
}

TEST_F(SdoTest, LeavingPreOperationalFreesServerLines) {
    ASSERT_EQ(exchange("600#4008100000000000"), Trace{"580#4108100014000000"});
    ASSERT_EQ(setNodeState(master, NS_STOPPED), uint32_t(NS_STOPPED));
    // The SDO service is off while stopped.
    EXPECT_EQ(exchange("600#6000000000000000"), Trace{});
    ASSERT_EQ(setNodeState(master, NS_PRE_OPERATIONAL), uint32_t(NS_PRE_OPERATIONAL));
    EXPECT_EQ(exchange("600#6000000000000000"), Trace{kNoTransfer});
}

TEST_F(SdoTest, RemoteFrameIsNotACommand) {
    EXPECT_EQ(exchange("600#R"), Trace{});
    ASSERT_EQ(exchange("600#4008100000000000"), Trace{"580#4108100014000000"});
    EXPECT_EQ(exchange("600#R"), Trace{});
    EXPECT_EQ(exchange("600#6000000000000000"), Trace{"580#0053747261766F6E"});
}

}  // namespace
