/*
 * Reads object lists from EDS/DCF files, supplies a built-in list for drives, converts object
 * values between SDO bytes and text, and writes values out as a DCF. typeSize steers both
 * conversions: a positive size means a little-endian number, anything else raw bytes, with
 * VISIBLE_STRING handled apart. readEds joins the names of an object and its entry with " / ", and
 * writeDcf splits them there again, so the two must agree on that separator.
 */
#include "tools/korbex/serve/objects.h"
#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>
#include <cstring>
#include <limits>

namespace korbex_serve {
namespace {

QString joined(const QVariant& v) {
    // QSettings hands a value with commas back as a list.
    return v.type() == QVariant::StringList ? v.toStringList().join(",") : v.toString();
}

// Base 0 takes both 0x0007 and 7. On an empty or unreadable text *ok is false and the result is 0.
uint32_t number(const QString& text, bool* ok) {
    QString t = text.trimmed();
    return t.toUInt(ok, 0);
}

}  // namespace

QVector<ObjectInfo> readEds(const QString& path, QString* error) {
    QVector<ObjectInfo> out;
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        if (error) *error = QStringLiteral("%1: not an EDS/DCF file (INI format error)").arg(path);
        return out;
    }
    // Takes sections such as 6040 and 1018sub1 and passes over the others, such as FileInfo. The
    // sub-index is hex, so 1018subA is sub-index 10.
    static const QRegularExpression objectRe(QStringLiteral("^([0-9A-Fa-f]{4})(?:sub([0-9A-Fa-f]{1,2}))?$"));
    const QStringList groups = ini.childGroups();
    // Keyed by index << 8 | sub, so the list comes out in object order whatever the order of the
    // sections: 0x1018 sub 1 has the key 0x101801. A section with the same key replaces the
    // earlier one.
    QMap<uint32_t, ObjectInfo> byKey;
    QMap<uint16_t, QString> objectNames;
    QSet<uint16_t> withSubs;
    for (const QString& g : groups) {
        const auto m = objectRe.match(g);
        if (!m.hasMatch()) continue;
        bool ok = false;
        const uint16_t index = uint16_t(m.captured(1).toUInt(&ok, 16));
        // The values below are read relative to this group, so entry() works only before endGroup.
        ini.beginGroup(g);
        const QString name = joined(ini.value("ParameterName"));
        // The entry the open section describes.
        auto entry = [&ini, &name](uint16_t index, uint8_t sub) {
            bool typeOk = false;
            ObjectInfo o;
            o.index = index;
            o.sub = sub;
            o.name = name;
            // A missing or unreadable DataType gives 0, which typeSize does not know, so such a
            // value is shown and entered as hex bytes.
            o.dataType = uint16_t(number(joined(ini.value("DataType")), &typeOk));
            // An entry without an AccessType counts as read-only.
            o.access = joined(ini.value("AccessType", "ro")).toLower();
            o.defaultValue = joined(ini.value("DefaultValue"));
            o.parameterValue = joined(ini.value("ParameterValue"));
            return o;
        };
        if (m.captured(2).isEmpty()) {
            objectNames[index] = name;
            const uint32_t objectType = number(joined(ini.value("ObjectType", "0x7")), &ok);
            // A missing or unreadable ObjectType counts as a plain variable (0x7). A record or
            // array gets no entry of its own here; only its name is kept, for its sub-indices.
            const bool variable = !ok || objectType == 0x7;
            if (variable) byKey[index << 8] = entry(index, 0);
        } else {
            const uint8_t sub = uint8_t(m.captured(2).toUInt(&ok, 16));
            withSubs.insert(index);
            byKey[uint32_t(index) << 8 | sub] = entry(index, sub);
        }
        ini.endGroup();
    }
    // Names are joined in a second pass, as an object's own section may come after those of its
    // sub-indices. Identity and Vendor-ID become "Identity / Vendor-ID"; sub-index 0 keeps its own
    // name.
    for (auto it = byKey.begin(); it != byKey.end(); ++it) {
        ObjectInfo o = it.value();
        if (withSubs.contains(o.index) && objectNames.contains(o.index) && o.sub != 0)
            o.name = objectNames[o.index] + " / " + o.name;
        out.push_back(o);
    }
    // An empty list is the sign of failure for the caller, so a readable file without objects gets
    // an error text too.
    if (out.isEmpty() && error) *error = QStringLiteral("%1: names no object").arg(path);
    return out;
}

QVector<ObjectInfo> readEdsText(const QByteArray& text, QString* error) {
    QTemporaryFile f;
    // QSettings reads from a path only, so the bytes take the way through a temporary file.
    // Without the flush, part of them could still sit in this object's buffer when readEds opens
    // the file by name.
    if (!f.open() || f.write(text) != text.size() || !f.flush()) {
        if (error) *error = QStringLiteral("cannot hold the file for reading");
        return {};
    }
    // The file is removed when f goes out of scope, after readEds has copied what it needs.
    return readEds(f.fileName(), error);
}

QVector<ObjectInfo> commonDriveObjects() {
    struct Row {
        uint16_t index;
        uint8_t sub;
        const char* name;
        uint16_t type;
        const char* access;
    };
    // The rows stand in index order, as readEds returns its objects, and their names use the same
    // " / " form, which writeDcf relies on. The type column holds the codes that typeSize and
    // typeName know.
    static const Row rows[] = {
        {0x1000, 0, "Device type", 0x0007, "ro"},
        {0x1001, 0, "Error register", 0x0005, "ro"},
        {0x1008, 0, "Manufacturer device name", 0x0009, "const"},
        {0x1009, 0, "Manufacturer hardware version", 0x0009, "const"},
        {0x100A, 0, "Manufacturer software version", 0x0009, "const"},
        {0x1017, 0, "Producer heartbeat time", 0x0006, "rw"},
        {0x1018, 1, "Identity / Vendor-ID", 0x0007, "ro"},
        {0x1018, 2, "Identity / Product code", 0x0007, "ro"},
        {0x1018, 3, "Identity / Revision number", 0x0007, "ro"},
        {0x1018, 4, "Identity / Serial number", 0x0007, "ro"},
        {0x603F, 0, "Error code", 0x0006, "ro"},
        {0x6040, 0, "Controlword", 0x0006, "rww"},
        {0x6041, 0, "Statusword", 0x0006, "ro"},
        {0x605A, 0, "Quick stop option code", 0x0003, "rw"},
        {0x6060, 0, "Modes of operation", 0x0002, "rww"},
        {0x6061, 0, "Modes of operation display", 0x0002, "ro"},
        {0x6062, 0, "Position demand value", 0x0004, "ro"},
        {0x6064, 0, "Position actual value", 0x0004, "ro"},
        {0x6065, 0, "Following error window", 0x0007, "rw"},
        {0x6066, 0, "Following error time out", 0x0006, "rw"},
        {0x606C, 0, "Velocity actual value", 0x0004, "ro"},
        {0x6071, 0, "Target torque", 0x0003, "rww"},
        {0x6072, 0, "Max torque", 0x0006, "rw"},
        {0x6077, 0, "Torque actual value", 0x0003, "ro"},
        {0x607A, 0, "Target position", 0x0004, "rww"},
        {0x607C, 0, "Home offset", 0x0004, "rw"},
        {0x607D, 1, "Software position limit / Min position limit", 0x0004, "rw"},
        {0x607D, 2, "Software position limit / Max position limit", 0x0004, "rw"},
        {0x607F, 0, "Max profile velocity", 0x0007, "rw"},
        {0x6080, 0, "Max motor speed", 0x0007, "rw"},
        {0x6081, 0, "Profile velocity", 0x0007, "rw"},
        {0x6083, 0, "Profile acceleration", 0x0007, "rw"},
        {0x6084, 0, "Profile deceleration", 0x0007, "rw"},
        {0x6085, 0, "Quick stop deceleration", 0x0007, "rw"},
        {0x6098, 0, "Homing method", 0x0002, "rw"},
        {0x6099, 1, "Homing speeds / Speed during search for switch", 0x0007, "rw"},
        {0x6099, 2, "Homing speeds / Speed during search for zero", 0x0007, "rw"},
        {0x609A, 0, "Homing acceleration", 0x0007, "rw"},
        {0x60F4, 0, "Following error actual value", 0x0004, "ro"},
        {0x60FF, 0, "Target velocity", 0x0004, "rww"},
        {0x6502, 0, "Supported drive modes", 0x0007, "ro"},
    };
    QVector<ObjectInfo> out;
    // The default and parameter values stay empty, as this list knows only what the objects are,
    // not what a drive holds.
    for (const Row& r : rows) {
        ObjectInfo o;
        o.index = r.index;
        o.sub = r.sub;
        o.name = QString::fromUtf8(r.name);
        o.dataType = r.type;
        o.access = QString::fromLatin1(r.access);
        out.push_back(o);
    }
    return out;
}

// Bytes of a fixed-size type, 0 for one of variable length and -1 for a code not known here.
// Callers that want a number must test for a size above 0, not just for nonzero.
int typeSize(uint16_t t) {
    switch (t) {
        case 0x0001: case 0x0002: case 0x0005: return 1;
        case 0x0003: case 0x0006: return 2;
        case 0x0004: case 0x0007: case 0x0008: return 4;
        case 0x0015: case 0x001B: case 0x0011: return 8;
        case 0x0009: case 0x000A: case 0x000F: return 0;
        default: return -1;
    }
}

// Covers the same codes as typeSize; a type added to one belongs in the other, and a numeric one
// may need its own case in formatValue and parseValue.
const char* typeName(uint16_t t) {
    switch (t) {
        case 0x0001: return "BOOLEAN";
        case 0x0002: return "INTEGER8";
        case 0x0003: return "INTEGER16";
        case 0x0004: return "INTEGER32";
        case 0x0005: return "UNSIGNED8";
        case 0x0006: return "UNSIGNED16";
        case 0x0007: return "UNSIGNED32";
        case 0x0008: return "REAL32";
        case 0x0009: return "VISIBLE_STRING";
        case 0x000A: return "OCTET_STRING";
        case 0x000F: return "DOMAIN";
        case 0x0011: return "REAL64";
        case 0x0015: return "INTEGER64";
        case 0x001B: return "UNSIGNED64";
        default: return "UNKNOWN";
    }
}

QString formatValue(uint16_t t, const QByteArray& b) {
    const int n = typeSize(t);
    // The text ends at the first NUL or at the end of the bytes, as a device need not send a
    // terminator.
    if (t == 0x0009) return QString::fromLatin1(b.constData(), int(qstrnlen(b.constData(), uint(b.size()))));
    // Types without a fixed size, and answers shorter than their type, are shown as the bytes that
    // came, such as 1A 02, instead of as a number made from too few bytes.
    if (n <= 0 || b.size() < n) return QString::fromLatin1(b.toHex(' ').toUpper());
    uint64_t raw = 0;
    // The lowest byte comes first, so the loop starts at the highest: FE FF gives 0xFFFE. Bytes
    // beyond the type's size are ignored.
    for (int i = n - 1; i >= 0; --i) raw = raw << 8 | uint8_t(b[i]);
    switch (t) {
        // Narrowing to the type's own width brings the sign back: 0xFFFE as an INTEGER16 is -2,
        // whereas raw itself would read 65534.
        case 0x0002: return QString::number(int8_t(raw));
        case 0x0003: return QString::number(int16_t(raw));
        case 0x0004: return QString::number(int32_t(raw));
        case 0x0015: return QString::number(qint64(raw));
        case 0x0008: {
            float f;
            const uint32_t r32 = uint32_t(raw);
            // The bits are copied, not converted: 0x3F800000 must become 1.0, not 1065353216.
            std::memcpy(&f, &r32, 4);
            return QString::number(double(f));
        }
        case 0x0011: {
            double d;
            std::memcpy(&d, &raw, 8);
            return QString::number(d);
        }
        default: return QString::number(quint64(raw));
    }
}

// The way back from formatValue: true with the bytes to send in out, or false with out empty and
// the reason in *error, if the caller wants it.
bool parseValue(uint16_t t, const QString& textIn, QByteArray& out, QString* error) {
    const QString text = textIn.trimmed();
    const int n = typeSize(t);
    out.clear();
    if (t == 0x0009) {
        // The text goes out without a terminator, and without the blanks that were around it.
        out = text.toLatin1();
        return true;
    }
    if (n <= 0) {
        // fromHex skips blanks, so the 1A 02 that formatValue shows reads back as the same two
        // bytes. An empty text is allowed and gives no bytes.
        const QByteArray hex = QByteArray::fromHex(text.toLatin1());
        if (hex.isEmpty() && !text.isEmpty()) {
            if (error) *error = QStringLiteral("expected hex bytes");
            return false;
        }
        out = hex;
        return true;
    }
    uint64_t raw = 0;
    bool ok = false;
    if (t == 0x0008 || t == 0x0011) {
        const double d = text.toDouble(&ok);
        if (!ok) {
            if (error) *error = QStringLiteral("expected a number");
            return false;
        }
        if (t == 0x0008) {
            const float f = float(d);
            uint32_t r;
            std::memcpy(&r, &f, 4);
            // The float's four bytes take the low half of raw, which is all the loop at the end
            // writes for a REAL32.
            raw = r;
        } else {
            std::memcpy(&raw, &d, 8);
        }
    } else {
        const bool isSigned = t == 0x0002 || t == 0x0003 || t == 0x0004 || t == 0x0015;
        const bool hex = text.startsWith("0x", Qt::CaseInsensitive);
        // A signed type written in hex is taken as a bit pattern and goes to the unsigned branch:
        // 0xFFFE for an INTEGER16 is accepted and means -2, though 65534 in decimal is refused.
        if (isSigned && !hex) {
            const qint64 v = text.toLongLong(&ok, 10);
            const int bits = n * 8;
            // For an INTEGER16 the limits are -32768 and 32767. With 64 bits the shift would leave
            // the range of qint64, so that case takes the limits from the type.
            const qint64 lo = bits == 64 ? std::numeric_limits<qint64>::min() : -(qint64(1) << (bits - 1));
            const qint64 hi = bits == 64 ? std::numeric_limits<qint64>::max() : (qint64(1) << (bits - 1)) - 1;
            if (!ok || v < lo || v > hi) {
                if (error) *error = QStringLiteral("expected a whole number from %1 to %2").arg(lo).arg(hi);
                return false;
            }
            // A negative number turns into its two's complement, whose low bytes are right for
            // each width: -2 gives FE FF in two bytes.
            raw = uint64_t(v);
        } else {
            // Base 0 accepts 0x and reads a leading 0 as octal, so 010 is 8 here, while the signed
            // branch above reads it as ten.
            const quint64 v = text.toULongLong(&ok, 0);
            // Shifting by 64 is undefined, so 8-byte types get their limit apart; one byte gives
            // 255.
            const quint64 hi = n == 8 ? std::numeric_limits<quint64>::max() : (quint64(1) << (n * 8)) - 1;
            // A BOOLEAN fills a whole byte but takes only 0 and 1, so the limit of 255 is not
            // enough for it.
            if (t == 0x0001 && ok && v > 1) ok = false;
            if (!ok || v > hi) {
                if (error) *error = QStringLiteral("expected a whole number from 0 to %1").arg(t == 0x0001 ? 1 : hi);
                return false;
            }
            raw = v;
        }
    }
    // Lowest byte first and exactly n bytes: 0x1234 as an UNSIGNED16 gives 34 12.
    for (int i = 0; i < n; ++i) out.append(char(raw >> (8 * i) & 0xFF));
    return true;
}

// Writes the objects that have a text in values, in the order of the list, and leaves out the
// rest. The texts go in as they are, so the caller must supply them in the form a DCF expects.
QByteArray writeDcf(int nodeId, const QString& deviceName, const QVector<ObjectInfo>& objects,
                    const QMap<uint32_t, QString>& values) {
    QByteArray o;
    auto line = [&o](const QString& s) { o += s.toUtf8() + "\r\n"; };
    const QDateTime now = QDateTime::currentDateTime();
    line("[FileInfo]");
    line("FileName=node" + QString::number(nodeId) + ".dcf");
    line("FileVersion=1");
    line("FileRevision=0");
    line("EDSVersion=4.0");
    line("Description=Writable parameters of node " + QString::number(nodeId) + " as read by korbex serve");
    line("CreationTime=" + now.toString("hh:mmAP"));
    line("CreationDate=" + now.toString("MM-dd-yyyy"));
    line("CreatedBy=korbex serve");
    line("");
    line("[DeviceInfo]");
    line("ProductName=" + deviceName);
    line("");
    // CiA 306 spells this section with a single m, and programs that read a DCF look for it that
    // way.
    line("[DeviceComissioning]");
    line("NodeID=" + QString::number(nodeId));
    line("");
    // Records and arrays: the object's own section, then its sub-indices
    // (names read as "Object / Entry").
    QMap<uint16_t, int> subsOf;
    for (const ObjectInfo& obj : objects)
        if (obj.sub != 0 && values.contains(obj.key())) ++subsOf[obj.index];
    QSet<uint16_t> opened;
    for (const ObjectInfo& obj : objects) {
        if (!values.contains(obj.key())) continue;
        QString name = obj.name;
        if (obj.sub != 0) {
            const int slash = name.indexOf(" / ");
            // The section of the object itself is written once, at its first sub-index with a
            // value.
            if (!opened.contains(obj.index)) {
                opened.insert(obj.index);
                line(QString::asprintf("[%04X]", obj.index));
                line("ParameterName=" + (slash > 0 ? name.left(slash) : name));
                // 0x9 is a record, used here for arrays as well. As it is not 0x7, readEds takes
                // only the name from this section and makes no entry of it.
                line("ObjectType=0x9");
                line("SubNumber=" + QString::number(subsOf.value(obj.index)));
                line("");
            }
            // Skips the three characters of " / ": "Identity / Vendor-ID" gives Identity to the
            // object's section and Vendor-ID to this one. A name without the separator is used
            // whole in both.
            if (slash > 0) name = name.mid(slash + 3);
        }
        // Hex without padding, in the form readEds looks for: index 0x1018 with sub 10 gives
        // 1018subA.
        const QString section = obj.sub == 0 ? QString::asprintf("%04X", obj.index)
                                             : QString::asprintf("%04Xsub%X", obj.index, obj.sub);
        line("[" + section + "]");
        line("ParameterName=" + name);
        line("ObjectType=0x7");
        line(QString::asprintf("DataType=0x%04X", obj.dataType));
        line("AccessType=" + obj.access);
        if (!obj.defaultValue.isEmpty()) line("DefaultValue=" + obj.defaultValue);
        line("PDOMapping=0");
        // The value read from the node goes here, apart from DefaultValue, and readEds hands it
        // back as parameterValue.
        line("ParameterValue=" + values.value(obj.key()));
        line("");
    }
    return o;
}

}  // namespace korbex_serve
