/*
 * Turns CAN frames into one line of English. A frame is first classified by its identifier, using
 * the default CANopen identifier layout, and the service name found then selects how its data
 * bytes are worded. That path keeps no memory, so it can be used on a single frame. FrameDecoder
 * puts a per-node state in front of it for SDO block transfers, and so has to be given the frames
 * in bus order and from both directions. The tables for states and error codes stand on their own.
 */
#include "tools/korbex/frames.h"
#include <cstdio>
#include <cstring>
#include "cia402/cia402.h"
#include "korbex/ext.h"

namespace korbex_tool {
namespace {

std::string hex16(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
    return b;
}

uint32_t le32(const uint8_t* d) {
    // Bytes arrive least significant first, and the caller must have checked that four are
    // present. The last byte is cast before shifting because as an int a value of 0x80 or more
    // would run into the sign bit.
    return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
}

// Judges a frame by itself. The top three bits of the first byte mean different things in each
// direction, which is why request and response have separate tables: 2 is "initiate upload" from
// the client but its answer from the server.
std::string sdoDescribe(const Frame& f, bool request, int node) {
    char b[160];
    const char* dir = request ? "SDO request to" : "SDO response from";
    // The command byte is read just below, so an empty frame has to leave here.
    if (f.len < 1) {
        std::snprintf(b, sizeof b, "%s node %d, empty (not valid)", dir, node);
        return b;
    }
    const uint8_t cmd = f.data[0];
    const unsigned ccs = cmd >> 5;
    // Index and sub-index fill bytes 1 to 3. In a shorter frame they are left out of the text
    // instead of being read from bytes that were not received.
    const bool hasIndex = f.len >= 4;
    const unsigned index = hasIndex ? (f.data[1] | (f.data[2] << 8)) : 0;
    const unsigned sub = hasIndex ? f.data[3] : 0;
    char where[32] = "";
    if (hasIndex) std::snprintf(where, sizeof where, " %04X:%02X", index, sub);
    // Specifier 4 is an abort in both directions, so it is handled before the tables. An abort
    // with fewer than 8 bytes is shown with code 0.
    if (ccs == 4) {
        const uint32_t code = f.len >= 8 ? le32(f.data + 4) : 0;
        std::snprintf(b, sizeof b, "%s node %d: abort%s 0x%08X (%s)", dir, node, where, code, korbex_sdoAbortText(code));
        return b;
    }
    const char* what = "?";
    bool indexed = false;
    if (request) {
        switch (ccs) {
            case 0: what = "download segment"; break;
            case 1: what = "initiate download"; indexed = true; break;
            case 2: what = "initiate upload"; indexed = true; break;
            case 3: what = "upload segment"; break;
            case 5: {
                static const char* const kUpload[4] = {"initiate block upload", "block upload end", "block upload ack",
                                                       "block upload start"};
                // In block transfers the low two bits choose the step. Only the initiate step, 0,
                // carries an index; the others use those bytes for something else.
                what = kUpload[cmd & 0x03];
                indexed = (cmd & 0x03) == 0;
                break;
            }
            // Bit 0 tells the end (1) from the initiate step (0), and only the latter has an
            // index.
            case 6: what = (cmd & 0x01) ? "block download end" : "initiate block download"; indexed = !(cmd & 0x01); break;
            default: break;
        }
    } else {
        switch (ccs) {
            case 0: what = "upload segment"; break;
            case 1: what = "download segment confirmed"; break;
            case 2: what = "initiate upload answer"; indexed = true; break;
            case 3: what = "download confirmed"; indexed = true; break;
            case 5: {
                static const char* const kDownload[4] = {"block download initiate answer", "block download end answer",
                                                         "block download ack", "block download answer"};
                what = kDownload[cmd & 0x03];
                indexed = (cmd & 0x03) == 0;
                break;
            }
            case 6: what = (cmd & 0x01) ? "block upload end" : "block upload initiate answer"; indexed = !(cmd & 0x01); break;
            default: break;
        }
    }
    std::string s = std::string(dir) + " node " + std::to_string(node) + ": " + what;
    // For a segment bytes 1 to 3 are data, so printing them as an index would mislead.
    if (indexed && hasIndex) s += where;
    // Only the client's initiate download and the server's answer to an initiate upload carry a
    // value or a total size.
    if ((ccs == 1 && request) || (ccs == 2 && !request)) {
        if (cmd & 0x02) {  // expedited
            // With bit 0 set, bits 2 and 3 give the number of unused bytes. Command 0x2B has 2
            // there, so 4 - 2 = 2 bytes are data; without bit 0 all four are taken.
            const unsigned n = (cmd & 0x01) ? 4 - ((cmd >> 2) & 3) : 4;
            char v[48];
            uint32_t value = 0;
            // The second condition keeps a truncated frame from being read past its length. Bytes
            // are little-endian: 06 00 becomes 0x6.
            for (unsigned i = 0; i < n && 4 + i < f.len; ++i) value |= static_cast<uint32_t>(f.data[4 + i]) << (8 * i);
            std::snprintf(v, sizeof v, ", expedited %u byte%s = 0x%X", n, n == 1 ? "" : "s", value);
            s += v;
        } else if (cmd & 0x01) {
            s += ", segmented " + std::to_string(f.len >= 8 ? le32(f.data + 4) : 0) + " bytes";
        }
    }
    return s;
}

}  // namespace

bool parseLogLine(const std::string& line, double& seconds, std::string& iface, Frame& out) {
    candump::LogLine l;
    // Parses into a local first, so the caller's three outputs stay untouched when the line is
    // refused.
    if (!candump::parseLogLine(line, l)) return false;
    seconds = l.seconds;
    iface = std::move(l.iface);
    out = l.frame;
    return true;
}

// An 11-bit identifier is a 4-bit function code above a 7-bit node id: 0x601 gives function 12 and
// node 1, an SDO request. describe() compares the returned words, so their spelling has to match
// there.
const char* serviceOf(const Frame& f, int& node) {
    // The function code layout applies to 11-bit data and remote frames only, so these leave
    // before the identifier is split.
    if (f.error || f.ext) {
        node = 0;
        return "other";
    }
    const unsigned fn = f.id >> 7;
    node = f.id & 0x7F;
    // The target of an NMT command is in the second data byte, since identifier 0 names no node.
    if (f.id == 0x000) { node = f.len >= 2 ? f.data[1] : 0; return "nmt"; }
    // Has to stand before the test for function 1, or SYNC would count as an EMCY of node 0.
    if (f.id == 0x080) { node = 0; return "sync"; }
    if (fn == 1) return "emcy";
    if (f.id == 0x100) { node = 0; return "time"; }
    // Covers 0x180 to 0x57F: four transmit and four receive PDOs in turn.
    if (fn >= 3 && fn <= 10) return "pdo";
    if (fn == 11 || fn == 12) return "sdo";
    if (fn == 14) return "heartbeat";
    if (f.id == 0x7E4 || f.id == 0x7E5) { node = 0; return "lss"; }
    return "other";
}

namespace {

// Each of the low nine identifier bits is one error class and several can be set at once. Bits 2
// and 6 together give "error frame: controller problem, bus-off"; higher bits are ignored.
std::string errorFrameText(const Frame& f) {
    static const char* const kClasses[] = {"transmit time-out", "arbitration lost", "controller problem", "protocol violation",
                                           "transceiver status", "no acknowledge", "bus-off", "bus error", "controller restarted"};
    std::string s = "error frame:";
    bool any = false;
    for (unsigned bit = 0; bit < 9; ++bit) {
        if (!(f.id & (1u << bit))) continue;
        s += std::string(any ? "," : "") + " " + kClasses[bit];
        any = true;
    }
    if (!any) s += " no class given";
    return s;
}

}  // namespace

// Error frames are tested first because their identifier is a set of class bits, not an address. A
// frame of no known service gives an empty string.
std::string describe(const Frame& f) {
    if (f.error) return errorFrameText(f);
    if (f.ext) return "29-bit frame (not a CANopen frame of this network)";
    int node = 0;
    const std::string service = serviceOf(f, node);
    char b[128];
    if (service == "nmt") {
        if (f.len < 2) return "NMT, too short";
        const char* cmd = "unknown command";
        switch (f.data[0]) {
            case 1: cmd = "start"; break;
            case 2: cmd = "stop"; break;
            case 128: cmd = "enter pre-operational"; break;
            case 129: cmd = "reset node"; break;
            case 130: cmd = "reset communication"; break;
            default: break;
        }
        if (f.data[1] == 0) std::snprintf(b, sizeof b, "NMT %s, all nodes", cmd);
        else std::snprintf(b, sizeof b, "NMT %s, node %u", cmd, f.data[1]);
        return b;
    }
    if (service == "sync") {
        if (f.len >= 1) std::snprintf(b, sizeof b, "SYNC, counter %u", f.data[0]);
        else std::snprintf(b, sizeof b, "SYNC");
        return b;
    }
    if (service == "emcy") {
        if (f.len < 3) {
            std::snprintf(b, sizeof b, "EMCY from node %d, too short", node);
        } else {
            // The code is little-endian in bytes 0 and 1, followed by the error register. Code 0
            // reports that an earlier error is gone.
            const unsigned code = f.data[0] | (f.data[1] << 8);
            std::snprintf(b, sizeof b, "EMCY from node %d: error %s (%s), register 0x%02X%s", node, hex16(code).c_str(),
                          errorCodeMeaning(static_cast<uint16_t>(code)).c_str(), f.data[2], code == 0 ? ", error reset" : "");
        }
        return b;
    }
    if (service == "time") return "TIME";
    if (service == "pdo") {
        const unsigned fn = f.id >> 7;
        // Odd function codes are transmit PDOs. 0x181 has function 3, giving (3 - 3) / 2 + 1 =
        // TPDO1; 0x201 has function 4 and integer division gives RPDO1; 0x281 is TPDO2.
        const bool tx = fn % 2 == 1;
        const unsigned number = (fn - 3) / 2 + 1;
        std::snprintf(b, sizeof b, "%sPDO%u of node %d%s, %u byte%s", tx ? "T" : "R", number, node, f.rtr ? " (remote request)" : "",
                      f.len, f.len == 1 ? "" : "s");
        return b;
    }
    if (service == "sdo") return sdoDescribe(f, (f.id >> 7) == 12, node);
    if (service == "heartbeat") {
        // A guarding request is a remote frame, so it is sorted out before data is looked at. The
        // answer to it has a toggle in bit 7, which the mask drops: 0x85 reads as 5, operational.
        if (f.rtr) std::snprintf(b, sizeof b, "node guarding request to node %d", node);
        else if (f.len >= 1 && f.data[0] == 0) std::snprintf(b, sizeof b, "boot-up of node %d", node);
        else if (f.len >= 1) std::snprintf(b, sizeof b, "heartbeat of node %d: %s", node, nmtStateName(f.data[0] & 0x7Fu));
        else std::snprintf(b, sizeof b, "heartbeat of node %d, empty", node);
        return b;
    }
    if (service == "lss") return "LSS";
    return "";
}

// Words block segments itself and leaves the rest to the stateless describe(). While one side is
// sending segments, frames from the other side are still commands, which is how acknowledgements
// are seen. A transfer that began before the first frame given here is not recognised.
std::string FrameDecoder::describe(const Frame& f) {
    int node = 0;
    const std::string service = serviceOf(f, node);
    // Only full 8-byte SDO frames touch the state. The lookup below creates a node's state on
    // first use, with all flags false.
    if (service != "sdo" || f.rtr || f.len != 8) return korbex_tool::describe(f);
    const bool request = (f.id >> 7) == 12;
    Block& b = blocks_[node];
    const uint8_t cmd = f.data[0];
    char text[128];
    const char* dir = request ? "SDO request to" : "SDO response from";
    // Segment numbers start at 1, so a last segment begins with 0x81 or more and 0x80 can only be
    // an abort. Testing it first lets an abort end a transfer in the middle of its segments.
    if (cmd == 0x80) {  // abort, on either side, ends every transfer of the node
        b = Block{};
        return korbex_tool::describe(f);
    }
    if (request && b.downloadSegments && !b.downloadEndNext) {
        // Bit 7 marks the last data and the low seven bits are the number: 0x83 is segment 3 with
        // last data. The flag is only remembered here; the server's acknowledgement ends the
        // segment phase.
        const bool last = (cmd & 0x80) != 0;
        if (last) b.downloadLastSent = true;
        std::snprintf(text, sizeof text, "%s node %d: block download segment %u%s", dir, node, cmd & 0x7Fu, last ? ", last data" : "");
        return text;
    }
    if (!request && b.uploadSegments && !b.uploadEndNext) {
        const bool last = (cmd & 0x80) != 0;
        if (last) b.uploadLastSent = true;
        std::snprintf(text, sizeof text, "%s node %d: block upload segment %u%s", dir, node, cmd & 0x7Fu, last ? ", last data" : "");
        return text;
    }
    const unsigned cs = cmd >> 5;
    if (request) {
        if (cs == 6 && (cmd & 0x01)) b.downloadSegments = b.downloadEndNext = b.downloadLastSent = false;  // block download end
        if (cs == 5 && (cmd & 0x03) == 3) {  // block upload start
            b.uploadSegments = true;
            b.uploadLastSent = b.uploadEndNext = false;
        }
        // An acknowledgement copies the "last sent" flag. Before the last data it copies false, so
        // the server's next frames are still read as segments; after it, the next server frame is
        // read as the end command.
        if (cs == 5 && (cmd & 0x03) == 2 && b.uploadSegments) b.uploadEndNext = b.uploadLastSent;           // block upload ack
        if (cs == 5 && (cmd & 0x03) == 1) b.uploadSegments = b.uploadEndNext = b.uploadLastSent = false;    // block upload end answer
    } else {
        if (cs == 5 && (cmd & 0x03) == 0) {  // block download initiated
            b.downloadSegments = true;
            b.downloadLastSent = b.downloadEndNext = false;
        }
        if (cs == 5 && (cmd & 0x03) == 2 && b.downloadSegments) b.downloadEndNext = b.downloadLastSent;      // block download ack
        if (cs == 5 && (cmd & 0x03) == 1) b.downloadSegments = b.downloadEndNext = b.downloadLastSent = false;
        if (cs == 6 && (cmd & 0x01)) b.uploadSegments = false;  // block upload end: the client answers it
    }
    return korbex_tool::describe(f);
}

const char* nmtStateName(uint32_t state) {
    switch (state) {
        case 0x00: return "boot-up";
        case 0x04: return "stopped";
        case 0x05: return "operational";
        case 0x7F: return "pre-operational";
        default: return "unknown";
    }
}

// Looks for the exact code first and falls back to the group in the top digit: 0x8130 has its own
// text, while 0x8150 gives "communication error" and 0x2350 "current error".
std::string errorCodeMeaning(uint16_t code) {
    static const struct {
        uint16_t code;
        const char* text;
    } kStandard[] = {
        {0x0000, "no error"},
        {0x1000, "generic error"},
        {0x2310, "continuous over-current"},
        {0x2320, "short circuit or earth leakage"},
        {0x2330, "earth leakage"},
        {0x2340, "short circuit"},
        {0x3110, "mains over-voltage"},
        {0x3120, "mains under-voltage"},
        {0x3210, "DC link over-voltage"},
        {0x3220, "DC link under-voltage"},
        {0x4210, "excess temperature of the device"},
        {0x4310, "excess temperature of the drive"},
        {0x5112, "supply low voltage"},
        {0x5530, "data storage error"},
        {0x6010, "software reset (watchdog)"},
        {0x6320, "parameter error"},
        {0x7121, "motor blocked"},
        {0x7305, "incremental sensor 1 fault"},
        {0x7310, "speed sensor error"},
        {0x8110, "CAN overrun (objects lost)"},
        {0x8120, "CAN in error passive mode"},
        {0x8130, "life guard error or heartbeat error"},
        {0x8140, "recovered from bus-off"},
        {0x8210, "PDO not processed due to length error"},
        {0x8220, "PDO length exceeded"},
        {0x8400, "velocity speed controller deviation"},
        {0x8611, "following error"},
        {0x8612, "reference limit"},
    };
    for (const auto& e : kStandard)
        if (e.code == code) return e.text;
    // Must come before the group switch, where the top digit F would turn these into "additional
    // functions error".
    if (code >= 0xFF00) return "manufacturer-specific";
    switch (code >> 12) {
        case 0x1: return "generic error";
        case 0x2: return "current error";
        case 0x3: return "voltage error";
        case 0x4: return "temperature error";
        case 0x5: return "device hardware error";
        case 0x6: return "device software error";
        case 0x7: return "additional modules error";
        // Group 8 is split by its second digit: 0x81 is communication, 0x82 protocol, the rest
        // monitoring.
        case 0x8: return (code >> 8) == 0x81 ? "communication error" : (code >> 8) == 0x82 ? "protocol error" : "monitoring error";
        case 0x9: return "external error";
        case 0xF: return "additional functions error";
        default: return "unknown error code";
    }
}

const char* powerStateName(uint16_t sw) {
    cia402::State state;
    // state has no initial value and is read only when stateOf() reports success.
    return cia402::stateOf(sw, &state) ? cia402::stateName(state) : "unknown";
}

}  // namespace korbex_tool
