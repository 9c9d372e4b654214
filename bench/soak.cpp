// A long run: other nodes' mixed traffic, SYNC at 1 ms from the master and
// an SDO read every 10 ms from simulated drives; memory once a minute.
//
//   bench_soak [minutes, default 10] [frames/s, default 20000] [drives, default 2]
//
// Each minute: resident memory, frames flooded, reads and failed reads, SYNC
// periods missed as the bus saw them, frames the bus dropped. At the end the
// memory slope after the first minute (least squares, kB/min) and the totals.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "controlcan/standin.h"
#include "korbex.h"
#include "support/process_stats.h"
#include "traffic.h"

namespace {

using namespace traffic;

// SYNC gaps counted as they come, so that the run keeps no growing record.
// As the bus's watcher sees them, and as the library hands them to the
// adapter (send callback, on the alarm thread).
struct SyncGaps {
    std::atomic<long> missed{0};
    std::atomic<long> seen{0};
    Clock::time_point last{};  // one thread at a time

    void at(Clock::time_point now) {
        if (seen.fetch_add(1) > 0) {
            const double us = std::chrono::duration<double, std::micro>(now - last).count();
            if (us >= 1500) missed += std::lround(us / 1000.0) - 1;
        }
        last = now;
    }
};
SyncGaps onBus, sentByLibrary;

void sent(const CanFrame* f) {
    if (f->cobId == 0x080 && !f->rtr) sentByLibrary.at(Clock::now());
}

double slopePerMinute(const std::vector<double>& y) {
    // Least squares over the samples of minutes 1.. (the first one left out).
    if (y.size() < 3) return 0;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 1; i < y.size(); ++i) {
        const double x = static_cast<double>(i);
        n += 1;
        sx += x;
        sy += y[i];
        sxx += x * x;
        sxy += x * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

}  // namespace

int main(int argc, char** argv) {
    LoadArgs args{10.0, 20000.0, 2};
    if (!prepareLoad(argc, argv, "minutes", args)) return 2;
    const double minutes = args.length, rate = args.rate;
    const int drives = args.drives;

    standin::Participant watcher([](const standin::BusFrame& f) {
        if (f.id == 0x080 && !f.rtr && !f.ext) onBus.at(Clock::now());
    });
    watcher.acceptOnly({0x080});
    standin::Participant flooder([](const standin::BusFrame&) {});
    setSendDataCallBack(sent);
    if (!initDLL(1000)) {
        std::fprintf(stderr, "initDLL failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writeLocal<uint32_t>(0x1006, 0, 1000);
    writeLocal<uint32_t>(0x1005, 0, 0x40000080u);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0};
    std::thread flood([&] { floodUntil(flooder, rate, drives, stop, flooded); });
    std::atomic<long> reads{0}, failed{0};
    std::thread reader([&] {
        auto next = Clock::now();
        for (unsigned i = 0; !stop.load(); ++i) {
            uint32_t value = 0;
            const uint8_t node = static_cast<uint8_t>(1 + i % static_cast<unsigned>(drives));
            const bool ok = readSDO(node, 0x1018, 1, 0x07, &value, sizeof value, 500) == 1 && value == 0xEEEE;
            ++reads;
            failed += ok ? 0 : 1;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });

    std::printf("soak: %.1f min, %.0f frames/s of mixed traffic, SYNC 1 ms, a read every 10 ms, %d drives\n", minutes,
                rate, drives);
    std::printf("%6s %10s %12s %8s %7s %22s %10s\n", "minute", "RSS kB", "flooded", "reads", "failed",
                "SYNC missed bus/sent", "dropped");
    std::vector<double> rss{static_cast<double>(procstats::rssKb())};
    std::printf("%6d %10.0f\n", 0, rss.back());
    const auto start = Clock::now();
    const int whole = static_cast<int>(minutes * 60);
    for (int s = 1; s <= whole; ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        if (s % 60 != 0 && s != whole) continue;
        rss.push_back(static_cast<double>(procstats::rssKb()));
        const standin::BusStatistics b = standin::busStatistics();
        std::printf("%6.1f %10.0f %12llu %8ld %7ld %14ld / %5ld %10llu\n", s / 60.0, rss.back(),
                    static_cast<unsigned long long>(flooded.load()), reads.load(), failed.load(), onBus.missed.load(),
                    sentByLibrary.missed.load(),
                    static_cast<unsigned long long>(b.adapterReceiveOverruns + b.participantReceiveOverruns));
        std::fflush(stdout);
    }
    stop = true;
    flood.join();
    reader.join();
    writeLocal<uint32_t>(0x1005, 0, 0x80u);
    freeDLL();
    bench::report("memory_slope", slopePerMinute(rss), "kB/min");
    bench::report("reads_failed", double(failed.load()), "reads");
    bench::report("sync_missed.bus", double(onBus.missed.load()), "periods");
    bench::report("sync_missed.sent", double(sentByLibrary.missed.load()), "periods");
    std::printf("memory slope after the first minute: %.1f kB/min; reads failed %ld of %ld; SYNC periods missed %ld "
                "on the bus, %ld as sent, of %ld\n",
                slopePerMinute(rss), failed.load(), reads.load(), onBus.missed.load(), sentByLibrary.missed.load(),
                sentByLibrary.seen.load());
    return 0;
}
