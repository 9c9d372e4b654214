// Writing a CiA 306 EDS file from a list of dictionary entries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korbex_tool {

struct EdsEntry {
    uint16_t index;
    uint8_t sub;
    std::string objectName;  // the object's name (sub-index names are derived)
    uint16_t dataType;       // CiA 301 data type code
    std::string access;      // ro rw wo const
    std::string defaultValue;
    bool pdoMappable;
};

struct EdsDevice {
    std::string fileName;
    std::string description;
    std::string createdBy;
    std::string vendorName;
    std::string productName;
    uint32_t vendorNumber = 0;
    uint32_t productNumber = 0;
    uint32_t revisionNumber = 0;
    bool bootUpMaster = false;  // SimpleBootUpMaster / SimpleBootUpSlave
};

// The EDS text: [FileInfo], [DeviceInfo], the object lists and one section
// per object and sub-index, in index order.
std::string writeEds(const EdsDevice& device, const std::vector<EdsEntry>& entries);

// The standard name of a sub-index of the CiA 301 records (SDO and PDO
// parameters, identity, ...), else "<object> sub N".
std::string edsSubName(uint16_t index, uint8_t sub, const std::string& object);

}  // namespace korbex_tool
