// Fuzz target: the simulated drive's frame handling (NMT, SDO server with
// segmented and block transfers, PDO, SYNC, node guarding, the CiA 402
// state machine), detached, time moved only by the input.
//
// Input: the first byte picks options (bit 0 strict reset, bit 1 switch on
// from Switch on disabled); then a program of op bytes:
//   0x00-0x7F  frame: id = (op & 7) << 8 | next byte; flags byte (bit 4
//              remote, bit 5 extended, low nibble length 0-15); then min(len, 8) data bytes
//   0x80-0xFF  clock step (fuzz::stepMs, 10 ms strides up to 320 ms; every
//              millisecond steps the motor model, so long steps are slow)
// After the program the drive must still be sound: Reset Communication
// brings it to Pre-operational and it answers an SDO upload of 0x1000.
#include <initializer_list>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/drive.h"

namespace {

constexpr uint8_t NODE = 5;
constexpr size_t RECORD_LIMIT = 2000;

[[noreturn]] void fail(const char* what, unsigned long detail = 0) { fuzz::fail("drive", what, detail); }

struct Sent {
    std::vector<standin::BusFrame> frames;
    size_t total = 0;
};

void check(const standin::BusFrame& f) {
    if (f.len > 8) fail("frame sent with more than 8 bytes", f.len);
    if (f.id > (f.ext ? 0x1FFFFFFFu : 0x7FFu)) fail("identifier out of range", f.id);
}

standin::BusFrame frameOf(uint32_t id, std::initializer_list<uint8_t> bytes) {
    standin::BusFrame f;
    f.id = id;
    for (uint8_t b : bytes) f.data[f.len++] = b;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t options = in.u8();
    sim::Options o;
    o.strictReset = options & 1;
    o.switchOnFromDisabled = (options & 2) == 0;
    o.recordLimit = RECORD_LIMIT;
    Sent sent;
    sim::SimDrive drive(NODE, o, [&sent](const standin::BusFrame& f) {
        check(f);
        ++sent.total;
        sent.frames.push_back(f);
    });
    while (!in.empty()) {
        const uint8_t op = in.u8();
        const size_t before = sent.total;
        uint32_t ms = 0;
        if (op < 0x80) {
            standin::BusFrame f;
            f.id = uint32_t((op & 7) << 8 | in.u8());
            const uint8_t flags = in.u8();
            f.rtr = (flags >> 4) & 1;
            f.ext = (flags >> 5) & 1;
            f.len = flags & 0x0F;
            const unsigned n = f.len > 8 ? 8 : f.len;
            for (unsigned i = 0; i < n; ++i) f.data[i] = in.u8();
            drive.receive(f);
        } else {
            ms = fuzz::stepMs(op, 10);
            drive.advance(ms);
        }
        // A block upload sub-block is at most 127 segments; the producers
        // (heartbeat, four TPDOs, EMCY) a few frames a millisecond.
        const size_t burst = sent.total - before;
        if (burst > 200 + 8 * size_t(ms)) fail("frame storm", unsigned(burst));
        sent.frames.clear();
    }
    if (drive.record().size() > RECORD_LIMIT) fail("record above its limit", unsigned(drive.record().size()));

    // Still sound: Reset Communication, then the device type.
    drive.receive(frameOf(0x000, {0x82, NODE}));
    if (drive.nmtState() != sim::NmtState::PreOperational) fail("not Pre-operational after Reset Communication");
    sent.frames.clear();
    drive.receive(frameOf(0x600 + NODE, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
    bool answered = false;
    for (const standin::BusFrame& f : sent.frames)
        if (f.id == 0x580u + NODE && f.len == 8 && f.data[0] == 0x43 && f.data[1] == 0x00 && f.data[2] == 0x10 &&
            f.data[4] == 0x92 && f.data[5] == 0x01 && f.data[6] == 0x02 && f.data[7] == 0x04)
            answered = true;
    if (!answered) fail("no answer to an upload of 0x1000 after Reset Communication");
    return 0;
}
