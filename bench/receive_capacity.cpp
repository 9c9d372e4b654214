// Receive capacity of the library: one participant on the zero-delay bus
// sends standard frames (PDOs of a node that is not there) as fast as the
// library takes them, never more than half the adapter's receive buffer
// ahead of what the library's receive callback has been handed, for the
// given time. Reports the frames per second the library dispatched, the
// frames the adapter dropped (0: lossless) and the library's receive thread
// CPU per frame.
//
//   bench_receive_capacity [seconds, default 5]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/report.h"
#include "bench/thread_cpu.h"
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

using Clock = std::chrono::steady_clock;
// Frames in flight at most; well below the adapter's receive buffer.
constexpr uint64_t kWindow = 1000;

std::atomic<uint64_t> dispatched{0};
bench::ReceiveThreadClock receiveThread;

void onReceive(const CanFrame* f) {
    if (f->cobId == 0x1FE) dispatched.fetch_add(1, std::memory_order_release);
    receiveThread.learn();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 5.0;
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    std::freopen("/dev/null", "w", stderr);
    standin::Participant sender([](const standin::BusFrame&) {});
    sender.acceptOnly({});
    setReceiveDataCallBack(onReceive);
    if (!initDLL(1000)) {
        std::printf("initDLL failed\n");
        return 1;
    }
    standin::BusFrame f;
    f.id = 0x1FE;  // TPDO 1 of node 126, absent
    f.len = 8;
    // Warm up and learn the receive thread's clock.
    sender.send(f);
    while (!receiveThread.known()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const standin::BusStatistics before = standin::busStatistics();
    const uint64_t d0 = dispatched.load();
    const double rx0 = receiveThread.seconds();
    uint64_t sent = 0;
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        while (sent - (dispatched.load(std::memory_order_acquire) - d0) >= kWindow) std::this_thread::yield();
        for (int i = 0; i < 8; ++i, ++sent) {
            for (int b = 0; b < 8; ++b) f.data[b] = uint8_t(sent >> (8 * (b % 4)));
            sender.send(f);
        }
    }
    // The rest in flight arrives (or was dropped, counted).
    const auto drainUntil = Clock::now() + std::chrono::seconds(2);
    while (dispatched.load() - d0 < sent && Clock::now() < drainUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double ran = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t got = dispatched.load() - d0;
    const double rx = receiveThread.seconds() - rx0;
    const standin::BusStatistics after = standin::busStatistics();
    const uint64_t dropped = after.adapterReceiveOverruns - before.adapterReceiveOverruns;
    freeDLL();
    std::printf("one participant, %.1f s: sent %llu, library dispatched %llu (%.0f frames/s), adapter dropped %llu, "
                "receive thread %.2f us per frame\n",
                ran, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got), double(got) / ran,
                static_cast<unsigned long long>(dropped), got ? rx * 1e6 / double(got) : 0.0);
    bench::report("dispatched", double(got) / ran, "frames/s");
    bench::report("lost", double(sent - got), "frames");
    bench::report("receive_thread_per_frame", got ? rx * 1e6 / double(got) : 0.0, "us");
    return 0;
}
