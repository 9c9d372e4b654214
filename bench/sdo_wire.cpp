// SDO transfers through the whole library to a simulated drive, against the
// wire: an expedited read, segmented reads and writes of 20 bytes, 1 KiB and
// 64 KiB, block download and upload of 64 KiB; on the zero-delay bus and on
// the timed bus at 1 Mbit/s and 500 kbit/s. For each transfer: its time, the
// wire time of the frames it exchanged (the bus's bit count of each frame
// seen, at the bit rate), and the library's CPU (calling thread and receive
// thread). Reports the median time, the median wire time as its reference,
// p99 on the zero-delay bus, and CPU per transfer.
//
//   bench_sdo_wire [expedited reads per bus, default 2000] [64 KiB transfers per bus, default 3]
#include <sys/resource.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/report.h"
#include "bench/thread_cpu.h"
#include "controlcan/standin.h"
#include "korbex.h"
#include "korbex/ext_sdo.h"
#include "sim/drive.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kNode = 3;
constexpr int32_t kTimeoutMs = 60000;

// Bits on the wire of every frame on the bus but this participant's own
// (it sends none).
std::atomic<uint64_t> wireBits{0};
bench::ReceiveThreadClock receiveThread;

void onReceive(const CanFrame*) { receiveThread.learn(); }

double libraryCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3 + receiveThread.seconds() * 1e6;
}

double processCpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Kind {
    const char* name;
    int count;
    std::function<bool()> transfer;
};

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int big = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    std::freopen("/dev/null", "w", stderr);
    setReceiveDataCallBack(onReceive);
    if (!initDLL(1000)) {
        std::printf("initDLL failed\n");
        return 1;
    }
    sim::Options options;
    options.domains.push_back({0x4F00, 1, 0x10000});
    options.domains.push_back({0x4F01, 1, 1024});
    options.domains.push_back({0x4F02, 1, 20});
    auto drive = std::make_unique<sim::SimDrive>(kNode, options);
    standin::Participant counter([](const standin::BusFrame& f) {
        wireBits.fetch_add(standin::frameBits(f), std::memory_order_relaxed);
    });
    // Counting is short: the sender counts for it, no thread wakes for it.
    counter.receiveOnSenderThread();

    std::vector<uint8_t> image(0x10000), back(0x10000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + (i >> 8));
    auto write = [&](uint16_t index, uint32_t size) {
        return writeSDO(kNode, index, 1, 0x0F, image.data(), size, kTimeoutMs) == 1;
    };
    auto read = [&](uint16_t index, uint32_t size) {
        return readSDO(kNode, index, 1, 0x0F, back.data(), size, kTimeoutMs) == 1 &&
               std::equal(back.begin(), back.begin() + size, image.begin());
    };
    uint32_t value = 0;
    std::vector<Kind> kinds = {
        {"read4", reads, [&] { return readSDO(kNode, 0x1000, 0, 0x07, &value, 4, kTimeoutMs) == 1; }},
        {"read20", reads / 2, [&] { return read(0x4F02, 20); }},
        {"write20", reads / 2, [&] { return write(0x4F02, 20); }},
        {"read1K", reads / 20 + 2, [&] { return read(0x4F01, 1024); }},
        {"write1K", reads / 20 + 2, [&] { return write(0x4F01, 1024); }},
        {"read64K", big, [&] { return read(0x4F00, 0x10000); }},
        {"write64K", big, [&] { return write(0x4F00, 0x10000); }},
        {"blockdown64K", big,
         [&] {
             return korbex_blockDownload(kNode, 0x4F00, 1, image.data(), 0x10000, nullptr, nullptr, kTimeoutMs) == 1;
         }},
        {"blockup64K", big,
         [&] {
             uint32_t got = 0;
             return korbex_blockUpload(kNode, 0x4F00, 1, back.data(), 0x10000, &got, nullptr, nullptr, kTimeoutMs) ==
                        1 &&
                    got == 0x10000 && back == image;
         }},
    };
    // The objects read hold the image first.
    bool ok = write(0x4F00, 0x10000) && write(0x4F01, 1024) && write(0x4F02, 20);
    for (int i = 0; i < 50; ++i) kinds[0].transfer();  // warm up threads and caches
    // The callback was there to learn which thread receives. A host without
    // frame callbacks is the common case: its waiting caller takes the
    // answers itself, and the transfers are timed that way.
    setReceiveDataCallBack(nullptr);

    struct Bus {
        const char* name;
        bool timed;
        uint32_t rate;
    } buses[] = {{"zero", false, 1000000}, {"1M", true, 1000000}, {"500k", true, 500000}};
    std::printf("%-14s %-5s %10s %10s %10s %8s %10s %10s\n", "transfer", "bus", "median us", "p99 us", "wire us",
                "ratio", "lib CPU us", "proc CPU us");
    for (const Bus& bus : buses) {
        standin::setTimedBus(bus.timed);
        standin::setBusBitRate(bus.rate);
        for (const Kind& k : kinds) {
            // Timed: fewer of the short ones, each takes its wire time.
            const int n = bus.timed && k.count > 200 ? std::max(200, k.count / 4) : k.count;
            std::vector<double> us, wire, ratio;
            const double cpu0 = libraryCpuUs(), proc0 = processCpuUs();
            const auto loop0 = Clock::now();
            for (int i = 0; i < n; ++i) {
                counter.drain();
                const uint64_t bits0 = wireBits.load();
                const auto t0 = Clock::now();
                if (!k.transfer()) {
                    ok = false;
                    std::printf("%s on the %s bus FAILED (LastError %d)\n", k.name, bus.name, getLastError());
                    break;
                }
                const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                counter.drain();
                const double w = double(wireBits.load() - bits0) * 1e6 / bus.rate;
                us.push_back(t);
                wire.push_back(w);
                ratio.push_back(t / w);
            }
            if (us.empty()) continue;
            // Over the same stretch as the CPU: the loop's wall time per transfer.
            const double loopUs =
                std::chrono::duration<double, std::micro>(Clock::now() - loop0).count() / double(us.size());
            const double cpu = (libraryCpuUs() - cpu0) / double(us.size());
            const double proc = (processCpuUs() - proc0) / double(us.size());
            const std::string base = std::string(k.name) + "." + bus.name;
            std::printf("%-14s %-5s %10.1f %10.1f %10.1f %8.3f %10.1f %10.1f\n", k.name, bus.name, median(us),
                        pct(us, 0.99), bus.timed ? median(wire) : 0.0, bus.timed ? median(ratio) : 0.0, cpu, proc);
            const bool small = us.size() >= 20;
            bench::report(base, median(us), "us");
            if (bus.timed) bench::report(base + ".ref", median(wire), "us");
            if (small) bench::report(base + ".p99", pct(us, 0.99), "us");
            bench::report(base + ".cpu", cpu, "us");
            if (small) bench::samples("sdo_" + base + ".dat", us);
            if (bus.timed && std::string(bus.name) == "1M") {
                // Time against the wire time of the frames exchanged.
                const std::string name = k.name;
                const double limit = name == "read4" ? 1.10 : name.compare(0, 5, "block") == 0 ? 1.02 : 1.05;
                if (name != "read20" && name != "write20") bench::target(base, "<=", limit, true);
            }
            if (!bus.timed && std::string(k.name) == "read4") {
                // The library's CPU against the wall time it was measured over.
                bench::report(base + ".cpu.ref", loopUs, "us");
                bench::target(base + ".cpu", "<=", 1.0, true);
            }
        }
    }
    bench::target("read4.zero", "<=", 25);
    bench::target("read4.zero.p99", "<=", 60);
    standin::setTimedBus(false);
    drive.reset();
    freeDLL();
    if (!ok) std::printf("some transfers FAILED\n");
    return ok ? 0 : 1;
}
