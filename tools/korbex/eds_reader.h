// A node's EDS or DCF file (CiA 306): its objects by name and index with
// their data type and access, read with Qt's INI reader.
#pragma once
#include <QString>
#include <cstdint>

namespace korbex_tool {

struct EdsObject {
    uint16_t index = 0;
    uint8_t sub = 0;
    QString name;         // ParameterName; "Record name: sub-index name" for a sub-index
    uint16_t dataType = 0;
    QString access;       // ro wo rw rww rwr const
    bool readable() const { return access != "wo"; }
    bool writable() const { return access != "ro" && access != "const"; }
};

// Reads the file; false with edsLoadError() when it is not an EDS/DCF.
bool loadDeviceEds(const QString& file);
QString edsLoadError();
bool edsLoaded();

// An object by name (any case; a sub-index of a record or array as
// "NAME:SUB" or by the sub-index's own name) or by INDEX[:SUB] in hex.
// nullptr with the reason in error when the file has no such object.
const EdsObject* findEdsObject(const QString& text, QString* error);
const EdsObject* edsObjectAt(uint16_t index, uint8_t sub);

}  // namespace korbex_tool
