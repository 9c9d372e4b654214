// CiA 301 SDO server conformance: raw request frames in, the answers CiA 301
// asks for out, against the master's own server and the simulated drive.
// One row per abort code a server sends and per rule of its transfers.
#include "sdo_peers.h"

namespace {

using namespace sdoconf;

// A frame that belongs to no open transfer: 05040001, naming no object.
const std::string kNoTransfer = abortData(0, 0, UNKNOWN_COMMAND);

// A step is either a frame or a wait. The test loop looks only at whether the request is empty, so
// waitMs has no effect on a step that carries a frame. The helpers below fill the members by
// position, so reordering them here means changing the helpers too.
struct Step {
    std::string in;  // request data; empty: let waitMs pass
    // Compared as a whole list, so the number of frames, their order and their upper-case hex
    // digits must all match. An empty list means the server has to stay silent, as after the
    // client's abort 8008100000000000.
    Data out;        // the answers
    Data driveOut;   // the drive's answers where its equally valid choices differ (block size, CRC)
    // A flag of its own, because an empty driveOut could not tell "the drive stays silent" from
    // "the drive answers like the master".
    bool driveDiffers = false;
    uint32_t waitMs = 0;
};

// One expectation for either server: with driveDiffers false the loop holds the drive to out as
// well and never reads driveOut.
Step both(const std::string& in, Data out) { return Step{in, std::move(out), {}, false, 0}; }
// Same request, separate expectations. Setting driveDiffers is what makes the loop pick driveOut
// when the row runs on the drive.
Step each(const std::string& in, Data master, Data drive) { return Step{in, std::move(master), std::move(drive), true, 0}; }
// The empty request sends the loop to advance() instead of exchange(). In SilentClientTimesOut,
// wait(3000, ...) wants exactly one abort among the frames sent during those 3000 ms.
Step wait(uint32_t ms, Data out) { return Step{"", std::move(out), {}, false, ms}; }

// Dictionary effect of a row: the object's value afterwards, or unchanged.
struct Effect {
    uint16_t index = 0;  // 0: none checked
    uint8_t sub = 0;
    // When false, value is ignored and the object is compared with what it held before the first
    // step.
    bool changes = false;
    uint32_t value = 0;
};

// Takes no expected number: the test reads the object before the first frame, so a row holds
// whatever value each server starts with.
Effect unchanged(uint16_t index, uint8_t sub) { return Effect{index, sub, false, 0}; }
// The value is the decoded number, not the bytes on the wire: data bytes F4 01 are low byte first,
// 0x01F4, so the row says 500.
Effect becomes(uint16_t index, uint8_t sub, uint32_t value) { return Effect{index, sub, true, value}; }

// Bit flags: BOTH is 1 | 2, and cases() tests each bit separately. A row marked DRIVE alone gets
// no master case, as with the wrong CRC, which a server that declines CRC would have no reason to
// check.
enum Targets : unsigned { MASTER = 1, DRIVE = 2, BOTH = 3 };

// The steps run in order on one server, so a later step depends on the transfer the earlier ones
// left open or closed. Nothing carries over between rows, since each case makes its own server.
// The name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
struct Row {
    const char* name;
    unsigned targets;
    std::vector<Step> steps;
    Effect effect;
};

// Block transfer answers where the two servers choose differently: the
// master offers sub-blocks of 16 and no CRC, the drive 127 and CRC.
Step blockDownloadInitiate(const std::string& in, const std::string& object) {
    // The object is three bytes, index low byte first and then the sub-index: "171000" is 0x1017
    // sub 0. The master's answer is then A017100010000000, where 10 is its block size of 16; the
    // drive's is A41710007F000000, where bit 2 of the first byte offers CRC and 7F is 127.
    return each(in, {"A0" + object + "10000000"}, {"A4" + object + "7F000000"});
}
// For a sub-block of one segment that is also the last. In 81F4010000000000 the top bit of 81
// marks the last segment and the rest is sequence number 1. The answer acknowledges segment 1 and
// repeats the server's block size. How many of the seven data bytes count is told only by the end
// frame: D5 marks 5 as unused, which leaves F4 01.
Step firstSubBlockEnds(const std::string& in) { return each(in, {"A201100000000000"}, {"A2017F0000000000"}); }
// The second argument is the remaining seven bytes of the answer: index, sub-index and a four-byte
// size. "08100014000000" is 0x1008 sub 0 with 0x14, or 20, bytes. The servers differ only in the
// CRC bit, C2 against C6; the block size here is the client's, from byte 4 of the request.
Step blockUploadInitiate(const std::string& in, const std::string& objectAndSize) {
    return each(in, {"C2" + objectAndSize}, {"C6" + objectAndSize});
}

// The first byte is the sequence number, followed by seven characters.
const char* const kNameSeg1 = "0153747261766F6E";  // "Stravon", block segment 1
// The top bit of the sequence byte stays clear, because 14 of the 20 bytes are out and 6 remain.
// The sub-block ends here only because the client asked for a block size of 2, so the server now
// waits for an acknowledgement.
const char* const kNameSeg2 = "0220536572766F20";  // " Servo ", block segment 2

// The table is a function-local static, built on the first call and then kept until the program
// ends. Each Case points into it, so it must not be returned by value or changed after cases() has
// run.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // ---- command specifiers that fit no transfer: 05040001 ----------------
        {"UnknownSpecifierWithoutTransfer", BOTH, {both("E000100000000000", {abortData(0x1000, 0, UNKNOWN_COMMAND)})}, {}},
        {"UnknownSpecifierEndsTheOpenTransfer", BOTH,
         {both("4008100000000000", {"4108100014000000"}),
          both("E000000000000000", {abortData(0x1008, 0, UNKNOWN_COMMAND)}),
          both("6000000000000000", {kNoTransfer})}, {}},
        {"UnknownSpecifierDuringBlockUpload", BOTH,
         {blockUploadInitiate("A008100010000000", "08100014000000"),
          both("E000000000000000", {abortData(0x1008, 0, UNKNOWN_COMMAND)}),
          both("A300000000000000", {kNoTransfer})}, {}},
        {"DownloadSegmentWithoutTransfer", BOTH, {both("0000000000000000", {kNoTransfer})}, {}},
        {"UploadSegmentWithoutTransfer", BOTH, {both("6000000000000000", {kNoTransfer})}, {}},
        {"SegmentOfTheOtherDirection", BOTH,
         {both("217A600004000000", {"607A600000000000"}),
          both("6000000000000000", {abortData(0x607A, 0, UNKNOWN_COMMAND)}),
          both("0744332211000000", {kNoTransfer})}, unchanged(0x607A, 0)},
        {"BlockDownloadEndWithoutTransfer", BOTH, {both("C100000000000000", {kNoTransfer})}, {}},
        {"BlockUploadResponsesWithoutTransfer", BOTH,
         {both("A201100000000000", {kNoTransfer}), both("A300000000000000", {kNoTransfer}),
          both("A100000000000000", {kNoTransfer})}, {}},
        {"UploadSegmentAfterTheLast", BOTH,
         {both("4008100000000000", {"4108100014000000"}), both("6000000000000000", {"0053747261766F6E"}),
          both("7000000000000000", {"1020536572766F20"}), both("6000000000000000", {"0344726976657200"}),
          both("7000000000000000", {kNoTransfer})}, {}},

        // ---- sizes: 06070010, 06070012, 06070013 ---------------------------------
        {"BlockDownloadEndGivesFewerBytesThanAnnounced", BOTH,
         {blockDownloadInitiate("C217100002000000", "171000"), firstSubBlockEnds("81F4010000000000"),
          both("D100000000000000", {abortData(0x1017, 0, LENGTH_MISMATCH)})}, unchanged(0x1017, 0)},
        {"BlockDownloadEndGivesMoreBytesThanAnnounced", BOTH,
         {blockDownloadInitiate("C217100002000000", "171000"), firstSubBlockEnds("81F4010000000000"),
          both("C100000000000000", {abortData(0x1017, 0, LENGTH_MISMATCH)})}, unchanged(0x1017, 0)},
        {"BlockDownloadOfTheAnnouncedSize", BOTH,
         {blockDownloadInitiate("C217100002000000", "171000"), firstSubBlockEnds("81F4010000000000"),
          both("D500000000000000", {"A100000000000000"})}, becomes(0x1017, 0, 500)},
        {"ExpeditedDownloadTooLongForTheObject", BOTH,
         {both("2317100001000000", {abortData(0x1017, 0, TOO_HIGH)})}, unchanged(0x1017, 0)},
        {"ExpeditedDownloadTooShortForTheObject", BOTH,
         {both("2F17100001000000", {abortData(0x1017, 0, TOO_LOW)})}, unchanged(0x1017, 0)},
        {"ExpeditedDownloadWithoutSizeTakesTheObjectsSize", BOTH,
         {both("2217100034120000", {"6017100000000000"})}, becomes(0x1017, 0, 0x1234)},
        {"SegmentedDownloadAnnouncesTooMuch", BOTH,
         {both("2117100004000000", {abortData(0x1017, 0, TOO_HIGH)}), both("0001020304050607", {kNoTransfer})},
         unchanged(0x1017, 0)},
        {"SegmentedDownloadAnnouncesTooLittle", BOTH,
         {both("217A600002000000", {abortData(0x607A, 0, TOO_LOW)})}, unchanged(0x607A, 0)},
        {"SegmentBeyondTheAnnouncedSize", BOTH,
         {both("217A600004000000", {"607A600000000000"}),
          both("0001020304050607", {abortData(0x607A, 0, TOO_HIGH)})}, unchanged(0x607A, 0)},
        {"SegmentedDownloadEndsBeforeTheAnnouncedSize", BOTH,
         {both("217A600004000000", {"607A600000000000"}),
          both("0B11220000000000", {abortData(0x607A, 0, TOO_LOW)})}, unchanged(0x607A, 0)},
        {"UnannouncedSegmentBeyondTheObject", BOTH,
         {both("207A600000000000", {"607A600000000000"}),
          both("0001020304050607", {abortData(0x607A, 0, TOO_HIGH)})}, unchanged(0x607A, 0)},
        {"BlockDownloadAnnouncesTooMuch", BOTH,
         {both("C217100004000000", {abortData(0x1017, 0, TOO_HIGH)})}, unchanged(0x1017, 0)},
        {"BlockDownloadAnnouncesTooLittle", BOTH,
         {both("C217100001000000", {abortData(0x1017, 0, TOO_LOW)})}, unchanged(0x1017, 0)},
        {"BlockSegmentBeyondTheAnnouncedSize", BOTH,
         {blockDownloadInitiate("C217100002000000", "171000"),
          both("0101020304050607", {abortData(0x1017, 0, TOO_HIGH)})}, unchanged(0x1017, 0)},
        {"UnannouncedBlockSegmentBeyondTheObject", BOTH,
         {blockDownloadInitiate("C017100000000000", "171000"),
          both("0101020304050607", {abortData(0x1017, 0, TOO_HIGH)})}, unchanged(0x1017, 0)},

        // ---- block sizes and sequence numbers: 05040002, 05040003 ------------------
        {"BlockUploadOfBlockSizeZero", BOTH, {both("A008100000000000", {abortData(0x1008, 0, BLOCK_SIZE)})}, {}},
        {"BlockUploadOfBlockSize128", BOTH, {both("A008100080000000", {abortData(0x1008, 0, BLOCK_SIZE)})}, {}},
        {"NextSubBlockOfSizeZero", BOTH,
         {blockUploadInitiate("A008100002000000", "08100014000000"), both("A300000000000000", {kNameSeg1, kNameSeg2}),
          both("A202000000000000", {abortData(0x1008, 0, BLOCK_SIZE)}), both("A300000000000000", {kNoTransfer})}, {}},
        {"NextSubBlockOfSize128", BOTH,
         {blockUploadInitiate("A008100002000000", "08100014000000"), both("A300000000000000", {kNameSeg1, kNameSeg2}),
          both("A202800000000000", {abortData(0x1008, 0, BLOCK_SIZE)})}, {}},
        {"AcknowledgementOfSegmentsNeverSent", BOTH,
         {blockUploadInitiate("A008100002000000", "08100014000000"), both("A300000000000000", {kNameSeg1, kNameSeg2}),
          both("A203020000000000", {abortData(0x1008, 0, SEQUENCE)})}, {}},

        // ---- a client that restarted: the old transfer dropped, the new served ------
        {"NewUploadWhileADownloadIsOpen", BOTH,
         {both("217A600004000000", {"607A600000000000"}), both("4008100000000000", {"4108100014000000"}),
          both("6000000000000000", {"0053747261766F6E"})}, unchanged(0x607A, 0)},
        {"NewDownloadWhileAnUploadIsOpen", BOTH,
         {both("4008100000000000", {"4108100014000000"}), both("2B17100034120000", {"6017100000000000"}),
          both("6000000000000000", {kNoTransfer})}, becomes(0x1017, 0, 0x1234)},
        {"NewSegmentedDownloadWhileOneIsOpen", BOTH,
         {both("217A600004000000", {"607A600000000000"}), both("2117100002000000", {"6017100000000000"}),
          both("0B34120000000000", {"2000000000000000"})}, becomes(0x1017, 0, 0x1234)},
        {"NewBlockUploadWhileOneIsOpen", BOTH,
         {blockUploadInitiate("A008100010000000", "08100014000000"),
          blockUploadInitiate("A000100010000000", "00100004000000"), both("A300000000000000", {"8192010204000000"})},
         {}},
        {"NewUploadAfterTheLastBlockSegment", BOTH,
         {blockDownloadInitiate("C217100002000000", "171000"), firstSubBlockEnds("81F4010000000000"),
          both("4000100000000000", {"4300100092010204"})}, unchanged(0x1017, 0)},
        {"NewUploadDuringABlockUpload", BOTH,
         {blockUploadInitiate("A008100010000000", "08100014000000"), both("4000100000000000", {"4300100092010204"}),
          both("A300000000000000", {kNoTransfer})}, {}},
        {"NewBlockDownloadDuringAnUpload", BOTH,
         {both("4008100000000000", {"4108100014000000"}), blockDownloadInitiate("C217100002000000", "171000"),
          firstSubBlockEnds("81F4010000000000"), both("D500000000000000", {"A100000000000000"})},
         becomes(0x1017, 0, 500)},

        // ---- the other abort codes a server sends ------------------------------------
        {"ToggleNotAlternated", BOTH,
         {both("217A600004000000", {"607A600000000000"}),
          both("1744332211000000", {abortData(0x607A, 0, TOGGLE)}), both("0744332211000000", {kNoTransfer})},
         unchanged(0x607A, 0)},
        {"SilentClientTimesOut", BOTH,
         {both("4008100000000000", {"4108100014000000"}), wait(3000, {abortData(0x1008, 0, TIMED_OUT)}),
          both("6000000000000000", {kNoTransfer})}, {}},
        {"ObjectDoesNotExist", BOTH, {both("4034120000000000", {abortData(0x1234, 0, NO_OBJECT)})}, {}},
        {"SubIndexDoesNotExist", BOTH, {both("4018100900000000", {abortData(0x1018, 9, NO_SUBINDEX)})}, {}},
        {"WriteOfAReadOnlyObject", BOTH, {both("2300100001000000", {abortData(0x1000, 0, READ_ONLY)})},
         unchanged(0x1000, 0)},
        {"ReadOfAWriteOnlyObject", DRIVE, {both("40501F0100000000", {abortData(0x1F50, 1, WRITE_ONLY)})}, {}},
        {"ValueOutOfRange", BOTH, {both("2F03100001000000", {abortData(0x1003, 0, VALUE_RANGE)})}, {}},
        {"BlockDownloadWithAWrongCrc", DRIVE,
         {both("C617100002000000", {"A41710007F000000"}), both("81F4010000000000", {"A2017F0000000000"}),
          both("D5FFFF0000000000", {abortData(0x1017, 0, CRC)})}, unchanged(0x1017, 0)},
        // A frame of fewer than 8 bytes: the master names no object, the drive the frame's.
        {"ShortFrame", BOTH, {each("40001000", {abortData(0, 0, GENERAL)}, {abortData(0x1000, 0, GENERAL)})}, {}},
        {"AbortOfTheClientIsNotAnswered", BOTH,
         {both("4008100000000000", {"4108100014000000"}), both("8008100000000000", {}),
          both("6000000000000000", {kNoTransfer})}, {}},
    };
    return table;
}

// One row on one server. The row is borrowed from the static table, not owned, which keeps the
// parameter cheap to copy.
struct Case {
    const Row* row;
    Target target;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    // The loop variable has to be a reference: the address stored below must be that of the
    // table's row, not of a copy that ends with the iteration.
    for (const Row& r : rows()) {
        if (r.targets & MASTER) out.push_back({&r, Target::Master});
        if (r.targets & DRIVE) out.push_back({&r, Target::Drive});
    }
    return out;
}

// Lets gtest print a failing parameter as, for example, "ShortFrame on the drive" instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.row->name << " on the " << targetName(c.target); }

class SdoServerConformance : public ::testing::TestWithParam<Case> {};

// Plays one row against a fresh server, then checks the dictionary. The checks are EXPECTs, so a
// wrong answer does not stop the row: the later steps and the stored value are still reported,
// though they may fail merely as a consequence of the first mismatch.
TEST_P(SdoServerConformance, AnswersAsCiA301Requires) {
    const Row& row = *GetParam().row;
    const Target target = GetParam().target;
    std::unique_ptr<Server> server = makeServer(target);
    // Must be read before the first frame, or "unchanged" would compare the object with itself.
    // With index 0 there is no object to read and the 0 is never used.
    const uint32_t before = row.effect.index ? server->value(row.effect.index, row.effect.sub) : 0;
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step& s = row.steps[i];
        const Data& want = s.driveDiffers && target == Target::Drive ? s.driveOut : s.out;
        const Data got = s.in.empty() ? server->advance(s.waitMs) : server->exchange(s.in);
        EXPECT_EQ(got, want) << "step " << i << ": " << (s.in.empty() ? "time passes" : s.in);
    }
    // Checked after the last step, so a server that answers with the right abort but has already
    // written the data still fails.
    if (row.effect.index) {
        const uint32_t after = server->value(row.effect.index, row.effect.sub);
        if (row.effect.changes)
            EXPECT_EQ(after, row.effect.value) << "stored";
        else
            EXPECT_EQ(after, before) << "nothing stored";
    }
}

// The target is appended because a BOTH row yields two cases and gtest needs distinct names:
// ShortFrame_master and ShortFrame_drive.
INSTANTIATE_TEST_SUITE_P(Sdo, SdoServerConformance, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.row->name) + "_" + targetName(info.param.target);
                         });

}  // namespace
