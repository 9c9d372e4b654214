#pragma once
// The two SDO servers of the conformance tables, driven by the data bytes of
// raw frames: the master's own server (requests on 0x600, answers on 0x580,
// deterministic port) and a detached simulated drive (node 5: 0x605/0x585,
// its own clock). A row runs the same frames against both; each test case
// runs in its own process, from the node core's state at load.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "canopen/node.h"
#include "canopen/od.h"
#include "canopen/sdo.h"
#include "master/test_master.h"
#include "sim/drive.h"
#include "support/fake_port.h"

namespace sdoconf {

using Data = std::vector<std::string>;  // frame data in candump hex, one per frame

// The CiA 301 abort codes of the tables.
constexpr uint32_t TOGGLE = 0x05030000;
constexpr uint32_t TIMED_OUT = 0x05040000;
constexpr uint32_t UNKNOWN_COMMAND = 0x05040001;
constexpr uint32_t BLOCK_SIZE = 0x05040002;
constexpr uint32_t SEQUENCE = 0x05040003;
constexpr uint32_t CRC = 0x05040004;
constexpr uint32_t OUT_OF_MEMORY = 0x05040005;
constexpr uint32_t WRITE_ONLY = 0x06010001;
constexpr uint32_t READ_ONLY = 0x06010002;
constexpr uint32_t NO_OBJECT = 0x06020000;
constexpr uint32_t LENGTH_MISMATCH = 0x06070010;
constexpr uint32_t TOO_HIGH = 0x06070012;
constexpr uint32_t TOO_LOW = 0x06070013;
constexpr uint32_t NO_SUBINDEX = 0x06090011;
constexpr uint32_t VALUE_RANGE = 0x06090030;
constexpr uint32_t GENERAL = 0x08000000;

enum class Target { Master, Drive };

inline const char* targetName(Target t) { return t == Target::Master ? "master" : "drive"; }

// "80" + index + sub-index + code, little-endian: the data of an abort frame.
inline std::string abortData(uint16_t index, uint8_t sub, uint32_t code) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "80%02X%02X%02X%02X%02X%02X%02X", index & 0xFF, index >> 8, sub, code & 0xFF,
                  (code >> 8) & 0xFF, (code >> 16) & 0xFF, code >> 24);
    return buf;
}

inline std::string dataOf(const std::string& candump) { return candump.substr(candump.find('#') + 1); }

class Server {
public:
    virtual ~Server() = default;
    // Hands the server one frame and returns the data of the SDO frames it answers with.
    virtual Data exchange(const std::string& data) = 0;
    // Lets ms pass; the SDO frames sent meanwhile.
    virtual Data advance(uint32_t ms) = 0;
    // The object's value as stored (numbers, up to 4 bytes).
    virtual uint32_t value(uint16_t index, uint8_t sub) = 0;
};

// The master in Pre-operational on the deterministic port.
inline void startMaster(MasterNode* master) {
    fakeport::reset();
    fakeport::attach(master);
    EXPECT_EQ(setNodeState(master, NS_PRE_OPERATIONAL), uint32_t(NS_PRE_OPERATIONAL));
    fakeport::clearSent();
}

class MasterServer : public Server {
public:
    MasterServer() { startMaster(master_); }
    Data exchange(const std::string& data) override {
        fakeport::clearSent();
        fakeport::receive(master_, "600#" + data);
        return answers();
    }
    Data advance(uint32_t ms) override {
        fakeport::clearSent();
        fakeport::advance(ms);
        return answers();
    }
    uint32_t value(uint16_t index, uint8_t sub) override {
        uint32_t v = 0, size = 4;
        uint8_t type;
        StackLock lock;
        EXPECT_EQ(readEntry(master_, index, sub, &v, &size, &type, false), 0u);
        return v;
    }

private:
    static Data answers() {
        Data out;
        for (const CanFrame& f : fakeport::sent())
            if (f.cobId == 0x580) out.push_back(dataOf(fakeport::toCandump(f)));
        return out;
    }
    MasterNode* const master_ = &TestMaster;
};

class DriveServer : public Server {
public:
    static constexpr uint8_t kNode = 5;
    DriveServer() : drive_(new sim::SimDrive(kNode, sim::Options{}, [this](const standin::BusFrame& f) { sent_.push_back(f); })) {}
    Data exchange(const std::string& data) override {
        sent_.clear();
        standin::BusFrame f;
        EXPECT_TRUE(sim::fromCandump("605#" + data, f)) << data;
        drive_->receive(f);
        return answers();
    }
    Data advance(uint32_t ms) override {
        sent_.clear();
        drive_->advance(ms);
        return answers();
    }
    uint32_t value(uint16_t index, uint8_t sub) override { return drive_->getU32(index, sub); }

private:
    Data answers() {
        Data out;
        for (const standin::BusFrame& f : sent_)
            if (f.id == 0x585) out.push_back(dataOf(sim::toCandump(f)));
        sent_.clear();
        return out;
    }
    std::vector<standin::BusFrame> sent_;
    std::unique_ptr<sim::SimDrive> drive_;  // last: it may send while it goes
};

inline std::unique_ptr<Server> makeServer(Target t) {
    if (t == Target::Master) return std::unique_ptr<Server>(new MasterServer());
    return std::unique_ptr<Server>(new DriveServer());
}

}  // namespace sdoconf
