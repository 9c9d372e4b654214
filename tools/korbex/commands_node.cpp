// korbex info, nmt, heartbeat, fault-reset and home: one node, its NMT
// state (learnt without disturbing it) and its CiA 402 drive.
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "cia402/cia402.h"
#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/commands.h"
#include "tools/korbex/frames.h"

namespace korbex_tool {

namespace {

// v is cleared first because an object shorter than four bytes fills only part of it. The size
// read is not reported, so callers cannot tell a short object from a full one.
bool readU32(int node, uint16_t index, uint8_t sub, int timeoutMs, uint32_t& v) {
    v = 0;
    uint32_t n = 0;
    return korbex_readSDO(static_cast<uint8_t>(node), index, sub, &v, sizeof v, &n, timeoutMs) == 1;
}

// ---- NMT state of a node -----------------------------------------------------------
// Boot-ups and state changes as the master hears them (slave state callback).
std::atomic<uint32_t> bootUpsHeard[128];
// Counts boot-ups instead of setting a flag: cmdNmt compares the count from before its command
// with the current one, so earlier boot-ups do not confirm a reset. The size check keeps the index
// inside the array.
void onSlaveState(uint8_t node, uint8_t, uint8_t newState, void*) {
    if (node < 128 && newState == 0x00) bootUpsHeard[node].fetch_add(1);
}

// How the master can learn a node's NMT state without disturbing it.
struct StateSource {
    bool answered = false;       // the node answered an SDO read
    uint16_t heartbeatMs = 0;    // its producer heartbeat time (0x1017)
    bool guardingSafe = false;   // a node-guarding request does not start its life guarding
    // Heartbeat comes first, since it needs no request. nullptr means that the state cannot be
    // learnt either way, and callers use it as that test.
    const char* how() const { return heartbeatMs ? "heartbeat" : guardingSafe ? "node guarding" : nullptr; }
};

// A node-guarding request makes a node whose guard time (0x100C) and life
// time factor (0x100D) are set start its life guarding: it would take the
// tool's exit for a lost master. Such a node is asked only by heartbeat.
StateSource stateSourceOf(int node, int timeoutMs) {
    StateSource src;
    uint32_t n = 0;
    uint16_t hb = 0;
    // This read serves two ends: it shows whether the node answers at all, and it fetches the
    // heartbeat time, where 0 means that none is sent.
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x1017, 0, &hb, sizeof hb, &n, timeoutMs) != 1) {
        // No SDO (a Stopped node has none): its heartbeat may still be heard.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 500));
        // 0x0F is the state of a node the master has not heard. The wait is at least 500 ms, even
        // with a shorter SDO timeout.
        while (getSlaveNodeState(static_cast<uint8_t>(node)) == 0x0F && std::chrono::steady_clock::now() < until && !korbexInterrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asked once more, because the loop also ends on the deadline or an interrupt. If the
        // state is still unknown, src goes back with its defaults and how() gives nullptr.
        if (getSlaveNodeState(static_cast<uint8_t>(node)) != 0x0F) {
            src.answered = true;
            // The assumed 1000 ms makes stateWaitMs allow 2100 ms. guardingSafe stays false, as
            // the guard objects could not be read, so no guarding request goes out.
            src.heartbeatMs = 1000;  // its period unknown: waited for as for a slow one
        }
        return src;
    }
    src.answered = true;
    src.heartbeatMs = hb;
    uint16_t guard = 0;
    uint8_t factor = 0;
    // Life guarding needs both values above zero: a guard time of 100 with factor 3 rules out node
    // guarding, while 100 with factor 0 allows it.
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
    // Starting at the present time sends the first request in the first pass, without waiting 100
    // ms.
    auto nextGuard = std::chrono::steady_clock::now();
    uint32_t state = getSlaveNodeState(static_cast<uint8_t>(node));
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // With a heartbeat, or where guarding would disturb the node, nothing is sent and the loop
        // only watches the state the master already holds.
        if (!src.heartbeatMs && src.guardingSafe && now >= nextGuard) {
            requestSlaveNodeState(static_cast<uint8_t>(node));
            nextGuard = now + std::chrono::milliseconds(100);
        }
        state = getSlaveNodeState(static_cast<uint8_t>(node));
        // The state is tested before the deadline, so a change seen in the last pass still counts
        // and a wait of 0 looks once. The state comes back on a timeout or an interrupt too: the
        // caller must check whether it is the wanted one.
        if (done(state) || now >= until || korbexInterrupted) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// How long a heartbeat or a guarding answer may take to come.
int stateWaitMs(const StateSource& src, int timeoutMs) {
    // Two periods and a margin, so that a heartbeat just missed is followed by another in time:
    // 500 ms gives 1100 ms. Even the longest period, 65535 ms, stays well within an int. Without a
    // heartbeat at least 500 ms leave room for several guarding requests.
    return std::max(timeoutMs, src.heartbeatMs ? 2 * src.heartbeatMs + 100 : 500);
}

// A mode of operation (0x6061) by name.
const char* modeName(int8_t m) {
    // The mode is a signed byte; CiA 402 leaves the negative values to the manufacturer, and they
    // end in the default.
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

// The drive's error code (0x603F) with its meaning, "" when it cannot be read.
QString driveFault(int node, int timeoutMs) {
    // Code 0 is a valid reading and gives a text as well, so an empty string means only that the
    // read failed. As this is a transfer of its own, it replaces the last SDO result: call failSdo
    // before it, not after.
    uint16_t code = 0;
    uint32_t n = 0;
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x603F, 0, &code, sizeof code, &n, timeoutMs) != 1) return QString();
    return QString("error code 0x%1 (%2)").arg(code, 4, 16, QChar('0')).arg(QString::fromStdString(errorCodeMeaning(code)));
}

// A whole number option of home in lo..hi, fallback when it is not given.
long long homeNumber(QCommandLineParser& p, const char* name, long long fallback, long long lo, long long hi) {
    if (!p.isSet(name)) return fallback;
    bool ok = false;
    // Base 0 allows hexadecimal. The wide type holds the full signed and unsigned 32-bit ranges,
    // so the bounds are compared before anything is narrowed: 4294967295 passes as a speed and -1
    // does not.
    const long long v = p.value(name).toLongLong(&ok, 0);
    if (!ok || v < lo || v > hi) throw Usage{QString("--%1 takes a whole number from %2 to %3").arg(name).arg(lo).arg(hi)};
    return v;
}

}  // namespace

// Without this registration the counters stay at 0 and cmdNmt cannot confirm a reset, however
// quickly the node comes back.
void countBootUps() { korbex_setSlaveStateCallback(onSlaveState, nullptr); }

void addNmtOptions(QCommandLineParser& parser) {
    parser.addOptions({{"wait", "Confirm the node's new state (heartbeat or node guarding); exit 1 when it is not seen."},
                       {"no-wait", "Send the command only."}});
}

void addHomeOptions(QCommandLineParser& parser) {
    parser.addOptions({{"method", "CiA 402 homing method (0x6098), e.g. 35 or 37: the current position.", "m"},
                       {"offset", "Home offset 0x607C, increments (default 0).", "inc"},
                       {"speed-switch", "Speed searching for the switch, 0x6099.1, increments/s (default 10000).", "inc/s"},
                       {"speed-zero", "Speed searching for zero, 0x6099.2, increments/s (default 1000).", "inc/s"},
                       {"acceleration", "Homing acceleration 0x609A, increments/s2 (default 100000).", "inc/s2"}});
}

// ---- info ------------------------------------------------------------------
int cmdInfo(Context& c) {
    needArgs(c, 1, "info NODE");
    const int node = parseNode(c.args[0], false);
    uint32_t type = 0;
    // Every CANopen device has this object, so failing to read it ends the command. The objects
    // after it may be missing without making info fail.
    if (!readU32(node, 0x1000, 0, c.timeoutMs, type)) {
        return failSdo(c.json, QString("reading the device type 0x1000"), node);
    }
    QJsonObject o{{"node", node}, {"deviceType", static_cast<double>(type)}};
    // The low 16 bits are the device profile: 0x00020192 gives 0x0192, which is 402, a drive.
    QString text = QString("node              %1\ndevice type       0x%2 (profile %3)\n").arg(node).arg(type, 8, 16, QChar('0')).arg(type & 0xFFFF);
    const struct {
        uint16_t index;
        const char* key;
        const char* label;
    } texts[] = {{0x1008, "name", "name"}, {0x1009, "hardwareVersion", "hardware version"}, {0x100A, "softwareVersion", "software version"}};
    for (const auto& t : texts) {
        bool ok = false;
        const QString v = readText(node, t.index, c.timeoutMs, &ok);
        // An unreadable text is null in JSON and "-" in the table, which keeps it apart from one
        // that is present but empty.
        o[t.key] = ok ? QJsonValue(v) : QJsonValue();
        text += QString("%1%2\n").arg(t.label, -18).arg(ok ? v : "-");
    }
    const char* idLabels[] = {"vendor id", "product code", "revision", "serial number"};
    const char* idKeys[] = {"vendorId", "productCode", "revision", "serialNumber"};
    // Sub-index 0 of the identity object holds only the number of entries, so the values start at
    // 1 and the labels are taken at s - 1.
    for (uint8_t s = 1; s <= 4; ++s) {
        uint32_t v = 0;
        const bool ok = readU32(node, 0x1018, s, c.timeoutMs, v);
        o[idKeys[s - 1]] = ok ? QJsonValue(static_cast<double>(v)) : QJsonValue();
        text += QString("%1%2\n").arg(idLabels[s - 1], -18).arg(ok ? QString("0x%1").arg(v, 8, 16, QChar('0')) : "-");
    }
    const StateSource src = stateSourceOf(node, c.timeoutMs);
    // This text stands only if how() finds no way. The node has answered by SDO before, so the
    // usual cause is a life guarding set up without a heartbeat.
    QString stateText = "unknown (no heartbeat; not asked by node guarding, which would start the node's life guarding)";
    if (src.how()) {
        // Any known state will do, so a node the master has already heard is reported without
        // waiting.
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
    // From here on an object that cannot be read is left out of both outputs, with neither a null
    // nor a dash.
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x1001, 0, &reg, sizeof reg, &n, c.timeoutMs) == 1) {
        o["errorRegister"] = reg;
        text += QString("%1%2\n").arg("error register", -18).arg(QString("0x%1%2").arg(reg, 2, 16, QChar('0')).arg(reg ? "" : " (no error)"));
    }
    // Stays 0 on a node without a statusword, so the fault test further down finds no fault there.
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
        // The hint depends on the Fault bit of the statusword, not on the error code: a code other
        // than 0 does not by itself mean that the drive is in Fault.
        if ((sw & cia402::kSwFault) != 0) line += QString("; korbex fault-reset %1 clears the fault").arg(node);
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
    // The bound is the length of the table above; a command added there is not found until it is
    // raised.
    for (int i = 0; i < 5; ++i)
        if (c.args[0] == commands[i].name) k = i;
    if (k < 0) throw Usage{QString("NMT command '%1' is not start, stop, preop, reset or reset-comm").arg(c.args[0])};
    const auto& cmd = commands[k];
    const int node = parseNode(c.args[1], true);
    if (c.parser.isSet("wait") && c.parser.isSet("no-wait")) throw Usage{"--wait and --no-wait exclude each other"};
    // Refused because one answer cannot confirm a broadcast, and both the boot-up counters and the
    // state queries work on a single node.
    if (node == 0 && c.parser.isSet("wait")) throw Usage{"--wait confirms the state of one node: give its node id"};
    // Whether and how the new state can be seen, asked before the command.
    StateSource src;
    // This must come before the command: a node that was stopped or is restarting answers no SDO.
    // For all nodes, or with --no-wait, src keeps its defaults and no extra traffic is caused.
    if (node != 0 && !c.parser.isSet("no-wait")) src = stateSourceOf(node, c.timeoutMs);
    // Without either option the state is confirmed only where it can be seen. --wait insists on it
    // even when how() finds no way: a reset can still be confirmed by its boot-up, while another
    // command may run into the time limit and fail.
    const bool wait = node != 0 && (c.parser.isSet("wait") || (!c.parser.isSet("no-wait") && src.how()));
    // Read before the frame is sent; read afterwards, the boot-up of a fast node could already be
    // included and would never be noticed.
    const uint32_t bootUpsBefore = node ? bootUpsHeard[node].load() : 0;
    char frame[16];
    // Identifier 0, then the command and the node as two hex digits each: reset (129) for node 5
    // gives "000#8105", and node 00 addresses all.
    std::snprintf(frame, sizeof frame, "000#%02X%02X", cmd.code, node);
    // NMT commands are not acknowledged, so success here means only that the adapter took the
    // frame. What the node made of it has to be observed below.
    if (!setSlaveNodeState(static_cast<uint8_t>(node), cmd.code))
        return fail(c.json, QString("sending NMT %1").arg(cmd.name), "the adapter did not take the NMT frame; check the adapter");
    const QString target = node ? QString("node %1").arg(node) : QString("all nodes");
    QJsonObject o{{"node", node}, {"command", cmd.name}, {"frame", frame}};
    QString text = QString("NMT %1 sent to %2 (%3: %4)").arg(cmd.name, target, frame, cmd.frame);
    if (!wait) {
        // Goes to standard error, so the result on standard output stays the same for scripts.
        if (node && !src.answered && !c.parser.isSet("no-wait"))
            std::fprintf(stderr, "korbex nmt: node %d did not answer before the command; its new state is not confirmed (--wait requires it)\n", node);
        // null says that no confirmation was sought; false, further down, says that it was sought
        // and not obtained.
        o["confirmed"] = QJsonValue();
        print(c, o, text);
        return 0;
    }
    // With a heartbeat of 1000 ms and a shorter SDO timeout this is 2100 ms, and 4100 ms for a
    // reset.
    const int waitMs = stateWaitMs(src, c.timeoutMs) + (cmd.state == 0x00 ? 2000 : 0);  // a reset takes the node's boot time
    uint32_t seen = 0x0F;
    bool confirmed = false;
    if (cmd.state == 0x00) {
        // Confirmed by the node's boot-up (heartbeat, guarding or not).
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // The assignment in the condition is intended: confirmed keeps the result of the last
        // look, which is taken before the deadline is tested. Comparing for a difference also
        // holds if the counter wraps around.
        while (!(confirmed = bootUpsHeard[node].load() != bootUpsBefore) && std::chrono::steady_clock::now() < until && !korbexInterrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // After a missed boot-up the state the master last knew goes into the message.
        seen = confirmed ? 0x00 : getSlaveNodeState(static_cast<uint8_t>(node));
    } else {
        seen = awaitState(node, src, waitMs, [&](uint32_t st) { return st == cmd.state; });
        // awaitState also returns when time runs out, so only this comparison decides.
        confirmed = seen == cmd.state;
    }
    o["confirmed"] = confirmed;
    if (!confirmed) {
        o["expected"] = cmd.state == 0x00 ? "boot-up" : nmtStateName(cmd.state);
        o["seen"] = seen == 0x0F ? QJsonValue() : QJsonValue(nmtStateName(seen));
        // Three cases: the way that was tried, a node that answers but offers no way to see its
        // state, and a node that was not heard at all.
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
    // Decimal only, unlike the node id. The limit is that of the 16-bit object; 0 is allowed and
    // switches the heartbeat off.
    const uint ms = c.args[1].toUInt(&ok);
    if (!ok || ms > 0xFFFF) throw Usage{QString("heartbeat time '%1' is not 0-65535 ms (0: off)").arg(c.args[1])};
    const uint16_t v = static_cast<uint16_t>(ms);
    // 0x06 is the CANopen type UNSIGNED16; it and the size of 2 must match v.
    if (writeSDO(static_cast<uint8_t>(node), 0x1017, 0, 0x06, &v, 2, c.timeoutMs) != 1)
        return failSdo(c.json, "writing the heartbeat time 0x1017", node);
    print(c, QJsonObject{{"node", node}, {"heartbeatMs", static_cast<int>(ms)}},
          ms ? QString("node %1 heartbeat every %2 ms").arg(node).arg(ms) : QString("node %1 heartbeat off").arg(node));
    return 0;
}

// ---- fault reset / homing -----------------------------------------------------------
int cmdFaultReset(Context& c) {
    needArgs(c, 1, "fault-reset NODE");
    const int node = parseNode(c.args[0], false);
    // Read before the reset, as the drive may drop the code with the fault. If it cannot be read,
    // the text simply leaves it out.
    const QString before = driveFault(node, c.timeoutMs);
    // Applies to the reset itself; the SDO reads around it keep the general timeout.
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 1000;
    if (korbex_faultReset(node, timeout) != 1) {
        uint16_t sw = 0;
        uint32_t n = 0;
        // Tells two failures apart: if the statusword cannot be read, the trouble is in the
        // communication and failSdo reports this very read; if it can, the drive is named with its
        // present state.
        const bool read = korbex_readSDO(static_cast<uint8_t>(node), 0x6041, 0, &sw, sizeof sw, &n, c.timeoutMs) == 1;
        if (!read) return failSdo(c.json, QString("resetting the fault of node %1").arg(node), node);
        // Read anew instead of using before, because the drive may now report a different cause.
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

int cmdHome(Context& c) {
    needArgs(c, 1, "home NODE --method M [--offset INC] [--speed-switch INC/S] [--speed-zero INC/S] [--acceleration INC/S2]");
    const int node = parseNode(c.args[0], false);
    // There is no default method; this check means that the 0 passed as fallback below is never
    // used.
    if (!c.parser.isSet("method")) throw Usage{"home needs --method (CiA 402 homing method, -128 to 127; e.g. 35: the current position)"};
    // The bounds given here and below are those of the target types, so the casts lose nothing.
    // Speeds and the acceleration start at 1, which refuses zero.
    const int8_t method = static_cast<int8_t>(homeNumber(c.parser, "method", 0, -128, 127));
    const int32_t offset = static_cast<int32_t>(homeNumber(c.parser, "offset", 0, INT32_MIN, INT32_MAX));
    const uint32_t fast = static_cast<uint32_t>(homeNumber(c.parser, "speed-switch", 10000, 1, UINT32_MAX));
    const uint32_t slow = static_cast<uint32_t>(homeNumber(c.parser, "speed-zero", 1000, 1, UINT32_MAX));
    const uint32_t acc = static_cast<uint32_t>(homeNumber(c.parser, "acceleration", 100000, 1, UINT32_MAX));
    // Homing waits for a movement, hence 30 s unless --timeout is given. That option then sets
    // both this limit and the SDO timeout.
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 30000;
    // Printed before the call, so the user is told before the axis can move, and on standard
    // error, to keep JSON output intact.
    std::fprintf(stderr, "korbex home: switches node %d to homing mode (6) and enables its power stage\n", node);
    if (korbex_home(node, method, offset, fast, slow, acc, timeout) != 1) {
        uint16_t sw = 0;
        uint32_t n = 0;
        // As in cmdFaultReset, an unreadable statusword is reported as a failed transfer, not as a
        // homing result.
        const bool read = korbex_readSDO(static_cast<uint8_t>(node), 0x6041, 0, &sw, sizeof sw, &n, c.timeoutMs) == 1;
        if (!read) return failSdo(c.json, QString("homing node %1").arg(node), node);
        // In homing mode bit 13 (0x2000) is the homing error: 0x2627 has it set, 0x0627 does not
        // and is reported as not attained in time.
        QString why = (sw & 0x2000) ? "the drive reports a homing error (statusword bit 13)" : QString("homing not attained within %1 ms").arg(timeout);
        // Tested apart from bit 13, so the message can name a homing error and a fault together.
        // sw was saved before, so the read inside driveFault does not affect it.
        if (sw & cia402::kSwFault) why += QString("; the drive is in Fault, %1; korbex fault-reset %2 clears it").arg(driveFault(node, c.timeoutMs)).arg(node);
        return fail(c.json, QString("homing node %1 with method %2").arg(node).arg(method), QString("korbex home: %1").arg(why),
                    QJsonObject{{"node", node}, {"method", method}, {"statusword", sw}});
    }
    print(c, QJsonObject{{"node", node}, {"method", method}, {"homed", true}}, QString("node %1 homed (method %2)").arg(node).arg(method));
    return 0;
}

}  // namespace korbex_tool
