// A long run of the whole library on the virtual bus, to see whether
// anything is lost, falls behind or grows: one simulated drive, a
// participant sending mixed traffic, SYNC every millisecond, a read every
// 10 ms and, in the 64-bit build, a cyclic synchronous position motion back
// and forth (its SYNC is the millisecond SYNC).
//
//   bench_soak [seconds, default 600] [frames/s, default 20000] [csv, default soak.csv]
//
// Reports frames lost (sent by the participant, not seen by the library),
// reads failed, SYNC periods missed (on the bus, and as the library sent
// them), resident memory (VmRSS) and heap in use
// at each minute (each 10 s for runs under five minutes) and the slope of
// both after the first minute. The CSV holds, per second: memory, heap,
// SYNC frames, periods missed and the latest SYNC; a PNG of it is drawn
// with gnuplot when there is one.
#include <malloc.h>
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
#ifdef KORBEX_WITH_MOTION
#include "motion/calcu_thread.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kNode = 1;
constexpr uint16_t kFloodBase = 0x190;  // TPDO 1 of absent nodes 16..

std::atomic<uint64_t> floodSeen{0}, floodSent{0};

void receivedByLibrary(const CanFrame* f) {
    if (f->cobId >= kFloodBase && f->cobId < kFloodBase + 0x60 && f->len == 8) floodSeen.fetch_add(1, std::memory_order_relaxed);
}

// SYNC as it appears on the bus: count, periods missed and the latest gap
// beyond the period, per reporting interval; nothing kept per frame.
struct SyncWatch {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> missed{0};
    std::atomic<int64_t> worstLateUs{0};  // since the last take
    std::atomic<int64_t> lastNs{0};
    std::atomic<bool> on{false};

    void seen() {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        const int64_t last = lastNs.exchange(now);
        frames.fetch_add(1, std::memory_order_relaxed);
        if (!on.load() || last == 0) return;
        const double gapUs = static_cast<double>(now - last) / 1000.0;
        if (gapUs >= 1500) missed.fetch_add(static_cast<uint64_t>(std::lround(gapUs / 1000.0) - 1));
        const int64_t late = static_cast<int64_t>(gapUs) - 1000;
        int64_t w = worstLateUs.load();
        while (late > w && !worstLateUs.compare_exchange_weak(w, late)) {
        }
    }
};
SyncWatch sync;      // as the bus carries it
SyncWatch syncSent;  // as the library hands it to the adapter (alarm thread)

void sentByLibrary(const CanFrame* f) {
    if (f->cobId == 0x080 && !f->rtr) syncSent.seen();
}

standin::BusFrame floodFrame(uint64_t n) {
    uint64_t r = n * 0x9E3779B97F4A7C15ull;
    r ^= r >> 29;
    standin::BusFrame f;
    f.id = kFloodBase + static_cast<uint32_t>(r % 0x60);
    f.len = 8;
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(r >> (8 * i));
    return f;
}

long heapKb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Least-squares slope of y over t (seconds), in units per minute.
double slopePerMinute(const std::vector<double>& t, const std::vector<double>& y) {
    const size_t n = t.size();
    if (n < 2) return 0;
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (size_t i = 0; i < n; ++i) {
        st += t[i];
        sy += y[i];
        stt += t[i] * t[i];
        sty += t[i] * y[i];
    }
    const double d = n * stt - st * st;
    return d == 0 ? 0 : (n * sty - st * sy) / d * 60.0;
}

void plot(const std::string& csv) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
        std::printf("no gnuplot: no plot of %s\n", csv.c_str());
        return;
    }
    const std::string png = csv.substr(0, csv.rfind('.')) + ".png";
    const std::string script = csv + ".gp";
    if (FILE* g = std::fopen(script.c_str(), "w")) {
        std::fprintf(g,
                     "set terminal png size 1000,600\nset output '%s'\nset datafile separator ','\n"
                     "set title 'soak: memory and SYNC lateness'\nset xlabel 'time (s)'\n"
                     "set ylabel 'kB'\nset y2label 'SYNC lateness (us)'\nset y2tics\nset ytics nomirror\n"
                     "set key left top\n"
                     "plot '%s' using 1:2 skip 1 with lines title 'VmRSS (kB)', "
                     "'' using 1:3 skip 1 with lines title 'heap in use (kB)', "
                     "'' using 1:6 skip 1 axes x1y2 with impulses title 'worst SYNC lateness (us)'\n",
                     png.c_str(), csv.c_str());
        std::fclose(g);
        if (std::system(("gnuplot '" + script + "'").c_str()) == 0) std::printf("plot: %s\n", png.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const double rate = argc > 2 ? std::atof(argv[2]) : 20000.0;
    const std::string csvPath = argc > 3 ? argv[3] : "soak.csv";
    if (!(seconds >= 10) || !(rate >= 0) || rate > 1e6) {
        std::fprintf(stderr, "usage: %s [seconds >= 10] [frames/s] [csv]\n", argv[0]);
        return 2;
    }
    setenv("CONTROLCAN_SIM_NODES", "1", 1);
    FILE* csv = std::fopen(csvPath.c_str(), "w");
    if (!csv) {
        std::fprintf(stderr, "cannot write %s\n", csvPath.c_str());
        return 1;
    }
    std::fprintf(csv, "seconds,vmrss_kb,heap_kb,sync_frames,sync_missed,sync_worst_late_us,sync_missed_as_sent\n");

    standin::Participant watcher([](const standin::BusFrame& f) {
        if (f.id == 0x080 && !f.rtr && !f.ext) sync.seen();
    });
    watcher.acceptOnly({0x080});
    standin::Participant flooder([](const standin::BusFrame&) {});
    setReceiveDataCallBack(receivedByLibrary);
    setSendDataCallBack(sentByLibrary);
#ifdef KORBEX_WITH_MOTION
    const bool started = tav_initDLL(1000);
#else
    const bool started = initDLL(1000);
#endif
    if (!started) {
        std::fprintf(stderr, "initDLL failed\n");
        return 1;
    }
    uint32_t v = 0;
    for (int i = 0; i < 100 && readSDO(kNode, 0x1018, 1, 0x07, &v, 4, 100) != 1; ++i) {
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, readsFailed{0}, motions{0}, motionsFailed{0};
    // The host thread: a read every 10 ms and, with the motion layer, the
    // next motion when one has ended (one thread for every SDO transfer).
    std::thread host([&] {
#ifdef KORBEX_WITH_MOTION
        bool enabled = tav_setEnabled(kNode, true, 500);
        int32_t target = 40000;
        bool first = true;
#else
        const uint32_t cycle = 1000, cob = 0x40000080u;
        writeLocalData(0x1006, 0, &cycle, 4);
        writeLocalData(0x1005, 0, &cob, 4);
#endif
        auto next = Clock::now();
        while (!stop.load()) {
            uint32_t value = 0;
            ++reads;
            if (readSDO(kNode, 0x1018, 1, 0x07, &value, 4, 100) != 1 || value != 0xEEEE) ++readsFailed;
#ifdef KORBEX_WITH_MOTION
            if (enabled && !CalcuThread::instance().isRunning()) {
                // 1 ms set-points on the master's 1 ms SYNC; about 2.5 s each way.
                tav_syncPositionControl(kNode, target, 20000, 40000, 40000, 1, true, !first);
                first = false;
                target = -target;
                ++motions;
                if (!CalcuThread::instance().isRunning()) ++motionsFailed;
            } else if (!enabled) {
                enabled = tav_setEnabled(kNode, true, 500);
            }
#endif
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    std::thread flood([&] {
        const double perMs = rate / 1000.0;
        double owed = 0;
        uint64_t n = 0;
        auto next = Clock::now();
        while (!stop.load()) {
            owed += perMs;
            for (; owed >= 1; owed -= 1) flooder.send(floodFrame(n++));
            floodSent = n;
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // SYNC set up
    // Counted from here; a frame in flight at this moment may count as lost.
    const uint64_t floodSentAtStart = floodSent.load(), floodSeenAtStart = floodSeen.load();
    const standin::BusStatistics busAtStart = standin::busStatistics();
    for (SyncWatch* w : {&sync, &syncSent}) {
        w->missed = 0;
        w->worstLateUs = 0;
        w->on = true;
    }
    const uint64_t syncAtStart = sync.frames.load();

    const int printEvery = seconds < 300 ? 10 : 60;
    std::printf("soak: %.0f s, %.0f frames/s, SYNC 1 ms, a read every 10 ms%s\n", seconds, rate,
#ifdef KORBEX_WITH_MOTION
                ", cyclic synchronous position motion back and forth"
#else
                ""
#endif
    );
    // Taken whole before the run, so that the figures themselves do not grow the heap.
    std::vector<double> ts, rss, heap;
    ts.reserve(static_cast<size_t>(seconds) + 1);
    rss.reserve(ts.capacity());
    heap.reserve(ts.capacity());
    const auto begun = Clock::now();
    int64_t worstLate = 0;
    for (int s = 1; s <= static_cast<int>(seconds); ++s) {
        std::this_thread::sleep_until(begun + std::chrono::seconds(s));
        const long r = procstats::rssKb(), h = heapKb();
        const int64_t late = sync.worstLateUs.exchange(0);
        worstLate = std::max(worstLate, late);
        syncSent.worstLateUs = 0;
        std::fprintf(csv, "%d,%ld,%ld,%llu,%llu,%lld,%llu\n", s, r, h,
                     static_cast<unsigned long long>(sync.frames.load() - syncAtStart),
                     static_cast<unsigned long long>(sync.missed.load()), static_cast<long long>(late),
                     static_cast<unsigned long long>(syncSent.missed.load()));
        std::fflush(csv);
        ts.push_back(s);
        rss.push_back(static_cast<double>(r));
        heap.push_back(static_cast<double>(h));
        if (s % printEvery == 0)
            std::printf("%5d s  VmRSS %7ld kB  heap %7ld kB  SYNC missed %llu (as sent %llu)  reads %llu failed %llu\n",
                        s, r, h, static_cast<unsigned long long>(sync.missed.load()),
                        static_cast<unsigned long long>(syncSent.missed.load()),
                        static_cast<unsigned long long>(reads.load()), static_cast<unsigned long long>(readsFailed.load()));
        std::fflush(stdout);
    }
    sync.on = false;
    syncSent.on = false;
    stop = true;
    flood.join();
    host.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last frames in flight
    const standin::BusStatistics bus = standin::busStatistics();
#ifdef KORBEX_WITH_MOTION
    tav_stopControl(kNode);
    tav_freeDLL();
#else
    const uint32_t off = 0x80;
    writeLocalData(0x1005, 0, &off, 4);
    freeDLL();
#endif
    std::fclose(csv);

    // Frames lost: flood frames sent during the run that the library did not see.
    const uint64_t sent = floodSent.load() - floodSentAtStart;
    const uint64_t seen = floodSeen.load() - floodSeenAtStart;
    const uint64_t lost = sent > seen ? sent - seen : 0;
    const double ran = std::chrono::duration<double>(Clock::now() - begun).count();
    const uint64_t lostAdapter = bus.adapterReceiveOverruns - busAtStart.adapterReceiveOverruns;
    const uint64_t lostParticipants = bus.participantReceiveOverruns - busAtStart.participantReceiveOverruns;
    const uint64_t dropped = bus.participantTransmitDropped - busAtStart.participantTransmitDropped;

    // Slopes after the first minute (after the first sixth of a shorter run).
    const double from = seconds >= 120 ? 60.0 : seconds / 6.0;
    std::vector<double> t2, r2, h2;
    for (size_t i = 0; i < ts.size(); ++i)
        if (ts[i] > from) {
            t2.push_back(ts[i]);
            r2.push_back(rss[i]);
            h2.push_back(heap[i]);
        }
    const double rssSlope = slopePerMinute(t2, r2), heapSlope = slopePerMinute(t2, h2);
    // SYNC lateness depends on what else the machine runs: the load beside it.
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%*f %lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    std::printf("load average over the last 5 minutes: %.2f on %u cores\n", load, std::thread::hardware_concurrency());
    std::printf("flood frames sent %llu (%.0f/s), seen by the library %llu, lost %llu; bus: adapter overruns %llu, "
                "participant overruns %llu, dropped at send %llu\n",
                static_cast<unsigned long long>(sent), static_cast<double>(sent) / ran,
                static_cast<unsigned long long>(seen), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(lostAdapter), static_cast<unsigned long long>(lostParticipants),
                static_cast<unsigned long long>(dropped));
    std::printf("memory after %.0f s: VmRSS %+.1f kB/min, heap %+.1f kB/min (VmRSS %.0f -> %.0f kB)\n", from,
                rssSlope, heapSlope, rss.empty() ? 0.0 : rss.front(), rss.empty() ? 0.0 : rss.back());
    bench::report("soak.frames_lost", static_cast<double>(lost), "frames");
    bench::report("soak.bus_overruns", static_cast<double>(lostAdapter + lostParticipants + dropped), "frames");
    bench::report("soak.reads", static_cast<double>(reads.load()), "reads");
    bench::report("soak.reads_failed", static_cast<double>(readsFailed.load()), "reads");
    bench::report("soak.sync_frames", static_cast<double>(sync.frames.load() - syncAtStart), "frames");
    bench::report("soak.sync_missed", static_cast<double>(sync.missed.load()), "periods");
    bench::report("soak.sync_missed_as_sent", static_cast<double>(syncSent.missed.load()), "periods");
    bench::report("soak.sync_worst_late", static_cast<double>(worstLate), "us");
#ifdef KORBEX_WITH_MOTION
    bench::report("soak.motions", static_cast<double>(motions.load()), "motions");
    bench::report("soak.motions_failed", static_cast<double>(motionsFailed.load()), "motions");
#endif
    bench::report("soak.vmrss_start", rss.empty() ? 0.0 : rss.front(), "kB");
    bench::report("soak.vmrss_end", rss.empty() ? 0.0 : rss.back(), "kB");
    bench::report("soak.vmrss_slope", rssSlope, "kB/min");
    bench::report("soak.heap_slope", heapSlope, "kB/min");
    bench::report("soak.load_average", load, "runnable");
    plot(csvPath);
    return 0;
}
