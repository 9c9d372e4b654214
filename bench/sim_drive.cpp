// The simulated drive's speed: SDO round trip on the virtual bus, the
// frame-in/frame-out core without a bus, the 1 kHz model's period and its
// CPU cost, and what an idle drive costs. Prints figures; asserts nothing.
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include "bench/report.h"
#include "bench/stats.h"
#include "controlcan/standin.h"
#include "sim/drive.h"

using Clock = std::chrono::steady_clock;

namespace {

using bench::cpuSeconds;
using bench::percentile;

// Times one request at a time, from just before the send until this thread has woken on the
// answer, so the thread wake-ups are part of the figure.
void sdoRoundTrip() {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    // The flag is set under the mutex so that the waiting thread cannot miss the change between
    // testing it and going to sleep. Node 1 answers on 0x580 + 1 and takes requests on 0x600 + 1.
    standin::Participant host([&](const standin::BusFrame& f) {
        if (f.id != 0x581) return;
        std::lock_guard<std::mutex> lk(m);
        answered = true;
        cv.notify_all();
    });
    sim::SimDrive drive(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    standin::BusFrame req;
    req.id = 0x601;
    req.len = 8;
    // 0x40 asks to read an object; its index follows low byte first, so 0x64, 0x60 is 0x6064.
    req.data[0] = 0x40;
    req.data[1] = 0x64;
    req.data[2] = 0x60;
    std::vector<double> us;
    for (int i = 0; i < 3000; ++i) {
        const auto t0 = Clock::now();
        {
            std::unique_lock<std::mutex> lk(m);
            // The flag must be cleared before the send: cleared afterwards, it could wipe out an
            // answer already received, and the wait would run its full second. The inner scope
            // releases the mutex so that the callback can take it.
            answered = false;
        }
        host.send(req);
        std::unique_lock<std::mutex> lk(m);
        // The predicate covers an answer that came before the wait began. A request without an
        // answer enters the samples as about 1,000,000 us.
        cv.wait_for(lk, std::chrono::seconds(1), [&] { return answered; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("SDO expedited read 0x6064 over the virtual bus: p50 %.1f us, p99 %.1f us, max %.1f us (3000 requests)\n",
                percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0));
    bench::report("sdo_read.p50", percentile(us, 0.5), "us");
    bench::report("sdo_read.p99", percentile(us, 0.99), "us");
}

void detachedCore() {
    unsigned replies = 0;
    // The drive hands its answers to this callback instead of a bus. The counter is a plain
    // unsigned, which requires the callback not to run concurrently with this thread.
    sim::SimDrive drive(1, sim::Options{}, [&](const standin::BusFrame&) { ++replies; });
    standin::BusFrame req;
    req.id = 0x601;
    req.len = 8;
    req.data[0] = 0x40;
    req.data[1] = 0x64;
    req.data[2] = 0x60;
    const int n = 200000;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) drive.receive(req);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("detached core: %.2f M SDO requests/s (%.2f us each, %u answers)\n", n / s / 1e6, s / n * 1e6, replies);
    drive.setValue(0x6060, 0, 1);
    // Controlword 6, 7, 15 walks the drive through its states to operation enabled, one step per
    // write, so the order matters.
    for (int cw : {6, 7, 15}) drive.setValue(0x6040, 0, cw);
    drive.setValue(0x607A, 0, 10000000);
    // 0x1F is 15 with bit 4 added; that bit's change from 0 to 1 makes the drive take the target
    // position just written.
    drive.setValue(0x6040, 0, 0x1F);
    const uint32_t ms = 100000;
    t0 = Clock::now();
    drive.advance(ms);
    s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Simulated seconds over elapsed seconds: 100 s of motion computed in 0.05 s prints 2000.0.
    std::printf("detached model: %.1f x real time (%u ms of profile-position motion in %.3f s)\n", ms / 1000.0 / s, ms, s);
}

void modelPeriod() {
    // TPDO 1 with a 1 ms event timer shows when the model thread runs.
    std::mutex m;
    std::vector<Clock::time_point> at;
    standin::Participant host([&](const standin::BusFrame& f) {
        if (f.id != 0x181) return;
        std::lock_guard<std::mutex> lk(m);
        at.push_back(Clock::now());
    });
    sim::SimDrive drive(1);
    // The entry packs index 0x6064, subindex 0 and a length of 0x20 = 32 bits. The mapping is
    // filled in before its count is set to 1, and the identifier is written last because 0x181,
    // with bit 31 clear, marks the PDO as valid.
    drive.setValue(0x1A00, 1, 0x60640020);
    drive.setValue(0x1A00, 0, 1);
    drive.setValue(0x1800, 5, 1);
    drive.setValue(0x1800, 1, 0x181);
    standin::BusFrame start;
    start.id = 0;
    start.len = 2;
    // NMT command 1 (start) for node 1: PDOs are sent only in the operational state, so the frames
    // begin here.
    start.data[0] = 1;
    start.data[1] = 1;
    const double cpu0 = cpuSeconds();
    host.send(start);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = cpuSeconds() - cpu0;
    // The drive is still sending, so the list may grow while it is read. Declared after the drive
    // and the host, the lock is released before either is destroyed.
    std::lock_guard<std::mutex> lk(m);
    std::vector<double> gaps;
    for (size_t i = 1; i < at.size(); ++i) gaps.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
    // 3000 frames are due in 3 s, so dividing by 30 gives percent: 2970 frames are 99.0%.
    std::printf("1 ms event-timer TPDO: %zu frames in 3 s (%.1f%% of 3000), gap p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                at.size(), at.size() / 30.0, percentile(gaps, 0.5), percentile(gaps, 0.99), percentile(gaps, 1.0));
    std::printf("CPU of this process meanwhile (drive thread, bus thread, recorder): %.1f%% of one core\n", cpu / 3 * 100);
}

// CPU of this process and model steps per second over 3 s, with a SYNC
// every syncMs on the bus (0: none; the sender counts in the CPU figure).
void measureIdle(const char* label, const char* figure, const sim::SimDrive& drive, int syncMs = 0) {
    // Keeps the drive's start-up out of the baselines taken next.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t steps0 = drive.modelSteps();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    if (syncMs > 0) {
        standin::Participant master([](const standin::BusFrame&) {});
        standin::BusFrame sync;
        sync.id = 0x80;
        for (auto next = t0; Clock::now() - t0 < std::chrono::seconds(3);) {
            // Deadlines advance from the start time, not from the last wake-up, so a late wake-up
            // does not shift the later SYNCs. After a delay the overdue ones follow at once.
            next += std::chrono::milliseconds(syncMs);
            std::this_thread::sleep_until(next);
            master.send(sync);
        }
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    // The loop can overrun 3 s, so the rates are divided by the time that really passed.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    bench::report(figure, (cpuSeconds() - cpu0) / wall * 100, "%core");
    std::printf("%-32s %.3f%% of one core, %.1f model steps/s\n", label, (cpuSeconds() - cpu0) / wall * 100,
                (drive.modelSteps() - steps0) / wall);
}

// The CPU figure covers the whole process, so each block destroys its drive before the next one
// starts; two alive together would be measured as one.
void idleCost() {
    // At rest the model thread sleeps until something is due: with no
    // heartbeat until a frame comes, with one for each beat.
    {
        sim::SimDrive drive(1);
        measureIdle("idle drive, no heartbeat:", "cpu.idle", drive);
    }
    {
        sim::Options o;
        o.heartbeatMs = 100;
        sim::SimDrive drive(1, o);
        measureIdle("idle drive, heartbeat 100 ms:", "cpu.heartbeat100ms", drive);
    }
    {
        // Frames wake it; close together it steps throughout instead.
        sim::SimDrive drive(1);
        measureIdle("idle drive, SYNC every 10 ms:", "cpu.sync10ms", drive, 10);
        measureIdle("idle drive, SYNC every 1 ms:", "cpu.sync1ms", drive, 1);
    }
    // Enabled, holding still: a step every millisecond.
    sim::SimDrive drive(1);
    // No target is set after enabling, so the drive has nothing to move to.
    for (int cw : {6, 7, 15}) drive.setValue(0x6040, 0, cw);
    measureIdle("enabled drive at standstill:", "cpu.standstill", drive);
}

}  // namespace

// The parts run one after another because each creates its drive as node 1; on a shared bus, two
// at once would answer the same requests.
int main() {
    sdoRoundTrip();
    detachedCore();
    modelPeriod();
    idleCost();
    return 0;
}
