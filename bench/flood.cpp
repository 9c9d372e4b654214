// The library under a flood of other nodes' traffic on the virtual bus:
// simulated drives on the bus, SYNC at 1 ms from the master, blocking SDO
// reads going on, and a participant sending mixed traffic at a fixed rate.
//
//   bench_flood [seconds, default 10] [frames/s, default 100000] [drives, default 20]
//
// Mixed traffic: PDOs and heartbeats of nodes that are not there, extended
// frames and remote requests on free identifiers; nothing addressed to the
// master or the drives, so the figures show the bus, not a protocol fault.
// Reports SYNC periods missed (as the bus and as the library see them), the
// reads' latency (p50/p99/max) and how many returned later than their
// time-out + 10 ms, and what the bus dropped for participants that fell behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "canopen/od.h"
#include "controlcan/standin.h"
#include "frame/port.h"
#include "korbex.h"
#include "master/test_master.h"
#include "traffic.h"

namespace {

using namespace traffic;

standin::Participant* flooder = nullptr;
std::mutex stampMutex;
std::vector<Clock::time_point> syncOnBus, syncSent;

void sentByLibrary(const CanFrame* f) {
    if (f->cobId != 0x080 || f->rtr) return;
    std::lock_guard<std::mutex> g(stampMutex);
    syncSent.push_back(Clock::now());
}

void printBusCounters() {
    const standin::BusStatistics s = standin::busStatistics();
    std::printf("bus: %llu frames; receive overruns: adapter %llu, participants %llu; transmit refused: adapter %llu, "
                "participants %llu\n",
                static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.adapterReceiveOverruns),
                static_cast<unsigned long long>(s.participantReceiveOverruns),
                static_cast<unsigned long long>(s.adapterTransmitRefused),
                static_cast<unsigned long long>(s.participantTransmitDropped));
}

// One run: SYNC at 1 ms and reads for the given time, with the flood at the
// given rate (0: none); prints its figures.
void runPhase(double rate, double seconds, int drives) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0};
    std::thread flood([&] { floodUntil(*flooder, rate, drives, stop, flooded); });

    const int32_t timeoutMs = 500;
    std::vector<double> readUs;
    long failed = 0, late = 0;
    std::thread reader([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            const uint8_t node = static_cast<uint8_t>(1 + i % static_cast<unsigned>(drives));
            uint32_t value = 0;
            const auto t0 = Clock::now();
            const int32_t ok = readSDO(node, 0x1018, 1, 0x07, &value, sizeof value, timeoutMs);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            readUs.push_back(us);
            if (!ok || value != 0xEEEE) ++failed;
            if (us > (timeoutMs + 10) * 1000.0) ++late;
        }
    });

    {
        std::lock_guard<std::mutex> g(stampMutex);
        syncOnBus.clear();
        syncSent.clear();
    }
    writeLocal<uint32_t>(0x1006, 0, 1000);
    writeLocal<uint32_t>(0x1005, 0, 0x40000080u);
    const auto begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const auto ended = Clock::now();
    writeLocal<uint32_t>(0x1005, 0, 0x80u);
    flood.join();
    reader.join();
    const double ran = std::chrono::duration<double>(ended - begun).count();

    Gaps bus, sent;
    {
        std::lock_guard<std::mutex> g(stampMutex);
        bus = gapsOf(syncOnBus, 1000.0);
        sent = gapsOf(syncSent, 1000.0);
    }
    std::sort(readUs.begin(), readUs.end());
    auto pct = [&](double p) {
        return readUs.empty() ? 0.0 : readUs[std::min(readUs.size() - 1, static_cast<size_t>(p * readUs.size()))];
    };
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    std::printf("-- %.0f frames/s flooded, load average %.2f\n", static_cast<double>(flooded.load()) / ran, load);
    std::printf("SYNC 1 ms on the bus:       %7zu frames, %6ld periods missed, longest gap %9.1f us\n", bus.frames,
                bus.missed, bus.maxGapUs);
    std::printf("SYNC 1 ms sent by library:  %7zu frames, %6ld periods missed, longest gap %9.1f us\n", sent.frames,
                sent.missed, sent.maxGapUs);
    std::printf("readSDO (time-out %d ms):   %7zu reads, %ld failed, %ld later than time-out + 10 ms; "
                "p50 %.0f us, p99 %.0f us, max %.0f us\n",
                timeoutMs, readUs.size(), failed, late, pct(0.5), pct(0.99), readUs.empty() ? 0.0 : readUs.back());
    printBusCounters();
    // The flooded run against the one without, as its reference.
    const std::string ref = rate > 0 ? "" : ".ref";
    bench::report("sync_missed.bus" + ref, double(bus.missed), "periods");
    bench::report("sync_missed.sent" + ref, double(sent.missed), "periods");
    bench::report("read.p50" + ref, pct(0.5), "us");
    bench::report("read.p99" + ref, pct(0.99), "us");
    bench::report("reads_failed" + ref, double(failed), "reads");
    if (rate > 0) bench::report("flooded", static_cast<double>(flooded.load()) / ran, "frames/s");
}

}  // namespace

int main(int argc, char** argv) {
    LoadArgs args{10.0, 100000.0, 20};
    if (!prepareLoad(argc, argv, "seconds", args)) return 2;
    const double seconds = args.length, rate = args.rate;
    const int drives = args.drives;

    standin::Participant watcher([](const standin::BusFrame& f) {
        if (f.id != 0x080 || f.rtr || f.ext) return;
        std::lock_guard<std::mutex> g(stampMutex);
        syncOnBus.push_back(Clock::now());
    });
    standin::Participant flooding([](const standin::BusFrame&) {});
    flooder = &flooding;
    setSendDataCallBack(sentByLibrary);
    if (!initDLL(1000)) {
        std::fprintf(stderr, "initDLL failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the drives' boot after the master's reset

    std::printf("flood: %d drives, %.0f frames/s asked, %.1f s per run; first a run without the flood for reference\n",
                drives, rate, seconds);
    runPhase(0, seconds, drives);
    runPhase(rate, seconds, drives);
    freeDLL();
    return 0;
}
