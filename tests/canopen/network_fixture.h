#pragma once
// Shared set-up of the network-service tests: the library's master on the
// fake port, local dictionary writes, and the times at which frames leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen/node.h"
#include "master/test_master.h"
#include "support/fake_port.h"

namespace nettest {

// Local write, without the access check, with the write callbacks.
template <typename T>
uint32_t write(uint16_t index, uint8_t subIndex, T value) {
    uint32_t size = sizeof value;
    StackLock lock;
    return writeEntry(&TestMaster, index, subIndex, &value, &size, false);
}

template <typename T>
T read(uint16_t index, uint8_t subIndex) {
    T value{};
    uint32_t size = sizeof value;
    uint8_t type = 0;
    StackLock lock;
    EXPECT_EQ(readEntry(&TestMaster, index, subIndex, &value, &size, &type, false), 0u) << std::hex << index;
    return value;
}

inline void receive(const std::string& candump) { fakeport::receive(&TestMaster, candump); }

// Frames sent with this COB-ID since the last clear, as candump texts.
inline std::vector<std::string> sentOn(uint16_t cobId) {
    std::vector<std::string> out;
    for (const CanFrame& f : fakeport::sent())
        if (f.cobId == cobId) out.push_back(fakeport::toCandump(f));
    return out;
}

// Steps the clock 1 ms at a time for `ms` and returns the ticks, relative to
// the start, at which frames with this COB-ID went out since the last clear
// (those sent before the call count as tick 0).
inline std::vector<uint32_t> sendTimes(uint16_t cobId, uint32_t ms) {
    std::vector<uint32_t> times;
    const uint32_t start = fakeport::now();
    size_t seen = 0;
    fakeport::wakeNowIfDue();
    for (uint32_t t = 0;; ++t) {
        const size_t count = sentOn(cobId).size();
        for (; seen < count; ++seen) times.push_back(fakeport::now() - start);
        if (t == ms) break;
        fakeport::advance(1);
    }
    return times;
}

// The same in steps of stepUs for us microseconds, times in us.
inline std::vector<uint64_t> sendTimesUs(uint16_t cobId, uint64_t us, uint64_t stepUs) {
    std::vector<uint64_t> times;
    const uint64_t start = fakeport::nowUs();
    size_t seen = 0;
    fakeport::wakeNowIfDue();
    for (uint64_t t = 0;; t += stepUs) {
        const size_t count = sentOn(cobId).size();
        for (; seen < count; ++seen) times.push_back(fakeport::nowUs() - start);
        if (t >= us) break;
        fakeport::advanceUs(stepUs);
    }
    return times;
}

// 0, step, 2 step ... up to last.
inline std::vector<uint64_t> everyUs(uint64_t step, uint64_t last, uint64_t first = 0) {
    std::vector<uint64_t> out;
    for (uint64_t t = first; t <= last; t += step) out.push_back(t);
    return out;
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeport::reset();
        fakeport::attach(&TestMaster);
    }
    // Pre-operational through Initialisation, as the library starts.
    static void startMaster() { ASSERT_EQ(setNodeState(&TestMaster, NS_INITIALISATION), NS_PRE_OPERATIONAL); }
    static void enter(uint32_t state) { ASSERT_EQ(setNodeState(&TestMaster, state), state); }
};

}  // namespace nettest
