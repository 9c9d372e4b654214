// Frames as the korbex tool shows, logs and replays them: the candump text
// grammar (123#DEADBEEF, 123#R), candump log lines
// "(1734567890.123456) can0 601#4000100000000000" and a one-line meaning of
// each CANopen frame.
#pragma once
#include <cstdint>
#include <string>

namespace korbex_tool {

struct Frame {
    uint16_t id = 0;
    bool rtr = false;
    uint8_t len = 0;
    uint8_t data[8] = {};
};

// "123#DEADBEEF", "123#R"; the identifier with three hex digits.
std::string formatFrame(const Frame& f);
// Parses the text grammar above (also "123#R0".."123#R8" for a remote frame
// with a length, and '.' separators between bytes). False on anything else.
bool parseFrame(const std::string& text, Frame& out);

// One line of a candump log: "(seconds.micros) interface frame".
std::string formatLogLine(double seconds, const std::string& iface, const Frame& f);
bool parseLogLine(const std::string& line, double& seconds, std::string& iface, Frame& out);

// What the frame means on a CANopen network: NMT command and target,
// boot-up, heartbeat state, SYNC (with counter), EMCY (code and register),
// SDO request or response (command, index, sub-index, abort code and text),
// PDO by number and node.
std::string describe(const Frame& f);

// The service a frame belongs to, for filters: nmt, sync, emcy, time, pdo,
// sdo, heartbeat, lss, other. node is its node id, 0 when it has none.
const char* serviceOf(const Frame& f, int& node);

// Names of an NMT state as heartbeats and getSlaveNodeState report it
// ("unknown" for any other code), and of the CiA 402 power state a
// statusword shows.
const char* nmtStateName(uint32_t state);
const char* powerStateName(uint16_t statusword);

}  // namespace korbex_tool
