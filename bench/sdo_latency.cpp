// Latency of blocking SDO reads through the whole library against a peer on
// the virtual bus that answers at once: an expedited read (4 bytes) and a
// segmented read of 20 bytes. Prints median, p90, p99 and max in µs, and
// the CPU time the calling thread spent per read (a waiting caller should
// sleep, not spin). A third kind reads 0x1001, which the peer answers only
// after 300 µs (about the wire time of two frames at 1 Mbit/s): there the
// caller's CPU per read shows whether the wait spins. A fourth kind is the
// expedited read while the host has a receive callback installed: every
// answer then comes through the receive thread, which wakes the caller. A
// fifth reads 0x1002, answered 20 ms later (a drive busy elsewhere): there
// the context switches of the whole process per read show how often the
// waiting library wakes (the peer's own sleep and wake are two of them).
//
//   bench_sdo_latency [reads per kind, default 2000]
#include <dirent.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/report.h"
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

constexpr uint8_t kNode = 3;
const char kName[] = "Stravon Servo Driver";  // 20 bytes, three segments

constexpr auto kSlowAnswer = std::chrono::microseconds(300);
constexpr auto kLongAnswer = std::chrono::milliseconds(20);

// Answers uploads of 0x1000 (expedited) and 0x1008 (segmented) on the bus
// thread, of 0x1001 kSlowAnswer later from a thread of its own.
class Peer {
public:
    // Its answers at once are short: a sender hands it frames itself.
    Peer() : participant_([this](const standin::BusFrame& f) { onFrame(f); }) { participant_.receiveOnSenderThread(); }
    ~Peer() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (slow_.joinable()) slow_.join();
    }
    void startSlowAnswers() {
        slow_ = std::thread([this] {
            std::unique_lock<std::mutex> lk(mutex_);
            for (;;) {
                cv_.wait(lk, [this] { return stop_ || pending_ != 0; });
                if (stop_) return;
                const uint8_t sub = pending_;
                pending_ = 0;
                lk.unlock();
                if (sub == 0x01)
                    std::this_thread::sleep_for(kSlowAnswer);
                else
                    std::this_thread::sleep_for(kLongAnswer);
                const uint8_t r[8] = {0x43, sub, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
                reply(r);
                lk.lock();
            }
        });
    }

private:
    void reply(const uint8_t* d) {
        standin::BusFrame f;
        f.id = 0x580 + kNode;
        f.len = 8;
        std::memcpy(f.data, d, 8);
        participant_.send(f);
    }
    void onFrame(const standin::BusFrame& f) {
        if (f.id != 0x600u + kNode || f.len != 8) return;
        const uint8_t* d = f.data;
        uint8_t out[8] = {};
        if (d[0] == 0x40 && d[1] == 0x00 && d[2] == 0x10) {
            const uint8_t r[8] = {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00};
            return reply(r);
        }
        if (d[0] == 0x40 && (d[1] == 0x01 || d[1] == 0x02) && d[2] == 0x10) {
            {
                std::lock_guard<std::mutex> lk(mutex_);
                pending_ = d[1];
            }
            cv_.notify_all();
            return;
        }
        if (d[0] == 0x40 && d[1] == 0x08 && d[2] == 0x10) {
            const uint8_t r[8] = {0x41, 0x08, 0x10, 0x00, sizeof kName - 1, 0, 0, 0};
            at_ = 0;
            return reply(r);
        }
        if ((d[0] & 0xEF) == 0x60) {
            size_t n = std::min<size_t>(7, sizeof kName - 1 - at_);
            bool last = at_ + n == sizeof kName - 1;
            out[0] = uint8_t((d[0] & 0x10) | (7 - n) << 1 | (last ? 1 : 0));
            std::memcpy(out + 1, kName + at_, n);
            at_ += n;
            return reply(out);
        }
    }

    size_t at_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint8_t pending_ = 0;  // low byte of the index of the object to answer late
    bool stop_ = false;
    std::thread slow_;
    standin::Participant participant_;  // last: stops before the rest goes
};

std::atomic<uint64_t> framesSeen{0};
void countFrame(const CanFrame*) { framesSeen.fetch_add(1, std::memory_order_relaxed); }

struct Figures {
    double median, p90, p99, max;
    double cpuPerRead;  // µs of the calling thread's CPU time
};

// Context switches of every thread of this process so far.
long processSwitches() {
    long total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/status", e->d_name);
        FILE* f = std::fopen(path, "r");
        if (!f) continue;
        char line[128];
        long n = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                total += n;
        std::fclose(f);
    }
    closedir(dir);
    return total;
}

double threadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

template <class F>
Figures measure(int count, F read) {
    std::vector<double> us;
    us.reserve(size_t(count));
    const double cpuStart = threadCpuUs();
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!read()) {
            std::fprintf(stderr, "read %d failed, LastError %d\n", i, getLastError());
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpu = (threadCpuUs() - cpuStart) / count;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    return {at(0.5), at(0.9), at(0.99), us.back(), cpu};
}

void print(const char* what, const char* figure, const Figures& f, double target) {
    const std::string n(figure);
    bench::report(n + ".p50", f.median, "us");
    bench::report(n + ".p99", f.p99, "us");
    bench::report(n + ".max", f.max, "us");
    bench::report(n + ".caller_cpu", f.cpuPerRead, "us");
    std::printf("%-28s median %8.1f us  p90 %8.1f  p99 %8.1f  max %8.1f  caller CPU %6.1f us/read (%3.0f%% of the "
                "median)  target < %.0f: %s\n",
                what, f.median, f.p90, f.p99, f.max, f.cpuPerRead, 100.0 * f.cpuPerRead / f.median, target,
                f.median < target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count < 1) count = 1;
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    Peer peer;
    peer.startSlowAnswers();
    if (!initDLL(1000)) {
        std::fprintf(stderr, "initDLL failed\n");
        return 1;
    }
    uint32_t value = 0;
    char text[64];
    // Warm up threads and caches.
    for (int i = 0; i < 50; ++i) readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000);

    Figures expedited = measure(count, [&] { return readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000) == 1; });
    Figures segmented = measure(count, [&] { return readSDO(kNode, 0x1008, 0, 0x09, text, sizeof text, 1000) == 1; });
    Figures slow = measure(count / 4 + 1, [&] { return readSDO(kNode, 0x1001, 0, 0x07, &value, 4, 1000) == 1; });
    const int longReads = count / 40 + 1;
    const long switchesBefore = processSwitches();
    Figures late = measure(longReads, [&] { return readSDO(kNode, 0x1002, 0, 0x07, &value, 4, 1000) == 1; });
    const double switchesPerRead = double(processSwitches() - switchesBefore) / longReads;
    setReceiveDataCallBack(countFrame);
    Figures relayed = measure(count, [&] { return readSDO(kNode, 0x1000, 0, 0x07, &value, 4, 1000) == 1; });
    setReceiveDataCallBack(nullptr);

    std::printf("blocking SDO reads, %d each, peer answering at once on the virtual bus\n", count);
    print("expedited read (4 bytes)", "read4", expedited, 50);
    print("segmented read (20 bytes)", "read20", segmented, 150);
    std::printf("ratio segmented/expedited median: %.2f (4 exchanges vs 1)\n", segmented.median / expedited.median);
    std::printf("expedited read, answer after %lld us: median %.1f us, caller CPU %.1f us/read (%.0f%% of the wait)\n",
                static_cast<long long>(kSlowAnswer.count()), slow.median, slow.cpuPerRead,
                100.0 * slow.cpuPerRead / slow.median);
    bench::report("read4_answer300us.p50", slow.median, "us");
    bench::report("read4_answer300us.caller_cpu", slow.cpuPerRead, "us");
    std::printf("expedited read, answer after %lld ms: median %.1f us, caller CPU %.1f us/read, %.1f context switches "
                "of the process per read\n",
                static_cast<long long>(kLongAnswer.count()), late.median, late.cpuPerRead, switchesPerRead);
    bench::report("read4_answer20ms.p50", late.median, "us");
    bench::report("read4_answer20ms.caller_cpu", late.cpuPerRead, "us");
    bench::report("read4_answer20ms.switches", switchesPerRead, "");
    std::printf("expedited read through the receive thread (host receive callback, %llu frames seen): median %.1f us, "
                "p99 %.1f us, caller CPU %.1f us/read\n",
                static_cast<unsigned long long>(framesSeen.load()), relayed.median, relayed.p99, relayed.cpuPerRead);
    bench::report("read4_relayed.p50", relayed.median, "us");
    bench::report("read4_relayed.p99", relayed.p99, "us");
    bench::report("read4_relayed.caller_cpu", relayed.cpuPerRead, "us");
    freeDLL();
    return 0;
}
