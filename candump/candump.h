// Classic CAN frames as text, in the compact form of the Linux can-utils
// (candump, cansend, canplayer), and candump log lines.
//
// Frame text:   <id>#<data>
//   <id>        3 hex digits: an 11-bit identifier (000 to 7FF);
//               8 hex digits: a 29-bit identifier (00000000 to 1FFFFFFF),
//               or an error frame when bit 29 is set (20000000 | classes).
//   <data>      0 to 8 bytes as pairs of hex digits, one optional '.'
//               between two bytes ("601#40.00.10.00").
//   <id>#R      a remote frame; <id>#R0 to <id>#R8 with its length.
// Hex digits may be upper or lower case, and R may be r; text is written in
// upper case without separators, a remote frame's length only when it is
// not zero. CAN FD frames (<id>##<flags><data>) and raw DLCs above 8
// (<id>#<8 bytes>_<9..F>) are refused.
//
// Log line:     (<seconds>) <interface> <frame>
//   <seconds>   decimal digits with an optional fraction ("1734567890.123456");
//               written with six fraction digits.
//   Anything after the frame and a blank (a direction flag) is ignored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace candump {

struct Frame {
    uint32_t id = 0;     // 11 bits, 29 bits when ext; the error classes of an error frame
    bool ext = false;    // a 29-bit identifier
    bool error = false;  // an error frame (bit 29 of the 8-digit identifier)
    bool rtr = false;    // a remote frame: no data, len is the requested length
    uint8_t len = 0;     // 0..8 (more is written as 8)
    uint8_t data[8] = {};
};

bool operator==(const Frame& a, const Frame& b);
inline bool operator!=(const Frame& a, const Frame& b) { return !(a == b); }

// "601#4000100000000000", "12345678#DEADBEEF", "701#R", "701#R1".
std::string format(const Frame& f);
// Parses frame text; on failure returns false, leaves out as it was and,
// when why is given, says what is wrong.
bool parse(std::string_view text, Frame& out, std::string* why = nullptr);

struct LogLine {
    double seconds = 0;
    std::string iface;
    Frame frame;
};

// "(1734567890.123456) can0 601#4000100000000000".
std::string formatLogLine(double seconds, std::string_view iface, const Frame& f);
bool parseLogLine(std::string_view line, LogLine& out, std::string* why = nullptr);

}  // namespace candump
