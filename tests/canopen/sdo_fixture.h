#pragma once
// Common ground of the SDO tests: the master in Pre-operational on the fake
// port, scripted exchanges in candump text, and local dictionary access.
#include <gtest/gtest.h>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>
#include "canopen/node.h"
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "master/test_master.h"
#include "support/fake_port.h"

namespace sdotest {

using Trace = std::vector<std::string>;

// One frame delivered to the master and the SDO frames it must answer with.
struct Step {
    std::string in;
    Trace out;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

inline std::ostream& operator<<(std::ostream& os, const Script& s) { return os << s.name; }

inline std::string scriptName(const ::testing::TestParamInfo<Script>& info) { return info.param.name; }

// SDO frames (0x580 to 0x67F) among those the master sent since the last clear.
inline Trace sdoFrames() {
    Trace out;
    for (const CanFrame& f : fakeport::sent())
        if (f.cobId >= 0x580 && f.cobId <= 0x67F) out.push_back(fakeport::toCandump(f));
    return out;
}

// Candump text of a frame of 8 bytes: command then seven payload bytes.
inline std::string frame(uint16_t cobId, uint8_t command, const uint8_t* payload, size_t n) {
    CanFrame f{};
    f.cobId = cobId;
    f.len = 8;
    f.data[0] = command;
    std::memcpy(f.data + 1, payload, n);
    return fakeport::toCandump(f);
}

class SdoTest : public ::testing::Test {
protected:
    MasterNode* const master = &TestMaster;

    void SetUp() override {
        fakeport::reset();
        fakeport::attach(master);
        ASSERT_EQ(setNodeState(master, NS_PRE_OPERATIONAL), uint32_t(NS_PRE_OPERATIONAL));
        fakeport::clearSent();
    }

    Trace exchange(const std::string& in) {
        fakeport::clearSent();
        fakeport::receive(master, in);
        return sdoFrames();
    }

    Trace advance(uint32_t ms) {
        fakeport::clearSent();
        fakeport::advance(ms);
        return sdoFrames();
    }

    void runScript(const Script& script) {
        for (size_t i = 0; i < script.steps.size(); ++i)
            EXPECT_EQ(exchange(script.steps[i].in), script.steps[i].out) << "step " << i << ": " << script.steps[i].in;
    }

    // Feeds 7-byte segments (no last bit, toggle alternating from 0) on cobId
    // until one would pass the largest object a transfer may carry (0x20000
    // bytes). Each accepted segment must be answered by ack(its toggle); the
    // answer to the first segment beyond comes back.
    template <class Ack>
    Trace feedSegmentsBeyondLimit(uint16_t cobId, Ack ack) {
        const uint8_t none[7] = {};
        uint8_t t = 0;
        for (uint32_t received = 0;; received += 7, t ^= 1) {
            Trace answer = exchange(frame(cobId, uint8_t(t << 4), none, 7));
            if (received + 7 > 0x20000) return answer;
            if (answer != Trace{ack(t)}) {
                ADD_FAILURE() << "segment after " << received << " bytes answered wrongly";
                return answer;
            }
        }
    }

    uint32_t readU32(uint16_t index, uint8_t sub) {
        uint32_t v = 0, size = 4;
        uint8_t type;
        StackLock lock;
        EXPECT_EQ(readEntry(master, index, sub, &v, &size, &type, false), SDO_OK);
        return v;
    }

    void writeLocal(uint16_t index, uint8_t sub, const void* value, uint32_t size) {
        StackLock lock;
        ASSERT_EQ(writeEntry(master, index, sub, value, &size, false), SDO_OK);
    }

    // Points client record 0x1280 + channel at nodeId.
    void pointClient(uint8_t channel, uint8_t nodeId) {
        uint32_t toServer = 0x600u + nodeId, toClient = 0x580u + nodeId;
        writeLocal(uint16_t(0x1280 + channel), 1, &toServer, 4);
        writeLocal(uint16_t(0x1280 + channel), 2, &toClient, 4);
        writeLocal(uint16_t(0x1280 + channel), 3, &nodeId, 1);
    }
};

}  // namespace sdotest
