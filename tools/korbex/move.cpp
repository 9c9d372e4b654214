// korbex move: the motion commands with their parameters, a live line of
// position, velocity and power state, Ctrl-C stopping the drive, and an
// optional trace (CSV) and plot (PNG).
#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "korbex.h"
#include "cia402/cia402.h"
#include "korbex/ext.h"
#include "tools/korbex/frames.h"
#include "tools/korbex/session.h"
#include "tools/korbex/trace.h"

using namespace korbex_tool;

// Atomic because it can change while runMove is in its loop. The loop reads it at the top of each
// pass, and a true value leads to tav_stopControl after the loop.
extern std::atomic<bool> korbexInterrupted;

namespace {

// Carries a command-line mistake from any depth of the argument checks to the catch at the end of
// runMove, which prints it and returns 2.
struct MoveUsage {
    QString message;
};

// Does not return: it always throws. Callers rely on this and use the checked value on the next
// line without an else.
void usage(const QString& m) { throw MoveUsage{m}; }

const char kMoveHelp[] =
    "korbex move NODE MODE [options]\n"
    "  pp   profile position:  --target INC [--velocity INC/S] [--acceleration] [--deceleration] [--relative]\n"
    "  pv   profile velocity:  --velocity INC/S [--acceleration] [--deceleration] [--duration S]\n"
    "  pt   profile torque:    --torque PERMILLE [--slope PERMILLE/S] [--duration S]\n"
    "  csp  cyclic position:   --target INC [--velocity] [--acceleration] [--deceleration] [--period MS]\n"
    "  csv  cyclic velocity:   --velocity INC/S [--acceleration] [--deceleration] [--period MS] [--duration S]\n"
    "  cst  cyclic torque:     --torque PERMILLE [--slope] [--period MS] [--duration S]\n"
    "Position moves end when the drive stands on the target (at most --limit S, default 30); the others run\n"
    "--duration seconds (default 2), then stop. Ctrl-C stops the drive at once.\n"
    "--trace FILE.csv records time, demanded and actual position and velocity, and torque every millisecond;\n"
    "--plot FILE.png draws them (needs gnuplot).";

// Returns the fallback as it is when the option is absent; only a typed value is held against lo
// and hi. These bounds are what make the later casts to 32 bits in runMove lossless.
long long number(QCommandLineParser& p, const char* name, long long fallback, long long lo, long long hi) {
    if (!p.isSet(name)) return fallback;
    bool ok = false;
    // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is octal
    // and gives 8.
    const long long v = p.value(name).toLongLong(&ok, 0);
    if (!ok || v < lo || v > hi) usage(QString("--%1 takes a whole number from %2 to %3").arg(name).arg(lo).arg(hi));
    return v;
}

double seconds(QCommandLineParser& p, const char* name, double fallback) {
    if (!p.isSet(name)) return fallback;
    bool ok = false;
    const double v = p.value(name).toDouble(&ok);
    // Written as !(v > 0) so that NaN, for which every comparison is false, is refused as well.
    // The upper bound of 86400 s is one day.
    if (!ok || !(v > 0) || v > 86400) usage(QString("--%1 takes seconds above 0").arg(name));
    return v;
}


// The drive's fault, named: error code 0x603F and its meaning.
QString faultText(int node, int timeoutMs) {
    uint16_t code = 0;
    uint32_t n = 0;
    // A failed read becomes text instead of an error, so the caller can still build its message
    // around it.
    if (korbex_readSDO(static_cast<uint8_t>(node), 0x603F, 0, &code, sizeof code, &n, timeoutMs) != 1) return "its error code (0x603F) cannot be read";
    // The code is padded to four hex digits, so 0x81 is shown as 0x0081.
    return QString("error code 0x%1 (%2)").arg(code, 4, 16, QChar('0')).arg(QString::fromStdString(errorCodeMeaning(code)));
}

// Why a move did not start or stopped, for the message.
QString whyStopped(int node, int state, int timeoutMs) {
    // getStatusWord returns only the value; whether it was really read shows in the last error,
    // which has to be taken at once because the further calls below may change it.
    const uint32_t sw = getStatusWord(static_cast<uint8_t>(node), timeoutMs);
    const bool read = getLastError() == 0;
    // Fault comes first since it names the most specific cause. Either source is enough: the
    // motion state works when the statusword cannot be read, and the fault bit works when the
    // motion state says something else.
    if (state == KORBEX_MOTION_STOPPED_DRIVE_FAULT || (read && (sw & cia402::kSwFault))) {
        return QString("the drive is in Fault, %1; korbex fault-reset %2 clears it").arg(faultText(node, timeoutMs)).arg(node);
    }
    if (state == KORBEX_MOTION_STOPPED_NO_SYNC) return "no SYNC was seen on the bus";
    if (state == KORBEX_MOTION_STOPPED_SEND_FAILED) return "the set-points could not be sent (adapter lost or refusing)";
    if (!read) return QString("node %1 does not answer (LastError %2)").arg(node).arg(getLastError());
    return QString("the drive is in %1 (statusword 0x%2, motion state %3)").arg(powerStateName(static_cast<uint16_t>(sw))).arg(sw, 4, 16, QChar('0')).arg(state);
}

// Puts the command's name before the message and hands everything to reportFailure, whose return
// value becomes the exit status of runMove.
int moveFailed(bool json, const QString& doing, const QString& message, QJsonObject detail = {}) {
    return reportFailure(json, doing, "korbex move: " + message, std::move(detail));
}

}  // namespace

const char* moveHelp() { return kMoveHelp; }

// Every option is known in every mode; runMove decides which ones a mode needs. An option the mode
// has no use for is still range-checked and then ignored, such as --slope with pp. runMove also
// reads "reset" and "bitrate", which have to be added to the same parser separately.
void addMoveOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {"target", "Target position, increments (pp, csp).", "inc"},
        {"velocity", "Velocity, increments/s (pv, csv: target; pp, csp: maximum; default 10000).", "inc/s"},
        {"acceleration", "Acceleration, increments/s2 (default 100000).", "inc/s2"},
        {"deceleration", "Deceleration, increments/s2 (default: the acceleration).", "inc/s2"},
        {"torque", "Target torque, per mille of rated torque (pt, cst).", "permille"},
        {"slope", "Torque slope, per mille/s (default 1000).", "permille/s"},
        {"relative", "pp: the target is relative to the current target."},
        {"period", "Cyclic modes: set-point and SYNC period, ms (default 1).", "ms"},
        {"duration", "pv, pt, csv, cst: run this long, then stop (default 2).", "s"},
        {"limit", "pp, csp: give up when the target is not reached in this time (default 30).", "s"},
        {"trace", "Record a trace as CSV.", "file"},
        {"plot", "Draw the trace as PNG (needs gnuplot).", "file"},
    });
}

// Checks the whole command line before the adapter is opened, so a typing mistake puts nothing on
// the bus. After that it opens the session, finds the node, starts the tracer, sends the command,
// watches the drive until one of the end conditions holds, and reports. Returns 0 for a good move,
// 1 when the move was cut short or missed its target, and 2 for a usage error.
int runMove(QCommandLineParser& p, const QStringList& args, Session& session, int timeoutMs, bool json) {
    const std::vector<const char*> modes{"pp", "pv", "pt", "csp", "csv", "cst"};
    try {
        if (args.size() == 1 && args[0] == "help") {
            std::printf("%s\n", kMoveHelp);
            return 0;
        }
        if (args.size() != 2) usage(QString("usage: %1").arg(kMoveHelp));
        bool ok = false;
        const int node = args[0].toInt(&ok, 0);
        if (!ok || node < 1 || node > 127) usage(QString("node '%1' is not a node id 1-127").arg(args[0]));
        const QString mode = args[1];
        bool known = false;
        for (const char* m : modes) known = known || mode == m;
        if (!known) usage(QString("mode '%1' is not pp, pv, pt, csp, csv or cst").arg(mode));
        const bool position = mode == "pp" || mode == "csp";
        const bool torque = mode == "pt" || mode == "cst";
        // The prefix "cs" picks out csp, csv and cst, the modes in which the master sends a
        // set-point every period and produces SYNC.
        const bool cyclic = mode.startsWith("cs");
        // The checks for required options matter because number() below falls back to 0 for a
        // missing target or torque and to 10000 for a missing velocity, and the drive would be
        // commanded with that.
        if (position && !p.isSet("target")) usage(QString("%1 needs --target").arg(mode));
        if ((mode == "pv" || mode == "csv") && !p.isSet("velocity")) usage(QString("%1 needs --velocity").arg(mode));
        if (torque && !p.isSet("torque")) usage(QString("%1 needs --torque").arg(mode));
        const long long target = number(p, "target", 0, INT32_MIN, INT32_MAX);
        // In the position modes this is a maximum and must be at least 1. In pv and csv it is the
        // target itself, so its sign gives the direction and 0 is allowed.
        const long long velocity = number(p, "velocity", 10000, position ? 1 : INT32_MIN, INT32_MAX);
        const long long acc = number(p, "acceleration", 100000, 1, INT32_MAX);
        // Uses acc as the fallback, so it must be parsed after it: --acceleration 5000 alone gives
        // a deceleration of 5000 too.
        const long long dec = number(p, "deceleration", acc, 1, INT32_MAX);
        // The bounds are those of a signed 16-bit value. The unit is per mille of rated torque, so
        // 1000 is the rated torque and -500 is half of it the other way.
        const long long tq = number(p, "torque", 0, -32768, 32767);
        const long long slope = number(p, "slope", 1000, 1, INT32_MAX);
        const long long period = number(p, "period", 1, 1, 1000);
        const double duration = seconds(p, "duration", 2);
        const double limit = seconds(p, "limit", 30);
        const std::string traceFile = p.value("trace").toStdString();
        const std::string plotFile = p.value("plot").toStdString();

        const bool announce = p.isSet("reset");
        // These notices go to stderr, which keeps stdout for the result alone, so --json output
        // can be piped into a parser.
        if (announce)
            std::fprintf(stderr, "korbex move: --reset: the master announces itself (boot-up %03X#00) and resets every node (000#8100)\n",
                         0x700 + session.masterNodeId());
        std::fprintf(stderr, "korbex move: starts node %d (000#01%02X) and sets up its PDOs and life guarding%s; no node is reset, other nodes are left alone\n",
                     node, node, cyclic ? ", and produces SYNC" : "");
        if (!session.open(p.value("bitrate").toInt(), announce ? StartKind::Announce : StartKind::Join)) {
            return moveFailed(json, "opening the CAN adapter", QString("cannot open the CAN adapter (LastError %1)").arg(tav_getLastError()));
        }
        // The master's PDOs carry the set-points: Operational, without an NMT command of its own.
        setLocalNodeState(0x05);
        // Waits at least 500 ms even when a shorter timeout was asked for: a timeout of 100 gives
        // 500, one of 2000 stays 2000.
        if (!tav_getHeartBeat(node, std::max(timeoutMs, 500))) {
            return moveFailed(json, QString("finding node %1").arg(node),
                              QString("node %1 does not answer; is it on the bus (korbex scan) at this bit rate?").arg(node), QJsonObject{{"node", node}});
        }
        // Started before the motion command so that the trace holds the beginning of the move. A
        // plot alone needs the samples as well, hence tracing is on for either option.
        Tracer tracer(node, timeoutMs);
        const bool tracing = !traceFile.empty() || !plotFile.empty();
        if (tracing) tracer.start();

        // Stays 1 for the cyclic modes, whose start calls give no result here; the check below
        // judges those by their motion state instead.
        int32_t accepted = 1;
        const int32_t n = node;
        if (mode == "pp") accepted = tav_profilePositionControl(n, static_cast<int32_t>(target), static_cast<uint32_t>(velocity), static_cast<uint32_t>(acc),
                                                                static_cast<uint32_t>(dec), p.isSet("relative"), true, false);
        else if (mode == "pv") accepted = tav_profileVelocityControl(n, static_cast<int32_t>(velocity), static_cast<uint32_t>(acc), static_cast<uint32_t>(dec), false);
        else if (mode == "pt") accepted = tav_profileTorqueControl(n, static_cast<int32_t>(tq), static_cast<float>(slope), false);
        else if (mode == "csp") tav_syncPositionControl(n, static_cast<int32_t>(target), static_cast<int32_t>(velocity), static_cast<int32_t>(acc),
                                                        static_cast<int32_t>(dec), static_cast<int32_t>(period), true, false);
        else if (mode == "csv") tav_syncVelocityControl(n, static_cast<int32_t>(velocity), static_cast<int32_t>(acc), static_cast<int32_t>(dec),
                                                        static_cast<int32_t>(period), true, false);
        else tav_syncTorqueControl(n, static_cast<int32_t>(tq), static_cast<float>(slope), static_cast<int32_t>(period), true, false);
        // DONE counts as started next to RUNNING, because a cyclic move may already have finished
        // when its state is read.
        if (accepted != 1 || (cyclic && korbex_motionState(n) != KORBEX_MOTION_RUNNING && korbex_motionState(n) != KORBEX_MOTION_DONE)) {
            if (tracing) tracer.stop();
            const int state = korbex_motionState(n);
            // Kept before whyStopped is called, as that talks to the drive again and could replace
            // the error left by the failed start.
            const int lastError = tav_getLastError();
            return moveFailed(json, QString("starting the %1 move of node %2").arg(mode).arg(node),
                              QString("the drive did not take the %1 command: %2 (motion state %3, LastError %4)")
                                  .arg(mode, whyStopped(node, state, timeoutMs))
                                  .arg(state)
                                  .arg(lastError),
                              QJsonObject{{"node", node}, {"mode", mode}, {"motionState", state}});
        }

        // The live line is drawn only when stderr is a terminal. With stderr sent to a file,
        // neither the line nor the statusword read it needs takes place.
        const bool tty = isatty(2);
        const auto start = std::chrono::steady_clock::now();
        bool reached = false, stoppedByUser = false;
        // Set one second back so that the first pass is already past the 100 ms gap and prints at
        // once.
        auto lastLine = start - std::chrono::seconds(1);
        for (;;) {
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (korbexInterrupted) {
                stoppedByUser = true;
                break;
            }
            const int32_t pos = tav_getPosition(n);
            const int32_t vel = tav_getVelocity(n);
            // Arrival means the exact target increment at zero velocity, with no tolerance window.
            // The first 50 ms never count, so a drive that already stands on the target still
            // stays in the loop that long.
            if (position && pos == target && vel == 0 && t > 0.05) {
                reached = true;
                break;
            }
            // Only the modes without a target end by --duration; position moves are bounded by
            // --limit instead, and running into it leaves reached false.
            if (!position && t >= duration) break;
            if (position && t >= limit) break;
            const int state = korbex_motionState(n);
            // The drive or the master has ended the motion by itself, so waiting longer would not
            // bring the move to its end.
            if (state == KORBEX_MOTION_STOPPED_DRIVE_FAULT || state == KORBEX_MOTION_STOPPED_NO_SYNC || state == KORBEX_MOTION_STOPPED_SEND_FAILED) break;
            if (tty && std::chrono::steady_clock::now() - lastLine > std::chrono::milliseconds(100)) {
                lastLine = std::chrono::steady_clock::now();
                // The carriage return redraws the same terminal line, and the fixed field widths
                // make a short value cover the longer one before it.
                std::fprintf(stderr, "\r%7.2f s  position %11d  velocity %9d  %-22s", t, pos, vel, powerStateName(static_cast<uint16_t>(getStatusWord(static_cast<uint8_t>(n), timeoutMs))));
                std::fflush(stderr);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (tty) std::fprintf(stderr, "\n");
        // Read before tav_stopControl, since stopping may change the motion state and would hide
        // why the loop ended.
        const int finalState = korbex_motionState(n);
        // Only a position move that reached its target is left as it is. Velocity and torque runs,
        // an interrupt, a timeout and a stopped motion all get the stop command.
        if (!position || !reached) tav_stopControl(n);
        // The tracer stops after the stop command has been sent, so the samples run up to that
        // point.
        const std::vector<TraceSample> samples = tracing ? tracer.stop() : std::vector<TraceSample>{};
        const int32_t pos = tav_getPosition(n);
        // A trace that cannot be written gives a message but leaves the exit status alone; the
        // same holds for the plot.
        if (!traceFile.empty() && !writeTraceCsv(traceFile, samples)) std::fprintf(stderr, "korbex move: cannot write %s\n", traceFile.c_str());
        if (!plotFile.empty()) {
            // The plot is drawn from a CSV file. Without --trace a temporary one is written next
            // to the picture, for example run.png.csv for run.png, and removed further down
            // whether or not the plot worked.
            const std::string csv = traceFile.empty() ? plotFile + ".csv" : traceFile;
            std::string error;
            if ((traceFile.empty() && !writeTraceCsv(csv, samples)) ||
                !plotTrace(csv, plotFile, "korbex move " + std::to_string(node) + " " + mode.toStdString(), error)) {
                std::fprintf(stderr, "korbex move: no plot: %s\n", error.c_str());
            }
            if (traceFile.empty()) std::remove(csv.c_str());
        }
        const bool stopped = finalState == KORBEX_MOTION_STOPPED_DRIVE_FAULT || finalState == KORBEX_MOTION_STOPPED_NO_SYNC ||
                             finalState == KORBEX_MOTION_STOPPED_SEND_FAILED;
        // Asked only for a stopped motion, because whyStopped reads from the drive again.
        const QString why = stopped ? whyStopped(node, finalState, timeoutMs) : QString();
        QJsonObject o{{"node", node}, {"mode", mode}, {"position", pos}, {"reached", reached}, {"stoppedByUser", stoppedByUser}, {"motionState", finalState}};
        // Follows the same conditions as the return values below: "ok" is true exactly when the
        // exit status is 0.
        o["ok"] = !(stoppedByUser || (position && !reached) || stopped);
        if (stopped) o["error"] = QString("the motion stopped: %1").arg(why);
        if (json) std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        else if (stoppedByUser) std::printf("stopped at position %d\n", pos);
        else if (position) std::printf(reached ? "reached %d\n" : "target not reached, stopped at %d\n", reached ? static_cast<int>(target) : pos);
        else std::printf("ran %.1f s, stopped at position %d\n", duration, pos);
        if (stoppedByUser || (position && !reached)) return 1;
        if (stopped) {
            std::fprintf(stderr, "korbex move: the motion stopped: %s\n", qPrintable(why));
            return 1;
        }
        return 0;
    } catch (const MoveUsage& u) {
        // Reached only from the argument checks, so the adapter has not been opened yet. The
        // message is plain text on stderr even with --json.
        std::fprintf(stderr, "korbex move: %s\n", qPrintable(u.message));
        return 2;
    }
}
