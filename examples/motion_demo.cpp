// Moves one drive twice through the motion layer and prints its progress as
// the host sees it: a profile position move (the drive plans), then a cyclic
// synchronous position move back (the library plans, SYNC every 2 ms).
//
//   motion_demo [nodeId [bitRateKbit [traceBase]]]   default: node 1 at 500 kbit/s
//
// With traceBase (e.g. build/motion_demo) it records demanded and actual
// position and velocity every millisecond of both moves into
// traceBase.csv and draws them into traceBase.png (with gnuplot).
//
// With the adapter stand-in and no settings this runs on its embedded
// simulated drive.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korbex.h"
#include "tools/korbex/trace.h"

namespace {

constexpr int32_t kTimeoutMs = 300;

bool targetReached(int32_t node) { return (getStatusWord(static_cast<uint8_t>(node), kTimeoutMs) & 0x0400u) != 0; }

// Prints position and velocity every 100 ms until the drive stands at
// target (and, in profile mode, reports it reached), or gives up after
// limitMs.
bool follow(int32_t node, int32_t target, bool profileMode, int limitMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const int32_t pos = tav_getPosition(node);
        const int32_t vel = tav_getVelocity(node);
        std::printf("  %6lld ms  position %8d  velocity %7d\n", static_cast<long long>(ms), pos, vel);
        if (pos == target && vel == 0 && (!profileMode || targetReached(node))) return true;
        if (ms > limitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}


}  // namespace

int main(int argc, char** argv) {
    const int32_t node = argc > 1 ? std::atoi(argv[1]) : 1;
    const int32_t bitRate = argc > 2 ? std::atoi(argv[2]) : 500;

    if (!tav_initDLL(bitRate)) {
        std::printf("cannot open the CAN adapter (error %d)\n", tav_getLastError());
        return 1;
    }
    if (!tav_getHeartBeat(node, 1000)) {
        std::printf("node %d does not answer\n", node);
        tav_freeDLL();
        return 1;
    }
    std::printf("node %d: \"%s\"", node, tav_getDeviceName(node, kTimeoutMs));
    std::printf(", vendor 0x%08X, device type 0x%08X\n", tav_getVendorID(node, kTimeoutMs),
                tav_getDeviceType(node, kTimeoutMs));
    if (!tav_setEnabled(node, true, kTimeoutMs)) {
        std::printf("cannot switch the drive on (error %d)\n", tav_getLastError());
        tav_freeDLL();
        return 1;
    }

    const std::string traceBase = argc > 3 ? argv[3] : "";
    korbex_tool::Tracer recorder(node, kTimeoutMs);
    if (!traceBase.empty()) recorder.start();

    bool ok = true;
    const int32_t far = 20000;
    std::printf("profile position move to %d\n", far);
    if (!tav_profilePositionControl(node, far, 20000, 50000, 50000, false, false, true)) {
        std::printf("the drive refused the move (error %d)\n", tav_getLastError());
        ok = false;
    } else if (!follow(node, far, true, 10000)) {
        std::printf("the drive did not reach %d\n", far);
        ok = false;
    }

    if (ok) {
        std::printf("cyclic synchronous position move back to 0, SYNC every 2 ms\n");
        tav_syncPositionControl(node, 0, 20000, 50000, 50000, 2, true, false);
        if (!follow(node, 0, false, 10000)) {
            std::printf("the drive did not return to 0\n");
            ok = false;
        }
    }

    tav_stopControl(node);
    if (!traceBase.empty()) {
        const std::vector<korbex_tool::TraceSample> samples = recorder.stop();
        const std::string csv = traceBase + ".csv", png = traceBase + ".png";
        std::string error;
        if (!korbex_tool::writeTraceCsv(csv, samples)) {
            std::printf("cannot write %s\n", csv.c_str());
        } else if (!korbex_tool::plotTrace(csv, png, "motion_demo: profile position move, then cyclic synchronous position move", error)) {
            std::printf("trace in %s, no plot: %s\n", csv.c_str(), error.c_str());
        } else {
            std::printf("trace in %s, plot in %s\n", csv.c_str(), png.c_str());
        }
    }
    tav_freeDLL();
    std::printf(ok ? "done\n" : "failed\n");
    return ok ? 0 : 1;
}
