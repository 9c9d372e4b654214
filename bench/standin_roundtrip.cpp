// Costs of the adapter stand-in and the life cycle:
//  - a raw frame round trip adapter -> echoing participant -> adapter through
//    the driver calls (canSend_driver, then canReceive_driver polling), the
//    part of every SDO exchange that the bus itself adds;
//  - initDLL and freeDLL times (freeDLL waits for the receive thread).
//
//   bench_standin_roundtrip [round trips, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "bench/report.h"
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place, so sample order is lost, and needs at least one value
// because it indexes from size() - 1. limit is read only when target is given.
void report(const char* label, const char* figure, std::vector<double>& us, const char* target = nullptr,
            double limit = 0) {
    std::sort(us.begin(), us.end());
    // The index is cut down to a whole number: with 50 samples, 0.99 * 49 = 48.51 picks element
    // 48, the second largest.
    auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
    std::printf("%-34s median %8.1f us  p90 %8.1f  p99 %8.1f  max %9.1f", label, at(0.5), at(0.9), at(0.99),
                us.back());
    // Only the median is held against the limit; a slow p99 or max still counts as met.
    if (target) std::printf("  %s: %s", target, at(0.5) < limit ? "met" : "MISSED");
    std::printf("\n");
    bench::report(std::string(figure) + ".p50", at(0.5), "us");
    bench::report(std::string(figure) + ".p99", at(0.99), "us");
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    // Also catches text that atoi turns into 0, and keeps the sample vector from being empty.
    if (count < 100) count = 100;
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    std::freopen("/dev/null", "w", stderr);  // the driver's log lines

    // Declared before it is filled because the callback captures echo by reference and replies
    // through it; the first 0x601 frame is sent only later, in the timed loop.
    std::unique_ptr<standin::Participant> echo;
    echo = std::make_unique<standin::Participant>([&](const standin::BusFrame& f) {
        if (f.id != 0x601) return;
        standin::BusFrame reply = f;
        reply.id = 0x581;
        echo->send(reply);
    });

    BoardDescriptor board{"1", "500"};
    if (canOpen_driver(&board) != 1) {
        std::printf("canOpen_driver failed\n");
        return 1;
    }
    std::vector<double> rtt;
    rtt.reserve(count);
    CanFrame request{0x601, 0, 8, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}};
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (canSend_driver(1, &request) != 0) {
            std::printf("canSend_driver failed\n");
            return 1;
        }
        CanFrame reply{};
        // Polls without sleeping, so no thread wake-up is added to the measured time. The id is
        // looked at only after a successful receive, and frames with other ids are dropped.
        while (canReceive_driver(1, &reply) != 0 || reply.cobId != 0x581) {
        }
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    canClose_driver(1);
    std::printf("stand-in, %d round trips on the virtual bus\n", count);
    report("driver round trip (frame + echo)", "roundtrip", rtt, "target < 25", 25);

    std::vector<double> init, fini;
    for (int i = 0; i < 50; ++i) {
        auto t0 = Clock::now();
        if (!initDLL(500)) {
            std::printf("initDLL failed\n");
            return 1;
        }
        // One time stamp ends the initDLL interval and starts the freeDLL one.
        auto t1 = Clock::now();
        freeDLL();
        auto t2 = Clock::now();
        init.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        fini.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    report("initDLL", "initDLL", init);
    report("freeDLL (receive thread stop)", "freeDLL", fini, "target < 5000", 5000);
    // A missed target is only printed; the exit code is 1 just for failed driver or library calls.
    return 0;
}
