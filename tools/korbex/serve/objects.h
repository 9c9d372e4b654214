// Object lists for the commissioning page: read from a CiA 306 EDS or DCF,
// or the common CiA 301 / CiA 402 objects a drive is probed for; values as
// text in the entries' own types; a DCF of a drive's writable parameters.
#pragma once
#include <QMap>
#include <QString>
#include <QVector>
#include <cstdint>

namespace korbex_serve {

struct ObjectInfo {
    uint16_t index = 0;
    uint8_t sub = 0;
    QString name;
    uint16_t dataType = 0;  // CiA 301 data type (0x0007 UNSIGNED32, ...)
    QString access;         // ro, wo, rw, rww, rwr, const
    QString defaultValue;
    QString parameterValue;  // DCF only
    bool writable() const { return access.startsWith("rw") || access == "wo"; }
    bool readable() const { return access != "wo"; }
    uint32_t key() const { return uint32_t(index) << 8 | sub; }
};

// Reads an EDS or DCF (INI grammar of CiA 306). Entries of records and
// arrays come from their sub-index sections ([1018sub1]); an object without
// sub-sections is one entry at sub-index 0. Empty with *error set when the
// file cannot be read or names no object.
QVector<ObjectInfo> readEds(const QString& path, QString* error);
// The same from text already in memory.
QVector<ObjectInfo> readEdsText(const QByteArray& text, QString* error);

// The CiA 301 communication objects and CiA 402 drive objects most drives
// have, for a drive without an EDS (the page shows those it answers).
QVector<ObjectInfo> commonDriveObjects();

// Size in bytes of a data type, 0 for a type of variable length (strings,
// domains), -1 for a type the page does not handle.
int typeSize(uint16_t dataType);
const char* typeName(uint16_t dataType);
// Value bytes (little-endian) as text: decimal for integers, the text for
// VISIBLE_STRING, hex bytes otherwise.
QString formatValue(uint16_t dataType, const QByteArray& bytes);
// Text to value bytes; false with *error set when the text is no value of
// the type or out of its range ("0x" hex and decimal taken for integers).
bool parseValue(uint16_t dataType, const QString& text, QByteArray& out, QString* error);

// A DCF of the given objects with their values (values: key() -> text) for
// nodeId: [DeviceComissioning] and one section per object with its
// ParameterValue.
QByteArray writeDcf(int nodeId, const QString& deviceName, const QVector<ObjectInfo>& objects,
                    const QMap<uint32_t, QString>& values);

}  // namespace korbex_serve
