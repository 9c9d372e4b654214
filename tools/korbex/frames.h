// Frames as the korbex tool shows, logs and replays them: the candump text
// grammar (123#DEADBEEF, 123#R), candump log lines
// "(1734567890.123456) can0 601#4000100000000000" and a one-line meaning of
// each CANopen frame.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include "candump/candump.h"

namespace korbex_tool {

// The candump codec's frame: 11- or 29-bit identifier, error and remote
// frames, up to 8 data bytes.
using Frame = candump::Frame;

// "123#DEADBEEF", "123#R" ("123#R4" for a remote frame of length 4); the
// identifier with three hex digits, eight for a 29-bit frame ("1ABCDE00#11")
// and for an error frame, whose identifier has bit 29 set
// ("20000004#0004000000000000"), as candump writes them.
inline std::string formatFrame(const Frame& f) { return candump::format(f); }
// Parses the text grammar above (also "123#R0".."123#R8" for a remote frame
// with a length, and '.' separators between bytes). False on anything else.
inline bool parseFrame(const std::string& text, Frame& out) { return candump::parse(text, out); }

// One line of a candump log: "(seconds.micros) interface frame".
inline std::string formatLogLine(double seconds, const std::string& iface, const Frame& f) {
    return candump::formatLogLine(seconds, iface, f);
}
bool parseLogLine(const std::string& line, double& seconds, std::string& iface, Frame& out);

// What the frame means on a CANopen network: NMT command and target,
// boot-up, heartbeat state, SYNC (with counter), EMCY (code and register),
// SDO request or response (command, index, sub-index, abort code and text),
// PDO by number and node.
std::string describe(const Frame& f);

// describe() for a stream of frames: SDO block transfers send segments whose
// first byte is a sequence number, not a command, so the transfer state of
// each node is followed to tell them apart.
class FrameDecoder {
public:
    std::string describe(const Frame& f);

private:
    struct Block {
        bool downloadSegments = false;  // client segments of a block download are coming
        bool downloadLastSent = false;  // the segment with "no more data" was sent
        bool downloadEndNext = false;   // acknowledged after the last data: the end request comes
        bool uploadSegments = false;    // server segments of a block upload are coming
        bool uploadLastSent = false;
        bool uploadEndNext = false;
    };
    std::map<int, Block> blocks_;
};

// The service a frame belongs to, for filters: nmt, sync, emcy, time, pdo,
// sdo, heartbeat, lss, other. node is its node id, 0 when it has none.
const char* serviceOf(const Frame& f, int& node);

// Names of an NMT state as heartbeats and getSlaveNodeState report it
// ("unknown" for any other code), and of the CiA 402 power state a
// statusword shows.
const char* nmtStateName(uint32_t state);
const char* powerStateName(uint16_t statusword);

// What an error code (0x603F, EMCY, 0x1003) means: the CiA 402 / CiA 301
// text of a standard code, else the text of its group ("current",
// "voltage", ...), "manufacturer-specific" for 0xFF00 to 0xFFFF.
std::string errorCodeMeaning(uint16_t code);

}  // namespace korbex_tool
