#pragma once
// The two peers the CiA 301 rows run against, seen only through frames: the
// library's master node on the deterministic port, and a detached simulated
// drive. Frames go in as candump texts; what the peer sends comes back with
// the time it left, in microseconds from the start of the row.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canopen/node.h"
#include "master/test_master.h"
#include "sim/drive.h"
#include "support/fake_port.h"

namespace core301 {

struct Sent {
    uint64_t atUs;
    std::string frame;
    bool operator==(const Sent& o) const { return atUs == o.atUs && frame == o.frame; }
};

inline std::ostream& operator<<(std::ostream& os, const Sent& s) { return os << s.atUs << " us " << s.frame; }

// ---- SDO frames of an expedited transfer (CiA 301) -------------------------

inline std::string hex(uint32_t value, unsigned bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < bytes; ++i) {
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

inline std::string cob(uint16_t id) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[(id >> 8) & 0xF], digits[(id >> 4) & 0xF], digits[id & 0xF]} + "#";
}

inline std::string multiplexer(uint16_t index, uint8_t sub) { return hex(index, 2) + hex(sub, 1); }

// Download of size (1, 2 or 4) bytes, its confirmation, an abort.
inline std::string download(uint16_t cobId, uint16_t index, uint8_t sub, uint32_t value, unsigned size) {
    const uint8_t command = size == 1 ? 0x2F : size == 2 ? 0x2B : 0x23;
    return cob(cobId) + hex(command, 1) + multiplexer(index, sub) + hex(value, size) + std::string(2 * (4 - size), '0');
}
inline std::string downloaded(uint16_t cobId, uint16_t index, uint8_t sub) {
    return cob(cobId) + "60" + multiplexer(index, sub) + "00000000";
}
inline std::string aborted(uint16_t cobId, uint16_t index, uint8_t sub, uint32_t code) {
    return cob(cobId) + "80" + multiplexer(index, sub) + hex(code, 4);
}
inline std::string upload(uint16_t cobId, uint16_t index, uint8_t sub) {
    return cob(cobId) + "40" + multiplexer(index, sub) + "00000000";
}
inline std::string uploaded(uint16_t cobId, uint16_t index, uint8_t sub, uint32_t value, unsigned size) {
    const uint8_t command = size == 1 ? 0x4F : size == 2 ? 0x4B : 0x43;
    return cob(cobId) + hex(command, 1) + multiplexer(index, sub) + hex(value, size) + std::string(2 * (4 - size), '0');
}

// ---- peers -----------------------------------------------------------------

class Peer {
public:
    virtual ~Peer() = default;
    virtual uint8_t nodeId() const = 0;
    virtual void receive(const std::string& candump) = 0;
    virtual void advanceUs(uint64_t us) = 0;
    virtual uint64_t nowUs() const = 0;
    // What the peer sent since the last call (times from the row's start).
    std::vector<Sent> take() {
        std::vector<Sent> out;
        out.swap(sent_);
        return out;
    }
    // Times of what is sent from here on count from now.
    void restartClock() { startUs_ = nowUs(); }
    uint16_t sdoRequest() const { return static_cast<uint16_t>(0x600 + nodeId()); }
    uint16_t sdoResponse() const { return static_cast<uint16_t>(0x580 + nodeId()); }

protected:
    void record(const std::string& frame) { sent_.push_back({nowUs() - startUs_, frame}); }
    uint64_t startUs_ = 0;
    std::vector<Sent> sent_;
};

// The library's master (node id 0, as it starts), Pre-operational.
class MasterPeer : public Peer {
public:
    MasterPeer() {
        fakeport::reset();
        fakeport::attach(&TestMaster);
        current() = this;
        setSendHook([](const CanFrame* f) { current()->record(fakeport::toCandump(*f)); });
        setNodeState(&TestMaster, NS_INITIALISATION);
        startUs_ = fakeport::nowUs();
        sent_.clear();
    }
    ~MasterPeer() override {
        setSendHook(nullptr);
        current() = nullptr;
    }
    uint8_t nodeId() const override { return *TestMaster.nodeId; }
    void receive(const std::string& candump) override { fakeport::receive(&TestMaster, candump); }
    void advanceUs(uint64_t us) override { fakeport::advanceUs(us); }
    uint64_t nowUs() const override { return fakeport::nowUs(); }
    // The host's request for a state of the master (NMT commands on the bus
    // are for slaves, the master takes none).
    void hostSetsState(uint32_t state) {
        StackLock lock;
        setNodeState(&TestMaster, state);
    }
    static uint32_t state() { return TestMaster.nodeState; }

private:
    static MasterPeer*& current() {
        static MasterPeer* p = nullptr;
        return p;
    }
};

// A detached simulated drive, booted and Pre-operational.
class DrivePeer : public Peer {
public:
    explicit DrivePeer(uint8_t id = 1)
        : drive_(id, sim::Options{}, [this](const standin::BusFrame& f) { record(toCandump(f)); }) {
        sent_.clear();
    }
    uint8_t nodeId() const override { return drive_.nodeId(); }
    void receive(const std::string& candump) override {
        const CanFrame f = fakeport::fromCandump(candump);
        standin::BusFrame b;
        b.id = f.cobId;
        b.rtr = f.rtr;
        b.len = f.len;
        for (unsigned i = 0; i < 8; ++i) b.data[i] = f.data[i];
        drive_.receive(b);
    }
    void advanceUs(uint64_t us) override {
        nowUs_ += us;
        drive_.advance(static_cast<uint32_t>(us / 1000));
    }
    uint64_t nowUs() const override { return nowUs_; }

private:
    static std::string toCandump(const standin::BusFrame& b) {
        CanFrame f{};
        f.cobId = static_cast<uint16_t>(b.id);
        f.rtr = b.rtr;
        f.len = b.len;
        for (unsigned i = 0; i < 8; ++i) f.data[i] = b.data[i];
        return fakeport::toCandump(f);
    }
    uint64_t nowUs_ = 0;
    sim::SimDrive drive_;
};

}  // namespace core301
