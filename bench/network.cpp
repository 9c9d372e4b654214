// A full network on the virtual bus: 127 simulated drives, each with a
// 10 ms heartbeat and a TPDO every millisecond (about 140 000 frames/s),
// the library receiving all of it while blocking SDO reads go on.
//
//   bench_network [seconds, default 60] [drives, default 127]
//
// A reference run of a few seconds with the drives pre-operational (only
// their heartbeats on the bus) comes first. Per run: frames/s the library
// received, TPDOs and heartbeats per drive and second (lowest and highest
// drive), reads/s and read p50/p99/max, CPU of the process and of the
// library's receive thread, frames the bus dropped; then the time the
// library takes to stop. The drives stop as the process exits.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "canopen/nmt.h"
#include "controlcan/standin.h"
#include "korbex.h"
#include "support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// One counter per 11-bit COB-ID, indexed by the ID itself. The counts grow for the life of the
// process and are not reset between runs, so run() works with differences between two readings.
std::atomic<uint64_t> received[0x800];
// CPU clock of the thread that calls onReceive. It means something only once receiveClockKnown is
// true.
std::atomic<clockid_t> receiveThreadClock{0};
std::atomic<bool> receiveClockKnown{false};

void onReceive(const CanFrame* f) {
    // The mask keeps the index inside the 0x800 counters whatever ID a frame carries. Relaxed
    // order is enough because a count guards no other data.
    received[f->cobId & 0x7FF].fetch_add(1, std::memory_order_relaxed);
    if (!receiveClockKnown.load(std::memory_order_relaxed)) {
        clockid_t id;
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
            // The ID is stored before the flag, so a thread that sees the flag set also sees a
            // valid clock. After that, each frame costs one extra relaxed load.
            receiveThreadClock = id;
            receiveClockKnown = true;
        }
    }
}

double cpuSeconds(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// User plus system time of all threads in the process, so the result can grow faster than wall
// time.
double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Passes the first size bytes of v in memory, which hold the low part of the value on a
// little-endian host. The type codes used below are 0x05, 0x06 and 0x07 for 8, 16 and 32 bit
// unsigned, and size has to match them.
bool write32(uint8_t node, uint16_t index, uint8_t sub, uint32_t v, uint8_t type, uint32_t size) {
    return writeSDO(node, index, sub, type, &v, size, 500) == 1;
}

void run(const char* label, const char* figure, double seconds, int drives) {
    uint64_t before[0x800];
    for (int i = 0; i < 0x800; ++i) before[i] = received[i].load();
    const standin::BusStatistics busBefore = standin::busStatistics();
    const double cpu0 = processCpu();
    const double rx0 = receiveClockKnown ? cpuSeconds(receiveThreadClock) : 0;
    std::atomic<bool> stop{false};
    std::vector<double> readUs;
    long failed = 0;
    // The reader alone touches readUs and failed while it runs. They have no lock, so the code
    // below uses them only after the join.
    std::thread reader([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            // Goes round the drives in turn: with 127 drives, i = 0 reads node 1, i = 126 node 127
            // and i = 127 node 1 again.
            const uint8_t node = static_cast<uint8_t>(1 + i % static_cast<unsigned>(drives));
            uint32_t value = 0;
            const auto t0 = Clock::now();
            // A read that returns the wrong value counts as failed too. Its time is still
            // recorded, so a timeout shows up in the maximum.
            const bool ok = readSDO(node, 0x1018, 1, 0x07, &value, sizeof value, 500) == 1 && value == 0xEEEE;
            readUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            failed += ok ? 0 : 1;
        }
    });
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    reader.join();
    // Taken after the join, because the last read may outlast the requested time; the rates divide
    // by what really elapsed.
    const double ran = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCpu() - cpu0;
    const double rx = receiveClockKnown ? cpuSeconds(receiveThreadClock) - rx0 : 0;
    uint64_t total = 0;
    double tpdoMin = 1e18, tpdoMax = 0, hbMin = 1e18, hbMax = 0;
    for (int i = 0; i < 0x800; ++i) total += received[i].load() - before[i];
    for (int n = 1; n <= drives; ++n) {
        // 0x180 + n is the COB-ID given to TPDO 1 of drive n in main(), and 0x700 + n is its
        // heartbeat. At full rate they give about 1000 and 100 frames per second.
        const double tpdo = static_cast<double>(received[0x180 + n].load() - before[0x180 + n]) / ran;
        const double hb = static_cast<double>(received[0x700 + n].load() - before[0x700 + n]) / ran;
        tpdoMin = std::min(tpdoMin, tpdo);
        tpdoMax = std::max(tpdoMax, tpdo);
        hbMin = std::min(hbMin, hb);
        hbMax = std::max(hbMax, hb);
    }
    std::sort(readUs.begin(), readUs.end());
    // Needs the sorted samples. With 1000 of them, p = 0.5 picks index 500; the clamp keeps p = 1
    // on the last element, and no samples give 0.
    auto pct = [&](double p) {
        return readUs.empty() ? 0.0 : readUs[std::min(readUs.size() - 1, static_cast<size_t>(p * readUs.size()))];
    };
    const standin::BusStatistics bus = standin::busStatistics();
    std::printf("%s, %.1f s:\n", label, ran);
    std::printf("  library received %.0f frames/s; per drive and s: TPDO %.0f..%.0f, heartbeat %.1f..%.1f\n",
                static_cast<double>(total) / ran, tpdoMin, tpdoMax, hbMin, hbMax);
    std::printf("  reads: %.0f/s, %ld failed, p50 %.0f us, p99 %.0f us, max %.0f us\n",
                static_cast<double>(readUs.size()) / ran, failed, pct(0.5), pct(0.99),
                readUs.empty() ? 0.0 : readUs.back());
    std::printf("  CPU: process %.0f %% of a core, library receive thread %.1f %%; RSS %ld kB\n", 100 * cpu / ran,
                100 * rx / ran, procstats::rssKb());
    const std::string f(figure);
    bench::report(f + ".received", static_cast<double>(total) / ran, "frames/s");
    bench::report(f + ".reads", static_cast<double>(readUs.size()) / ran, "1/s");
    bench::report(f + ".read.p50", pct(0.5), "us");
    bench::report(f + ".read.p99", pct(0.99), "us");
    bench::report(f + ".reads_failed", double(failed), "reads");
    bench::report(f + ".cpu.process", 100 * cpu / ran, "%core");
    bench::report(f + ".cpu.receive", 100 * rx / ran, "%core");
    bench::report(f + ".dropped", double(bus.adapterReceiveOverruns - busBefore.adapterReceiveOverruns), "frames");
    std::printf("  bus dropped: adapter %llu, participants %llu (receive overruns)\n",
                static_cast<unsigned long long>(bus.adapterReceiveOverruns - busBefore.adapterReceiveOverruns),
                static_cast<unsigned long long>(bus.participantReceiveOverruns - busBefore.participantReceiveOverruns));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int drives = argc > 2 ? std::atoi(argv[2]) : 127;
    // Written as a negation so that NaN is refused as well; text that is not a number becomes 0
    // and ends here too.
    if (!(seconds > 0) || drives < 1 || drives > 127) {
        std::fprintf(stderr, "usage: %s [seconds] [drives 1..127]\n", argv[0]);
        return 2;
    }
    std::string nodes;
    for (int n = 1; n <= drives; ++n) nodes += (n > 1 ? "," : "") + std::to_string(n);
    setenv("CONTROLCAN_SIM_NODES", nodes.c_str(), 1);
    setenv("CONTROLCAN_SIM_HEARTBEAT_MS", "10", 1);
    // Installed before the library starts, so that heartbeats during boot already reveal the
    // receive thread's clock before the first run reads it.
    setReceiveDataCallBack(onReceive);
    const auto started = Clock::now();
    if (!initDLL(1000)) {
        std::fprintf(stderr, "initDLL failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // boot after the master's reset
    // TPDO 1 of each drive: the statusword, every millisecond.
    int configured = 0;
    for (int n = 1; n <= drives; ++n) {
        const uint8_t node = static_cast<uint8_t>(n);
        // The order matters: the mapping count goes to 0 before the entry changes and back to 1
        // afterwards. 0x60410010 maps object 0x6041, subindex 0, 16 bits. Type 255 with an event
        // timer of 1 ms makes the drive send without a SYNC. The COB-ID comes last, with bit 31
        // clear, which enables the PDO: 0x185 for node 5. The chain stops at the first failed
        // write, so only fully configured drives are counted.
        configured += write32(node, 0x1A00, 0, 0, 0x05, 1) && write32(node, 0x1A00, 1, 0x60410010, 0x07, 4) &&
                      write32(node, 0x1A00, 0, 1, 0x05, 1) && write32(node, 0x1800, 2, 255, 0x05, 1) &&
                      write32(node, 0x1800, 5, 1, 0x06, 2) && write32(node, 0x1800, 1, 0x180u + n, 0x07, 4);
    }
    std::printf("%d drives (%d configured) up in %.2f s\n", drives, configured,
                std::chrono::duration<double>(Clock::now() - started).count());
    run("reference: drives pre-operational, heartbeats only", "preop", std::min(5.0, seconds), drives);
    // Node 0 addresses all drives at once. The PDOs configured above flow only in the operational
    // state, which is why the reference run came first.
    setSlaveNodeState(0, NMT_START_REMOTE_NODE);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run("drives operational: TPDO 1 ms and heartbeat 10 ms", "oper", seconds, drives);
    // The limits are set for the full network only, as fewer drives put less load on the receive
    // thread. The final true makes the second limit a ratio to the reference instead of reads per
    // second.
    if (drives == 127) {
        bench::target("oper.cpu.receive", "<", 10);
        bench::target("oper.reads", ">=", 0.8, true);
    }
    // Ends the PDOs, but a stopped node keeps sending its heartbeat, so freeDLL() still runs with
    // traffic on the bus.
    setSlaveNodeState(0, NMT_STOP_REMOTE_NODE);
    const auto stopping = Clock::now();
    freeDLL();
    std::printf("library stopped in %.3f s; the drives stop as the process exits\n",
                std::chrono::duration<double>(Clock::now() - stopping).count());
    return 0;
}
