// The drive's SDO server, driven frame by frame (node 5: 605 / 585).
#include "sim_fixture.h"

using simtest::Detached;

namespace {

// Plays an SDO client against the simulated drive, one request frame at a time, and compares the
// replies as candump text. Most tests send through one() or exchange() and build expected refusals
// with abortFrame(); read() and write() serve where the value or abort code matters rather than
// the frame. Steps within a test depend on each other, because the server remembers an open
// transfer, its toggle bit and its byte count between frames. After an abort or a finished upload
// the tests send one more segment, which must be refused with index 0, to show that nothing stayed
// open.
std::string abortFrame(uint16_t index, uint8_t sub, uint32_t code) {
    char buf[40];
    // Index and code go low byte first: 0x1F50 sub 1 with code 0x05030000 gives
    // 585#80501F0100000305.
    std::snprintf(buf, sizeof buf, "585#80%02X%02X%02X%02X%02X%02X%02X", index & 0xFF, index >> 8, sub, code & 0xFF,
                  (code >> 8) & 0xFF, (code >> 16) & 0xFF, code >> 24);
    return buf;
}

}  // namespace

class Sdo : public Detached {};

// The command byte carries the width: 2F, 2B and 23 write one, two and four bytes, and 4F, 4B and
// 43 answer reads of the same widths. -1000 is 0xFFFFFC18, sent as 18FCFFFF.
TEST_F(Sdo, ExpeditedWritesAndReadsBackEachWidthAndSign) {
    EXPECT_EQ(one("605#2B17100034120000"), "585#6017100000000000");  // 0x1017 = 0x1234
    EXPECT_EQ(one("605#4017100000000000"), "585#4B17100034120000");
    EXPECT_EQ(one("605#237A600018FCFFFF"), "585#607A600000000000");  // 0x607A = -1000
    EXPECT_EQ(drive->getI32(0x607A, 0), -1000);
    EXPECT_EQ(one("605#407A600000000000"), "585#437A600018FCFFFF");
    EXPECT_EQ(one("605#2F60600001000000"), "585#6060600000000000");  // 0x6060 = 1
    EXPECT_EQ(one("605#4F60600000000000"), "585#4F60600001000000");
    EXPECT_EQ(one("605#4F61600000000000"), "585#4F61600001000000");  // the display follows
}

// Command 22 is expedited but leaves the size unstated, so all four data bytes count for this
// 32-bit object.
TEST_F(Sdo, ExpeditedWriteWithoutSizeTakesTheObjectSize) {
    EXPECT_EQ(one("605#2281600078563412"), "585#6081600000000000");
    EXPECT_EQ(drive->getU32(0x6081, 0), 0x12345678u);
}

TEST_F(Sdo, IdentityAndNodeDependentObjects) {
    EXPECT_EQ(read(0x1000, 0), 0x04020192u);
    EXPECT_EQ(read(0x1018, 1), 0xEEEEu);
    EXPECT_EQ(read(0x1018, 2), 0x1234u);
    // These identifiers are a base plus node 5, such as 0x600 + 5. In the two PDO entries below,
    // bit 31 is also set, which marks the PDO as not in use.
    EXPECT_EQ(read(0x1200, 1), 0x605u);
    EXPECT_EQ(read(0x1200, 2), 0x585u);
    EXPECT_EQ(read(0x1014, 0), 0x85u);
    EXPECT_EQ(read(0x2101, 0), 5u);
    EXPECT_EQ(read(0x1800, 1), 0x80000185u);
    EXPECT_EQ(read(0x1401, 1), 0x80000305u);
}

// The 20 bytes travel as 7 + 7 + 6. Requests alternate 60 and 70, and the replies repeat that
// toggle in bit 4. The final command 03 sets the last-segment bit and counts one unused byte.
TEST_F(Sdo, SegmentedUploadOfTheDeviceName) {
    EXPECT_EQ(one("605#4008100000000000"), "585#4108100014000000");  // 20 bytes
    EXPECT_EQ(one("605#6000000000000000"), "585#0053747261766F6E");  // "Stravon"
    EXPECT_EQ(one("605#7000000000000000"), "585#1020536572766F20");  // " Servo "
    EXPECT_EQ(one("605#6000000000000000"), "585#0344726976657200");  // "Driver", last
    // The transfer is over: another segment request is out of place.
    EXPECT_EQ(one("605#7000000000000000"), abortFrame(0, 0, 0x05040001));
}

// Up to four bytes fit into the first reply, so no segments follow: 43 carries four characters, 4F
// one.
TEST_F(Sdo, ShortStringsComeExpedited) {
    EXPECT_EQ(one("605#4009100000000000"), "585#43091000312E3030");  // "1.00"
    EXPECT_EQ(one("605#4000210000000000"), "585#4F00210030000000");  // "0"
}

TEST_F(Sdo, SegmentedDownloadToTheProgramArea) {
    EXPECT_EQ(one("605#21501F010A000000"), "585#60501F0100000000");
    EXPECT_EQ(one("605#0001020304050607"), "585#2000000000000000");
    // 0x19 is toggle 1, four unused bytes and the last-segment bit, so it adds 3 bytes to the
    // first 7 and meets the announced 10.
    EXPECT_EQ(one("605#1908090A00000000"), "585#3000000000000000");
    // Read through the drive's own interface, because an SDO read of 0x1F50 sub 1 is refused as
    // write-only.
    const std::string data = drive->getString(0x1F50, 1);
    ASSERT_EQ(data.size(), 10u);
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(data[i]), i + 1);
}

TEST_F(Sdo, SegmentedDownloadOfANumber) {
    EXPECT_EQ(one("605#217A600004000000"), "585#607A600000000000");
    // Command 07 means three unused bytes and last, leaving 40 E2 01 00, which is 0x0001E240 or
    // 123456.
    EXPECT_EQ(one("605#0740E20100000000"), "585#2000000000000000");  // 4 bytes, last
    EXPECT_EQ(drive->getI32(0x607A, 0), 123456);
}

// One request and the abort it must cause. Index and sub are those expected in the reply: 0 and 0
// for a segment or block end with no transfer open, since such a frame names no object.
struct AbortCase {
    const char* what;
    const char* request;
    uint16_t index;
    uint8_t sub;
    uint32_t code;
};

// Detached already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class SdoAbort : public Detached, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(SdoAbort, AnswersWithTheAbortCode) {
    const AbortCase& c = GetParam();
    EXPECT_EQ(one(c.request), abortFrame(c.index, c.sub, c.code)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SdoAbort,
    ::testing::Values(
        AbortCase{"no such object", "605#4034120000000000", 0x1234, 0, 0x06020000},
        AbortCase{"no such object, write", "605#2F34120001000000", 0x1234, 0, 0x06020000},
        AbortCase{"no such sub-index", "605#4018100900000000", 0x1018, 9, 0x06090011},
        AbortCase{"read-only", "605#2300100000000000", 0x1000, 0, 0x06010002},
        AbortCase{"read-only actual position", "605#2364600001000000", 0x6064, 0, 0x06010002},
        AbortCase{"write-only", "605#40501F0100000000", 0x1F50, 1, 0x06010001},
        AbortCase{"too long for a U16", "605#2317100001000000", 0x1017, 0, 0x06070012},
        AbortCase{"too short for a U32", "605#2B83600001000000", 0x6083, 0, 0x06070013},
        AbortCase{"announced too long", "605#217A600005000000", 0x607A, 0, 0x06070012},
        AbortCase{"unsupported mode", "605#2F60600002000000", 0x6060, 0, 0x06090030},  // velocity mode
        AbortCase{"reserved command", "605#E000100000000000", 0x1000, 0, 0x05040001},
        AbortCase{"block download to a read-only object", "605#C200100000000000", 0x1000, 0, 0x06010002},
        AbortCase{"block upload of block size 0", "605#A000100000000000", 0x1000, 0, 0x05040002},
        AbortCase{"block upload of a missing object", "605#A03412007F000000", 0x1234, 0, 0x06020000},
        AbortCase{"block end request out of place", "605#C100000000000000", 0, 0, 0x05040001},
        AbortCase{"download segment out of place", "605#0000000000000000", 0, 0, 0x05040001},
        AbortCase{"upload segment out of place", "605#6000000000000000", 0, 0, 0x05040001},
        AbortCase{"short frame", "605#40001000", 0x1000, 0, 0x08000000}),
    [](const ::testing::TestParamInfo<AbortCase>& info) {
        // GoogleTest allows only letters, digits and underscores here, so "read-only" becomes
        // read_only. Descriptions must still differ after this replacement.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(Sdo, ToggleErrorAbortsAnUpload) {
    EXPECT_EQ(one("605#4008100000000000"), "585#4108100014000000");
    EXPECT_EQ(one("605#7000000000000000"), abortFrame(0x1008, 0, 0x05030000));  // first segment must carry toggle 0
    EXPECT_EQ(one("605#6000000000000000"), abortFrame(0, 0, 0x05040001));       // and the transfer is gone
}

TEST_F(Sdo, ToggleErrorAbortsADownload) {
    // 0x0E announces 14 bytes, exactly two full segments, so the second one fails for its toggle
    // and not for its length.
    EXPECT_EQ(one("605#21501F010E000000"), "585#60501F0100000000");
    EXPECT_EQ(one("605#0001020304050607"), "585#2000000000000000");
    EXPECT_EQ(one("605#0001020304050607"), abortFrame(0x1F50, 1, 0x05030000));  // toggle not flipped
}

// Both length errors are found against the announced 10 bytes. The excess is refused as soon as it
// arrives, without waiting for a last segment, and the server then accepts a new download at once.
TEST_F(Sdo, DownloadLongerOrShorterThanAnnounced) {
    EXPECT_EQ(one("605#21501F010A000000"), "585#60501F0100000000");
    EXPECT_EQ(one("605#0001020304050607"), "585#2000000000000000");
    EXPECT_EQ(one("605#1001020304050607"), abortFrame(0x1F50, 1, 0x06070012));  // 14 > 10

    EXPECT_EQ(one("605#21501F010A000000"), "585#60501F0100000000");
    EXPECT_EQ(one("605#0001020304050607"), "585#2000000000000000");
    // 0x1D is toggle 1, six unused bytes and last, so it adds a single byte to the first 7.
    EXPECT_EQ(one("605#1D08000000000000"), abortFrame(0x1F50, 1, 0x06070013));  // 8 < 10, last
}

// Silence for 900 is tolerated, while 1100 after the latest segment ends the transfer. The second
// wait of 900 brings the total since the start to 1800, which passes only because the segment
// restarted the clock.
TEST_F(Sdo, ServerTimesOutAStalledTransfer) {
    EXPECT_EQ(one("605#4008100000000000"), "585#4108100014000000");
    drive->advance(900);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(one("605#6000000000000000"), "585#0053747261766F6E");  // a segment restarts the clock
    drive->advance(900);
    EXPECT_TRUE(take().empty());
    drive->advance(200);
    EXPECT_EQ(take(), std::vector<std::string>{abortFrame(0x1008, 0, 0x05040000)});
    EXPECT_EQ(one("605#7000000000000000"), abortFrame(0, 0, 0x05040001));
}

// An abort is never answered with another frame. The segment request after it has the right toggle
// and is refused only because the transfer is gone.
TEST_F(Sdo, ClientAbortEndsTheTransferSilently) {
    EXPECT_EQ(one("605#4008100000000000"), "585#4108100014000000");
    EXPECT_TRUE(exchange("605#8008100000000000").empty());
    EXPECT_EQ(one("605#6000000000000000"), abortFrame(0, 0, 0x05040001));
}

// write() gives the abort code, or 0 when the drive accepts the value. The order matters: 0x1019
// takes 10 before 0x1006 is set, and the period of 1000 written in between is what makes the next
// change fail.
TEST_F(Sdo, ValueChecksOfCommunicationObjects) {
    EXPECT_EQ(write(0x1003, 0, 1, 1), 0x06090030u);   // only 0 clears the history
    EXPECT_EQ(write(0x1003, 0, 0, 1), 0u);
    EXPECT_EQ(write(0x1010, 1, 1, 4), 0x08000020u);   // needs the "save" signature
    EXPECT_EQ(write(0x1010, 1, 0x65766173, 4), 0u);
    EXPECT_EQ(write(0x1019, 0, 1, 1), 0x06090030u);   // counter overflow 1 is reserved
    EXPECT_EQ(write(0x1019, 0, 10, 1), 0u);
    EXPECT_EQ(write(0x1006, 0, 1000, 4), 0u);
    EXPECT_EQ(write(0x1019, 0, 0, 1), 0x08000022u);   // not while a cycle period is set
    // 0x40000080 is identifier 0x80 with bit 30 set, the bit that asks a device to produce SYNC.
    EXPECT_EQ(write(0x1005, 0, 0x40000080, 4), 0x06090030u);  // the drive does not produce SYNC
    EXPECT_EQ(write(0x2101, 0, 0, 1), 0x06090030u);
}

// Sends raw reads because the width is found only in the reply's command byte.
TEST_F(Sdo, EveryNamedDriveObjectOfTheHostExists) {
    // Objects the host library reaches by name, with their size in bytes.
    struct Obj {
        uint16_t index;
        uint8_t sub;
        unsigned size;
    };
    const Obj objs[] = {
        {0x1000, 0, 4}, {0x1006, 0, 4}, {0x1007, 0, 4}, {0x1015, 0, 2}, {0x1016, 1, 4}, {0x1018, 4, 4},
        {0x1019, 0, 1}, {0x1200, 0, 1}, {0x1280, 3, 1}, {0x1403, 6, 1}, {0x1603, 8, 4}, {0x1803, 5, 2},
        {0x1A03, 8, 4}, {0x2002, 5, 2}, {0x2002, 8, 1}, {0x2004, 1, 1}, {0x2004, 7, 2}, {0x2005, 8, 4},
        {0x2006, 4, 4}, {0x2007, 5, 2}, {0x2008, 1, 1}, {0x200B, 10, 2}, {0x2030, 6, 1}, {0x2031, 0, 2},
        {0x2040, 0, 2}, {0x2042, 3, 2}, {0x2060, 2, 4}, {0x2101, 0, 1}, {0x2106, 0, 2}, {0x6040, 0, 2},
        {0x605E, 0, 2}, {0x6060, 0, 1}, {0x6079, 0, 4}, {0x607B, 2, 4}, {0x607D, 1, 4}, {0x608F, 2, 4},
        {0x6091, 2, 4}, {0x6098, 0, 1}, {0x6099, 2, 4}, {0x60C1, 1, 4}, {0x60C2, 1, 1}, {0x60C6, 0, 4},
        {0x60F4, 0, 4}, {0x60FC, 0, 4}, {0x60FF, 0, 4}, {0x6502, 0, 4},
    };
    for (const Obj& o : objs) {
        char req[32];
        std::snprintf(req, sizeof req, "605#40%02X%02X%02X00000000", o.index & 0xFF, o.index >> 8, o.sub);
        const auto out = exchange(req);
        // Stops here when there is no single reply, since out[0] is used next.
        ASSERT_EQ(out.size(), 1u) << req;
        standin::BusFrame f;
        ASSERT_TRUE(sim::fromCandump(out[0], f));
        // Must come before the size check: the size bits of 0x80 are 0 and would pass for a
        // four-byte object.
        ASSERT_NE(f.data[0], 0x80) << std::hex << o.index << "." << int(o.sub) << " aborted";
        // Bits 2 and 3 count the unused bytes of an expedited reply: 4B gives 4 - 2 = 2, 4F gives
        // 4 - 3 = 1. This works for objects of at most four bytes.
        EXPECT_EQ(4u - ((f.data[0] >> 2) & 3u), o.size) << std::hex << o.index << "." << int(o.sub);
    }
}

// Values are compared as raw unsigned numbers without sign extension, so -3 in one byte reads as
// 0xFD.
TEST_F(Sdo, MakerAndProfileDefaults) {
    EXPECT_EQ(read(0x2000, 1), 0x6721u);
    EXPECT_EQ(read(0x2002, 0), 10u);
    EXPECT_EQ(read(0x2002, 7), 500u);
    EXPECT_EQ(read(0x200B, 5), 0x1AAAAu);
    EXPECT_EQ(read(0x200F, 0), 0x4000u);
    EXPECT_EQ(read(0x2106, 0), 1152u);
    EXPECT_EQ(read(0x605A, 0), 2u);
    EXPECT_EQ(read(0x607F, 0), 3276800u);
    EXPECT_EQ(read(0x607B, 1), 0x80000000u);
    EXPECT_EQ(read(0x60C2, 2), 0xFDu);  // -3
    EXPECT_EQ(read(0x60C5, 0), 417215134u);
    // Bit n - 1 stands for mode n. 0x3ED leaves bit 1 clear, which agrees with the refusal of mode
    // 2 in the abort cases.
    EXPECT_EQ(read(0x6502, 0), 0x000F03EDu);  // modes 1, 3, 4, 6, 7, 8, 9, 10
    EXPECT_EQ(read(0x60C1, 0), 0u);
}
