// korbex scan, watch, dump and replay: the bus as a whole. Which nodes
// answer, the live decoded traffic, a candump log of it, and a log sent again.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/commands.h"
#include "tools/korbex/frames.h"

namespace korbex_tool {

void addScanOptions(QCommandLineParser& parser) { parser.addOption({"range", "Node ids to try (default 1-127).", "A-B"}); }

void addWatchOptions(QCommandLineParser& parser) {
    parser.addOptions({{"node", "Only frames of this node.", "id"},
                       {"service", "Only these services: nmt sync emcy time pdo sdo heartbeat lss other (comma-separated).", "list"},
                       {"duration", "Stop after this many seconds (default: Ctrl-C).", "s"},
                       {"interface", "Interface name written in the log (default can0).", "name"}});
}

void addReplayOptions(QCommandLineParser& parser) {
    parser.addOption({"speed", "Replay faster (2) or slower (0.5) than recorded.", "factor"});
}

// ---- scan ------------------------------------------------------------------
// Every node of the range is asked for its device type (0x1000) at once, by
// raw SDO upload requests, and the answers are collected as they come; only
// the nodes that answered are then asked for their name. A request the
// adapter refuses (its transmit queue full) is sent again a moment later.
int cmdScan(Context& c) {
    FrameTap& tap = *c.tap;
    int from = 1, to = 127;
    if (c.parser.isSet("range")) {
        const QStringList r = c.parser.value("range").split('-');
        bool ok1 = false, ok2 = false;
        // "1-16" splits into two parts; a single "5" makes from and to both 5. Three parts leave
        // ok2 false, and "-5" has an empty first part, so both are refused below.
        from = r.value(0).toInt(&ok1);
        to = r.size() == 2 ? r[1].toInt(&ok2) : from;
        if (r.size() == 1) ok2 = ok1;
        if (!ok1 || !ok2 || from < 1 || to > 127 || from > to) throw Usage{"--range takes A-B with 1 <= A <= B <= 127, e.g. 1-16"};
    }
    needArgs(c, 0, "scan [--range A-B]");
    // The general timeout counts only when it was given on the command line; otherwise a scan uses
    // its own 100 ms.
    const int timeout = c.parser.isSet("timeout") ? c.timeoutMs : 100;  // how long answers are waited for after the last request
    const int count = to - from + 1;
    Progress bar("scanning");
    // Indexed by node id, hence 128 entries for ids up to 127; 0 means no answer yet.
    std::vector<int> answered(128, 0);  // 1: device type, 2: abort
    std::vector<uint32_t> types(128, 0);
    int answers = 0;
    // Takes what the tap has gathered and books the answers. It is called between requests as well
    // as after them, since early nodes answer while later ones are still being asked.
    auto collect = [&](std::chrono::milliseconds wait) {
        for (const TappedFrame& t : tap.take(wait)) {
            const Frame& f = t.frame;
            // An SDO answer comes from identifier 0x580 plus the node id, so 0x585 is node 5.
            // Other identifiers give an n outside from..to, and that test has to stand before
            // answered[n] to keep the index in bounds. A node already booked is passed over, so
            // answers counts each node once.
            const int n = f.id - 0x580;
            if (t.sent || f.rtr || f.len != 8 || n < from || n > to || answered[n]) continue;
            // Bytes 1 and 2 hold the index, low byte first, and byte 3 the sub-index. This leaves
            // out answers to transfers of other objects.
            if ((f.data[1] | (f.data[2] << 8)) != 0x1000 || f.data[3] != 0) continue;
            // Matches an upload answer that carries its data in the same frame: 0x43 passes both
            // tests, while 0x41, which only announces a segmented transfer, has bit 1 clear and is
            // ignored.
            if ((f.data[0] & 0xE0) == 0x40 && (f.data[0] & 0x02)) {
                // Low byte first: 92 01 02 00 becomes 0x00020192. The cast keeps a top byte of
                // 0x80 or more from being shifted into the sign bit of an int.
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
    for (int n = from; n <= to && !korbexInterrupted; ++n) {
        if (n == own) continue;
        // 0x40 starts an upload, followed by index 0x1000 with its low byte first and sub-index 0;
        // collect looks for the same index in the answers.
        const uint8_t request[8] = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
        int tries = 0;
        // The count of refusals starts anew for each node, and the 201st ends the scan. Collecting
        // between tries gives the transmit queue time to drain and picks up answers meanwhile.
        while (!sendCanData(static_cast<uint16_t>(0x600 + n), request, 8)) {
            if (++tries > 200) return fail(c.json, "scanning", "korbex scan: the adapter refuses to send; check the adapter and the bus (bus-off?)");
            collect(std::chrono::milliseconds(1));
        }
        // A zero wait only picks up what is already there, so the requests are not held back.
        collect(std::chrono::milliseconds(0));
        bar.show(static_cast<uint64_t>(n - from + 1), static_cast<uint64_t>(count));
    }
    // Counted from the last request, so a long range does not use up the waiting time while it is
    // still being sent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // The master's own id is taken off if it lies in the range: 1-127 with the master at 127
    // leaves 126. Without this the loop below could not end early when every node asked has
    // answered.
    const int asked = count - (own >= from && own <= to ? 1 : 0);
    while (answers < asked && std::chrono::steady_clock::now() < until && !korbexInterrupted) collect(std::chrono::milliseconds(5));
    // Ends the bar's line before the table or an error message is printed.
    bar.finish();
    QJsonArray found;
    QString table = QString("%1  %2  %3\n").arg("node", 4).arg("device type", 11).arg("name");
    for (int n = from; n <= to; ++n) {
        if (!answered[n]) continue;
        // One ordinary SDO read after another, with at least 50 ms for each. An unreadable name
        // stays empty and the node is still listed.
        const QString name = readText(n, 0x1008, std::max(c.timeoutMs, 50));
        // A node that answered with an abort gets null as its device type, which tells it from one
        // that reports type 0.
        found.append(QJsonObject{{"node", n}, {"deviceType", answered[n] == 1 ? QJsonValue(static_cast<double>(types[n])) : QJsonValue()}, {"name", name}});
        table += QString("%1  %2  %3\n").arg(n, 4).arg(answered[n] == 1 ? QString("0x%1").arg(types[n], 8, 16, QChar('0')) : QString("-"), 10).arg(name);
    }
    // With --json the empty array is still printed, so a reader of standard output gets valid JSON
    // along with exit code 1.
    if (found.isEmpty()) {
        std::fprintf(stderr, "no node answered in %d-%d; check the bit rate (--bitrate), the wiring and the termination\n", from, to);
        if (c.json) print(c, found, "");
        return 1;
    }
    print(c, found, table);
    return 0;
}

// ---- watch / dump / replay ----------------------------------------------------------
namespace {

// The loop behind both commands: the same filters and time limit apply, then a frame goes either
// to the log file or, decoded, to standard output.
int watchOrDump(Context& c, bool dump, FrameTap& tap) {
    needArgs(c, dump ? 1 : 0, dump ? "dump FILE [--duration S]" : "watch [--node N] [--service S,...] [--duration S]");
    // -1 means no filter. It cannot clash with a chosen node, because parseNode gives only 1-127
    // here.
    int nodeFilter = -1;
    if (c.parser.isSet("node")) nodeFilter = parseNode(c.parser.value("node"), false);
    QStringList services;
    if (c.parser.isSet("service")) {
        // Names are compared exactly, so "pdo, sdo" with a space is refused. Checking them here
        // turns a misspelt name into an error, where the filter would silently match nothing.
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
        // Opening empties an existing file, so it comes after the options are checked: a mistyped
        // option leaves an old log intact.
        file.open(c.args[0].toStdString(), std::ios::out | std::ios::trunc);
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(c.args[0]));
            return 1;
        }
    }
    const std::string iface = c.parser.isSet("interface") ? c.parser.value("interface").toStdString() : "can0";
    // The tap's own start, not the moment this loop begins, is the zero of the printed times and
    // of --duration.
    const auto start = tap.started();
    FrameDecoder decoder;
    while (!korbexInterrupted) {
        if (duration > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= duration) break;
        // The limited wait brings the loop back to the interrupt flag and the time limit even on a
        // silent bus.
        std::vector<TappedFrame> frames = tap.take(std::chrono::milliseconds(50));
        for (const TappedFrame& t : frames) {
            int node = 0;
            const char* service = serviceOf(t.frame, node);
            // A frame whose node is still 0 after serviceOf passes no --node filter.
            if (nodeFilter >= 0 && node != nodeFilter) continue;
            if (!services.isEmpty() && !services.contains(service)) continue;
            if (dump) {
                // The log carries wall-clock time, while the live view counts seconds from start.
                // cmdReplay needs only the differences between the times.
                file << formatLogLine(t.wallSeconds, iface, t.frame) << "\n";
                continue;
            }
            const double rel = std::chrono::duration<double>(t.when - start).count();
            const std::string meaning = decoder.describe(t.frame);
            char line[256];
            // Cuts an overlong text line at 255 characters; the JSON output takes the meaning in
            // full.
            std::snprintf(line, sizeof line, "%10.6f %s %-20s %s", rel, t.sent ? "TX" : "RX", formatFrame(t.frame).c_str(), meaning.c_str());
            if (c.json)
                c.out << QJsonDocument(QJsonObject{{"time", rel}, {"dir", t.sent ? "tx" : "rx"}, {"id", static_cast<double>(t.frame.id)}, {"frame", QString::fromStdString(formatFrame(t.frame))},
                                                   {"service", service}, {"node", node}, {"meaning", QString::fromStdString(meaning)}})
                             .toJson(QJsonDocument::Compact)
                      << "\n";
            else
                c.out << line << "\n";
        }
        // Once per batch, so that a program reading the pipe sees frames as they come and an
        // interrupt loses none already handled.
        c.out.flush();
        if (dump) file.flush();
    }
    return 0;
}

}  // namespace

int cmdWatch(Context& c) { return watchOrDump(c, false, *c.tap); }

int cmdDump(Context& c) { return watchOrDump(c, true, *c.tap); }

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
    // The whole log is read before the first frame is sent: a bad line near its end stops the
    // command with nothing on the bus.
    std::vector<Entry> entries;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so the number in an error message matches the file.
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
        if (korbexInterrupted) break;
        // The library sends 11-bit data frames only: remote requests, 29-bit
        // and error frames of the log are counted and skipped.
        if (e.f.rtr || e.f.ext || e.f.error) {
            ++skipped;
            continue;
        }
        // Relative to the log's first frame, even if that one is skipped: entries at 10.0 and 10.5
        // s with speed 2 are sent 0.25 s apart.
        const double offset = (e.t - entries.front().t) / speed;
        // Sleeping until a time counted from start, not for the gap between two frames, keeps
        // sending delays from adding up. A time already past returns at once.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(offset)));
        // A refused frame is counted and not tried again.
        if (sendCanData(static_cast<uint16_t>(e.f.id), e.f.data, e.f.len)) ++sent;
        else ++refused;
    }
    QString text = QString("replayed %1 frame%2").arg(sent).arg(sent == 1 ? "" : "s");
    if (skipped) text += QString(", %1 skipped (remote, 29-bit or error frames: the library sends 11-bit data frames only)").arg(skipped);
    if (refused) text += QString(", %1 refused by the adapter").arg(refused);
    print(c, QJsonObject{{"sent", sent}, {"skipped", skipped}, {"refused", refused}}, text);
    // Fails only when frames were refused and none went out: 5 sent with 3 refused still gives 0,
    // and so does a log without frames.
    return refused && !sent ? 1 : 0;
}

}  // namespace korbex_tool
