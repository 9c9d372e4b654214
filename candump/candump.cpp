/*
 * Converts CAN frames and candump log lines to text and back. The log line functions handle the
 * time and the interface name and leave the frame to format and parse. Both parsers work from left
 * to right into a local value and copy it to the caller's object only after the last check, so a
 * refused text changes nothing there. Refusals go through one helper that stores the reason when
 * the caller asked for it. Writing does not refuse: values out of range are masked or limited.
 */
#include "candump/candump.h"
#include <cmath>
#include <cstdio>
#include <cstring>

namespace candump {
namespace {

constexpr uint32_t kErrorFlag = 0x20000000u;  // SocketCAN's CAN_ERR_FLAG
constexpr uint32_t kMaxStandard = 0x7FFu;
constexpr uint32_t kMaxExtended = 0x1FFFFFFFu;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns false so that a caller can set the reason and leave in one statement.
bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

// The data after '#': byte pairs with one optional '.' between two bytes.
bool parseData(std::string_view rest, Frame& f, std::string* why) {
    // f.len is both the byte count and the next write position, so the frame has to come in with
    // len 0.
    size_t i = 0;
    while (i < rest.size()) {
        // Takes one '.' and only after a byte. In "40..00" the second one is still there after the
        // step and is refused below.
        if (f.len > 0 && rest[i] == '.') {
            ++i;
            if (i == rest.size()) return fail(why, "'.' stands only between two data bytes");
        }
        if (rest[i] == '_') return fail(why, "raw DLCs above 8 (_9 to _F) are not supported");
        if (rest[i] == '.') return fail(why, "'.' stands only between two data bytes");
        // Checked before the store, which keeps the write inside the 8 bytes of f.data.
        if (f.len == 8) return fail(why, "more than 8 data bytes");
        const int hi = hexDigit(rest[i]);
        if (hi < 0) return fail(why, "data bytes are hex digit pairs");
        if (i + 1 == rest.size()) return fail(why, "data bytes are hex digit pairs: one digit is left over");
        const int lo = hexDigit(rest[i + 1]);
        if (lo < 0) return fail(why, "data bytes are hex digit pairs");
        f.data[f.len++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

// "(seconds)" as decimal digits with an optional fraction; no sign, exponent
// or locale-dependent decimal point.
bool parseSeconds(std::string_view s, double& out) {
    const size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    // 15 digits stay below 2^53, so a double holds the whole seconds exactly.
    if (whole.empty() || whole.size() > 15) return false;
    if (dot != std::string_view::npos && fraction.empty()) return false;
    double seconds = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return false;
        seconds = seconds * 10 + (c - '0');
    }
    double scale = 1;
    uint64_t part = 0;
    for (size_t i = 0; i < fraction.size(); ++i) {
        const char c = fraction[i];
        if (c < '0' || c > '9') return false;
        // Digits after the ninth are still checked but add nothing, so part cannot overflow.
        if (i < 9) {  // nanoseconds are as fine as a log gets
            part = part * 10 + static_cast<uint64_t>(c - '0');
            scale *= 10;
        }
    }
    // For "1.25" part is 25 and scale 100, giving 1 + 0.25. Without a fraction it adds 0 / 1.
    out = seconds + static_cast<double>(part) / scale;
    return true;
}

}  // namespace

bool operator==(const Frame& a, const Frame& b) {
    // Data bytes do not count for remote frames. A len above 8 compares none either, so memcmp
    // stays inside the array.
    const unsigned n = a.rtr || a.len > 8 ? 0 : a.len;
    return a.id == b.id && a.ext == b.ext && a.error == b.error && a.rtr == b.rtr && a.len == b.len &&
           std::memcmp(a.data, b.data, n) == 0;
}

std::string format(const Frame& f) {
    // The longest text is 8 digits, '#' and 16 data digits, 25 characters in all.
    char b[32];
    // error wins over ext when both are set. The masks keep the identifier at its fixed width, by
    // which parse tells the kinds apart: error class 4 becomes "20000004#".
    int n = f.error ? std::snprintf(b, sizeof b, "%08X#", static_cast<unsigned>(kErrorFlag | (f.id & kMaxExtended)))
            : f.ext ? std::snprintf(b, sizeof b, "%08X#", static_cast<unsigned>(f.id & kMaxExtended))
                    : std::snprintf(b, sizeof b, "%03X#", static_cast<unsigned>(f.id & kMaxStandard));
    const unsigned len = f.len > 8 ? 8 : f.len;
    if (f.rtr) {
        b[n++] = 'R';
        if (len) b[n++] = static_cast<char>('0' + len);
        return std::string(b, static_cast<size_t>(n));
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < len; ++i) {
        b[n++] = kHex[f.data[i] >> 4];
        b[n++] = kHex[f.data[i] & 0x0F];
    }
    return std::string(b, static_cast<size_t>(n));
}

bool parse(std::string_view text, Frame& out, std::string* why) {
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) return fail(why, "no '#' after the identifier");
    if (hash + 1 < text.size() && text[hash + 1] == '#') return fail(why, "CAN FD frames (<id>##<flags><data>) are not supported");
    // The position of '#' is the number of digits before it. With at most 8 digits the shifts
    // below fit into 32 bits.
    if (hash != 3 && hash != 8)
        return fail(why, "the identifier has 3 hex digits (11-bit) or 8 (29-bit)");
    Frame f;
    uint32_t id = 0;
    for (size_t i = 0; i < hash; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return fail(why, "the identifier is not hexadecimal");
        id = id << 4 | static_cast<uint32_t>(d);
    }
    if (hash == 3) {
        if (id > kMaxStandard) return fail(why, "an 11-bit identifier is at most 7FF");
    } else if (id & ~(kErrorFlag | kMaxExtended)) {
        return fail(why, "a 29-bit identifier is at most 1FFFFFFF (bit 29 marks an error frame)");
    } else if (id & kErrorFlag) {
        // The flag is taken out of the identifier and ext stays false: "20000004#" gives id 4, and
        // format puts the flag back.
        f.error = true;
        id &= kMaxExtended;
    } else {
        f.ext = true;
    }
    f.id = id;
    const std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        f.rtr = true;
        // "R8" sets len to 8, while "R9" and "R10" fall through to the refusal.
        if (rest.size() == 2 && rest[1] >= '0' && rest[1] <= '8') f.len = static_cast<uint8_t>(rest[1] - '0');
        else if (rest.size() != 1) return fail(why, "a remote frame is <id>#R or <id>#R0 to <id>#R8");
    } else if (!parseData(rest, f, why)) {
        return false;
    }
    out = f;
    return true;
}

std::string formatLogLine(double seconds, std::string_view iface, const Frame& f) {
    // Whole microseconds, rounded once (0.9999996 s is 1.000000).
    constexpr double kLatest = 9.0e12;  // far beyond any clock, and within long long microseconds
    // Negative times are written as 0 as well.
    const double s = seconds > 0 ? (seconds < kLatest ? seconds : kLatest) : 0;  // NaN is 0 too
    const long long us = std::llround(s * 1e6);
    char b[48];
    std::snprintf(b, sizeof b, "(%lld.%06lld) ", us / 1000000, us % 1000000);
    std::string line = b;
    line.append(iface.data(), iface.size());
    line += ' ';
    return line + format(f);
}

bool parseLogLine(std::string_view line, LogLine& out, std::string* why) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line[0] != '(') return fail(why, "a candump log line starts with the time in parentheses");
    const size_t close = line.find(')');
    if (close == std::string_view::npos) return fail(why, "no ')' after the time");
    LogLine l;
    // The substring leaves out both parentheses; "()" gives an empty text, which parseSeconds
    // refuses.
    if (!parseSeconds(line.substr(1, close - 1), l.seconds))
        return fail(why, "the time is seconds with an optional fraction (1734567890.123456)");
    // Blanks are optional here, so an interface directly after ')' is accepted.
    size_t p = close + 1;
    while (p < line.size() && isBlank(line[p])) ++p;
    size_t q = p;
    while (q < line.size() && !isBlank(line[q])) ++q;
    if (p == q) return fail(why, "no interface after the time");
    l.iface = std::string(line.substr(p, q - p));
    p = q;
    while (p < line.size() && isBlank(line[p])) ++p;
    q = p;
    while (q < line.size() && !isBlank(line[q])) ++q;
    if (p == q) return fail(why, "no frame after the interface");
    // The frame ends at the first blank, so a reason from parse concerns this word alone.
    if (!parse(line.substr(p, q - p), l.frame, why)) return false;
    out = std::move(l);
    return true;
}

}  // namespace candump
