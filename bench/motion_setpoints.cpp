// The cyclic set-point worker on a 2-core budget: does its loop starve the
// alarm and receive threads? The whole process is pinned to two CPUs; the
// master produces SYNC every 2 ms and its transmit PDO carries a velocity
// set-point to the embedded simulated drive. Measured with the worker idle
// and with a cyclic synchronous velocity motion running:
//   - SYNC period as a bus participant sees it (mean, p99 and max deviation)
//   - SDO round trip of a blocking read (median, p99) through the receive thread
//   - set-point PDOs: frames per SYNC and how many carried a new value
//   - CPU of the worker thread while the motion runs (share of one core)
//   - age of the set-point each SYNC carries: during a velocity ramp of a
//     known slope each value tells when the worker sampled it; its lag behind
//     the PDO's arrival, less the smallest lag seen, is how stale it was
//
//   bench_motion_setpoints [seconds per phase, default 3]
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kNode = 1;

struct Trace {
    std::mutex mutex;
    std::vector<Clock::time_point> syncs;
    std::vector<int32_t> setpoints;  // 0x201 payloads
    std::vector<Clock::time_point> setpointTimes;
};

// CPU seconds the thread named name has used so far (user + system); -1
// when no thread of this process has that name.
double threadCpuSeconds(const char* name) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    double seconds = -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        unsigned long utime = 0, stime = 0;
        const char* rest = stat.c_str() + close + 2;
        if (std::sscanf(rest, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(dir);
    return seconds;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Phase {
    double meanPeriodMs = 0, p99DevMs = 0, maxDevMs = 0;
    size_t syncs = 0;
    double sdoMedianUs = 0, sdoP99Us = 0;
    size_t setpointFrames = 0, newValues = 0;
};

Phase measure(Trace& trace, double seconds) {
    {
        std::lock_guard<std::mutex> g(trace.mutex);
        trace.syncs.clear();
        trace.setpoints.clear();
        trace.setpointTimes.clear();
    }
    std::vector<double> sdoUs;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        getStatusWord(kNode, 300);
        sdoUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Phase p;
    std::lock_guard<std::mutex> g(trace.mutex);
    p.syncs = trace.syncs.size();
    std::vector<double> dev;
    for (size_t i = 1; i < trace.syncs.size(); ++i)
        dev.push_back(std::fabs(std::chrono::duration<double, std::milli>(trace.syncs[i] - trace.syncs[i - 1]).count() - 2.0));
    if (p.syncs > 1)
        p.meanPeriodMs = std::chrono::duration<double, std::milli>(trace.syncs.back() - trace.syncs.front()).count() /
                         static_cast<double>(p.syncs - 1);
    p.p99DevMs = percentile(dev, 0.99);
    p.maxDevMs = dev.empty() ? 0 : *std::max_element(dev.begin(), dev.end());
    p.sdoMedianUs = percentile(sdoUs, 0.5);
    p.sdoP99Us = percentile(sdoUs, 0.99);
    p.setpointFrames = trace.setpoints.size();
    for (size_t i = 1; i < trace.setpoints.size(); ++i)
        if (trace.setpoints[i] != trace.setpoints[i - 1]) ++p.newValues;
    return p;
}

// SYNC every 2 ms from the master and the velocity set-point PDO on each,
// as the cyclic velocity command sets them up.
void produceSetpointPdo() {
    setLocalTPDOCobId(1, 0x200 + kNode);
    setLocalTPDOMapped(1, 1, 0x60FF0020);
    setLocalTPDOMaxMappedCount(1, 1);
    setLocalTPDOTransmitType(1, 1);
    setLocalSyncCOBID(0x40000080);
    setLocalSyncCycle(2000);
}

void print(const char* name, const Phase& p) {
    std::printf("%-16s SYNC %5zu  mean %.3f ms  dev p99 %.3f max %.3f ms | SDO median %6.1f us p99 %7.1f us | "
                "set-point PDOs %5zu (%.2f per SYNC), new values %zu\n",
                name, p.syncs, p.meanPeriodMs, p.p99DevMs, p.maxDevMs, p.sdoMedianUs, p.sdoP99Us, p.setpointFrames,
                p.syncs ? static_cast<double>(p.setpointFrames) / static_cast<double>(p.syncs) : 0.0, p.newValues);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    CPU_SET(1, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("sched_setaffinity (running unpinned)");

    Trace trace;
    standin::Participant watcher([&](const standin::BusFrame& f) {
        if (f.rtr) return;
        std::lock_guard<std::mutex> g(trace.mutex);
        if (f.id == 0x080) trace.syncs.push_back(Clock::now());
        if (f.id == 0x200 + kNode && f.len == 4) {
            int32_t v;
            std::memcpy(&v, f.data, 4);
            trace.setpoints.push_back(v);
            trace.setpointTimes.push_back(Clock::now());
        }
    });

    if (!tav_initDLL(500)) {
        std::printf("initDLL failed (%d)\n", tav_getLastError());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!tav_setEnabled(kNode, true, 300)) {
        std::printf("drive %d not answering\n", kNode);
        return 1;
    }
    // Same bus load without the worker: SYNC at 2 ms, a set-point PDO on each.
    produceSetpointPdo();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Phase idle = measure(trace, seconds);

    // The worker ramps the velocity at kRamp/s^2, longer than the phase, and
    // writes every millisecond.
    constexpr double kRamp = 100000.0;
    const int32_t rampTarget = static_cast<int32_t>(kRamp * (seconds + 2.0));
    tav_syncVelocityControl(kNode, rampTarget, static_cast<int32_t>(kRamp), static_cast<int32_t>(kRamp), 2, true, false);
    const auto rampStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = threadCpuSeconds("CalcuThread");
    const auto wall0 = Clock::now();
    const Phase busy = measure(trace, seconds);
    const double cpu1 = threadCpuSeconds("CalcuThread");
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    std::vector<double> lagMs;
    {
        std::lock_guard<std::mutex> g(trace.mutex);
        for (size_t i = 0; i < trace.setpoints.size(); ++i) {
            const double sampledMs = static_cast<double>(trace.setpoints[i]) / kRamp * 1000.0;
            const double arrivedMs = std::chrono::duration<double, std::milli>(trace.setpointTimes[i] - rampStart).count();
            if (trace.setpoints[i] > 0 && trace.setpoints[i] < rampTarget) lagMs.push_back(arrivedMs - sampledMs);
        }
    }
    tav_stopControl(kNode);

    // For comparison: a loop that writes on every pass and never yields.
    produceSetpointPdo();
    std::atomic<bool> spin{true};
    uint64_t spinWrites = 0;
    std::thread spinner([&] {
        const auto t0 = Clock::now();
        while (spin) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            setLocalTargetVelocity(static_cast<int32_t>(ms));
            ++spinWrites;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Phase spinning = measure(trace, seconds);
    spin = false;
    spinner.join();

    std::printf("2 CPUs, SYNC every 2 ms, %.1f s per phase\n", seconds);
    print("worker idle", idle);
    print("worker running", busy);
    print("unyielding loop", spinning);
    if (cpu0 >= 0 && cpu1 >= 0) {
        std::printf("worker CPU while the motion runs: %.1f %% of a core\n", 100.0 * (cpu1 - cpu0) / wall);
        bench::report("worker_cpu", 100.0 * (cpu1 - cpu0) / wall, "%core");
    } else {
        std::printf("worker CPU: thread CalcuThread not found\n");
    }
    if (!lagMs.empty()) {
        const double least = *std::min_element(lagMs.begin(), lagMs.end());
        std::vector<double> age;
        for (double l : lagMs) age.push_back(l - least);
        std::printf("set-point age at the PDO (%zu ramp set-points): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    age.size(), percentile(age, 0.5), percentile(age, 0.99), *std::max_element(age.begin(), age.end()));
        bench::report("setpoint_age.p50", percentile(age, 0.5), "ms");
        bench::report("setpoint_age.p99", percentile(age, 0.99), "ms");
        bench::report("setpoint_age.max", *std::max_element(age.begin(), age.end()), "ms");
    }
    std::printf("dictionary writes per second: worker 1000 (one per millisecond), unyielding loop %.0f\n",
                static_cast<double>(spinWrites) / (seconds + 0.2));
    std::printf("ratios running/idle: SYNC p99 deviation %.2f, SDO median %.2f, SDO p99 %.2f\n",
                idle.p99DevMs > 0 ? busy.p99DevMs / idle.p99DevMs : 0.0,
                idle.sdoMedianUs > 0 ? busy.sdoMedianUs / idle.sdoMedianUs : 0.0,
                idle.sdoP99Us > 0 ? busy.sdoP99Us / idle.sdoP99Us : 0.0);
    // The running phase against the same bus load without the worker.
    bench::report("sync_dev.p99.running", busy.p99DevMs * 1000, "us");
    bench::report("sync_dev.p99.running.ref", idle.p99DevMs * 1000, "us");
    bench::report("sdo.p50.running", busy.sdoMedianUs, "us");
    bench::report("sdo.p50.running.ref", idle.sdoMedianUs, "us");
    bench::report("sdo.p99.running", busy.sdoP99Us, "us");
    bench::report("sdo.p99.running.ref", idle.sdoP99Us, "us");
    tav_freeDLL();
    return 0;
}
