// korbex: the everyday tool at the bench, on the library's public interface
// only. One program with subcommands: scan, info, read, write, download,
// upload, nmt, heartbeat, watch, dump, replay, move.
//
// Exit codes: 0 success, 1 a refused or failed operation, 2 bad usage.
//
// This file holds the global options and the table of commands; the
// commands are in commands_*.cpp by family, move.cpp and serve/.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "korbex.h"
#include "tools/korbex/commands.h"
#include "tools/korbex/eds_reader.h"
#include "tools/korbex/session.h"

using namespace korbex_tool;

namespace {

// Shown in the general help and after a missing or unknown command. It is kept by hand apart from
// kCommandTable, so a new command needs a line here as well as a row there.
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
// Has external linkage, unlike its neighbours, so that other source files can declare and poll it.
// It is atomic because a signal handler writes it.
std::atomic<bool> korbexInterrupted{false};
namespace {
// Only sets the flag, as little else is allowed inside a signal handler. Ctrl+C therefore does not
// end the program by itself: a command that runs for long has to look at the flag and return.
void onSignal(int) { korbexInterrupted = true; }

// This and cmdServe adapt functions with their own parameter lists to the run(Context&) form that
// the table calls.
int cmdMove(Context& c) { return runMove(c.parser, c.args, c.session, c.timeoutMs, c.json); }
int cmdServe(Context& c) { return runServeCommand(c.parser, c.bitrate, c.parser.isSet("verbose")); }

// What a command needs in place before it runs.
enum class Needs {
    Nothing,  // no bus: the command works on its own
    // main() returns straight into these commands, before it handles --reset, loads --eds or opens
    // the session, so they have to see to whatever they need of that.
    OwnStart, // starts the library itself
    Bus,      // the library started, joining the bus (or announcing itself with --reset)
    Tap,      // as Bus, with the frame tap in place before the bus opens
};

// One row of the command table. The pointers refer to literals and functions that live as long as
// the program, so a row can be passed around by address.
struct Command {
    const char* name;
    const char* usage;  // after "korbex "
    const char* what;   // the text of korbex COMMAND --help
    const char* (*details)();  // instead of what, when the command has more to say
    // May be null. It is called on the main parser, where its names must not collide with the
    // global options, and on an empty parser for the command's help, so it must not rely on the
    // global ones being there.
    void (*addOptions)(QCommandLineParser&);  // options of its own, beside the global ones
    int (*run)(Context&);
    Needs needs;
    bool ownEds;  // reads the --eds files itself (per drive)
};
// Rows are filled by position, in the field order of Command. This table decides which names are
// accepted, and the needs column decides how much main() sets up before the call. move leaves
// "what" empty because its text comes from moveHelp.
const Command kCommandTable[] = {
    {"scan", "scan [--range A-B]", "Which nodes answer (SDO read of 0x1000 and 0x1008), all asked at once.", nullptr, addScanOptions, cmdScan,
     Needs::Tap, false},
    {"info", "info NODE", "Identity, versions, NMT state, error register, CiA 402 power state, error code and mode.", nullptr, nullptr,
     cmdInfo, Needs::Bus, false},
    {"read", "read NODE OBJECT [--type T]", "Read an object: INDEX[:SUB] in hex, or with --eds FILE its name; the type from the EDS.",
     nullptr, addObjectTypeOption, cmdRead, Needs::Bus, false},
    {"write", "write NODE OBJECT VALUE [--type T]", "Write an object (--type needed without --eds).", nullptr, addObjectTypeOption,
     cmdWrite, Needs::Bus, false},
    {"download", "download NODE INDEX:SUB FILE", "Write a file to an object by SDO block transfer.", nullptr, nullptr, cmdDownload,
     Needs::Bus, false},
    {"upload", "upload NODE INDEX:SUB FILE", "Read an object into a file by SDO block transfer.", nullptr, addUploadOptions, cmdUpload,
     Needs::Bus, false},
    {"nmt", "nmt start|stop|preop|reset|reset-comm NODE|all [--wait|--no-wait]",
     "Send an NMT command (000#CCNN). With --wait (the default when the node produces heartbeats or may be asked by node "
     "guarding) the new state is confirmed or the command fails (exit 1).",
     nullptr, addNmtOptions, cmdNmt, Needs::Bus, false},
    {"heartbeat", "heartbeat NODE MS", "Set the node's producer heartbeat time 0x1017 (0: off).", nullptr, nullptr, cmdHeartbeat,
     Needs::Bus, false},
    {"fault-reset", "fault-reset NODE", "Clear a drive fault (controlword fault reset) and wait for it to leave Fault.", nullptr, nullptr,
     cmdFaultReset, Needs::Bus, false},
    {"home", "home NODE --method M [--offset INC] [--speed-switch INC/S] [--speed-zero INC/S] [--acceleration INC/S2]",
     "Home the drive in CiA 402 homing mode (6) and wait for homing attained.", nullptr, addHomeOptions, cmdHome, Needs::Bus, false},
    {"watch", "watch [--node N] [--service S,...] [--duration S]", "Live decoded traffic.", nullptr, addWatchOptions, cmdWatch, Needs::Tap,
     false},
    {"dump", "dump FILE [--duration S]", "Record the bus as a candump log.", nullptr, addWatchOptions, cmdDump, Needs::Tap, false},
    {"replay", "replay FILE [--speed X]", "Send the frames of a candump log again.", nullptr, addReplayOptions, cmdReplay, Needs::Bus,
     false},
    {"move", "move NODE pp|pv|pt|csp|csv|cst [options]", "", moveHelp, addMoveOptions, cmdMove, Needs::OwnStart, false},
    {"eds", "eds [FILE]", "The master's dictionary as an EDS file (CiA 306).", nullptr, nullptr, cmdEds, Needs::Nothing, false},
    {"serve", "serve [--port N] [--listen ADDR] [--eds FILE|NODE=FILE ...]",
     "The commissioning page in a browser: network, objects, scope, jog and bus (on 127.0.0.1 unless --listen).", nullptr,
     addServeOptions, cmdServe, Needs::Bus, true},
};

// The match is exact, including case. An empty name finds nothing, so main() can call this before
// it has checked that a command was given.
const Command* findCommand(const QString& name) {
    for (const Command& c : kCommandTable)
        if (name == c.name) return &c;
    return nullptr;
}

// "korbex COMMAND --help": the command's usage and its own options first.
void printCommandHelp(const Command& command) {
    // A fresh parser holds just this command's options, so the help text taken from it does not
    // list the global ones.
    QCommandLineParser own;
    if (command.addOptions) command.addOptions(own);
    std::string text = std::string("usage: korbex ") + command.usage + "\n";
    text += std::string("\n") + (command.details ? command.details() : command.what) + "\n";
    // QCommandLineParser's own help lists the options; keep that part only.
    const QString all = own.helpText();
    // When the heading is not found, as for a command without options, the section is left out.
    const int at = all.indexOf("Options:");
    if (at >= 0) text += "\n" + all.mid(at).toStdString();
    text += "\nGlobal options (korbex --help): --bitrate, --timeout, --json, --bus, --sim-nodes, --verbose, --reset, --node-id, --eds.\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// A negative number given as an argument ("write 1 607A -5", "heartbeat
// 1 -5") would be taken for an option; it is marked before parsing and
// the mark taken off the positional arguments after.
const QString kNegative = QStringLiteral("\u0001");

// Marks only what stands as an argument of its own. In "write 1 607A -5" the -5 follows a plain
// word and is marked. In "--offset -5" it follows an option without "=", where Qt takes the next
// argument as the value, so it stays as it is. After "--offset=3" a -5 is marked again.
QStringList markNegativeNumbers(const QStringList& args) {
    QStringList out;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // The length test keeps a lone "-" out and lets a[1] be read. "-5" and "-.5" count as
        // numbers, "-h" does not.
        const bool number = a.size() > 1 && a[0] == '-' && (a[1].isDigit() || a[1] == '.');
        const bool optionValue = i > 0 && args[i - 1].startsWith("--") && !args[i - 1].contains('=');
        out << (number && !optionValue ? kNegative + a : a);
    }
    return out;
}

// Takes its list by value, so the caller's list keeps its marks. It has to be applied to each list
// of positional arguments before use, or a command would receive a number with a control character
// in front.
QStringList unmark(QStringList args) {
    for (QString& a : args)
        if (a.startsWith(kNegative)) a = a.mid(1);
    return args;
}

// In kbit/s. The same list is written out in the help of --bitrate and in its error message, so
// the three have to be changed together.
const int kBitRates[] = {10, 20, 33, 40, 50, 66, 80, 83, 100, 125, 200, 250, 400, 500, 666, 800, 1000};

// The simulated drives of the stand-in's in-process bus, "" when there are none.
QString inProcessDrives() {
    // Reads the environment and not the options, so main() must have stored --bus and --sim-nodes
    // there first.
    const QByteArray bus = qgetenv("CONTROLCAN_BUS");
    if (!bus.isEmpty() && bus != "virtual") return QString();
    // An unset variable and an empty one differ: unset means the single drive "1", while empty or
    // "none" means no drives. That is why the test is for being set, not for being empty.
    const QString nodes = qEnvironmentVariableIsSet("CONTROLCAN_SIM_NODES") ? QString::fromLocal8Bit(qgetenv("CONTROLCAN_SIM_NODES")) : "1";
    if (nodes.trimmed().isEmpty() || nodes.trimmed() == "none") return QString();
    return nodes.trimmed();
}

}  // namespace


// The arguments are parsed twice, then checked, then stored in the environment where needed, and
// only after that is the bus opened, so bad usage never gets as far as the adapter. From there the
// command's needs value picks the point at which it is run: alone, before the start of the
// library, or after it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("korbex");
    QCoreApplication::setApplicationVersion("0.1");
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    QCommandLineParser parser;
    parser.setApplicationDescription("Korbex at the bench: scan a CANopen bus, read and set drive parameters, watch, record and replay "
                                     "the traffic, move a drive.\n\n" + QString(kCommands));
    // The option is kept because parse(), unlike process(), does not print the help or exit; that
    // is done further down, where the command is known.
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
    // Lets options follow the command and its arguments, as in "read 1 1000 --type u32".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);

    // First pass: find the command, so that its options can be added.
    const QStringList arguments = markNegativeNumbers(app.arguments());
    // The result is ignored on purpose: the command's own options are still unknown and would
    // count as errors. For the same reason the value of such an option, placed before the command,
    // would be taken for the command word; the command has to come first.
    parser.parse(arguments);
    const QStringList first = unmark(parser.positionalArguments());
    // value(0) gives an empty string when there are no arguments, where indexing would be out of
    // range.
    const QString command = first.value(0);
    const Command* cmd = findCommand(command);
    if (cmd && cmd->addOptions) cmd->addOptions(parser);
    // Parses the same arguments afresh, now with the command's options known. This result is the
    // one that counts, and an unknown option is reported here.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "korbex: %s\nkorbex --help shows the commands and options.\n", qPrintable(parser.errorText()));
        return 2;
    }
    // Comes before the checks for a missing or unknown command, so that "korbex --help" succeeds
    // without one. With a known command only that command's help is printed.
    if (parser.isSet(help)) {
        if (cmd) printCommandHelp(*cmd);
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
    if (!cmd) {
        std::fprintf(stderr, "korbex: unknown command '%s'.\n\n%s\n", qPrintable(command), kCommands);
        return 2;
    }
    bool ok = false;
    const int bitrate = parser.value("bitrate").toInt(&ok);
    // toInt() returns 0 for text that is not a number, so ok is tested as well. ok is reused for
    // the two conversions below, each of which sets it anew.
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
    // Base 0 follows the C prefixes: "0x10" is node 16, and "010" is octal, node 8.
    const int masterNodeId = parser.value("node-id").toInt(&ok, 0);
    if (!ok || masterNodeId < 0 || masterNodeId > 127) {
        std::fprintf(stderr, "korbex: --node-id takes the master's node id, 0 or 1-127\n");
        return 2;
    }
    // Both variables have to be set before inProcessDrives() reads them and before the session is
    // opened. Without the option a value already in the environment stays in force.
    if (parser.isSet("bus")) qputenv("CONTROLCAN_BUS", parser.value("bus").toLocal8Bit());
    if (parser.isSet("sim-nodes")) qputenv("CONTROLCAN_SIM_NODES", parser.value("sim-nodes").toLocal8Bit());
    const bool json = parser.isSet("json");

    // Taken from the second parse, so option values are no longer among the arguments, and the
    // command word is dropped. "write 1 607A -5 --type i32" leaves 1, 607A and -5.
    const QStringList args = unmark(parser.positionalArguments()).mid(1);
    // Declared before the context, which keeps a reference to it, and outside the try block, so it
    // outlives the command and the frame tap.
    Session session(parser.isSet("verbose"), masterNodeId);
    // Filled by position in the field order of Context. The null is the frame tap, which is set
    // only for commands that need it.
    Context c{parser, args, session, timeoutMs, json, bitrate, nullptr, QTextStream(stdout)};
    try {
        // A command of this program alone: no bus, no notice about drives.
        if (cmd->needs == Needs::Nothing) return cmd->run(c);
        // The notice goes to standard error so that standard output can still be parsed with
        // --json.
        const QString drives = inProcessDrives();
        if (!drives.isEmpty())
            std::fprintf(stderr,
                         "korbex: %s %s simulated inside this process (in-process bus): what this command changes is "
                         "gone when it ends. For a drive that keeps its state run korbex-drive-sim --nodes %s and add "
                         "--bus udp.\n",
                         drives.contains(',') ? "nodes" : "node", qPrintable(drives.contains(',') ? drives + " are drives" : drives + " is a drive"),
                         qPrintable(drives));
        if (cmd->needs == Needs::OwnStart) return cmd->run(c);
        const bool announce = parser.isSet("reset");
        // Only announces what will happen; the start itself is chosen by the StartKind passed to
        // open() below. With master id 5 the identifier shown is 0x700 + 5 = 705.
        if (announce)
            std::fprintf(stderr, "korbex: --reset: the master announces itself (boot-up %03X#00) and resets every node (000#8100, NMT Reset Node to all nodes)\n",
                         0x700 + masterNodeId);
        // serve reads its EDS files per drive itself.
        if (parser.isSet("eds") && !cmd->ownEds && !loadDeviceEds(parser.value("eds")))
            return fail(json, QString("reading %1").arg(parser.value("eds")), QString("korbex: %1").arg(edsLoadError()));
        // A failed --eds file has already returned by now, so a mistyped file name is reported
        // without opening the bus.
        countBootUps();
        // watch and dump see the frames of the start too (the nodes'
        // boot-ups): the tap is in place before the bus opens.
        std::unique_ptr<FrameTap> tap;
        if (cmd->needs == Needs::Tap) {
            // Owned here, while the context only borrows the pointer. The tap is destroyed on
            // leaving the try block, before the session, so c.tap must not be used after that.
            tap = std::make_unique<FrameTap>();
            c.tap = tap.get();
        }
        // Joining is the default; announcing has to be asked for with --reset, since it resets all
        // the nodes. On failure the value of fail() becomes the exit code.
        if (!session.open(bitrate, announce ? StartKind::Announce : StartKind::Join))
            return fail(json, "opening the CAN adapter",
                        QString("korbex: cannot open the CAN adapter at %1 kbit/s (LastError %2); check that it is plugged in, that no "
                                "other program holds it, and the bit rate")
                            .arg(bitrate)
                            .arg(getLastError()));
        return cmd->run(c);
    } catch (const Usage& u) {
        // A command can throw Usage from any depth to reject its arguments; it ends here as exit
        // code 2, apart from failures, which come back through run(). The frame tap is already
        // gone when this line runs.
        std::fprintf(stderr, "korbex %s: %s\n", qPrintable(command), qPrintable(u.message));
        return 2;
    }
}
