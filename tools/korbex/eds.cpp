/*
 * Turns the master's own dictionary into EDS text. The compiled-in table kEntries supplies the
 * objects and their defaults, while the device name and identity numbers are read from the local
 * dictionary at the time of the call; writeEds makes the text from both.
 */
#include "tools/korbex/eds.h"
#include <cstdint>
#include <cstring>
#include <vector>
#include "korbex.h"
#include "tools/korbex/eds_writer.h"

namespace korbex_tool {
namespace {

struct MasterEntry {
    uint16_t index;
    uint8_t sub;
    const char* name;
    uint16_t dataType;
    const char* access;
    uint32_t size;
    const char* defaultValue;
};

const MasterEntry kEntries[] = {
#include "eds_table.inc"
};

// A failed read gives 0, the same as an entry holding 0.
uint32_t localU32(uint16_t index, uint8_t sub) {
    uint32_t v = 0;
    return readLocalData(index, sub, 0x07, &v, sizeof v) == 1 ? v : 0;
}

}  // namespace

std::string masterEds(const std::string& fileName) {
    std::vector<EdsEntry> entries;
    for (const MasterEntry& e : kEntries)
        entries.push_back(EdsEntry{e.index, e.sub, e.name, e.dataType, e.access, e.defaultValue, e.index >= 0x2000 && e.dataType != 0x0009});
    char name[64] = {};
    // The length passed leaves the last byte of the zeroed buffer as terminator.
    if (readLocalData(0x1008, 0, 0x09, name, sizeof name - 1) != 1) std::strcpy(name, "Korbex master");
    EdsDevice device;
    device.fileName = fileName;
    device.description = "CANopen master of the Korbex library (dictionary TestMaster)";
    device.createdBy = "korbex eds";
    device.vendorName = "Korbex";
    device.productName = name;
    device.vendorNumber = localU32(0x1018, 1);
    device.productNumber = localU32(0x1018, 2);
    device.revisionNumber = localU32(0x1018, 3);
    device.bootUpMaster = true;
    return writeEds(device, entries);
}

}  // namespace korbex_tool
