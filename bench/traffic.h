#pragma once
// Pieces the load benchmarks share: the master's own entries written
// directly, gaps in a series of SYNC times, a mix of other nodes' frames.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "canopen/od.h"
#include "controlcan/standin.h"
#include "frame/port.h"
#include "master/test_master.h"

namespace traffic {

using Clock = std::chrono::steady_clock;

template <typename T>
bool writeLocal(uint16_t index, uint8_t sub, T value) {
    StackLock lock;
    uint32_t size = sizeof value;
    return writeEntry(&TestMaster, index, sub, &value, &size, false) == 0;
}

struct Gaps {
    size_t frames = 0;
    long missed = 0;  // periods without a SYNC
    double maxGapUs = 0;
};

inline Gaps gapsOf(std::vector<Clock::time_point> t, double periodUs) {
    Gaps g;
    g.frames = t.size();
    for (size_t i = 1; i < t.size(); ++i) {
        const double us = std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count();
        g.maxGapUs = std::max(g.maxGapUs, us);
        if (us >= 1.5 * periodUs) g.missed += std::lround(us / periodUs) - 1;
    }
    return g;
}

// One frame of the mix, from a counter: PDOs and heartbeats of nodes that
// are not there (ids above the drives'), extended frames and remote
// requests; nothing addressed to the master or the drives.
inline standin::BusFrame mixed(uint64_t n, unsigned drives) {
    uint64_t r = n * 0x9E3779B97F4A7C15ull;
    r ^= r >> 29;
    standin::BusFrame f;
    const unsigned absent = drives + 1 + static_cast<unsigned>(r % (127 - drives));  // a node that is not there
    const unsigned kind = static_cast<unsigned>(n % 10);
    f.len = 8;
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(r >> (8 * i));
    if (kind < 7) {
        f.id = 0x180 + 0x80 * (kind % 4) + absent;  // TPDO 1..4 of an absent node
    } else if (kind == 7) {
        f.id = 0x700 + absent;  // its heartbeat
        f.len = 1;
        f.data[0] = 0x05;
    } else if (kind == 8) {
        // Extended; the driver passes the low 16 bits on as the COB-ID, so
        // these are an absent node's TPDO 2 there.
        f.id = 0x10000000u | static_cast<uint32_t>(r & 0xFFF) << 16 | (0x280 + absent);
        f.ext = 1;
    } else {
        f.id = 0x480 + absent;  // remote request for an absent node's TPDO 4
        f.rtr = 1;
        f.len = 0;
    }
    return f;
}

// The load benchmarks' arguments: [length] [frames/s] [drives 1..100].
struct LoadArgs {
    double length;
    double rate;
    int drives;
};

// Reads the arguments over the defaults given and asks the stand-in for
// simulated drives at nodes 1..drives; false (usage printed) when they are bad.
inline bool prepareLoad(int argc, char** argv, const char* lengthName, LoadArgs& args) {
    if (argc > 1) args.length = std::atof(argv[1]);
    if (argc > 2) args.rate = std::atof(argv[2]);
    if (argc > 3) args.drives = std::atoi(argv[3]);
    if (!(args.length > 0 && args.rate >= 0 && args.drives >= 1 && args.drives <= 100)) {
        std::fprintf(stderr, "usage: %s [%s] [frames/s] [drives 1..100]\n", argv[0], lengthName);
        return false;
    }
    std::string nodes;
    for (int n = 1; n <= args.drives; ++n) nodes += (n > 1 ? "," : "") + std::to_string(n);
    setenv("CONTROLCAN_SIM_NODES", nodes.c_str(), 1);
    return true;
}

// Sends rate frames/s of the mix (rate/1000 each millisecond, on a grid)
// until stop; sent counts them.
inline void floodUntil(standin::Participant& from, double rate, int drives, const std::atomic<bool>& stop,
                       std::atomic<uint64_t>& sent) {
    const double perMs = rate / 1000.0;
    double owed = 0;
    auto next = Clock::now();
    for (uint64_t n = 0; !stop.load();) {
        owed += perMs;
        for (; owed >= 1; owed -= 1) from.send(mixed(n++, static_cast<unsigned>(drives)));
        sent = n;
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace traffic
