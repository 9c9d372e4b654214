// korbex: the everyday tool at the bench, on the library's public interface
// only. One program with subcommands: scan, info, read, write, download,
// upload, nmt, heartbeat, watch, dump, replay, move.
//
// Exit codes: 0 success, 1 a refused or failed operation, 2 bad usage.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTextStream>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/eds.h"
#include "tools/korbex/frames.h"
#include "tools/korbex/session.h"

using namespace korbex_tool;

namespace {

const char kCommands[] =
    "Commands:\n"
    "  scan [--range A-B]                 which nodes answer, with device type and name\n"
    "  info NODE                          identity, versions, NMT state, CiA 402 power state, mode\n"
    "  read NODE INDEX[:SUB] [--type T]   read an object (T: u8 i8 u16 i16 u32 i32 str hex)\n"
    "  write NODE INDEX[:SUB] VALUE --type T\n"
    "                                     write an object\n"
    "  download NODE INDEX:SUB FILE       write a file to an object (block transfer)\n"
    "  upload NODE INDEX:SUB FILE         read an object into a file (block transfer)\n"
    "  nmt start|stop|preop|reset|reset-comm NODE|all\n"
    "  heartbeat NODE MS                  set the node's producer heartbeat time (0x1017)\n"
    "  watch [--node N] [--service S]     live decoded traffic\n"
    "  dump FILE [--duration S]           record the bus as a candump log\n"
    "  replay FILE [--speed X]            send the frames of a candump log again\n"
    "  move NODE pp|pv|pt|csp|csv|cst ... move a drive (korbex move help)\n"
    "  eds [FILE]                         the master's dictionary as an EDS file (CiA 306)\n"
    "  serve [--port N] [--listen ADDR]   the commissioning page in a browser\n"
    "\n"
    "korbex COMMAND --help shows the options of a command.";

}  // namespace
std::atomic<bool> korbexInterrupted{false};
namespace {
std::atomic<bool>& interrupted = korbexInterrupted;
void onSignal(int) { interrupted = true; }

struct Usage {
    QString message;
};

// Parses a node id 1..127 (or 0/all where allowed).
int parseNode(const QString& text, bool allowAll) {
    if (allowAll && (text == "all" || text == "0")) return 0;
    bool ok = false;
    const int n = text.toInt(&ok, 0);
    if (!ok || n < 1 || n > 127) throw Usage{QString("node '%1' is not a node id 1-127%2").arg(text, allowAll ? " or all" : "")};
    return n;
}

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
        ok2 = parts.size() == 2;
    }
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

std::string hexBytes(const uint8_t* d, uint32_t n) {
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", d[i]);
        s += b;
    }
    return s;
}

// What went wrong with the last transfer, with what to do about it.
QString sdoFailure(const QString& what, int node) {
    const int32_t result = korbex_sdoLastResult();
    const uint32_t code = korbex_sdoLastAbortCode();
    switch (result) {
        case KORBEX_SDO_ABORTED:
            return QString("%1: node %2 aborted with 0x%3 (%4)").arg(what).arg(node).arg(code, 8, 16, QChar('0')).arg(korbex_sdoAbortText(code));
        case KORBEX_SDO_TIMEOUT:
            return QString("%1: node %2 did not answer in time; is it on the bus (korbex scan), at this bit rate "
                           "(--bitrate), and is --timeout long enough?")
                .arg(what)
                .arg(node);
        case KORBEX_SDO_SEND_FAILED:
            return QString("%1: the adapter refused the frame; check the adapter and the bus (bus-off?)").arg(what);
        case KORBEX_SDO_BUFFER_TOO_SMALL:
            return QString("%1: the object is larger than the buffer").arg(what);
        default:
            return QString("%1 failed (result %2, LastError %3)").arg(what).arg(result).arg(getLastError());
    }
}

class Progress {
public:
    explicit Progress(const char* label) : label_(label), tty_(isatty(2)) {}
    ~Progress() {
        if (tty_ && shown_) std::fprintf(stderr, "\n");
    }
    void show(uint64_t done, uint64_t total) {
        if (!tty_ || total == 0) return;
        const int width = 40;
        const int filled = static_cast<int>(done * width / total);
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_, filled, "========================================", width - filled, "",
                     static_cast<int>(done * 100 / total));
        std::fflush(stderr);
        shown_ = true;
    }

private:
    const char* label_;
    bool tty_;
    bool shown_ = false;
};

void progressThunk(uint32_t done, uint32_t total, void* user) { static_cast<Progress*>(user)->show(done, total); }

struct Context {
    QCommandLineParser& parser;
    QStringList args;  // positional arguments after the command
    Session& session;
    int timeoutMs;
    bool json;
    QTextStream out;
};

void print(Context& c, const QJsonValue& json, const QString& text) {
    if (c.json)
        c.out << QJsonDocument(json.isArray() ? QJsonDocument(json.toArray()) : QJsonDocument(json.toObject())).toJson(QJsonDocument::Compact)
              << "\n";
    else
        c.out << text << (text.endsWith('\n') ? "" : "\n");
    c.out.flush();
}

void needArgs(const Context& c, int n, const char* usage) {
    if (c.args.size() != n) throw Usage{QString("usage: korbex %1").arg(usage)};
}

QString readText(int node, uint16_t index, int timeoutMs, bool* ok = nullptr) {
    char buf[256] = {};
    uint32_t n = 0;
    const bool good = korbex_readSDO(static_cast<uint8_t>(node), index, 0, buf, sizeof buf - 1, &n, timeoutMs) == 1;
    if (ok) *ok = good;
    if (!good) return QString();
    return QString::fromLatin1(buf, static_cast<int>(strnlen(buf, n)));
}

bool readU32(int node, uint16_t index, uint8_t sub, int timeoutMs, uint32_t& v) {
    v = 0;
    uint32_t n = 0;
    return korbex_readSDO(static_cast<uint8_t>(node), index, sub, &v, sizeof v, &n, timeoutMs) == 1;
}

// ---- scan ------------------------------------------------------------------
int cmdScan(Context& c) {
    int from = 1, to = 127;
    if (c.parser.isSet("range")) {
        const QStringList r = c.parser.value("range").split('-');
        bool ok1 = false, ok2 = false;
        from = r.value(0).toInt(&ok1);
        to = r.size() == 2 ? r[1].toInt(&ok2) : from;
        if (r.size() == 1) ok2 = ok1;
        if (!ok1 || !ok2 || from < 1 || to > 127 || from > to) throw Usage{"--range takes A-B with 1 <= A <= B <= 127, e.g. 1-16"};
    }
    needArgs(c, 0, "scan [--range A-B]");
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 50;
    QJsonArray found;
    QString table = QString("%1  %2  %3\n").arg("node", 4).arg("device type", 11).arg("name");
    Progress bar("scanning");
    for (int n = from; n <= to && !interrupted; ++n) {
        bar.show(static_cast<uint64_t>(n - from + 1), static_cast<uint64_t>(to - from + 1));
        uint32_t type = 0;
        if (!readU32(n, 0x1000, 0, timeout, type)) continue;
        const QString name = readText(n, 0x1008, timeout);
        found.append(QJsonObject{{"node", n}, {"deviceType", type == 0 ? 0.0 : static_cast<double>(type)}, {"name", name}});
        table += QString("%1  0x%2  %3\n").arg(n, 4).arg(type, 8, 16, QChar('0')).arg(name);
    }
    if (found.isEmpty()) {
        std::fprintf(stderr, "no node answered in %d-%d; check the bit rate (--bitrate), the wiring and the termination\n", from, to);
        if (c.json) print(c, found, "");
        return 1;
    }
    print(c, found, table);
    return 0;
}

// ---- info ------------------------------------------------------------------
const char* modeName(int8_t m) {
    switch (m) {
        case 1: return "profile position";
        case 3: return "profile velocity";
        case 4: return "profile torque";
        case 6: return "homing";
        case 7: return "interpolated position";
        case 8: return "cyclic synchronous position";
        case 9: return "cyclic synchronous velocity";
        case 10: return "cyclic synchronous torque";
        case 0: return "none";
        default: return "manufacturer-specific";
    }
}

int cmdInfo(Context& c) {
    needArgs(c, 1, "info NODE");
    const int node = parseNode(c.args[0], false);
    uint32_t type = 0;
    if (!readU32(node, 0x1000, 0, c.timeoutMs, type)) {
        std::fprintf(stderr, "%s\n", qPrintable(sdoFailure(QString("reading the device type 0x1000"), node)));
        return 1;
    }
    QJsonObject o{{"node", node}, {"deviceType", static_cast<double>(type)}};
    QString text = QString("node              %1\ndevice type       0x%2 (profile %3)\n").arg(node).arg(type, 8, 16, QChar('0')).arg(type & 0xFFFF);
    const struct {
        uint16_t index;
        const char* key;
        const char* label;
    } texts[] = {{0x1008, "name", "name"}, {0x1009, "hardwareVersion", "hardware version"}, {0x100A, "softwareVersion", "software version"}};
    for (const auto& t : texts) {
        bool ok = false;
        const QString v = readText(node, t.index, c.timeoutMs, &ok);
        o[t.key] = ok ? QJsonValue(v) : QJsonValue();
        text += QString("%1%2\n").arg(t.label, -18).arg(ok ? v : "-");
    }
    const char* idLabels[] = {"vendor id", "product code", "revision", "serial number"};
    const char* idKeys[] = {"vendorId", "productCode", "revision", "serialNumber"};
    for (uint8_t s = 1; s <= 4; ++s) {
        uint32_t v = 0;
        const bool ok = readU32(node, 0x1018, s, c.timeoutMs, v);
        o[idKeys[s - 1]] = ok ? QJsonValue(static_cast<double>(v)) : QJsonValue();
        text += QString("%1%2\n").arg(idLabels[s - 1], -18).arg(ok ? QString("0x%1").arg(v, 8, 16, QChar('0')) : "-");
    }
    requestSlaveNodeState(static_cast<uint8_t>(node));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.timeoutMs);
    uint32_t state = 0x0F;
    while ((state = getSlaveNodeState(static_cast<uint8_t>(node))) == 0x0F && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    o["nmtState"] = nmtStateName(state);
    text += QString("%1%2\n").arg("NMT state", -18).arg(nmtStateName(state));
    uint16_t sw = 0;
    uint32_t n = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x6041, 0, &sw, sizeof sw, &n, c.timeoutMs) == 1) {
        o["statusword"] = sw;
        o["powerState"] = powerStateName(sw);
        text += QString("%10x%2 (%3)\n").arg("statusword", -18).arg(sw, 4, 16, QChar('0')).arg(powerStateName(sw));
    }
    int8_t mode = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x6061, 0, &mode, sizeof mode, &n, c.timeoutMs) == 1) {
        o["mode"] = mode;
        text += QString("%1%2 (%3)\n").arg("mode of operation", -18).arg(mode).arg(modeName(mode));
    }
    print(c, o, text);
    return 0;
}

// ---- read / write ------------------------------------------------------------
int cmdRead(Context& c) {
    needArgs(c, 2, "read NODE INDEX[:SUB] [--type u8|i8|u16|i16|u32|i32|str|hex]");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    parseObject(c.args[1], index, sub, false);
    const TypeInfo& t = parseType(c.parser.isSet("type") ? c.parser.value("type") : "hex");
    std::vector<uint8_t> buf(t.size ? 4 : 4096, 0);
    uint32_t n = 0;
    const QString what = QString("reading %1:%2").arg(index, 4, 16, QChar('0')).arg(sub);
    if (korbex_readSDO(static_cast<uint8_t>(node), index, sub, buf.data(), static_cast<uint32_t>(buf.size()), &n, c.timeoutMs) != 1) {
        std::fprintf(stderr, "%s\n", qPrintable(sdoFailure(what, node)));
        return 1;
    }
    QJsonObject o{{"node", node}, {"index", index}, {"subIndex", sub}, {"size", static_cast<int>(n)}};
    QString text;
    if (t.size) {
        if (static_cast<int>(n) != t.size)
            std::fprintf(stderr, "note: the object has %u byte%s, read as %s\n", n, n == 1 ? "" : "s", t.name);
        uint32_t raw = 0;
        for (uint32_t i = 0; i < n && i < 4; ++i) raw |= static_cast<uint32_t>(buf[i]) << (8 * i);
        long long value = raw & (t.size == 4 ? 0xFFFFFFFFu : ((1u << (8 * t.size)) - 1));
        if (t.isSigned && (value >> (8 * t.size - 1)) & 1) value -= 1LL << (8 * t.size);
        o["value"] = static_cast<double>(value);
        text = t.isSigned ? QString::number(value) : QString("%1 (0x%2)").arg(value).arg(static_cast<qulonglong>(value), t.size * 2, 16, QChar('0'));
    } else if (std::strcmp(t.name, "str") == 0) {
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
    needArgs(c, 3, "write NODE INDEX[:SUB] VALUE --type u8|i8|u16|i16|u32|i32|str|hex");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    parseObject(c.args[1], index, sub, false);
    if (!c.parser.isSet("type")) throw Usage{"write needs --type (u8 i8 u16 i16 u32 i32 str hex)"};
    const TypeInfo& t = parseType(c.parser.value("type"));
    std::vector<uint8_t> data;
    const QString v = c.args[2];
    if (t.size) {
        bool ok = false;
        const long long value = v.toLongLong(&ok, 0);
        const long long lo = t.isSigned ? -(1LL << (8 * t.size - 1)) : 0;
        const long long hi = t.isSigned ? (1LL << (8 * t.size - 1)) - 1 : (1LL << (8 * t.size)) - 1;
        if (!ok || value < lo || value > hi) throw Usage{QString("value '%1' does not fit %2 (%3 to %4)").arg(v, t.name).arg(lo).arg(hi)};
        for (int i = 0; i < t.size; ++i) data.push_back(static_cast<uint8_t>(static_cast<unsigned long long>(value) >> (8 * i)));
    } else if (std::strcmp(t.name, "str") == 0) {
        const QByteArray b = v.toLatin1();
        data.assign(b.begin(), b.end());
    } else {
        const QString h = QString(v).remove(' ').remove(':');
        if (h.size() % 2) throw Usage{QString("hex value '%1' has an odd number of digits").arg(v)};
        for (int i = 0; i < h.size(); i += 2) {
            bool ok = false;
            data.push_back(static_cast<uint8_t>(h.mid(i, 2).toUInt(&ok, 16)));
            if (!ok) throw Usage{QString("hex value '%1' has a character that is not a hex digit").arg(v)};
        }
    }
    const QString what = QString("writing %1:%2").arg(index, 4, 16, QChar('0')).arg(sub);
    if (writeSDO(static_cast<uint8_t>(node), index, sub, t.code, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
                 c.timeoutMs) != 1) {
        std::fprintf(stderr, "%s\n", qPrintable(sdoFailure(what, node)));
        return 1;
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
    parseObject(c.args[1], index, sub, true);
    QFile f(c.args[2]);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(c.args[2]), qPrintable(f.errorString()));
        return 1;
    }
    const QByteArray data = f.readAll();
    Progress bar("download");
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 3000;
    if (korbex_blockDownload(static_cast<uint8_t>(node), index, sub, data.constData(), static_cast<uint32_t>(data.size()), progressThunk, &bar,
                             timeout) != 1) {
        std::fprintf(stderr, "%s\n", qPrintable(sdoFailure(QString("downloading %1 to %2:%3").arg(c.args[2]).arg(index, 4, 16, QChar('0')).arg(sub), node)));
        return 1;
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
    const uint max = c.parser.isSet("max-size") ? c.parser.value("max-size").toUInt(&ok) : (ok = true, 16u << 20);
    if (!ok || max == 0) throw Usage{"--max-size takes a byte count above 0"};
    std::vector<uint8_t> buf(max);
    uint32_t n = 0;
    Progress bar("upload");
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 3000;
    if (korbex_blockUpload(static_cast<uint8_t>(node), index, sub, buf.data(), max, &n, progressThunk, &bar, timeout) != 1) {
        std::fprintf(stderr, "%s\n", qPrintable(sdoFailure(QString("uploading %1:%2").arg(index, 4, 16, QChar('0')).arg(sub), node)));
        return 1;
    }
    QFile f(c.args[2]);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(reinterpret_cast<const char*>(buf.data()), n) != n) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(c.args[2]), qPrintable(f.errorString()));
        return 1;
    }
    print(c, QJsonObject{{"node", node}, {"index", index}, {"subIndex", sub}, {"size", static_cast<int>(n)}}, QString("uploaded %1 bytes").arg(n));
    return 0;
}

// ---- nmt / heartbeat ---------------------------------------------------------------
int cmdNmt(Context& c) {
    needArgs(c, 2, "nmt start|stop|preop|reset|reset-comm NODE|all");
    const struct {
        const char* name;
        uint8_t code;
    } commands[] = {{"start", 1}, {"stop", 2}, {"preop", 128}, {"reset", 129}, {"reset-comm", 130}};
    int code = -1;
    for (const auto& cmd : commands)
        if (c.args[0] == cmd.name) code = cmd.code;
    if (code < 0) throw Usage{QString("NMT command '%1' is not start, stop, preop, reset or reset-comm").arg(c.args[0])};
    const int node = parseNode(c.args[1], true);
    if (!setSlaveNodeState(static_cast<uint8_t>(node), static_cast<uint8_t>(code))) {
        std::fprintf(stderr, "the adapter did not take the NMT frame; check the adapter\n");
        return 1;
    }
    print(c, QJsonObject{{"node", node}, {"command", c.args[0]}}, QString("NMT %1 sent to %2").arg(c.args[0], node ? QString("node %1").arg(node) : "all nodes"));
    return 0;
}

int cmdHeartbeat(Context& c) {
    needArgs(c, 2, "heartbeat NODE MS");
    const int node = parseNode(c.args[0], false);
    bool ok = false;
    const uint ms = c.args[1].toUInt(&ok);
    if (!ok || ms > 0xFFFF) throw Usage{QString("heartbeat time '%1' is not 0-65535 ms").arg(c.args[1])};
    const uint16_t v = static_cast<uint16_t>(ms);
    if (writeSDO(static_cast<uint8_t>(node), 0x1017, 0, 0x06, &v, 2, c.timeoutMs) != 1) {
        std::fprintf(stderr, "%s\n", qPrintable(sdoFailure("writing the heartbeat time 0x1017", node)));
        return 1;
    }
    print(c, QJsonObject{{"node", node}, {"heartbeatMs", static_cast<int>(ms)}}, QString("node %1 heartbeat every %2 ms").arg(node).arg(ms));
    return 0;
}

// ---- watch / dump / replay ----------------------------------------------------------
int cmdWatchOrDump(Context& c, bool dump, FrameTap& tap) {
    needArgs(c, dump ? 1 : 0, dump ? "dump FILE [--duration S]" : "watch [--node N] [--service S,...] [--duration S]");
    int nodeFilter = -1;
    if (c.parser.isSet("node")) nodeFilter = parseNode(c.parser.value("node"), false);
    QStringList services;
    if (c.parser.isSet("service")) {
        services = c.parser.value("service").split(',');
        const QStringList known{"nmt", "sync", "emcy", "time", "pdo", "sdo", "heartbeat", "lss", "other"};
        for (const QString& s : services)
            if (!known.contains(s)) throw Usage{QString("service '%1' is not one of %2").arg(s, known.join(' '))};
    }
    double duration = 0;
    if (c.parser.isSet("duration")) {
        bool ok = false;
        duration = c.parser.value("duration").toDouble(&ok);
        if (!ok || duration <= 0) throw Usage{"--duration takes seconds above 0"};
    }
    std::ofstream file;
    if (dump) {
        file.open(c.args[0].toStdString(), std::ios::out | std::ios::trunc);
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(c.args[0]));
            return 1;
        }
    }
    const std::string iface = c.parser.isSet("interface") ? c.parser.value("interface").toStdString() : "can0";
    const auto start = tap.started();
    while (!interrupted) {
        if (duration > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= duration) break;
        std::vector<TappedFrame> frames = tap.take(std::chrono::milliseconds(50));
        for (const TappedFrame& t : frames) {
            int node = 0;
            const char* service = serviceOf(t.frame, node);
            if (nodeFilter >= 0 && node != nodeFilter) continue;
            if (!services.isEmpty() && !services.contains(service)) continue;
            if (dump) {
                file << formatLogLine(t.wallSeconds, iface, t.frame) << "\n";
                continue;
            }
            const double rel = std::chrono::duration<double>(t.when - start).count();
            char line[256];
            std::snprintf(line, sizeof line, "%10.6f %s %-20s %s", rel, t.sent ? "TX" : "RX", formatFrame(t.frame).c_str(), describe(t.frame).c_str());
            if (c.json)
                c.out << QJsonDocument(QJsonObject{{"time", rel}, {"dir", t.sent ? "tx" : "rx"}, {"id", t.frame.id}, {"frame", QString::fromStdString(formatFrame(t.frame))},
                                                   {"service", service}, {"node", node}, {"meaning", QString::fromStdString(describe(t.frame))}})
                             .toJson(QJsonDocument::Compact)
                      << "\n";
            else
                c.out << line << "\n";
        }
        c.out.flush();
        if (dump) file.flush();
    }
    return 0;
}

int cmdReplay(Context& c) {
    needArgs(c, 1, "replay FILE [--speed X]");
    double speed = 1;
    if (c.parser.isSet("speed")) {
        bool ok = false;
        speed = c.parser.value("speed").toDouble(&ok);
        if (!ok || speed <= 0) throw Usage{"--speed takes a factor above 0 (2: twice as fast)"};
    }
    std::ifstream in(c.args[0].toStdString());
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(c.args[0]));
        return 1;
    }
    struct Entry {
        double t;
        Frame f;
    };
    std::vector<Entry> entries;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        Entry e;
        std::string iface;
        if (!parseLogLine(line, e.t, iface, e.f)) {
            std::fprintf(stderr, "%s:%d: not a candump log line: %s\n", qPrintable(c.args[0]), number, line.c_str());
            return 1;
        }
        entries.push_back(e);
    }
    const auto start = std::chrono::steady_clock::now();
    int sent = 0, refused = 0;
    for (const Entry& e : entries) {
        if (interrupted) break;
        const double offset = (e.t - entries.front().t) / speed;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(offset)));
        if (e.f.rtr) {
            // sendCanData sends data frames only; remote requests are skipped.
            ++refused;
            continue;
        }
        if (sendCanData(e.f.id, e.f.data, e.f.len)) ++sent;
        else ++refused;
    }
    print(c, QJsonObject{{"sent", sent}, {"skipped", refused}}, QString("replayed %1 frame%2%3").arg(sent).arg(sent == 1 ? "" : "s").arg(refused ? QString(", %1 not sent (remote frames or refused)").arg(refused) : ""));
    return refused && !sent ? 1 : 0;
}

}  // namespace

int runMove(QCommandLineParser& parser, const QStringList& args, Session& session, int timeoutMs, bool json);
void addServeOptions(QCommandLineParser& parser);
int runServeCommand(QCommandLineParser& parser, int bitrate, bool verbose);
void addMoveOptions(QCommandLineParser& parser);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("korbex");
    QCoreApplication::setApplicationVersion("0.1");
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    QCommandLineParser parser;
    parser.setApplicationDescription("Korbex at the bench: scan a CANopen bus, read and set drive parameters, watch, record and replay "
                                     "the traffic, move a drive.\n\n" + QString(kCommands));
    const QCommandLineOption help = parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {"bitrate", "Bit rate in kbit/s (10 20 50 100 125 250 500 800 1000; default 1000).", "kbit", "1000"},
        {"timeout", "Time-out of each SDO transfer in ms (default 300; scan 50, download/upload 3000).", "ms", "300"},
        {"json", "Machine-readable output (one JSON document, or one per line for watch)."},
        {"bus", "Stand-in bus: virtual, udp, ... (sets CONTROLCAN_BUS).", "name"},
        {"sim-nodes", "Stand-in's simulated drives, e.g. 1,2 or none (sets CONTROLCAN_SIM_NODES).", "list"},
        {"verbose", "Show the adapter's own messages on standard output."},
    });
    parser.addPositionalArgument("command", "scan, info, read, write, download, upload, nmt, heartbeat, watch, dump, replay, move, eds");
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);

    // First pass: find the command, so that its options can be added.
    parser.parse(app.arguments());
    const QStringList first = parser.positionalArguments();
    const QString command = first.value(0);
    if (command == "scan") {
        parser.addOption({"range", "Node ids to try (default 1-127).", "A-B"});
    } else if (command == "read" || command == "write") {
        parser.addOption({"type", "u8 i8 u16 i16 u32 i32 str hex (read: default hex).", "type"});
    } else if (command == "upload") {
        parser.addOption({"max-size", "Largest object accepted, bytes (default 16 MiB).", "bytes"});
    } else if (command == "watch" || command == "dump") {
        parser.addOptions({{"node", "Only frames of this node.", "id"},
                           {"service", "Only these services: nmt sync emcy time pdo sdo heartbeat lss other (comma-separated).", "list"},
                           {"duration", "Stop after this many seconds (default: Ctrl-C).", "s"},
                           {"interface", "Interface name written in the log (default can0).", "name"}});
    } else if (command == "replay") {
        parser.addOption({"speed", "Replay faster (2) or slower (0.5) than recorded.", "factor"});
    } else if (command == "move") {
        addMoveOptions(parser);
    } else if (command == "serve") {
        addServeOptions(parser);
    }
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "korbex: %s\nkorbex --help shows the commands and options.\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::printf("%s", qPrintable(parser.helpText()));
        return 0;
    }
    if (parser.isSet("version")) {
        std::printf("korbex 0.1\n");
        return 0;
    }
    if (command.isEmpty()) {
        std::fprintf(stderr, "korbex: no command given.\n\n%s\n", kCommands);
        return 2;
    }
    const QStringList known{"scan", "info", "read", "write", "download", "upload", "nmt", "heartbeat", "watch", "dump", "replay", "move", "eds", "serve"};
    if (!known.contains(command)) {
        std::fprintf(stderr, "korbex: unknown command '%s'.\n\n%s\n", qPrintable(command), kCommands);
        return 2;
    }
    bool ok = false;
    const int bitrate = parser.value("bitrate").toInt(&ok);
    if (!ok) {
        std::fprintf(stderr, "korbex: --bitrate takes kbit/s, e.g. 500\n");
        return 2;
    }
    const int timeoutMs = parser.value("timeout").toInt(&ok);
    if (!ok || timeoutMs < 0) {
        std::fprintf(stderr, "korbex: --timeout takes milliseconds, 0 or more\n");
        return 2;
    }
    if (parser.isSet("bus")) qputenv("CONTROLCAN_BUS", parser.value("bus").toLocal8Bit());
    if (parser.isSet("sim-nodes")) qputenv("CONTROLCAN_SIM_NODES", parser.value("sim-nodes").toLocal8Bit());

    const QStringList args = parser.positionalArguments().mid(1);
    Session session(parser.isSet("verbose"));
    try {
        if (command == "eds") {
            // The master's own dictionary: no bus needed.
            if (args.size() > 1) throw Usage{"usage: korbex eds [FILE]"};
            const std::string file = args.value(0).toStdString();
            const std::string text = masterEds(file.empty() ? "korbex.eds" : file.substr(file.find_last_of('/') + 1));
            if (file.empty()) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                return 0;
            }
            FILE* f = std::fopen(file.c_str(), "w");
            if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
                std::fprintf(stderr, "korbex eds: cannot write %s\n", file.c_str());
                return 1;
            }
            return 0;
        }
        if (command == "move") return runMove(parser, args, session, timeoutMs, parser.isSet("json")) ;
        // watch and dump see the frames of the start too (the master's NMT,
        // the nodes' boot-ups): the tap is in place before the bus opens.
        std::unique_ptr<FrameTap> tap;
        if (command == "watch" || command == "dump") tap = std::make_unique<FrameTap>();
        if (!session.open(bitrate)) {
            std::fprintf(stderr,
                         "korbex: cannot open the CAN adapter at %d kbit/s (LastError %d); check that it is plugged in, that no "
                         "other program holds it, and the bit rate\n",
                         bitrate, getLastError());
            return 1;
        }
        Context c{parser, args, session, timeoutMs, parser.isSet("json"), QTextStream(stdout)};
        if (command == "scan") return cmdScan(c);
        if (command == "info") return cmdInfo(c);
        if (command == "read") return cmdRead(c);
        if (command == "write") return cmdWrite(c);
        if (command == "download") return cmdDownload(c);
        if (command == "upload") return cmdUpload(c);
        if (command == "nmt") return cmdNmt(c);
        if (command == "heartbeat") return cmdHeartbeat(c);
        if (command == "watch") return cmdWatchOrDump(c, false, *tap);
        if (command == "dump") return cmdWatchOrDump(c, true, *tap);
        if (command == "replay") return cmdReplay(c);
        if (command == "serve") return runServeCommand(parser, bitrate, parser.isSet("verbose"));
    } catch (const Usage& u) {
        std::fprintf(stderr, "korbex %s: %s\n", qPrintable(command), qPrintable(u.message));
        return 2;
    }
    return 2;
}
