// Writes the EDS file of the simulated drive from its dictionary (power-on
// values, types and access as the drive has them), with the CiA 301 and
// CiA 402 names of the standard objects.
//
//     korbex_drive_eds FILE
#include <cstdio>
#include <map>
#include <string>
#include "sim/dictionary.h"
#include "tools/korbex/eds_writer.h"

namespace {

// Built on the first call and kept until the program ends, so references to it stay valid. The key
// is the index alone: sub-indices share the name of their object.
const std::map<uint16_t, const char*>& standardNames() {
    static const std::map<uint16_t, const char*> k = {
        {0x1000, "Device type"}, {0x1001, "Error register"}, {0x1002, "Manufacturer status register"},
        {0x1003, "Pre-defined error field"}, {0x1005, "COB-ID SYNC"}, {0x1006, "Communication cycle period"},
        {0x1007, "Synchronous window length"}, {0x1008, "Manufacturer device name"}, {0x1009, "Manufacturer hardware version"},
        {0x100A, "Manufacturer software version"}, {0x100C, "Guard time"}, {0x100D, "Life time factor"},
        {0x1010, "Store parameters"}, {0x1011, "Restore default parameters"}, {0x1014, "COB-ID EMCY"},
        {0x1015, "Inhibit time EMCY"}, {0x1016, "Consumer heartbeat time"}, {0x1017, "Producer heartbeat time"},
        {0x1018, "Identity object"}, {0x1019, "Synchronous counter overflow value"}, {0x1029, "Error behavior"},
        {0x1200, "SDO server parameter"}, {0x1280, "SDO client parameter"}, {0x1F50, "Program data"},
        {0x6007, "Abort connection option code"}, {0x603F, "Error code"}, {0x6040, "Controlword"}, {0x6041, "Statusword"},
        {0x605A, "Quick stop option code"}, {0x605B, "Shutdown option code"}, {0x605C, "Disable operation option code"},
        {0x605D, "Halt option code"}, {0x605E, "Fault reaction option code"}, {0x6060, "Modes of operation"},
        {0x6061, "Modes of operation display"}, {0x6062, "Position demand value"}, {0x6063, "Position actual internal value"},
        {0x6064, "Position actual value"}, {0x6065, "Following error window"}, {0x6066, "Following error time out"},
        {0x6067, "Position window"}, {0x6068, "Position window time"}, {0x606B, "Velocity demand value"},
        {0x606C, "Velocity actual value"}, {0x606D, "Velocity window"}, {0x606E, "Velocity window time"},
        {0x606F, "Velocity threshold"}, {0x6070, "Velocity threshold time"}, {0x6071, "Target torque"},
        {0x6072, "Max torque"}, {0x6073, "Max current"}, {0x6074, "Torque demand"}, {0x6077, "Torque actual value"},
        {0x6078, "Current actual value"}, {0x6079, "DC link circuit voltage"}, {0x607A, "Target position"},
        {0x607B, "Position range limit"}, {0x607C, "Home offset"}, {0x607D, "Software position limit"},
        {0x607E, "Polarity"}, {0x607F, "Max profile velocity"}, {0x6080, "Max motor speed"},
        {0x6081, "Profile velocity"}, {0x6083, "Profile acceleration"}, {0x6084, "Profile deceleration"},
        {0x6085, "Quick stop deceleration"}, {0x6086, "Motion profile type"}, {0x6087, "Torque slope"},
        {0x6088, "Torque profile type"}, {0x608F, "Position encoder resolution"}, {0x6091, "Gear ratio"},
        {0x6098, "Homing method"}, {0x6099, "Homing speeds"}, {0x609A, "Homing acceleration"},
        {0x60B0, "Position offset"}, {0x60B1, "Velocity offset"}, {0x60B2, "Torque offset"},
        {0x60C1, "Interpolation data record"}, {0x60C2, "Interpolation time period"}, {0x60C5, "Max acceleration"},
        {0x60C6, "Max deceleration"}, {0x60F4, "Following error actual value"}, {0x60FC, "Position demand internal value"},
        {0x60FF, "Target velocity"}, {0x6502, "Supported drive modes"},
    };
    return k;
}

// A listed name wins. Otherwise the name comes from the PDO range the index lies in, numbered from
// 1: 0x1401 gives RPDO communication parameter 2 and 0x1A00 gives TPDO mapping parameter 1. What
// is left is called a manufacturer object, with its index in hex.
std::string objectName(uint16_t index) {
    const auto& names = standardNames();
    const auto it = names.find(index);
    if (it != names.end()) return it->second;
    // The longest text made here is a communication parameter with number 512, 32 characters, so
    // 48 bytes are enough.
    char b[48];
    if (index >= 0x1400 && index <= 0x15FF) std::snprintf(b, sizeof b, "RPDO communication parameter %u", index - 0x1400 + 1);
    else if (index >= 0x1600 && index <= 0x17FF) std::snprintf(b, sizeof b, "RPDO mapping parameter %u", index - 0x1600 + 1);
    else if (index >= 0x1800 && index <= 0x19FF) std::snprintf(b, sizeof b, "TPDO communication parameter %u", index - 0x1800 + 1);
    else if (index >= 0x1A00 && index <= 0x1BFF) std::snprintf(b, sizeof b, "TPDO mapping parameter %u", index - 0x1A00 + 1);
    else std::snprintf(b, sizeof b, "Manufacturer object 0x%04X", index);
    return b;
}

// Anything but RO and WO is written as rw, so a new Access value with another meaning needs its
// own case here.
const char* accessText(sim::od::Access a) {
    switch (a) {
        case sim::od::Access::RO: return "ro";
        case sim::od::Access::WO: return "wo";
        default: return "rw";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korbex_drive_eds FILE\n");
        return 2;
    }
    // Values that follow the node id differ by one between node 1 and 2:
    // written as $NODEID+base (CiA 306).
    const sim::od::Dictionary one(1), two(2);
    std::vector<korbex_tool::EdsEntry> entries;
    for (const sim::od::Entry& e : one.entries()) {
        // The same object in the dictionary of node 2; when it is null there is nothing to compare
        // with, and the value is written as a plain number.
        const sim::od::Entry* other = two.find(e.index, e.sub);
        std::string value;
        char b[48];
        // Str and Domain values go in as text, ahead of the comparison, which looks only at the
        // numeric init.
        if (e.type == sim::od::Type::Str || e.type == sim::od::Type::Domain) {
            value = e.initText;
        } else if (other && other->init == e.init + 1) {
            // init belongs to node 1, so taking 1 off leaves the base: 0x81 on node 1 and 0x82 on
            // node 2 give $NODEID+0x80. The 1 must follow the node id that the dictionary one is
            // built with.
            std::snprintf(b, sizeof b, "$NODEID+0x%llX", static_cast<unsigned long long>(e.init - 1));
            value = b;
        } else {
            // Values that are the same for both nodes, or differ by something other than 1, are
            // written in decimal.
            std::snprintf(b, sizeof b, "%lld", static_cast<long long>(e.value()));
            value = b;
        }
        // The number of the Type enumerator goes in as the data type, so the enumerators have to
        // carry the codes an EDS uses.
        entries.push_back(korbex_tool::EdsEntry{e.index, e.sub, objectName(e.index), static_cast<uint16_t>(e.type),
                                                 accessText(e.access), value, e.mappable()});
    }
    std::string fileName = argv[1];
    // Keeps the part after the last slash; with no slash, npos + 1 is 0 and the whole argument
    // stays.
    fileName = fileName.substr(fileName.find_last_of('/') + 1);
    korbex_tool::EdsDevice device;
    device.fileName = fileName;
    device.description = "Simulated CiA 402 servo drive of the Korbex adapter stand-in";
    device.createdBy = "korbex_drive_eds";
    device.vendorName = "Stravon";
    // find gives null for an object the dictionary does not have, so the name has a fixed fallback
    // and each identity number below falls back to 0.
    device.productName = one.find(0x1008, 0) ? one.find(0x1008, 0)->initText : "Stravon Servo Driver";
    device.vendorNumber = one.find(0x1018, 1) ? static_cast<uint32_t>(one.find(0x1018, 1)->init) : 0;
    device.productNumber = one.find(0x1018, 2) ? static_cast<uint32_t>(one.find(0x1018, 2)->init) : 0;
    device.revisionNumber = one.find(0x1018, 3) ? static_cast<uint32_t>(one.find(0x1018, 3)->init) : 0;
    const std::string text = korbex_tool::writeEds(device, entries);
    FILE* f = std::fopen(argv[1], "w");
    // The order matters: nothing is written without an open file, and fclose comes last and is
    // checked because it flushes buffered bytes, where a full disk may first show. Failure here
    // exits with 1, wrong usage with 2.
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "korbex_drive_eds: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
