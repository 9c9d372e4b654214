// korbex read, write, download, upload and eds: objects of a node by SDO
// (expedited, segmented and block transfers), by index or by their name in
// the node's EDS, and the master's own dictionary as an EDS file.
#include <QFile>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/commands.h"
#include "tools/korbex/eds.h"
#include "tools/korbex/eds_reader.h"

namespace korbex_tool {

namespace {

// Splits at the colon and reads the index as hex, with or without 0x, and the sub-index as decimal
// unless it starts with 0x: 1018:10 gives sub-index 10, 1018:0x10 gives 16. Without a colon the
// sub-index is 0, unless needSub demands one. The outputs are written only after the checks have
// passed, so on Usage they keep what they had.
void parseObject(const QString& text, uint16_t& index, uint8_t& sub, bool needSub) {
    const QStringList parts = text.split(':');
    bool ok1 = false, ok2 = true;
    QString idx = parts.value(0);
    if (idx.startsWith("0x", Qt::CaseInsensitive)) idx = idx.mid(2);
    const uint v = idx.toUInt(&ok1, 16);
    uint s = 0;
    if (parts.size() == 2) {
        QString st = parts[1];
        s = st.startsWith("0x", Qt::CaseInsensitive) ? st.mid(2).toUInt(&ok2, 16) : st.toUInt(&ok2, 10);
    } else if (parts.size() > 2 || needSub) {
        // There are not two parts in this branch, so this is false here and turns both too many
        // colons and a missing sub-index into the usage error below.
        ok2 = parts.size() == 2;
    }
    // The range check has to come before the casts, which would silently cut 0x16041 down to
    // 0x6041.
    if (!ok1 || !ok2 || v > 0xFFFF || s > 0xFF || idx.isEmpty())
        throw Usage{QString("object '%1' is not INDEX%2 (index in hex, sub-index decimal or 0x hex), e.g. 6041%3")
                        .arg(text, needSub ? ":SUB" : "[:SUB]", needSub ? ":0" : "")};
    index = static_cast<uint16_t>(v);
    sub = static_cast<uint8_t>(s);
}

struct TypeInfo {
    const char* name;
    int size;  // 0: variable
    bool isSigned;
    uint8_t code;
};
const TypeInfo kTypes[] = {{"u8", 1, false, 0x05}, {"i8", 1, true, 0x02},  {"u16", 2, false, 0x06}, {"i16", 2, true, 0x03},
                           {"u32", 4, false, 0x07}, {"i32", 4, true, 0x04}, {"str", 0, false, 0x09}, {"hex", 0, false, 0x0F}};

const TypeInfo& parseType(const QString& text) {
    for (const TypeInfo& t : kTypes)
        if (text == t.name) return t;
    throw Usage{QString("type '%1' is not one of u8 i8 u16 i16 u32 i32 str hex").arg(text)};
}

// The object a read or write names: INDEX[:SUB], or with --eds also its
// name; the EDS entry when the file has it.
const EdsObject* resolveObject(const QString& text, uint16_t& index, uint8_t& sub) {
    if (edsLoaded()) {
        QString error;
        // The EDS is asked first, even for text in index form, because only its entry carries the
        // access and type that cmdRead and cmdWrite go on to use.
        if (const EdsObject* o = findEdsObject(text, &error)) {
            index = o->index;
            sub = o->sub;
            return o;
        }
        try {
            parseObject(text, index, sub, false);
        } catch (const Usage&) {
            // The text is neither an entry nor an index, so the message of the EDS search is more
            // use than the one from parseObject: it can say that a name is ambiguous or names a
            // record.
            throw Usage{error};
        }
        return nullptr;  // an index the file does not list
    }
    parseObject(text, index, sub, false);
    return nullptr;
}

// The tool's type for a CiA 301 data type of an EDS; "hex" for the others.
const char* typeOfEds(uint16_t dataType) {
    // Types not listed, such as 64-bit and floating-point ones, fall to hex, so their bytes are
    // shown as they came instead of being cut to 32 bits.
    switch (dataType) {
        case 0x0001: case 0x0005: return "u8";
        case 0x0002: return "i8";
        case 0x0003: return "i16";
        case 0x0004: return "i32";
        case 0x0006: return "u16";
        case 0x0007: return "u32";
        case 0x0009: return "str";
        default: return "hex";
    }
}

QString objectLabel(uint16_t index, uint8_t sub, const EdsObject* o) {
    const QString at = QString("%1:%2").arg(index, 4, 16, QChar('0')).arg(sub);
    // The two-argument arg() fills both places in one pass, so a %2 inside an EDS name is not
    // taken for a placeholder.
    return o ? QString("'%1' (%2)").arg(o->name, at) : at;
}

std::string hexBytes(const uint8_t* d, uint32_t n) {
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", d[i]);
        s += b;
    }
    return s;
}

}  // namespace

void addObjectTypeOption(QCommandLineParser& parser) {
    parser.addOption({"type", "u8 i8 u16 i16 u32 i32 str hex (read: default hex, or the type of the EDS).", "type"});
}

void addUploadOptions(QCommandLineParser& parser) {
    parser.addOption({"max-size", "Largest object accepted, bytes (default 16 MiB).", "bytes"});
}

// ---- read / write ------------------------------------------------------------
int cmdRead(Context& c) {
    needArgs(c, 2, "read NODE OBJECT [--type u8|i8|u16|i16|u32|i32|str|hex]");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    const EdsObject* eo = resolveObject(c.args[1], index, sub);
    // Access is known only from the EDS; without an entry (eo null) the request goes out
    // unchecked.
    if (eo && !eo->readable())
        return fail(c.json, QString("reading %1").arg(objectLabel(index, sub, eo)),
                    QString("korbex read: %1 is write-only in the EDS (AccessType=%2); nothing was sent").arg(objectLabel(index, sub, eo), eo->access));
    const TypeInfo& t = parseType(c.parser.isSet("type") ? c.parser.value("type") : eo ? typeOfEds(eo->dataType) : "hex");
    std::vector<uint8_t> buf(t.size ? 4 : 4096, 0);
    uint32_t n = 0;
    const QString what = QString("reading %1").arg(objectLabel(index, sub, eo));
    if (korbex_readSDO(static_cast<uint8_t>(node), index, sub, buf.data(), static_cast<uint32_t>(buf.size()), &n, c.timeoutMs) != 1) {
        return failSdo(c.json, what, node);
    }
    QJsonObject o{{"node", node}, {"index", index}, {"subIndex", sub}, {"size", static_cast<int>(n)}};
    if (eo) o["name"] = eo->name;
    QString text;
    if (t.size) {
        // A different size is noted on stderr but does not stop the read; the value is made from
        // the bytes that came.
        if (static_cast<int>(n) != t.size)
            std::fprintf(stderr, "note: the object has %u byte%s, read as %s\n", n, n == 1 ? "" : "s", t.name);
        uint32_t raw = 0;
        for (uint32_t i = 0; i < n && i < 4; ++i) raw |= static_cast<uint32_t>(buf[i]) << (8 * i);
        // Bytes are put together lowest first. The mask keeps the width of the type; 4 bytes have
        // a mask of their own because shifting a 32-bit 1 by 32 is undefined.
        long long value = raw & (t.size == 4 ? 0xFFFFFFFFu : ((1u << (8 * t.size)) - 1));
        // Two's complement by hand: for i8 the byte 0xFE is 254, bit 7 is set, and 254 - 256 gives
        // -2. An object shorter than the type is padded with zeros, so one byte 0xFF read as i16
        // gives 255, not -1.
        if (t.isSigned && (value >> (8 * t.size - 1)) & 1) value -= 1LL << (8 * t.size);
        o["value"] = static_cast<double>(value);
        text = t.isSigned ? QString::number(value) : QString("%1 (0x%2)").arg(value).arg(static_cast<qulonglong>(value), t.size * 2, 16, QChar('0'));
    } else if (std::strcmp(t.name, "str") == 0) {
        // The text ends at the first NUL or after n bytes, whichever comes first, as the object
        // need not be terminated.
        text = QString::fromLatin1(reinterpret_cast<const char*>(buf.data()), static_cast<int>(strnlen(reinterpret_cast<const char*>(buf.data()), n)));
        o["value"] = text;
    } else {
        text = QString::fromStdString(hexBytes(buf.data(), n));
        o["value"] = text;
    }
    print(c, o, text);
    return 0;
}

int cmdWrite(Context& c) {
    needArgs(c, 3, "write NODE OBJECT VALUE [--type u8|i8|u16|i16|u32|i32|str|hex]");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    const EdsObject* eo = resolveObject(c.args[1], index, sub);
    // This check must stay ahead of the parseType call below, which dereferences eo when --type is
    // not given.
    if (!c.parser.isSet("type") && !eo) throw Usage{"write needs --type (u8 i8 u16 i16 u32 i32 str hex), or an object of the --eds file"};
    if (eo && !eo->writable())
        return fail(c.json, QString("writing %1").arg(objectLabel(index, sub, eo)),
                    QString("korbex write: %1 is read-only in the EDS (AccessType=%2); nothing was sent").arg(objectLabel(index, sub, eo), eo->access));
    const TypeInfo& t = parseType(c.parser.isSet("type") ? c.parser.value("type") : typeOfEds(eo->dataType));
    std::vector<uint8_t> data;
    const QString v = c.args[2];
    if (t.size) {
        bool ok = false;
        // Base 0 takes the base from the prefix, so 0x10 is 16 and 010 is octal 8.
        const long long value = v.toLongLong(&ok, 0);
        // The limits are worked out in 64 bits, so u32 reaches 4294967295 without overflow. For i8
        // they are -128 to 127, so 0xFF is refused there: it reads as 255, and -1 has to be given
        // as -1.
        const long long lo = t.isSigned ? -(1LL << (8 * t.size - 1)) : 0;
        const long long hi = t.isSigned ? (1LL << (8 * t.size - 1)) - 1 : (1LL << (8 * t.size)) - 1;
        if (!ok || value < lo || value > hi) throw Usage{QString("value '%1' does not fit %2 (%3 to %4)").arg(v, t.name).arg(lo).arg(hi)};
        // Lowest byte first, the order cmdRead expects: i16 -2 becomes FE FF.
        for (int i = 0; i < t.size; ++i) data.push_back(static_cast<uint8_t>(static_cast<unsigned long long>(value) >> (8 * i)));
    } else if (std::strcmp(t.name, "str") == 0) {
        const QByteArray b = v.toLatin1();
        data.assign(b.begin(), b.end());
    } else {
        // Spaces and colons are only separators: 01 02:0A becomes 01020A, three bytes.
        const QString h = QString(v).remove(' ').remove(':');
        if (h.size() % 2) throw Usage{QString("hex value '%1' has an odd number of digits").arg(v)};
        for (int i = 0; i < h.size(); i += 2) {
            bool ok = false;
            data.push_back(static_cast<uint8_t>(h.mid(i, 2).toUInt(&ok, 16)));
            if (!ok) throw Usage{QString("hex value '%1' has a character that is not a hex digit").arg(v)};
        }
    }
    const QString what = QString("writing %1").arg(objectLabel(index, sub, eo));
    // An empty str or hex value is sent with a null pointer and length 0.
    if (writeSDO(static_cast<uint8_t>(node), index, sub, t.code, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
                 c.timeoutMs) != 1) {
        return failSdo(c.json, what, node);
    }
    print(c, QJsonObject{{"node", node}, {"index", index}, {"subIndex", sub}, {"size", static_cast<int>(data.size())}, {"written", true}},
          QString("written %1 byte%2").arg(data.size()).arg(data.size() == 1 ? "" : "s"));
    return 0;
}

// ---- download / upload -----------------------------------------------------------
int cmdDownload(Context& c) {
    needArgs(c, 3, "download NODE INDEX:SUB FILE");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    // Download and upload take the object by index only and insist on a sub-index; the EDS is not
    // consulted, so neither is its AccessType.
    parseObject(c.args[1], index, sub, true);
    QFile f(c.args[2]);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(c.args[2]), qPrintable(f.errorString()));
        return 1;
    }
    const QByteArray data = f.readAll();
    Progress bar("download");
    // Block transfers use 3000 ms unless the user gave --timeout.
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 3000;
    if (korbex_blockDownload(static_cast<uint8_t>(node), index, sub, data.constData(), static_cast<uint32_t>(data.size()), progressThunk, &bar,
                             timeout) != 1) {
        return failSdo(c.json, QString("downloading %1 to %2:%3").arg(c.args[2]).arg(index, 4, 16, QChar('0')).arg(sub), node);
    }
    print(c, QJsonObject{{"node", node}, {"index", index}, {"subIndex", sub}, {"size", data.size()}},
          QString("downloaded %1 bytes").arg(data.size()));
    return 0;
}

int cmdUpload(Context& c) {
    needArgs(c, 3, "upload NODE INDEX:SUB FILE");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    parseObject(c.args[1], index, sub, true);
    bool ok = false;
    // The comma expression sets ok for the default of 16777216 bytes, as no text is parsed then
    // and the check below looks at ok either way.
    const uint max = c.parser.isSet("max-size") ? c.parser.value("max-size").toUInt(&ok) : (ok = true, 16u << 20);
    if (!ok || max == 0) throw Usage{"--max-size takes a byte count above 0"};
    std::vector<uint8_t> buf(max);
    uint32_t n = 0;
    Progress bar("upload");
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 3000;
    if (korbex_blockUpload(static_cast<uint8_t>(node), index, sub, buf.data(), max, &n, progressThunk, &bar, timeout) != 1) {
        return failSdo(c.json, QString("uploading %1:%2").arg(index, 4, 16, QChar('0')).arg(sub), node);
    }
    // The target is opened, and so truncated, only after the upload has succeeded; a failed
    // transfer leaves an existing file as it was.
    QFile f(c.args[2]);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(reinterpret_cast<const char*>(buf.data()), n) != n) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(c.args[2]), qPrintable(f.errorString()));
        return 1;
    }
    print(c, QJsonObject{{"node", node}, {"index", index}, {"subIndex", sub}, {"size", static_cast<int>(n)}}, QString("uploaded %1 bytes").arg(n));
    return 0;
}

// ---- eds -----------------------------------------------------------------------
// A dictionary of this program: no bus needed.
int cmdEds(Context& c) {
    if (c.args.size() > 1) throw Usage{"usage: korbex eds [FILE]"};
    const std::string file = c.args.value(0).toStdString();
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole name is kept;
    // out/m.eds gives m.eds.
    const std::string text = masterEds(file.empty() ? "korbex.eds" : file.substr(file.find_last_of('/') + 1));
    if (file.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    FILE* f = std::fopen(file.c_str(), "w");
    // fclose is part of the test because buffered bytes may be written only then, and a full disk
    // would show up there.
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "korbex eds: cannot write %s\n", file.c_str());
        return 1;
    }
    return 0;
}

}  // namespace korbex_tool
