// korbex-drive-sim: runs simulated CiA 402 drives on the stand-in's bus (the
// udp bus unless --bus or CONTROLCAN_BUS says otherwise) and prints what they
// do.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "controlcan/standin.h"
#include "sim/drive.h"

namespace {

// Set by the signal handler and polled at the top of main's loop, so Ctrl+C ends the run by the
// ordinary path: the current pass finishes, the drives are destroyed and the record file is
// closed. The handler does no more than this one store, because very little else is allowed inside
// a signal handler.
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }

const char kUsage[] =
    "usage: korbex-drive-sim [options]\n"
    "  --bus NAME            udp (default) or socketcan\n"
    "  --if NAME             SocketCAN interface for --bus socketcan (default can0)\n"
    "  --nodes LIST          node ids, e.g. 1,2,5 (default 1)\n"
    "  --personality NAME    default or strict: the base the other options change\n"
    "  --heartbeat MS        initial producer heartbeat time 0x1017 (default 0)\n"
    "  --strict-reset        Reset Node / Communication restore power-on values\n"
    "  --strict-switch-on    Switch on needs Shutdown first (no 0x07 from Switch on disabled)\n"
    "  --boot-delay MS       boot-up message MS after power-on and resets, deaf until then\n"
    "  --sync-interpolation  interpolated position takes its data only on SYNC\n"
    "  --following-fault     following error (0x6065, 0x6066) is a fault, EMCY 8611\n"
    "  --stop-options        act on the shutdown, disable operation and halt option codes\n"
    "  --abort-connection N  power-on 0x6007: lost master 0 nothing, 1 fault, 2 disable, 3 quick stop\n"
    "  --limit-faults        overspeed (0x6080) and leaving 0x607D are faults, EMCY 8400 / 8612\n"
    "  --silent              answer nothing, send nothing\n"
    "  --delay MS            answer SDO and node guarding MS late\n"
    "  --abort OBJ=CODE      abort OBJ (INDEX or INDEX.SUB, hex) with CODE; repeatable\n"
    "  --drop FRACTION       drop this fraction of frames in and out (0..1)\n"
    "  --fault CODE@MS       raise a fault with EMCY CODE after MS\n"
    "  --stop-heartbeat MS   stop the heartbeat after MS (power loss)\n"
    "  --duration S          run S seconds (default: until interrupted)\n"
    "  --record FILE         write the whole record to FILE at the end\n"
    "  --verbose             print every frame, not only states and set-points\n"
    "  --quiet               print nothing but errors\n";

// The whole text has to be a number: strtod leaves end at the first character it cannot use, so
// "0.5" passes, "0.5s" stops at the s and fails, and an empty text fails because end has not
// moved.
bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && end != text && *end == '\0';
}

// With base 0 the prefix picks the base, so 0x10 is 16 and 010 is octal 8. Callers whose values
// are written in hex without a prefix, such as object indexes and error codes, pass 16. Range
// checks are left to the caller.
bool parseUnsigned(const std::string& text, unsigned long& out, int base = 0) {
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, base);
    return !text.empty() && end && *end == '\0';
}

// Filled by parse and then read by main. A value of -1 in faultCode or stopHeartbeatMs means the
// event was not asked for, a durationS of 0 means no time limit, and an empty bus, interface or
// recordFile means the option was not given.
struct Settings {
    std::vector<uint8_t> nodes;
    sim::Options options;
    long faultCode = -1;
    unsigned faultAfterMs = 0;
    long stopHeartbeatMs = -1;
    double durationS = 0;
    std::string recordFile;
    std::string bus, interface;
    bool verbose = false, quiet = false;
};

// Two passes over the arguments: the first settles the base options, the second applies the single
// changes and checks each value. False makes main exit with 2 before any drive is built.
bool parse(int argc, char** argv, Settings& s) {
    // The personality first, wherever it stands: the other options change it.
    for (int i = 1; i + 1 < argc; ++i) {
        // The loop bound guarantees that argv[i + 1] exists. A --personality standing last without
        // a value is passed over here and reported by the second pass.
        if (std::strcmp(argv[i], "--personality") != 0) continue;
        try {
            // This replaces the complete options object. Done in the second pass it would wipe out
            // changes made before it, for example the 100 in "--heartbeat 100 --personality
            // strict". If the option is repeated, the last one wins.
            s.options = sim::personality(argv[i + 1]);
        } catch (const std::invalid_argument&) {
            std::fprintf(stderr, "unknown personality \"%s\" (default, strict)\n", argv[i + 1]);
            return false;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Fetches the argument after the current option and advances i, which it captures by
        // reference, so the outer loop does not take the value for an option of its own.
        auto value = [&](const char*& v) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        unsigned long n = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--bus") {
            if (!value(v)) return false;
            s.bus = v;
            if (s.bus != "udp" && s.bus != "socketcan") {
                std::fprintf(stderr, "bad --bus \"%s\" (udp or socketcan)\n", v);
                return false;
            }
        } else if (a == "--if") {
            // An empty name is refused because main treats an empty interface as not given.
            if (!value(v) || !*v) return false;
            s.interface = v;
        } else if (a == "--nodes") {
            if (!value(v)) return false;
            std::string list = v;
            // Commas become spaces so that one separator is enough below: "1,2 5" yields 1, 2 and
            // 5. Doubled separators produce empty tokens, which are skipped.
            for (char& c : list)
                if (c == ',') c = ' ';
            size_t pos = 0;
            while (pos < list.size()) {
                const size_t end = list.find(' ', pos);
                const std::string tok = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                pos = end == std::string::npos ? list.size() : end + 1;
                if (tok.empty()) continue;
                if (!parseUnsigned(tok, n) || n < 1 || n > 127) {
                    std::fprintf(stderr, "bad node id \"%s\" (1 to 127)\n", tok.c_str());
                    return false;
                }
                // The range check above makes the narrowing lossless. Ids are appended, so a
                // second --nodes adds to the first, and an id listed twice gets two entries.
                s.nodes.push_back(static_cast<uint8_t>(n));
            }
        } else if (a == "--personality") {
            if (!value(v)) return false;  // taken above
        } else if (a == "--boot-delay") {
            if (!value(v) || !parseUnsigned(v, n) || n > 60000) return false;
            s.options.bootUpDelayMs = static_cast<uint32_t>(n);
        } else if (a == "--sync-interpolation") {
            // The field has the opposite sense to the option: asking for data only on SYNC clears
            // the permission to interpolate without it.
            s.options.interpolateWithoutSync = false;
        } else if (a == "--following-fault") {
            s.options.followingErrorFault = true;
        } else if (a == "--stop-options") {
            s.options.stopOptionCodes = true;
        } else if (a == "--abort-connection") {
            if (!value(v) || !parseUnsigned(v, n) || n > 3) return false;
            s.options.abortConnectionOption = static_cast<int16_t>(n);
        } else if (a == "--limit-faults") {
            s.options.limitFaults = true;
        } else if (a == "--heartbeat") {
            if (!value(v) || !parseUnsigned(v, n) || n > 65535) return false;
            s.options.heartbeatMs = static_cast<uint16_t>(n);
        } else if (a == "--strict-reset") {
            s.options.strictReset = true;
        } else if (a == "--strict-switch-on") {
            s.options.switchOnFromDisabled = false;
        } else if (a == "--silent") {
            s.options.silent = true;
        } else if (a == "--delay") {
            if (!value(v) || !parseUnsigned(v, n)) return false;
            s.options.replyDelayMs = static_cast<uint32_t>(n);
        } else if (a == "--abort") {
            if (!value(v)) return false;
            const std::string option = v;
            // For "6064.0=08000021" the part before the equals sign is the object, split at the
            // dot into index 0x6064 and sub-index 0, and the part after it is the code 0x08000021.
            const size_t eq = option.find('=');
            const std::string obj = option.substr(0, eq);
            const size_t dot = obj.find('.');
            unsigned long index = 0, sub = 0, code = 0;
            // The missing equals sign has to be tested first: the short circuit then keeps eq + 1
            // from being computed on npos, which would wrap to 0 and read the whole option as the
            // code.
            if (eq == std::string::npos || !parseUnsigned(obj.substr(0, dot), index, 16) || index > 0xFFFF ||
                (dot != std::string::npos && (!parseUnsigned(obj.substr(dot + 1), sub, 16) || sub > 0xFF)) ||
                !parseUnsigned(option.substr(eq + 1), code, 16) || code > 0xFFFFFFFFul) {
                std::fprintf(stderr, "bad --abort \"%s\" (e.g. 6064.0=08000021)\n", v);
                return false;
            }
            // Sub-index -1 records that none was named, which keeps "6064" distinct from "6064.0".
            s.options.aborts.push_back({static_cast<uint16_t>(index), dot == std::string::npos ? -1 : static_cast<int>(sub),
                                static_cast<uint32_t>(code)});
        } else if (a == "--drop") {
            if (!value(v) || !parseNumber(v, s.options.dropFraction) || s.options.dropFraction < 0 ||
                s.options.dropFraction > 1)
                return false;
        } else if (a == "--fault") {
            if (!value(v)) return false;
            const std::string option = v;
            const size_t at = option.find('@');
            unsigned long code = 0, ms = 0;
            // "2310@1000" gives code 0x2310 and 1000 ms. Without the @ part ms stays 0, so the
            // fault is raised in the first pass of main's loop.
            if (!parseUnsigned(option.substr(0, at), code, 16) || code > 0xFFFF ||
                (at != std::string::npos && !parseUnsigned(option.substr(at + 1), ms))) {
                std::fprintf(stderr, "bad --fault \"%s\" (e.g. 2310@1000)\n", v);
                return false;
            }
            s.faultCode = static_cast<long>(code);
            s.faultAfterMs = static_cast<unsigned>(ms);
        } else if (a == "--stop-heartbeat") {
            if (!value(v) || !parseUnsigned(v, n)) return false;
            s.stopHeartbeatMs = static_cast<long>(n);
        } else if (a == "--duration") {
            if (!value(v) || !parseNumber(v, s.durationS) || s.durationS < 0) return false;
        } else if (a == "--record") {
            if (!value(v)) return false;
            s.recordFile = v;
        } else if (a == "--verbose" || a == "-v") {
            s.verbose = true;
        } else if (a == "--quiet" || a == "-q") {
            s.quiet = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
            return false;
        }
    }
    // The default is added only after parsing, since --nodes appends and would otherwise keep node
    // 1 in the list.
    if (s.nodes.empty()) s.nodes.push_back(1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parse(argc, argv, s)) return 2;
    // Precedence is set by these two lines: --bus overwrites the environment, an existing
    // CONTROLCAN_BUS is kept otherwise, and udp applies when neither is there.
    if (!s.bus.empty()) setenv("CONTROLCAN_BUS", s.bus.c_str(), 1);
    if (!std::getenv("CONTROLCAN_BUS")) setenv("CONTROLCAN_BUS", "udp", 1);
    if (!s.interface.empty()) setenv("CONTROLCAN_SOCKETCAN_IF", s.interface.c_str(), 1);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::vector<std::unique_ptr<sim::SimDrive>> drives;
    for (uint8_t id : s.nodes) drives.emplace_back(new sim::SimDrive(id, s.options));
    // Exit code 1 stands for a bus or record file that cannot be used, as opposed to 2 for bad
    // arguments.
    const std::string problem = standin::backendProblem();
    if (!problem.empty()) {
        std::fprintf(stderr, "korbex-drive-sim: %s bus: %s\n", standin::backendName().c_str(), problem.c_str());
        return 1;
    }
    if (!s.quiet) {
        std::printf("korbex-drive-sim: %zu drive(s) on the %s bus:", drives.size(), standin::backendName().c_str());
        for (uint8_t id : s.nodes) std::printf(" %u", id);
        std::printf("\n");
        // Stdout is block buffered when it goes to a pipe or file; the flush lets a program
        // waiting for this line see it at once.
        std::fflush(stdout);
    }

    std::FILE* record = s.recordFile.empty() ? nullptr : std::fopen(s.recordFile.c_str(), "w");
    // A null record is normal when no file was named, so only the combination with a name is an
    // error.
    if (!s.recordFile.empty() && !record) {
        std::fprintf(stderr, "korbex-drive-sim: cannot write %s\n", s.recordFile.c_str());
        return 1;
    }
    // The steady clock keeps the fault, heartbeat and duration times unaffected by changes of the
    // system time.
    const auto start = std::chrono::steady_clock::now();
    // Events that were not requested start out as done, so the loop needs no separate test for the
    // -1 values.
    bool faultDone = s.faultCode < 0, heartbeatDone = s.stopHeartbeatMs < 0;
    while (!stopRequested) {
        // The sleep sets the resolution of all timed actions: a fault due at 1000 ms is raised in
        // the first pass that finds at least 1000 ms elapsed, typically up to about 20 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A kernel interface that went down (or bus-off) is taken again once
        // it is back, as the library's driver reconnects its adapter.
        if (standin::backendLost()) standin::reconnectBackend();
        const double elapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!faultDone && elapsedMs >= s.faultAfterMs) {
            for (auto& d : drives) d->raiseFault(static_cast<uint16_t>(s.faultCode));
            faultDone = true;
        }
        if (!heartbeatDone && elapsedMs >= s.stopHeartbeatMs) {
            for (auto& d : drives) d->setHeartbeatStopped(true);
            heartbeatDone = true;
        }
        // The record file gets every event, while the console leaves out frames unless --verbose
        // is given, and --quiet overrides --verbose. Output is grouped by drive within a pass, so
        // lines of different drives are not in strict time order.
        for (auto& d : drives) {
            for (const sim::Event& e : d->takeRecord()) {
                const bool frame = e.kind == sim::Event::Kind::Received || e.kind == sim::Event::Kind::Sent;
                if (record) std::fprintf(record, "node %u %s\n", d->nodeId(), e.describe().c_str());
                if (!s.quiet && (s.verbose || !frame)) std::printf("node %u %s\n", d->nodeId(), e.describe().c_str());
            }
        }
        std::fflush(stdout);
        // Tested after the events are written, so the last pass still reaches the console and the
        // record.
        if (s.durationS > 0 && elapsedMs >= s.durationS * 1000) break;
    }
    drives.clear();
    if (record) std::fclose(record);
    return 0;
}
