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
#include <algorithm>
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
#include "tools/korbex/eds_reader.h"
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
    "  nmt start|stop|preop|reset|reset-comm NODE|all [--wait|--no-wait]\n"
    "                                     send an NMT command; confirm the node's new state\n"
    "  heartbeat NODE MS                  set the node's producer heartbeat time (0x1017; 0: off)\n"
    "  fault-reset NODE                   clear a drive fault (CiA 402 fault reset)\n"
    "  home NODE --method M [...]         home a drive (CiA 402 homing mode)\n"
    "  watch [--node N] [--service S]     live decoded traffic\n"
    "  dump FILE [--duration S]           record the bus as a candump log\n"
    "  replay FILE [--speed X]            send the frames of a candump log again\n"
    "  move NODE pp|pv|pt|csp|csv|cst ... move a drive (korbex move help)\n"
    "  eds [FILE]                         the master's dictionary as an EDS file (CiA 306); the simulated\n"
    "                                     drive's is share/korbex/korbex-drive.eds (build: tools/)\n"
    "  serve [--port N] [--listen ADDR]   the commissioning page in a browser\n"
    "\n"
    "Only nmt, move and --reset send NMT commands or a boot-up of the master; every other command joins\n"
    "the running bus without disturbing it.\n"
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

// The object a read or write names: INDEX[:SUB], or with --eds also its
// name; the EDS entry when the file has it.
const EdsObject* resolveObject(const QString& text, uint16_t& index, uint8_t& sub) {
    if (edsLoaded()) {
        QString error;
        if (const EdsObject* o = findEdsObject(text, &error)) {
            index = o->index;
            sub = o->sub;
            return o;
        }
        try {
            parseObject(text, index, sub, false);
        } catch (const Usage&) {
            throw Usage{error};
        }
        return nullptr;  // an index the file does not list
    }
    parseObject(text, index, sub, false);
    return nullptr;
}

// The tool's type for a CiA 301 data type of an EDS; "hex" for the others.
const char* typeOfEds(uint16_t dataType) {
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
    ~Progress() { finish(); }
    // Ends the bar's line; call it before printing anything else.
    void finish() {
        if (tty_ && shown_) std::fprintf(stderr, "\n");
        shown_ = false;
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

int fail(bool json, const QString& doing, const QString& message, QJsonObject detail = {}) {
    return reportFailure(json, doing, message, std::move(detail));
}

const char* sdoResultName(int32_t result) {
    switch (result) {
        case KORBEX_SDO_OK: return "ok";
        case KORBEX_SDO_ABORTED: return "aborted";
        case KORBEX_SDO_TIMEOUT: return "timeout";
        case KORBEX_SDO_NO_CHANNEL: return "no channel";
        case KORBEX_SDO_SEND_FAILED: return "send failed";
        case KORBEX_SDO_BUFFER_TOO_SMALL: return "buffer too small";
        case KORBEX_SDO_BAD_ARGUMENT: return "bad argument";
        case KORBEX_SDO_WRONG_THREAD: return "wrong thread";
        default: return "failed";
    }
}

// The last SDO transfer failed while doing `what` with node.
int failSdo(bool json, const QString& what, int node) {
    const int32_t result = korbex_sdoLastResult();
    const uint32_t code = korbex_sdoLastAbortCode();
    QJsonObject detail{{"node", node}, {"result", sdoResultName(result)}};
    if (result == KORBEX_SDO_ABORTED) {
        detail["abortCode"] = static_cast<double>(code);
        detail["abortCodeHex"] = QString("0x%1").arg(code, 8, 16, QChar('0'));
        detail["abortText"] = QString::fromUtf8(korbex_sdoAbortText(code));
    }
    return fail(json, what, sdoFailure(what, node), detail);
}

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
// Every node of the range is asked for its device type (0x1000) at once, by
// raw SDO upload requests, and the answers are collected as they come; only
// the nodes that answered are then asked for their name. A request the
// adapter refuses (its transmit queue full) is sent again a moment later.
int cmdScan(Context& c, FrameTap& tap) {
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
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 100;  // how long answers are waited for after the last request
    const int count = to - from + 1;
    Progress bar("scanning");
    std::vector<int> answered(128, 0);  // 1: device type, 2: abort
    std::vector<uint32_t> types(128, 0);
    int answers = 0;
    auto collect = [&](std::chrono::milliseconds wait) {
        for (const TappedFrame& t : tap.take(wait)) {
            const Frame& f = t.frame;
            const int n = f.id - 0x580;
            if (t.sent || f.rtr || f.len != 8 || n < from || n > to || answered[n]) continue;
            if ((f.data[1] | (f.data[2] << 8)) != 0x1000 || f.data[3] != 0) continue;
            if ((f.data[0] & 0xE0) == 0x40 && (f.data[0] & 0x02)) {
                types[n] = f.data[4] | (f.data[5] << 8) | (f.data[6] << 16) | (static_cast<uint32_t>(f.data[7]) << 24);
                answered[n] = 1;
            } else if (f.data[0] == 0x80) {
                answered[n] = 2;  // there, but without a device type
            } else {
                continue;
            }
            ++answers;
        }
    };
    const int own = c.session.masterNodeId();  // the master itself is not asked
    for (int n = from; n <= to && !interrupted; ++n) {
        if (n == own) continue;
        const uint8_t request[8] = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
        int tries = 0;
        while (!sendCanData(static_cast<uint16_t>(0x600 + n), request, 8)) {
            if (++tries > 200) return fail(c.json, "scanning", "korbex scan: the adapter refuses to send; check the adapter and the bus (bus-off?)");
            collect(std::chrono::milliseconds(1));
        }
        collect(std::chrono::milliseconds(0));
        bar.show(static_cast<uint64_t>(n - from + 1), static_cast<uint64_t>(count));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    const int asked = count - (own >= from && own <= to ? 1 : 0);
    while (answers < asked && std::chrono::steady_clock::now() < until && !interrupted) collect(std::chrono::milliseconds(5));
    bar.finish();
    QJsonArray found;
    QString table = QString("%1  %2  %3\n").arg("node", 4).arg("device type", 11).arg("name");
    for (int n = from; n <= to; ++n) {
        if (!answered[n]) continue;
        const QString name = readText(n, 0x1008, std::max(c.timeoutMs, 50));
        found.append(QJsonObject{{"node", n}, {"deviceType", answered[n] == 1 ? QJsonValue(static_cast<double>(types[n])) : QJsonValue()}, {"name", name}});
        table += QString("%1  %2  %3\n").arg(n, 4).arg(answered[n] == 1 ? QString("0x%1").arg(types[n], 8, 16, QChar('0')) : QString("-"), 10).arg(name);
    }
    if (found.isEmpty()) {
        std::fprintf(stderr, "no node answered in %d-%d; check the bit rate (--bitrate), the wiring and the termination\n", from, to);
        if (c.json) print(c, found, "");
        return 1;
    }
    print(c, found, table);
    return 0;
}

// ---- NMT state of a node -----------------------------------------------------------
// Boot-ups and state changes as the master hears them (slave state callback).
std::atomic<uint32_t> bootUpsHeard[128];
void onSlaveState(uint8_t node, uint8_t, uint8_t newState, void*) {
    if (node < 128 && newState == 0x00) bootUpsHeard[node].fetch_add(1);
}

// How the master can learn a node's NMT state without disturbing it.
struct StateSource {
    bool answered = false;       // the node answered an SDO read
    uint16_t heartbeatMs = 0;    // its producer heartbeat time (0x1017)
    bool guardingSafe = false;   // a node-guarding request does not start its life guarding
    const char* how() const { return heartbeatMs ? "heartbeat" : guardingSafe ? "node guarding" : nullptr; }
};

// A node-guarding request makes a node whose guard time (0x100C) and life
// time factor (0x100D) are set start its life guarding: it would take the
// tool's exit for a lost master. Such a node is asked only by heartbeat.
StateSource stateSourceOf(int node, int timeoutMs) {
    StateSource src;
    uint32_t n = 0;
    uint16_t hb = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x1017, 0, &hb, sizeof hb, &n, timeoutMs) != 1) {
        // No SDO (a Stopped node has none): its heartbeat may still be heard.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 500));
        while (getSlaveNodeState(static_cast<uint8_t>(node)) == 0x0F && std::chrono::steady_clock::now() < until && !interrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (getSlaveNodeState(static_cast<uint8_t>(node)) != 0x0F) {
            src.answered = true;
            src.heartbeatMs = 1000;  // its period unknown: waited for as for a slow one
        }
        return src;
    }
    src.answered = true;
    src.heartbeatMs = hb;
    uint16_t guard = 0;
    uint8_t factor = 0;
    const bool hasGuard = korbex_readSDO(static_cast<uint8_t>(node), 0x100C, 0, &guard, sizeof guard, &n, timeoutMs) == 1;
    const bool hasFactor = korbex_readSDO(static_cast<uint8_t>(node), 0x100D, 0, &factor, sizeof factor, &n, timeoutMs) == 1;
    // Without the objects the node has no life guarding to start.
    src.guardingSafe = !(hasGuard && hasFactor) || guard == 0 || factor == 0;
    return src;
}

// Waits up to waitMs for the node's state to satisfy done (given the state
// the master knows); asks by node guarding every 100 ms when that is the way.
template <typename Done>
uint32_t awaitState(int node, const StateSource& src, int waitMs, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto nextGuard = std::chrono::steady_clock::now();
    uint32_t state = getSlaveNodeState(static_cast<uint8_t>(node));
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (!src.heartbeatMs && src.guardingSafe && now >= nextGuard) {
            requestSlaveNodeState(static_cast<uint8_t>(node));
            nextGuard = now + std::chrono::milliseconds(100);
        }
        state = getSlaveNodeState(static_cast<uint8_t>(node));
        if (done(state) || now >= until || interrupted) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// How long a heartbeat or a guarding answer may take to come.
int stateWaitMs(const StateSource& src, int timeoutMs) {
    return std::max(timeoutMs, src.heartbeatMs ? 2 * src.heartbeatMs + 100 : 500);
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
        return failSdo(c.json, QString("reading the device type 0x1000"), node);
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
    const StateSource src = stateSourceOf(node, c.timeoutMs);
    QString stateText = "unknown (no heartbeat; not asked by node guarding, which would start the node's life guarding)";
    if (src.how()) {
        const uint32_t state = awaitState(node, src, stateWaitMs(src, c.timeoutMs), [](uint32_t s) { return s != 0x0F; });
        o["nmtState"] = nmtStateName(state);
        o["nmtStateFrom"] = src.how();
        stateText = state == 0x0F ? QString("unknown (no %1 answer)").arg(src.how()) : QString("%1 (by %2)").arg(nmtStateName(state), src.how());
    } else {
        o["nmtState"] = QJsonValue();
    }
    text += QString("%1%2\n").arg("NMT state", -18).arg(stateText);
    uint32_t n = 0;
    uint8_t reg = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x1001, 0, &reg, sizeof reg, &n, c.timeoutMs) == 1) {
        o["errorRegister"] = reg;
        text += QString("%1%2\n").arg("error register", -18).arg(QString("0x%1%2").arg(reg, 2, 16, QChar('0')).arg(reg ? "" : " (no error)"));
    }
    uint16_t sw = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x6041, 0, &sw, sizeof sw, &n, c.timeoutMs) == 1) {
        o["statusword"] = sw;
        o["powerState"] = powerStateName(sw);
        text += QString("%1%2\n").arg("statusword", -18).arg(QString("0x%1 (%2)").arg(sw, 4, 16, QChar('0')).arg(powerStateName(sw)));
    }
    uint16_t errorCode = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x603F, 0, &errorCode, sizeof errorCode, &n, c.timeoutMs) == 1) {
        const QString meaning = QString::fromStdString(errorCodeMeaning(errorCode));
        o["errorCode"] = errorCode;
        o["errorMeaning"] = meaning;
        QString line = QString("0x%1 (%2)").arg(errorCode, 4, 16, QChar('0')).arg(meaning);
        if ((sw & 0x0008) != 0) line += QString("; korbex fault-reset %1 clears the fault").arg(node);
        text += QString("%1%2\n").arg("error code", -18).arg(line);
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
    needArgs(c, 2, "read NODE OBJECT [--type u8|i8|u16|i16|u32|i32|str|hex]");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    const EdsObject* eo = resolveObject(c.args[1], index, sub);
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
    needArgs(c, 3, "write NODE OBJECT VALUE [--type u8|i8|u16|i16|u32|i32|str|hex]");
    const int node = parseNode(c.args[0], false);
    uint16_t index;
    uint8_t sub;
    const EdsObject* eo = resolveObject(c.args[1], index, sub);
    if (!c.parser.isSet("type") && !eo) throw Usage{"write needs --type (u8 i8 u16 i16 u32 i32 str hex), or an object of the --eds file"};
    if (eo && !eo->writable())
        return fail(c.json, QString("writing %1").arg(objectLabel(index, sub, eo)),
                    QString("korbex write: %1 is read-only in the EDS (AccessType=%2); nothing was sent").arg(objectLabel(index, sub, eo), eo->access));
    const TypeInfo& t = parseType(c.parser.isSet("type") ? c.parser.value("type") : typeOfEds(eo->dataType));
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
    const QString what = QString("writing %1").arg(objectLabel(index, sub, eo));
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
    const uint max = c.parser.isSet("max-size") ? c.parser.value("max-size").toUInt(&ok) : (ok = true, 16u << 20);
    if (!ok || max == 0) throw Usage{"--max-size takes a byte count above 0"};
    std::vector<uint8_t> buf(max);
    uint32_t n = 0;
    Progress bar("upload");
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 3000;
    if (korbex_blockUpload(static_cast<uint8_t>(node), index, sub, buf.data(), max, &n, progressThunk, &bar, timeout) != 1) {
        return failSdo(c.json, QString("uploading %1:%2").arg(index, 4, 16, QChar('0')).arg(sub), node);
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
    needArgs(c, 2, "nmt start|stop|preop|reset|reset-comm NODE|all [--wait|--no-wait]");
    const struct {
        const char* name;
        uint8_t code;
        uint32_t state;  // the state the node is in after it (0x00: a boot-up)
        const char* frame;
    } commands[] = {{"start", 1, 0x05, "start"}, {"stop", 2, 0x04, "stop"}, {"preop", 128, 0x7F, "enter pre-operational"},
                    {"reset", 129, 0x00, "reset node"}, {"reset-comm", 130, 0x00, "reset communication"}};
    int k = -1;
    for (int i = 0; i < 5; ++i)
        if (c.args[0] == commands[i].name) k = i;
    if (k < 0) throw Usage{QString("NMT command '%1' is not start, stop, preop, reset or reset-comm").arg(c.args[0])};
    const auto& cmd = commands[k];
    const int node = parseNode(c.args[1], true);
    if (c.parser.isSet("wait") && c.parser.isSet("no-wait")) throw Usage{"--wait and --no-wait exclude each other"};
    if (node == 0 && c.parser.isSet("wait")) throw Usage{"--wait confirms the state of one node: give its node id"};
    // Whether and how the new state can be seen, asked before the command.
    StateSource src;
    if (node != 0 && !c.parser.isSet("no-wait")) src = stateSourceOf(node, c.timeoutMs);
    const bool wait = node != 0 && (c.parser.isSet("wait") || (!c.parser.isSet("no-wait") && src.how()));
    const uint32_t bootUpsBefore = node ? bootUpsHeard[node].load() : 0;
    char frame[16];
    std::snprintf(frame, sizeof frame, "000#%02X%02X", cmd.code, node);
    if (!setSlaveNodeState(static_cast<uint8_t>(node), cmd.code))
        return fail(c.json, QString("sending NMT %1").arg(cmd.name), "the adapter did not take the NMT frame; check the adapter");
    const QString target = node ? QString("node %1").arg(node) : QString("all nodes");
    QJsonObject o{{"node", node}, {"command", cmd.name}, {"frame", frame}};
    QString text = QString("NMT %1 sent to %2 (%3: %4)").arg(cmd.name, target, frame, cmd.frame);
    if (!wait) {
        if (node && !src.answered && !c.parser.isSet("no-wait"))
            std::fprintf(stderr, "korbex nmt: node %d did not answer before the command; its new state is not confirmed (--wait requires it)\n", node);
        o["confirmed"] = QJsonValue();
        print(c, o, text);
        return 0;
    }
    const int waitMs = stateWaitMs(src, c.timeoutMs) + (cmd.state == 0x00 ? 2000 : 0);  // a reset takes the node's boot time
    uint32_t seen = 0x0F;
    bool confirmed = false;
    if (cmd.state == 0x00) {
        // Confirmed by the node's boot-up (heartbeat, guarding or not).
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!(confirmed = bootUpsHeard[node].load() != bootUpsBefore) && std::chrono::steady_clock::now() < until && !interrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        seen = confirmed ? 0x00 : getSlaveNodeState(static_cast<uint8_t>(node));
    } else {
        seen = awaitState(node, src, waitMs, [&](uint32_t st) { return st == cmd.state; });
        confirmed = seen == cmd.state;
    }
    o["confirmed"] = confirmed;
    if (!confirmed) {
        o["expected"] = cmd.state == 0x00 ? "boot-up" : nmtStateName(cmd.state);
        o["seen"] = seen == 0x0F ? QJsonValue() : QJsonValue(nmtStateName(seen));
        const QString how = src.how()       ? QString("by %1").arg(src.how())
                            : src.answered ? QString("(the node has no heartbeat, and node guarding would start its life guarding)")
                                           : QString("(it answered no SDO request and sent no heartbeat)");
        return fail(c.json, QString("confirming NMT %1 of node %2").arg(cmd.name).arg(node),
                    QString("%1; but node %2 was not seen %3 within %4 ms %5%6")
                        .arg(text)
                        .arg(node)
                        .arg(cmd.state == 0x00 ? QString("booting up") : QString("in %1").arg(nmtStateName(cmd.state)))
                        .arg(waitMs)
                        .arg(how)
                        .arg(seen == 0x0F ? QString() : QString(", last seen %1").arg(nmtStateName(seen))),
                    o);
    }
    text += cmd.state == 0x00 ? QString("; boot-up seen") : QString("; now %1 (by %2)").arg(nmtStateName(seen), src.how());
    print(c, o, text);
    return 0;
}

int cmdHeartbeat(Context& c) {
    needArgs(c, 2, "heartbeat NODE MS");
    const int node = parseNode(c.args[0], false);
    bool ok = false;
    const uint ms = c.args[1].toUInt(&ok);
    if (!ok || ms > 0xFFFF) throw Usage{QString("heartbeat time '%1' is not 0-65535 ms (0: off)").arg(c.args[1])};
    const uint16_t v = static_cast<uint16_t>(ms);
    if (writeSDO(static_cast<uint8_t>(node), 0x1017, 0, 0x06, &v, 2, c.timeoutMs) != 1)
        return failSdo(c.json, "writing the heartbeat time 0x1017", node);
    print(c, QJsonObject{{"node", node}, {"heartbeatMs", static_cast<int>(ms)}},
          ms ? QString("node %1 heartbeat every %2 ms").arg(node).arg(ms) : QString("node %1 heartbeat off").arg(node));
    return 0;
}

// ---- fault reset / homing -----------------------------------------------------------
// The drive's error code (0x603F) with its meaning, "" when it cannot be read.
QString driveFault(int node, int timeoutMs) {
    uint16_t code = 0;
    uint32_t n = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x603F, 0, &code, sizeof code, &n, timeoutMs) != 1) return QString();
    return QString("error code 0x%1 (%2)").arg(code, 4, 16, QChar('0')).arg(QString::fromStdString(errorCodeMeaning(code)));
}

int cmdFaultReset(Context& c) {
    needArgs(c, 1, "fault-reset NODE");
    const int node = parseNode(c.args[0], false);
    const QString before = driveFault(node, c.timeoutMs);
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 1000;
    if (korbex_faultReset(node, timeout) != 1) {
        uint16_t sw = 0;
        uint32_t n = 0;
        const bool read = korbex_readSDO(static_cast<uint8_t>(node), 0x6041, 0, &sw, sizeof sw, &n, c.timeoutMs) == 1;
        if (!read) return failSdo(c.json, QString("resetting the fault of node %1").arg(node), node);
        const QString fault = driveFault(node, c.timeoutMs);
        return fail(c.json, QString("resetting the fault of node %1").arg(node),
                    QString("node %1 is still in %2 after the fault reset%3; the cause may still be present")
                        .arg(node)
                        .arg(powerStateName(sw))
                        .arg(fault.isEmpty() ? QString() : ", " + fault),
                    QJsonObject{{"node", node}, {"powerState", powerStateName(sw)}});
    }
    uint16_t sw = 0;
    uint32_t n = 0;
    korbex_readSDO(static_cast<uint8_t>(node), 0x6041, 0, &sw, sizeof sw, &n, c.timeoutMs);
    print(c, QJsonObject{{"node", node}, {"cleared", before}, {"powerState", powerStateName(sw)}},
          QString("node %1 fault reset%2; now %3").arg(node).arg(before.isEmpty() ? QString() : " (was " + before + ")").arg(powerStateName(sw)));
    return 0;
}

long long homeNumber(QCommandLineParser& p, const char* name, long long fallback, long long lo, long long hi) {
    if (!p.isSet(name)) return fallback;
    bool ok = false;
    const long long v = p.value(name).toLongLong(&ok, 0);
    if (!ok || v < lo || v > hi) throw Usage{QString("--%1 takes a whole number from %2 to %3").arg(name).arg(lo).arg(hi)};
    return v;
}

int cmdHome(Context& c) {
    needArgs(c, 1, "home NODE --method M [--offset INC] [--speed-switch INC/S] [--speed-zero INC/S] [--acceleration INC/S2]");
    const int node = parseNode(c.args[0], false);
    if (!c.parser.isSet("method")) throw Usage{"home needs --method (CiA 402 homing method, -128 to 127; e.g. 35: the current position)"};
    const int8_t method = static_cast<int8_t>(homeNumber(c.parser, "method", 0, -128, 127));
    const int32_t offset = static_cast<int32_t>(homeNumber(c.parser, "offset", 0, INT32_MIN, INT32_MAX));
    const uint32_t fast = static_cast<uint32_t>(homeNumber(c.parser, "speed-switch", 10000, 1, UINT32_MAX));
    const uint32_t slow = static_cast<uint32_t>(homeNumber(c.parser, "speed-zero", 1000, 1, UINT32_MAX));
    const uint32_t acc = static_cast<uint32_t>(homeNumber(c.parser, "acceleration", 100000, 1, UINT32_MAX));
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 30000;
    std::fprintf(stderr, "korbex home: switches node %d to homing mode (6) and enables its power stage\n", node);
    if (korbex_home(node, method, offset, fast, slow, acc, timeout) != 1) {
        uint16_t sw = 0;
        uint32_t n = 0;
        const bool read = korbex_readSDO(static_cast<uint8_t>(node), 0x6041, 0, &sw, sizeof sw, &n, c.timeoutMs) == 1;
        if (!read) return failSdo(c.json, QString("homing node %1").arg(node), node);
        QString why = (sw & 0x2000) ? "the drive reports a homing error (statusword bit 13)" : QString("homing not attained within %1 ms").arg(timeout);
        if (sw & 0x0008) why += QString("; the drive is in Fault, %1; korbex fault-reset %2 clears it").arg(driveFault(node, c.timeoutMs)).arg(node);
        return fail(c.json, QString("homing node %1 with method %2").arg(node).arg(method), QString("korbex home: %1").arg(why),
                    QJsonObject{{"node", node}, {"method", method}, {"statusword", sw}});
    }
    print(c, QJsonObject{{"node", node}, {"method", method}, {"homed", true}}, QString("node %1 homed (method %2)").arg(node).arg(method));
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
    FrameDecoder decoder;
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
            const std::string meaning = decoder.describe(t.frame);
            char line[256];
            std::snprintf(line, sizeof line, "%10.6f %s %-20s %s", rel, t.sent ? "TX" : "RX", formatFrame(t.frame).c_str(), meaning.c_str());
            if (c.json)
                c.out << QJsonDocument(QJsonObject{{"time", rel}, {"dir", t.sent ? "tx" : "rx"}, {"id", static_cast<double>(t.frame.id)}, {"frame", QString::fromStdString(formatFrame(t.frame))},
                                                   {"service", service}, {"node", node}, {"meaning", QString::fromStdString(meaning)}})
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
    int sent = 0, refused = 0, skipped = 0;
    for (const Entry& e : entries) {
        if (interrupted) break;
        // The library sends 11-bit data frames only: remote requests, 29-bit
        // and error frames of the log are counted and skipped.
        if (e.f.rtr || e.f.ext || e.f.error) {
            ++skipped;
            continue;
        }
        const double offset = (e.t - entries.front().t) / speed;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(offset)));
        if (sendCanData(static_cast<uint16_t>(e.f.id), e.f.data, e.f.len)) ++sent;
        else ++refused;
    }
    QString text = QString("replayed %1 frame%2").arg(sent).arg(sent == 1 ? "" : "s");
    if (skipped) text += QString(", %1 skipped (remote, 29-bit or error frames: the library sends 11-bit data frames only)").arg(skipped);
    if (refused) text += QString(", %1 refused by the adapter").arg(refused);
    print(c, QJsonObject{{"sent", sent}, {"skipped", skipped}, {"refused", refused}}, text);
    return refused && !sent ? 1 : 0;
}

}  // namespace

int runMove(QCommandLineParser& parser, const QStringList& args, Session& session, int timeoutMs, bool json);
void addServeOptions(QCommandLineParser& parser);
int runServeCommand(QCommandLineParser& parser, int bitrate, bool verbose);
void addMoveOptions(QCommandLineParser& parser);
const char* moveHelp();

namespace {

struct CommandHelp {
    const char* name;
    const char* usage;
    const char* what;
};
const CommandHelp kHelp[] = {
    {"scan", "scan [--range A-B]", "Which nodes answer (SDO read of 0x1000 and 0x1008), all asked at once."},
    {"info", "info NODE", "Identity, versions, NMT state, error register, CiA 402 power state, error code and mode."},
    {"read", "read NODE OBJECT [--type T]", "Read an object: INDEX[:SUB] in hex, or with --eds FILE its name; the type from the EDS."},
    {"write", "write NODE OBJECT VALUE [--type T]", "Write an object (--type needed without --eds)."},
    {"download", "download NODE INDEX:SUB FILE", "Write a file to an object by SDO block transfer."},
    {"upload", "upload NODE INDEX:SUB FILE", "Read an object into a file by SDO block transfer."},
    {"nmt", "nmt start|stop|preop|reset|reset-comm NODE|all [--wait|--no-wait]",
     "Send an NMT command (000#CCNN). With --wait (the default when the node produces heartbeats or may be asked by node "
     "guarding) the new state is confirmed or the command fails (exit 1)."},
    {"heartbeat", "heartbeat NODE MS", "Set the node's producer heartbeat time 0x1017 (0: off)."},
    {"fault-reset", "fault-reset NODE", "Clear a drive fault (controlword fault reset) and wait for it to leave Fault."},
    {"home", "home NODE --method M [--offset INC] [--speed-switch INC/S] [--speed-zero INC/S] [--acceleration INC/S2]",
     "Home the drive in CiA 402 homing mode (6) and wait for homing attained."},
    {"watch", "watch [--node N] [--service S,...] [--duration S]", "Live decoded traffic."},
    {"dump", "dump FILE [--duration S]", "Record the bus as a candump log."},
    {"replay", "replay FILE [--speed X]", "Send the frames of a candump log again."},
    {"move", "move NODE pp|pv|pt|csp|csv|cst [options]", ""},
    {"eds", "eds [FILE]", "The master's dictionary as an EDS file (CiA 306)."},
    {"serve", "serve [--port N] [--listen ADDR] [--eds FILE|NODE=FILE ...]",
     "The commissioning page in a browser: network, objects, scope, jog and bus (on 127.0.0.1 unless --listen)."},
};

// Options of one command (beside the global ones).
void addCommandOptions(QCommandLineParser& parser, const QString& command) {
    if (command == "scan") {
        parser.addOption({"range", "Node ids to try (default 1-127).", "A-B"});
    } else if (command == "read" || command == "write") {
        parser.addOption({"type", "u8 i8 u16 i16 u32 i32 str hex (read: default hex, or the type of the EDS).", "type"});
    } else if (command == "upload") {
        parser.addOption({"max-size", "Largest object accepted, bytes (default 16 MiB).", "bytes"});
    } else if (command == "nmt") {
        parser.addOptions({{"wait", "Confirm the node's new state (heartbeat or node guarding); exit 1 when it is not seen."},
                           {"no-wait", "Send the command only."}});
    } else if (command == "home") {
        parser.addOptions({{"method", "CiA 402 homing method (0x6098), e.g. 35 or 37: the current position.", "m"},
                           {"offset", "Home offset 0x607C, increments (default 0).", "inc"},
                           {"speed-switch", "Speed searching for the switch, 0x6099.1, increments/s (default 10000).", "inc/s"},
                           {"speed-zero", "Speed searching for zero, 0x6099.2, increments/s (default 1000).", "inc/s"},
                           {"acceleration", "Homing acceleration 0x609A, increments/s2 (default 100000).", "inc/s2"}});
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
}

// "korbex COMMAND --help": the command's usage and its own options first.
void printCommandHelp(const QString& command) {
    const CommandHelp* h = nullptr;
    for (const CommandHelp& e : kHelp)
        if (command == e.name) h = &e;
    QCommandLineParser own;
    addCommandOptions(own, command);
    std::string text = std::string("usage: korbex ") + h->usage + "\n";
    if (command == "move") text += std::string("\n") + moveHelp() + "\n";
    else text += std::string("\n") + h->what + "\n";
    // QCommandLineParser's own help lists the options; keep that part only.
    const QString all = own.helpText();
    const int at = all.indexOf("Options:");
    if (at >= 0) text += "\n" + all.mid(at).toStdString();
    text += "\nGlobal options (korbex --help): --bitrate, --timeout, --json, --bus, --sim-nodes, --verbose, --reset, --node-id, --eds.\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// A negative number given as an argument ("write 1 607A -5", "heartbeat
// 1 -5") would be taken for an option; it is marked before parsing and
// the mark taken off the positional arguments after.
const QString kNegative = QStringLiteral("\u0001");

QStringList markNegativeNumbers(const QStringList& args) {
    QStringList out;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool number = a.size() > 1 && a[0] == '-' && (a[1].isDigit() || a[1] == '.');
        const bool optionValue = i > 0 && args[i - 1].startsWith("--") && !args[i - 1].contains('=');
        out << (number && !optionValue ? kNegative + a : a);
    }
    return out;
}

QStringList unmark(QStringList args) {
    for (QString& a : args)
        if (a.startsWith(kNegative)) a = a.mid(1);
    return args;
}

const int kBitRates[] = {10, 20, 33, 40, 50, 66, 80, 83, 100, 125, 200, 250, 400, 500, 666, 800, 1000};

// The simulated drives of the stand-in's in-process bus, "" when there are none.
QString inProcessDrives() {
    const QByteArray bus = qgetenv("CONTROLCAN_BUS");
    if (!bus.isEmpty() && bus != "virtual") return QString();
    const QString nodes = qEnvironmentVariableIsSet("CONTROLCAN_SIM_NODES") ? QString::fromLocal8Bit(qgetenv("CONTROLCAN_SIM_NODES")) : "1";
    if (nodes.trimmed().isEmpty() || nodes.trimmed() == "none") return QString();
    return nodes.trimmed();
}

}  // namespace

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
        {"bitrate", "Bit rate in kbit/s (10 20 33 40 50 66 80 83 100 125 200 250 400 500 666 800 1000; default 1000).", "kbit", "1000"},
        {"timeout", "Time-out of each SDO transfer in ms (default 300; scan 50, download/upload 3000).", "ms", "300"},
        {"json", "Machine-readable output (one JSON document, or one per line for watch); failures as a JSON object."},
        {"bus", "Stand-in bus: virtual, udp, ... (sets CONTROLCAN_BUS).", "name"},
        {"sim-nodes", "Stand-in's simulated drives, e.g. 1,2 or none (sets CONTROLCAN_SIM_NODES).", "list"},
        {"verbose", "Show the library's and the adapter's log lines on standard error and the adapter's messages on standard output."},
        {"reset", "Start the master as the library specifies: boot-up and NMT Reset Node to all nodes (otherwise it joins the bus "
                  "without a frame of its own)."},
        {"node-id", "The master's own node id, 0 (default) or 1-127.", "id", "0"},
        {"eds", "The node's EDS or DCF file (CiA 306): objects by name, their type and access from it.", "file"},
    });
    parser.addPositionalArgument("command", "scan, info, read, write, download, upload, nmt, heartbeat, fault-reset, home, watch, dump, replay, move, eds");
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);

    // First pass: find the command, so that its options can be added.
    const QStringList arguments = markNegativeNumbers(app.arguments());
    parser.parse(arguments);
    const QStringList first = unmark(parser.positionalArguments());
    const QString command = first.value(0);
    QStringList known;
    for (const CommandHelp& h : kHelp) known << h.name;
    addCommandOptions(parser, command);
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "korbex: %s\nkorbex --help shows the commands and options.\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) {
        if (known.contains(command)) printCommandHelp(command);
        else std::printf("%s", qPrintable(parser.helpText()));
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
    if (!known.contains(command)) {
        std::fprintf(stderr, "korbex: unknown command '%s'.\n\n%s\n", qPrintable(command), kCommands);
        return 2;
    }
    bool ok = false;
    const int bitrate = parser.value("bitrate").toInt(&ok);
    if (!ok || std::find(std::begin(kBitRates), std::end(kBitRates), bitrate) == std::end(kBitRates)) {
        std::fprintf(stderr, "korbex: --bitrate '%s' is not a bit rate of the adapter; one of 10 20 33 40 50 66 80 83 100 125 200 250 400 500 666 800 1000 (kbit/s)\n",
                     qPrintable(parser.value("bitrate")));
        return 2;
    }
    const int timeoutMs = parser.value("timeout").toInt(&ok);
    if (!ok || timeoutMs < 0) {
        std::fprintf(stderr, "korbex: --timeout takes milliseconds, 0 or more\n");
        return 2;
    }
    const int masterNodeId = parser.value("node-id").toInt(&ok, 0);
    if (!ok || masterNodeId < 0 || masterNodeId > 127) {
        std::fprintf(stderr, "korbex: --node-id takes the master's node id, 0 or 1-127\n");
        return 2;
    }
    if (parser.isSet("bus")) qputenv("CONTROLCAN_BUS", parser.value("bus").toLocal8Bit());
    if (parser.isSet("sim-nodes")) qputenv("CONTROLCAN_SIM_NODES", parser.value("sim-nodes").toLocal8Bit());
    const bool json = parser.isSet("json");

    const QStringList args = unmark(parser.positionalArguments()).mid(1);
    Session session(parser.isSet("verbose"), masterNodeId);
    try {
        if (command == "eds") {
            // A dictionary of this program: no bus needed.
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
        const QString drives = inProcessDrives();
        if (!drives.isEmpty())
            std::fprintf(stderr,
                         "korbex: %s %s simulated inside this process (in-process bus): what this command changes is "
                         "gone when it ends. For a drive that keeps its state run korbex-drive-sim --nodes %s and add "
                         "--bus udp.\n",
                         drives.contains(',') ? "nodes" : "node", qPrintable(drives.contains(',') ? drives + " are drives" : drives + " is a drive"),
                         qPrintable(drives));
        if (command == "move") return runMove(parser, args, session, timeoutMs, json);
        const bool announce = parser.isSet("reset");
        if (announce)
            std::fprintf(stderr, "korbex: --reset: the master announces itself (boot-up %03X#00) and resets every node (000#8100, NMT Reset Node to all nodes)\n",
                         0x700 + masterNodeId);
        // serve reads its EDS files per drive itself.
        if (parser.isSet("eds") && command != "serve" && !loadDeviceEds(parser.value("eds")))
            return fail(json, QString("reading %1").arg(parser.value("eds")), QString("korbex: %1").arg(edsLoadError()));
        korbex_setSlaveStateCallback(onSlaveState, nullptr);
        // watch and dump see the frames of the start too (the nodes'
        // boot-ups): the tap is in place before the bus opens.
        std::unique_ptr<FrameTap> tap;
        if (command == "watch" || command == "dump" || command == "scan") tap = std::make_unique<FrameTap>();
        if (!session.open(bitrate, announce ? StartKind::Announce : StartKind::Join))
            return fail(json, "opening the CAN adapter",
                        QString("korbex: cannot open the CAN adapter at %1 kbit/s (LastError %2); check that it is plugged in, that no "
                                "other program holds it, and the bit rate")
                            .arg(bitrate)
                            .arg(getLastError()));
        Context c{parser, args, session, timeoutMs, json, QTextStream(stdout)};
        if (command == "scan") return cmdScan(c, *tap);
        if (command == "info") return cmdInfo(c);
        if (command == "read") return cmdRead(c);
        if (command == "write") return cmdWrite(c);
        if (command == "download") return cmdDownload(c);
        if (command == "upload") return cmdUpload(c);
        if (command == "nmt") return cmdNmt(c);
        if (command == "heartbeat") return cmdHeartbeat(c);
        if (command == "fault-reset") return cmdFaultReset(c);
        if (command == "home") return cmdHome(c);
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
