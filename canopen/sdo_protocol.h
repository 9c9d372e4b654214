#pragma once
// The SDO protocol on the wire: the command byte (byte 0) of every SDO frame,
// its command specifiers and bit fields, and the byte order of the rest.
//
//   bits 7..5   command specifier: ccs from the client, scs from the server
//   segment     t (bit 4) toggle, n (bits 3..1) bytes unused, c (bit 0) last
//   initiate    n (bits 3..2) bytes unused, e (bit 1) expedited, s (bit 0) size
//   block       cc/sc (bit 2) CRC, s (bit 1) size, cs/ss sub-command in
//               bits 1..0 (client block upload, server block download) or
//               bit 0 (client block download, server block upload); the end
//               frames carry n (bits 4..2), the sub-block segments a sequence
//               number (bits 6..0) and c (bit 7) instead of a command
#include <cstdint>

namespace sdo {

// Client command specifiers (ccs).
namespace ccs {
constexpr uint8_t DOWNLOAD_SEGMENT = 0;
constexpr uint8_t INITIATE_DOWNLOAD = 1;
constexpr uint8_t INITIATE_UPLOAD = 2;
constexpr uint8_t UPLOAD_SEGMENT = 3;
constexpr uint8_t ABORT = 4;
constexpr uint8_t BLOCK_UPLOAD = 5;
constexpr uint8_t BLOCK_DOWNLOAD = 6;
}  // namespace ccs

// Server command specifiers (scs).
namespace scs {
constexpr uint8_t UPLOAD_SEGMENT = 0;
constexpr uint8_t DOWNLOAD_SEGMENT = 1;
constexpr uint8_t INITIATE_UPLOAD = 2;
constexpr uint8_t INITIATE_DOWNLOAD = 3;
constexpr uint8_t ABORT = 4;
constexpr uint8_t BLOCK_DOWNLOAD = 5;
constexpr uint8_t BLOCK_UPLOAD = 6;
}  // namespace scs

// Sub-commands of block frames (cs from the client, ss from the server).
namespace block {
constexpr uint8_t INITIATE = 0;
constexpr uint8_t END = 1;
constexpr uint8_t SUB_BLOCK_RESPONSE = 2;  // ackseq and blksize follow
constexpr uint8_t START_UPLOAD = 3;        // client block upload only
}  // namespace block

constexpr uint8_t SPECIFIER_MASK = 0xE0;
constexpr uint8_t TOGGLE_BIT = 0x10;        // t
constexpr uint8_t LAST_SEGMENT_BIT = 0x01;  // c of a segment
constexpr uint8_t EXPEDITED_BIT = 0x02;     // e
constexpr uint8_t SIZE_BIT = 0x01;          // s of an initiate frame
constexpr uint8_t CRC_BIT = 0x04;           // cc / sc of a block initiate frame
constexpr uint8_t BLOCK_SIZE_BIT = 0x02;    // s of a block initiate frame
constexpr uint8_t SUB_COMMAND_MASK = 0x03;  // cs / ss in bits 1..0
constexpr uint8_t SUB_COMMAND_BIT = 0x01;   // cs / ss in bit 0
constexpr uint8_t LAST_IN_BLOCK_BIT = 0x80;  // c of a sub-block segment
constexpr uint8_t SEQUENCE_MASK = 0x7F;
// Sub-block sizes and sequence numbers have 7 bits.
constexpr uint8_t MAX_BLOCK_SIZE = 127;
// Data bytes of a segment.
constexpr uint32_t SEGMENT_DATA = 7;

// The abort frame's command byte (ccs and scs 4, the other bits 0).
constexpr uint8_t ABORT_COMMAND = ccs::ABORT << 5;

constexpr uint8_t specifierOf(uint8_t command) { return uint8_t(command >> 5); }
constexpr uint8_t commandOf(uint8_t specifier) { return uint8_t(specifier << 5); }
constexpr uint8_t toggleOf(uint8_t command) { return (command & TOGGLE_BIT) ? 1 : 0; }
constexpr bool isLastSegment(uint8_t command) { return (command & LAST_SEGMENT_BIT) != 0; }
constexpr bool isExpedited(uint8_t command) { return (command & EXPEDITED_BIT) != 0; }
constexpr bool sizeIndicated(uint8_t command) { return (command & SIZE_BIT) != 0; }
constexpr bool crcOffered(uint8_t command) { return (command & CRC_BIT) != 0; }
constexpr bool blockSizeIndicated(uint8_t command) { return (command & BLOCK_SIZE_BIT) != 0; }
// n of a segment (bits 3..1), of an expedited initiate frame (bits 3..2),
// of a block end frame (bits 4..2).
constexpr uint32_t segmentUnused(uint8_t command) { return (command >> 1) & 7u; }
constexpr uint32_t expeditedUnused(uint8_t command) { return (command >> 2) & 3u; }
constexpr uint32_t blockEndUnused(uint8_t command) { return (command >> 2) & 7u; }
constexpr uint8_t subCommandOf(uint8_t command) { return command & SUB_COMMAND_MASK; }
constexpr uint8_t sequenceOf(uint8_t command) { return command & SEQUENCE_MASK; }
constexpr bool isLastInBlock(uint8_t command) { return (command & LAST_IN_BLOCK_BIT) != 0; }

// Whether a block frame is the specifier's sub-command: two bits of it
// (bits 1..0, the reserved bit 1 zero where the sub-command has one bit), or
// only bit 0 with oneBit.
constexpr bool isBlockCommand(uint8_t command, uint8_t specifier, uint8_t subCommand, bool oneBit = false) {
    const uint8_t mask = uint8_t(SPECIFIER_MASK | (oneBit ? SUB_COMMAND_BIT : SUB_COMMAND_MASK));
    return (command & mask) == (commandOf(specifier) | subCommand);
}

// Command bytes of the frames this side builds.
constexpr uint8_t segmentCommand(uint8_t specifier, uint8_t toggle, uint32_t unused, bool last) {
    return uint8_t(commandOf(specifier) | toggle << 4 | unused << 1 | (last ? LAST_SEGMENT_BIT : 0));
}
// Initiate frame of count (1 to 4) bytes carried in the frame itself.
constexpr uint8_t expeditedCommand(uint8_t specifier, uint32_t count) {
    return uint8_t(commandOf(specifier) | (4 - count) << 2 | EXPEDITED_BIT | SIZE_BIT);
}
// Initiate frame of a segmented transfer with its size in bytes 4 to 7.
constexpr uint8_t segmentedCommand(uint8_t specifier) { return uint8_t(commandOf(specifier) | SIZE_BIT); }
constexpr uint8_t blockCommand(uint8_t specifier, uint8_t subCommand) {
    return uint8_t(commandOf(specifier) | subCommand);
}
// End frame of a block transfer, with the bytes unused in its last segment.
constexpr uint8_t blockEndCommand(uint8_t specifier, uint32_t unused) {
    return uint8_t(blockCommand(specifier, block::END) | unused << 2);
}
constexpr uint8_t blockSegmentCommand(uint8_t sequence, bool last) {
    return uint8_t((last ? LAST_IN_BLOCK_BIT : 0) | sequence);
}

// Number of data bytes of an expedited frame: 4 - n when the size is
// indicated, otherwise sizeWithout (the bytes carry no count).
constexpr uint32_t expeditedCount(uint8_t command, uint32_t sizeWithout) {
    return sizeIndicated(command) ? 4 - expeditedUnused(command) : sizeWithout;
}

// Multiplexer (bytes 1 to 3) and 32-bit values (little-endian).
inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint16_t getLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t frameIndex(const uint8_t* d) { return getLe16(d + 1); }
inline uint8_t frameSubIndex(const uint8_t* d) { return d[3]; }

}  // namespace sdo
