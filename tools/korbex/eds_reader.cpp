/*
 * Loads a device's EDS file into a table and finds objects in it by index or by name. One table
 * serves the whole process: loadDeviceEds replaces it and the lookups read it, so they find
 * nothing before a load. Loading goes over the sections twice, first for the names of the objects,
 * then for the entries with a value. The pointers handed out point into the table and hold only
 * until the next load.
 */
#include "tools/korbex/eds_reader.h"
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>
#include <map>
#include <vector>

namespace korbex_tool {
namespace {

struct Loaded {
    bool loaded = false;
    QString error;
    QString file;
    std::vector<EdsObject> objects;
    std::map<uint32_t, size_t> byIndex;  // index << 8 | sub
};
Loaded& eds() {
    static Loaded l;
    return l;
}

// A value of the section, the key in any case (INI files of other tools
// differ there); a value with commas comes back from QSettings as a list.
QString value(QSettings& ini, const QString& section, const QString& key) {
    ini.beginGroup(section);
    QString out;
    for (const QString& k : ini.childKeys()) {
        if (k.compare(key, Qt::CaseInsensitive) != 0) continue;
        const QVariant v = ini.value(k);
        out = v.type() == QVariant::StringList ? v.toStringList().join(", ") : v.toString();
        break;
    }
    ini.endGroup();
    return out.trimmed();
}

// Base 0 accepts 0x0007 as well as 7. On failure out becomes 0, so a value the caller put there
// does not survive.
bool number(const QString& text, uint32_t& out) {
    bool ok = false;
    out = text.toUInt(&ok, 0);
    return ok;
}

}  // namespace

bool loadDeviceEds(const QString& file) {
    Loaded& l = eds();
    // Resetting first means that a failed load also drops the file loaded before.
    l = Loaded{};
    l.file = file;
    // QSettings treats a missing file as an empty one without an error, so this is tested first to
    // give a fitting message.
    if (!QFileInfo(file).isReadable()) {
        l.error = QString("cannot read the EDS file %1").arg(file);
        return false;
    }
    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        l.error = QString("%1 is not an INI file (CiA 306 EDS/DCF)").arg(file);
        return false;
    }
    static const QRegularExpression objectSection("^([0-9A-Fa-f]{4})$");
    static const QRegularExpression subSection("^([0-9A-Fa-f]{4})[sS][uU][bB]([0-9A-Fa-f]{1,2})$");
    // Collected in a pass of their own because a sub-index section may come before that of its
    // object, whose name it needs as a prefix.
    std::map<uint16_t, QString> recordNames;
    for (const QString& group : ini.childGroups()) {
        const auto m = objectSection.match(group);
        if (m.hasMatch()) recordNames[static_cast<uint16_t>(m.captured(1).toUInt(nullptr, 16))] = value(ini, group, "ParameterName");
    }
    for (const QString& group : ini.childGroups()) {
        EdsObject o;
        const auto mo = objectSection.match(group);
        const auto ms = subSection.match(group);
        if (mo.hasMatch()) {
            o.index = static_cast<uint16_t>(mo.captured(1).toUInt(nullptr, 16));
            uint32_t type = 7;
            // Only 8 and 9 are skipped, so a section without a usable ObjectType still counts as a
            // single value.
            number(value(ini, group, "ObjectType"), type);
            if (type == 8 || type == 9) continue;  // a record or array: its sub-indices are the objects
            o.sub = 0;
            o.name = value(ini, group, "ParameterName");
        } else if (ms.hasMatch()) {
            o.index = static_cast<uint16_t>(ms.captured(1).toUInt(nullptr, 16));
            o.sub = static_cast<uint8_t>(ms.captured(2).toUInt(nullptr, 16));
            // Gives names such as 'Identity object: Vendor ID'; findEdsObject relies on the ': '
            // to tell the two parts apart.
            o.name = recordNames[o.index] + ": " + value(ini, group, "ParameterName");
        } else {
            continue;
        }
        uint32_t type = 0;
        if (!number(value(ini, group, "DataType"), type)) continue;  // not an entry with a value
        o.dataType = static_cast<uint16_t>(type);
        o.access = value(ini, group, "AccessType").toLower();
        // The size before push_back is the position the object gets. If two sections name one
        // object, as 1018sub1 and 1018sub01 do, the later one wins here.
        l.byIndex[(static_cast<uint32_t>(o.index) << 8) | o.sub] = l.objects.size();
        l.objects.push_back(o);
    }
    if (l.objects.empty()) {
        l.error = QString("%1 has no object entries (CiA 306 sections such as [6041] with DataType)").arg(file);
        return false;
    }
    l.loaded = true;
    return true;
}

QString edsLoadError() { return eds().error; }
bool edsLoaded() { return eds().loaded; }

const EdsObject* edsObjectAt(uint16_t index, uint8_t sub) {
    const Loaded& l = eds();
    const auto it = l.byIndex.find((static_cast<uint32_t>(index) << 8) | sub);
    return it == l.byIndex.end() ? nullptr : &l.objects[it->second];
}

const EdsObject* findEdsObject(const QString& text, QString* error) {
    const Loaded& l = eds();
    // INDEX[:SUB] in hex.
    static const QRegularExpression byIndex("^(0[xX])?([0-9A-Fa-f]{1,4})(:((0[xX])?[0-9A-Fa-f]+))?$");
    const auto m = byIndex.match(text);
    // Text in index form is settled by index alone, so a name of one to four hex digits is not
    // searched by name. A sub-index that does not parse or exceeds 255 falls through to the name
    // search.
    if (m.hasMatch()) {
        const uint16_t index = static_cast<uint16_t>(m.captured(2).toUInt(nullptr, 16));
        const QString subText = m.captured(4);
        bool ok = true;
        const uint sub = subText.isEmpty() ? 0 : subText.startsWith("0x", Qt::CaseInsensitive) ? subText.mid(2).toUInt(&ok, 16) : subText.toUInt(&ok, 10);
        if (ok && sub <= 0xFF) {
            if (const EdsObject* o = edsObjectAt(index, static_cast<uint8_t>(sub))) return o;
            if (error) *error = QString("%1 has no object %2:%3").arg(l.file).arg(index, 4, 16, QChar('0')).arg(sub);
            return nullptr;
        }
    }
    // By name, or NAME:SUB for a sub-index of a record.
    QString name = text.trimmed();
    int sub = -1;
    const int colon = name.lastIndexOf(':');
    if (colon > 0) {
        bool ok = false;
        // Only a number after the last colon counts as a sub-index: 'Identity object:1' is split,
        // while 'Identity object: Vendor ID' stays whole.
        const int s = name.mid(colon + 1).trimmed().toInt(&ok, 0);
        if (ok && s >= 0 && s <= 0xFF) {
            sub = s;
            name = name.left(colon).trimmed();
        }
    }
    std::vector<const EdsObject*> hits;
    for (const EdsObject& o : l.objects) {
        if (sub >= 0) {
            // With a sub-index, the name must equal the part before ': '; without one, the full
            // name or the part after it will do, so 'Vendor ID' alone can find its entry.
            if (o.sub == sub && o.name.section(": ", 0, 0).compare(name, Qt::CaseInsensitive) == 0) hits.push_back(&o);
        } else if (o.name.compare(name, Qt::CaseInsensitive) == 0 || o.name.section(": ", 1).compare(name, Qt::CaseInsensitive) == 0) {
            hits.push_back(&o);
        }
    }
    // Several hits count as a failure, so that the caller does not act on an arbitrary one; the
    // error lists them.
    if (hits.size() == 1) return hits.front();
    if (error) {
        if (hits.empty()) {
            *error = QString("%1 has no object named '%2'").arg(l.file, text);
            bool isRecord = false;
            // A record has no entry of its own, so its name shows up only as a prefix; finding it
            // there adds the hint to name a sub-index.
            for (const EdsObject& o : l.objects) isRecord = isRecord || o.name.section(": ", 0, 0).compare(name, Qt::CaseInsensitive) == 0;
            if (isRecord) *error += QString(" with a value; name a sub-index, e.g. '%1:1'").arg(name);
        } else {
            QStringList where;
            for (const EdsObject* o : hits) where << QString("%1:%2").arg(o->index, 4, 16, QChar('0')).arg(o->sub);
            *error = QString("'%1' names several objects in %2 (%3); give one by index").arg(text, l.file, where.join(", "));
        }
    }
    return nullptr;
}

}  // namespace korbex_tool
