/*
 * Builds the text of an EDS file in one string. The entries are first grouped by index in an
 * ordered map, and the PDO counts, the three object lists and the object sections are all drawn
 * from that map, so they agree with each other and come out in index order. The map holds pointers
 * into the caller's list, which therefore must not change during the call. Sub-index names come
 * from a table of standard records, so an entry carries only the name of its object.
 */
#include "tools/korbex/eds_writer.h"
#include <cstdio>
#include <ctime>
#include <map>

namespace korbex_tool {
namespace {

// Gives four digits without a prefix, because section names need the bare form; "0x" is added
// where a value is written. The mask keeps the text within the buffer.
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFFu);
    return b;
}

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Serves both a plain variable and one sub-index of a record; ObjectType 0x7 (VAR) fits both. The
// name is a parameter because for a sub-index it is derived and not taken from the entry.
void entryLines(std::string& out, const EdsEntry& e, const std::string& name) {
    out += "ParameterName=" + name + "\n";
    out += "ObjectType=0x7\n";
    out += "DataType=0x" + hex4(e.dataType) + "\n";
    out += "AccessType=" + e.access + "\n";
    out += "DefaultValue=" + e.defaultValue + "\n";
    out += std::string("PDOMapping=") + (e.pdoMappable ? "1" : "0") + "\n";
}

}  // namespace

// The order of the tests matters: sub 0 is answered first for every index, and a sub-index beyond
// a record's table falls through to the generic name. For example 0x1018 sub 5 gives "<object> sub
// 5".
std::string edsSubName(uint16_t index, uint8_t sub, const std::string& object) {
    if (sub == 0) return "Highest sub-index supported";
    if (index == 0x1003) return "Standard error field " + std::to_string(sub);
    if (index == 0x1016) return "Consumer heartbeat time " + std::to_string(sub);
    if (index == 0x1010) return sub == 1 ? "Save all parameters" : "Save parameters " + std::to_string(sub);
    if (index == 0x1011) return sub == 1 ? "Restore all default parameters" : "Restore parameters " + std::to_string(sub);
    if (index == 0x1018) {
        // The empty first string only lets sub serve as the subscript; sub 0 has already returned.
        static const char* const k[] = {"", "Vendor-ID", "Product code", "Revision number", "Serial number"};
        if (sub <= 4) return k[sub];
    }
    if (index >= 0x1200 && index <= 0x12FF) {
        // Server SDO parameters end at 0x127F and client ones start at 0x1280; sub 3 names the
        // opposite side in each.
        const bool client = index >= 0x1280;
        if (sub == 1) return "COB-ID client to server";
        if (sub == 2) return "COB-ID server to client";
        if (sub == 3) return client ? "Node-ID of the SDO server" : "Node-ID of the SDO client";
    }
    if ((index >= 0x1400 && index <= 0x15FF) || (index >= 0x1800 && index <= 0x19FF)) {
        static const char* const k[] = {"", "COB-ID used by PDO", "Transmission type", "Inhibit time", "Compatibility entry",
                                        "Event timer", "SYNC start value"};
        if (sub <= 6) return k[sub];
    }
    if ((index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF))
        return "Mapped object " + std::to_string(sub);
    return object + " sub " + std::to_string(sub);
}

std::string writeEds(const EdsDevice& device, const std::vector<EdsEntry>& entries) {
    // Within one index the entries keep the caller's order. The code below takes the first as sub
    // 0, so the caller has to list sub 0 first.
    std::map<uint16_t, std::vector<const EdsEntry*>> objects;
    for (const EdsEntry& e : entries) objects[e.index].push_back(&e);

    char date[16], time[16];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%m-%d-%Y", &tm);
    std::strftime(time, sizeof time, "%I:%M%p", &tm);

    std::string out;
    out += "[FileInfo]\nFileName=" + device.fileName + "\nFileVersion=1\nFileRevision=0\nEDSVersion=4.0\n";
    out += "Description=" + device.description + "\n";
    out += std::string("CreationTime=") + time + "\nCreationDate=" + date + "\nCreatedBy=" + device.createdBy + "\n\n";
    out += "[DeviceInfo]\nVendorName=" + device.vendorName + "\n";
    out += "VendorNumber=" + hex8(device.vendorNumber) + "\n";
    out += "ProductNumber=" + hex8(device.productNumber) + "\n";
    out += "RevisionNumber=" + hex8(device.revisionNumber) + "\n";
    out += "ProductName=" + device.productName + "\nOrderCode=\n";
    for (int rate : {10, 20, 50, 125, 250, 500, 800, 1000}) out += "BaudRate_" + std::to_string(rate) + "=1\n";
    out += std::string("SimpleBootUpMaster=") + (device.bootUpMaster ? "1" : "0") + "\nSimpleBootUpSlave=" +
           (device.bootUpMaster ? "0" : "1") + "\nGranularity=8\nDynamicChannelsSupported=0\nGroupMessaging=0\n";
    // Counts communication parameter objects, not their entries: 0x1400 with subs 0 to 2 is one
    // map key and so one RPDO.
    int rpdos = 0, tpdos = 0;
    for (const auto& o : objects) {
        if (o.first >= 0x1400 && o.first <= 0x15FF) ++rpdos;
        if (o.first >= 0x1800 && o.first <= 0x19FF) ++tpdos;
    }
    out += "NrOfRXPDO=" + std::to_string(rpdos) + "\nNrOfTXPDO=" + std::to_string(tpdos) + "\nLSS_Supported=0\n\n";
    out += "[DummyUsage]\n";
    for (int t = 1; t <= 7; ++t) out += "Dummy000" + std::to_string(t) + "=0\n";
    out += "\n";

    std::vector<uint16_t> mandatory, optional, manufacturer;
    for (const auto& o : objects) {
        const uint16_t i = o.first;
        if (i == 0x1000 || i == 0x1001 || i == 0x1018) mandatory.push_back(i);
        else if (i >= 0x2000 && i <= 0x5FFF) manufacturer.push_back(i);
        else optional.push_back(i);
    }
    // Keys count from 1 in decimal while the values are hex indexes. An empty group still gets its
    // section, with SupportedObjects=0.
    auto list = [&](const char* section, const std::vector<uint16_t>& v) {
        out += std::string("[") + section + "]\nSupportedObjects=" + std::to_string(v.size()) + "\n";
        for (size_t k = 0; k < v.size(); ++k) out += std::to_string(k + 1) + "=0x" + hex4(v[k]) + "\n";
        out += "\n";
    };
    list("MandatoryObjects", mandatory);
    list("OptionalObjects", optional);
    list("ManufacturerObjects", manufacturer);

    for (const auto& o : objects) {
        const std::vector<const EdsEntry*>& subs = o.second;
        const std::string& object = subs.front()->objectName;
        out += "[" + hex4(o.first) + "]\n";
        // A lone sub 0 is a plain variable and needs no sub-index sections. A lone entry with
        // another sub-index takes the record path below.
        if (subs.size() == 1 && subs.front()->sub == 0) {
            entryLines(out, *subs.front(), object);
            out += "\n";
            continue;
        }
        bool array = subs.size() > 1;
        // Sub 0 holds the count and has a type of its own, so comparison starts from subs[1].
        // Types 5, 7, 7 give an array (0x8); 5, 7, 6 give a record (0x9).
        for (size_t k = 2; k < subs.size(); ++k) array = array && subs[k]->dataType == subs[1]->dataType;
        out += "ParameterName=" + object + "\n";
        out += std::string("ObjectType=") + (array ? "0x8" : "0x9") + "\n";
        char n[16];
        // Counts the entries present, sub 0 included, and writes the number in hex: ten entries
        // give 0xA.
        std::snprintf(n, sizeof n, "0x%X", static_cast<unsigned>(subs.size()));
        out += std::string("SubNumber=") + n + "\n\n";
        for (const EdsEntry* e : subs) {
            char section[24];
            // The index is padded to four digits but the sub-index is not: [1018sub1], and subA
            // for sub-index 10.
            std::snprintf(section, sizeof section, "[%04Xsub%X]\n", e->index, e->sub);
            out += section;
            entryLines(out, *e, edsSubName(e->index, e->sub, object));
            out += "\n";
        }
    }
    return out;
}

}  // namespace korbex_tool
