// Period accuracy of the master's SYNC producer and of an event-driven TPDO,
// timestamped by a participant on the virtual bus.
//
//   bench_sync_period [seconds per run, default 10] [1ms: only the SYNC 1 ms run |
//                      periods: only the SYNC runs at 250 us, 500 us, 1 ms, 2.5 ms]
//
// For each run: frames seen, gaps (intervals of 1.5 periods or more: a
// skipped period, or a late delivery on the bus), mean period and its error
// against nominal, and the deviation of single periods from nominal (median,
// p99, max), first as a participant on the bus sees them, then as the
// library hands the frames to the adapter. The scheduler does not make up a
// wake-up that comes a whole period late: that period is skipped. The SYNC
// period is kept to the microsecond: for each of the periods 250 us, 500 us,
// 1 ms and 2.5 ms the mean period (periods skipped included) is to be within
// 0.1 % of nominal; the periods skipped are reported beside it.
// `chrt -f 50 bench_sync_period` shows the figures without competing load.
#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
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

namespace {

using Clock = std::chrono::steady_clock;

// Arrival times per COB-ID.
class Stamps {
public:
    void record(const CanFrame& f, Clock::time_point at) {
        std::lock_guard<std::mutex> g(mutex_);
        if (!f.rtr) stamps_[f.cobId & 0x7FF].push_back(at);
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& v : stamps_) v.clear();
    }
    // Frames on this COB-ID seen from `since` until `until`.
    std::vector<Clock::time_point> of(uint16_t id, Clock::time_point since, Clock::time_point until) {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<Clock::time_point> out;
        for (const auto& t : stamps_[id])
            if (t >= since && t < until) out.push_back(t);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> stamps_[0x800];
};

// Seen by a participant on the bus, and as the library hands each frame to
// the adapter (send callback, on the sending thread): the difference
// separates the alarm thread's wake-up from bus delivery.
Stamps onBus;
Stamps atSend;

void sentByLibrary(const CanFrame* f) { atSend.record(*f, Clock::now()); }

template <typename T>
bool writeLocal(uint16_t index, uint8_t sub, T value) {
    StackLock lock;
    uint32_t size = sizeof value;
    return writeEntry(&TestMaster, index, sub, &value, &size, false) == 0;
}

void startSync(uint32_t periodUs) {
    writeLocal<uint32_t>(0x1006, 0, periodUs);
    writeLocal<uint32_t>(0x1005, 0, 0x40000080u);
}
void stopSync() { writeLocal<uint32_t>(0x1005, 0, 0x80u); }

// TPDO 1 carries the target position (0x607A, 32 bits), type 255.
void startEventTpdo(uint16_t eventMs) {
    writeLocal<uint8_t>(0x1A00, 0, 0);
    writeLocal<uint32_t>(0x1A00, 1, 0x607A0020u);
    writeLocal<uint8_t>(0x1A00, 0, 1);
    writeLocal<uint8_t>(0x1800, 2, 255);
    writeLocal<uint16_t>(0x1800, 5, eventMs);
}
void stopEventTpdo() { writeLocal<uint16_t>(0x1800, 5, 0); }

struct Stats {
    size_t frames = 0;
    long gaps = 0;
    long skipped = 0;        // periods without a frame
    std::vector<double> dev;  // each period minus nominal, in order
    double meanUs = 0, meanErrPct = 0, p50 = 0, p99 = 0, max = 0;
};

Stats periodStats(const std::vector<Clock::time_point>& t, double nominalUs) {
    Stats s;
    s.frames = t.size();
    if (t.size() < 3) return s;
    std::vector<double> dev;
    dev.reserve(t.size());
    for (size_t i = 1; i < t.size(); ++i) {
        const double us = std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count();
        dev.push_back(std::fabs(us - nominalUs));
        s.dev.push_back(us - nominalUs);
        if (us >= 1.5 * nominalUs) {
            ++s.gaps;
            s.skipped += std::lround(us / nominalUs) - 1;
        }
    }
    const double spanUs = std::chrono::duration<double, std::micro>(t.back() - t.front()).count();
    s.meanUs = spanUs / static_cast<double>(t.size() - 1);
    s.meanErrPct = 100.0 * (s.meanUs - nominalUs) / nominalUs;
    std::sort(dev.begin(), dev.end());
    auto pct = [&](double p) { return dev[std::min(dev.size() - 1, static_cast<size_t>(p * dev.size()))]; };
    s.p50 = pct(0.5);
    s.p99 = pct(0.99);
    s.max = dev.back();
    return s;
}

// Prints one line; true when the mean period is within 0.1 % of nominal.
bool report(const char* label, const Stats& s) {
    if (s.frames < 3) {
        std::printf("%-34s  too few frames (%zu)\n", label, s.frames);
        return false;
    }
    std::printf("%-34s %7zu %7ld  %10.2f  %+8.3f%%  %9.1f  %9.1f  %9.1f\n", label, s.frames, s.gaps, s.meanUs,
                s.meanErrPct, s.p50, s.p99, s.max);
    return std::fabs(s.meanErrPct) <= 0.1;
}

void header() {
    std::printf("%-34s %7s %7s  %10s  %9s  %9s  %9s  %9s\n", "run", "frames", "gaps", "mean [us]", "mean err",
                "dev p50", "dev p99", "dev max");
}

}  // namespace

// The wake-ups of a thread that does nothing but sleep to a 1 ms grid for
// the run's time, at the alarm thread's priority where the process may use
// real-time threads: how exactly this machine wakes a thread at all.
std::vector<Clock::time_point> bareSleeperWakes(Clock::time_point from, std::chrono::duration<double> length) {
    sched_param p{};
    p.sched_priority = 11;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    std::vector<Clock::time_point> wakes;
    wakes.reserve(static_cast<size_t>(length.count() * 1000) + 1);
    const auto until = from + std::chrono::duration_cast<Clock::duration>(length);
    for (auto t = from + std::chrono::milliseconds(1); t < until; t += std::chrono::milliseconds(1)) {
        std::this_thread::sleep_until(t);
        const auto now = Clock::now();
        wakes.push_back(now);
        while (t + std::chrono::milliseconds(1) < now) t += std::chrono::milliseconds(1);  // missed: stays missed
    }
    return wakes;
}

int main(int argc, char** argv) {
    double seconds = 10.0;
    if (argc > 1) seconds = std::atof(argv[1]);
    const bool only1ms = argc > 2 && std::string(argv[2]) == "1ms";
    const bool onlyPeriods = argc > 2 && std::string(argv[2]) == "periods";
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: %s [seconds per run]\n", argv[0]);
        return 2;
    }
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    standin::Participant participant([](const standin::BusFrame& f) {
        const auto now = Clock::now();
        CanFrame frame{};
        frame.cobId = static_cast<uint16_t>(f.id);
        frame.rtr = f.rtr;
        onBus.record(frame, now);
    });
    setSendDataCallBack(sentByLibrary);
    if (!initDLL(1000)) {
        std::fprintf(stderr, "initDLL failed\n");
        return 1;
    }
    const auto runFor = std::chrono::duration<double>(seconds);
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    std::printf("SYNC and TPDO periods on the virtual bus, %.1f s per run, load average %.2f\n", seconds, load);
    header();

    // One run: set up, record, tear down. Parameter writes send a TPDO at
    // once, so frames of the first half period and of the tear-down are
    // left out.
    struct Series {
        const char* label;
        uint16_t cobId;
        double nominalUs;
    };
    bool ok = true;
    double worst1ms = 0;  // p99 deviation of the 1 ms runs
    bool first1ms = true;
    auto run = [&](void (*setup)(), void (*teardown)(), std::initializer_list<Series> series) {
        onBus.clear();
        atSend.clear();
        setup();
        const auto begun = Clock::now();
        // The machine's own floor, in the same run: a bare thread at the
        // alarm thread's priority that only sleeps to a 1 ms grid.
        std::vector<Clock::time_point> bare;
        std::thread reference([&] { bare = bareSleeperWakes(begun, runFor); });
        std::this_thread::sleep_for(runFor);
        const auto ended = Clock::now();
        reference.join();
        teardown();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const Series& s : series) {
            const auto since = begun + std::chrono::microseconds(static_cast<int64_t>(s.nominalUs / 2));
            const Stats st = periodStats(onBus.of(s.cobId, since, ended), s.nominalUs);
            ok = report(s.label, st) && ok;
            const Stats sent = periodStats(atSend.of(s.cobId, since, ended), s.nominalUs);
            report("  sent by the library", sent);
            if (s.cobId == 0x080 && s.nominalUs == 1000.0 && first1ms && st.frames >= 3) {
                // The first 1 ms run, for bench/run's table and plot.
                first1ms = false;
                bench::report("sync1ms.mean_period", st.meanUs, "us");
                bench::report("sync1ms.dev.p50", st.p50, "us");
                bench::report("sync1ms.dev.p99", st.p99, "us");
                bench::report("sync1ms.dev.max", st.max, "us");
                bench::report("sync1ms.skipped", double(st.skipped), "periods");
                bench::report("sync1ms.seconds", seconds, "s");
                // As the library handed them to the adapter: without the bus's delivery.
                bench::report("sync1ms.sent.dev.p99", sent.p99, "us");
                bench::report("sync1ms.sent.skipped", double(sent.skipped), "periods");
                const Stats floor = periodStats(bare, 1000.0);
                report("  a bare real-time sleeper (reference)", floor);
                bench::report("sync1ms.sent.dev.p99.ref", floor.p99, "us");
                bench::report("sync1ms.bare_sleeper.dev.p99", floor.p99, "us");
                bench::report("sync1ms.bare_sleeper.skipped", double(floor.skipped), "periods");
                // Held beside a build using every core too (bench/run's +load
                // run), where the process may use real-time threads.
                bench::target("sync1ms.dev.p99", "<=", 100);
                bench::target("sync1ms.sent.skipped", "<=", 0);
                bench::samples("sync1ms_dev.dat", st.dev);
            }
            if (s.cobId == 0x080 && s.nominalUs == 1000.0) worst1ms = std::max(worst1ms, st.frames >= 3 ? st.p99 : 1e9);
        }
    };
    // SYNC at periods between and below whole milliseconds, each for bench/run.
    bool periodsOk = true;
    auto periodRun = [&](uint32_t periodUs) {
        onBus.clear();
        atSend.clear();
        startSync(periodUs);
        const auto begun = Clock::now();
        std::this_thread::sleep_for(runFor);
        const auto ended = Clock::now();
        stopSync();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double nominal = periodUs;
        const auto since = begun + std::chrono::microseconds(periodUs / 2);
        const Stats st = periodStats(onBus.of(0x080, since, ended), nominal);
        char label[48];
        std::snprintf(label, sizeof label, "SYNC %u us", static_cast<unsigned>(periodUs));
        const bool within = report(label, st);
        report("  sent by the library", periodStats(atSend.of(0x080, since, ended), nominal));
        periodsOk = within && periodsOk;
        const std::string name = "sync" + std::to_string(periodUs) + "us";
        bench::report(name + ".mean_period", st.meanUs, "us");
        bench::report(name + ".mean_error", std::fabs(st.meanErrPct), "%");
        bench::report(name + ".dev.p99", st.p99, "us");
        bench::report(name + ".skipped", double(st.skipped), "periods");
        bench::target(name + ".mean_error", "<=", 0.1);
    };
    if (onlyPeriods) {
        for (uint32_t p : {250u, 500u, 1000u, 2500u}) periodRun(p);
        freeDLL();
        std::printf("mean periods within 0.1%%: %s\n", periodsOk ? "yes" : "NO");
        return periodsOk ? 0 : 1;
    }
    run([] { startSync(1000); }, stopSync, {{"SYNC 1 ms", 0x080, 1000.0}});
    if (only1ms) {
        freeDLL();
        return 0;
    }
    for (uint32_t p : {250u, 500u, 2500u}) periodRun(p);
    ok = periodsOk && ok;
    run([] { startSync(10000); }, stopSync, {{"SYNC 10 ms", 0x080, 10000.0}});
    run([] { startEventTpdo(100); }, stopEventTpdo, {{"TPDO 100 ms event timer", 0x180, 100000.0}});
    run(
        [] {
            startEventTpdo(100);
            startSync(1000);
        },
        [] {
            stopSync();
            stopEventTpdo();
        },
        {{"SYNC 1 ms beside TPDO 100 ms", 0x080, 1000.0}, {"TPDO 100 ms beside SYNC 1 ms", 0x180, 100000.0}});

    freeDLL();
    const bool target = worst1ms < 200.0;
    std::printf("target p99 deviation < 200 us at 1 ms: %s (%.1f us); mean periods within 0.1%%: %s\n",
                target ? "met" : "MISSED", worst1ms, ok ? "yes" : "NO");
    return target && ok ? 0 : 1;
}
