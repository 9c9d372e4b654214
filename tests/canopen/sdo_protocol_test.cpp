// The SDO command byte as the protocol header builds and reads it, against
// the bytes CiA 301 puts on the bus for each frame.
#include <gtest/gtest.h>
#include "canopen/sdo_protocol.h"

namespace {

using namespace sdo;

// Pins down the SDO command byte in both directions with tables of worked bytes, without a node, a
// dictionary or a port. One test composes bytes through the header's builders and compares them
// with literals; another passes literal bytes to the header's readers. A third covers the index,
// sub-index and value bytes that follow the command. The tests share no state and can run in any
// order. Each table row carries its own label, which is what identifies it when a check fails.
struct Built {
    const char* frame;
    uint8_t built;
    // Written as a plain literal rather than from the header's constants, so a wrong constant
    // there cannot cancel itself out.
    uint8_t onTheBus;
};

TEST(SdoProtocol, BuildsTheCommandBytesOfEveryFrame) {
    // The specifier sits in bits 5 to 7 and the lower bits change meaning with it. Expedited, 1
    // byte: 0x20, plus 3 unused bytes in bits 2 and 3 (0x0C), plus the e and s bits (0x03), gives
    // 0x2F. Segment with t 1, 3 unused, last: 0x10 + 0x06 + 0x01 = 0x17. Rows that join flags with
    // | cast back to uint8_t because the operator promotes to int.
    const Built cases[] = {
        {"initiate download, expedited 4 bytes", expeditedCommand(ccs::INITIATE_DOWNLOAD, 4), 0x23},
        {"initiate download, expedited 1 byte", expeditedCommand(ccs::INITIATE_DOWNLOAD, 1), 0x2F},
        {"initiate download, segmented with size", segmentedCommand(ccs::INITIATE_DOWNLOAD), 0x21},
        {"initiate download response", commandOf(scs::INITIATE_DOWNLOAD), 0x60},
        {"download segment, t 1, 3 unused, last", segmentCommand(ccs::DOWNLOAD_SEGMENT, 1, 3, true), 0x17},
        {"download segment response, t 1", segmentCommand(scs::DOWNLOAD_SEGMENT, 1, 0, false), 0x30},
        {"initiate upload request", commandOf(ccs::INITIATE_UPLOAD), 0x40},
        {"initiate upload response, expedited 2 bytes", expeditedCommand(scs::INITIATE_UPLOAD, 2), 0x4B},
        {"initiate upload response, segmented with size", segmentedCommand(scs::INITIATE_UPLOAD), 0x41},
        {"upload segment request, t 1", segmentCommand(ccs::UPLOAD_SEGMENT, 1, 0, false), 0x70},
        {"upload segment, t 0, 7 unused, last", segmentCommand(scs::UPLOAD_SEGMENT, 0, 7, true), 0x0F},
        {"abort", ABORT_COMMAND, 0x80},
        {"initiate block download, CRC and size",
         uint8_t(blockCommand(ccs::BLOCK_DOWNLOAD, block::INITIATE) | CRC_BIT | BLOCK_SIZE_BIT), 0xC6},
        {"initiate block download response", blockCommand(scs::BLOCK_DOWNLOAD, block::INITIATE), 0xA0},
        {"block download sub-block response", blockCommand(scs::BLOCK_DOWNLOAD, block::SUB_BLOCK_RESPONSE), 0xA2},
        {"end block download request, 5 unused", blockEndCommand(ccs::BLOCK_DOWNLOAD, 5), 0xD5},
        {"end block download response", blockCommand(scs::BLOCK_DOWNLOAD, block::END), 0xA1},
        {"initiate block upload, CRC", uint8_t(blockCommand(ccs::BLOCK_UPLOAD, block::INITIATE) | CRC_BIT), 0xA4},
        {"initiate block upload response, size",
         uint8_t(blockCommand(scs::BLOCK_UPLOAD, block::INITIATE) | BLOCK_SIZE_BIT), 0xC2},
        {"start block upload", blockCommand(ccs::BLOCK_UPLOAD, block::START_UPLOAD), 0xA3},
        {"block upload sub-block response", blockCommand(ccs::BLOCK_UPLOAD, block::SUB_BLOCK_RESPONSE), 0xA2},
        {"end block upload request, 6 unused", blockEndCommand(scs::BLOCK_UPLOAD, 6), 0xD9},
        {"end block upload response", blockCommand(ccs::BLOCK_UPLOAD, block::END), 0xA1},
        {"sub-block segment 5", blockSegmentCommand(5, false), 0x05},
        {"last sub-block segment 127", blockSegmentCommand(127, true), 0xFF},
    };
    // EXPECT rather than ASSERT lets the loop go on, so one run reports all wrong rows.
    for (const Built& c : cases) EXPECT_EQ(c.built, c.onTheBus) << c.frame;
}

struct Field {
    const char* field;
    // Used just for the failure message; the reader in the same row is given the byte again, so
    // change both together.
    uint8_t command;
    // Wide enough to hold flags, counts and specifiers alike; a bool reader arrives here as 0 or
    // 1.
    uint32_t read;
    uint32_t expected;
};

TEST(SdoProtocol, ReadsTheFieldsOfReceivedCommandBytes) {
    // The second argument of expeditedCount is the answer when the size bit is clear: 0x42 gives
    // back 3, while 0x4B ignores the 9 and yields 4 - 2 = 2. isBlockCommand normally compares both
    // low bits, so 0xD7 fails as an end request. With the final true it must let bit 1 pass, since
    // an initiate upload response carries s there: 0xC6 matches, but 0xC1 has bit 0 set and does
    // not.
    const Field cases[] = {
        {"specifier of an initiate upload response", 0x4B, specifierOf(0x4B), scs::INITIATE_UPLOAD},
        {"specifier of an abort", 0x80, specifierOf(0x80), ccs::ABORT},
        {"toggle of a segment with t", 0x1D, toggleOf(0x1D), 1},
        {"toggle of a segment without t", 0x0D, toggleOf(0x0D), 0},
        {"unused bytes of a segment", 0x1D, segmentUnused(0x1D), 6},
        {"last segment bit", 0x1D, isLastSegment(0x1D), 1},
        {"not the last segment", 0x10, isLastSegment(0x10), 0},
        {"expedited bit", 0x4B, isExpedited(0x4B), 1},
        {"size bit of a segmented answer", 0x41, sizeIndicated(0x41), 1},
        {"no size bit", 0x42, sizeIndicated(0x42), 0},
        {"expedited count with size, n 2", 0x4B, expeditedCount(0x4B, 9), 2},
        {"expedited count without size", 0x42, expeditedCount(0x42, 3), 3},
        {"CRC offered", 0xC6, crcOffered(0xC6), 1},
        {"block size given", 0xC2, blockSizeIndicated(0xC2), 1},
        {"sub-command of a start block upload", 0xA3, subCommandOf(0xA3), block::START_UPLOAD},
        {"unused bytes of a block end frame", 0xD9, blockEndUnused(0xD9), 6},
        {"sequence number of a last segment", 0x83, sequenceOf(0x83), 3},
        {"last segment of a sub-block", 0x83, isLastInBlock(0x83), 1},
        {"end block download request", 0xD5, isBlockCommand(0xD5, ccs::BLOCK_DOWNLOAD, block::END), 1},
        {"end request with the reserved bit 1 set", 0xD7, isBlockCommand(0xD7, ccs::BLOCK_DOWNLOAD, block::END), 0},
        {"initiate block upload response, sc and s set", 0xC6,
         isBlockCommand(0xC6, scs::BLOCK_UPLOAD, block::INITIATE, true), 1},
        {"end block upload request is no initiate response", 0xC1,
         isBlockCommand(0xC1, scs::BLOCK_UPLOAD, block::INITIATE, true), 0},
    };
    // The cast to int makes the stream print a hex number; a uint8_t would come out as a
    // character.
    for (const Field& c : cases) EXPECT_EQ(c.read, c.expected) << c.field << " of 0x" << std::hex << int(c.command);
}

TEST(SdoProtocol, ReadsAndWritesTheMultiplexerAndValuesLittleEndian) {
    // Byte 0 is the command, bytes 1 and 2 the index with its low byte first (0x18, 0x10 read as
    // 0x1018), byte 3 the sub-index and bytes 4 to 7 the value.
    const uint8_t frame[8] = {0x40, 0x18, 0x10, 0x02, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(frameIndex(frame), 0x1018);
    EXPECT_EQ(frameSubIndex(frame), 2);
    EXPECT_EQ(getLe32(frame + 4), 0x12345678u);
    // Reads from the same offset as the 32-bit check, so it must yield the low half of that value.
    EXPECT_EQ(getLe16(frame + 4), 0x5678);
    uint8_t out[4] = {};
    putLe32(out, 0xA1B2C3D4u);
    // The lowest byte goes first; big-endian order would put 0xA1 here.
    EXPECT_EQ(out[0], 0xD4);
    EXPECT_EQ(out[3], 0xA1);
}

}  // namespace
