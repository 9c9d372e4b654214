// CAN 2.0 frames on the wire: bit count with stuffing, arbitration order,
// bit rate from the bit-timing registers.
#include "controlcan/bus.h"

namespace standin {
namespace detail {

namespace {

// The bits from start of frame to the end of the CRC sequence, which are
// the ones bit stuffing covers, most significant bit first.
class BitWriter {
public:
    void put(uint32_t value, unsigned count) {
        while (count-- > 0) bit((value >> count) & 1u);
    }
    void bit(unsigned b) {
        // CRC-15 over everything before the CRC field.
        const unsigned next = b ^ ((crc_ >> 14) & 1u);
        crc_ = static_cast<uint16_t>((crc_ << 1) & 0x7FFF);
        if (next) crc_ ^= 0x4599;
        stuffed(b);
    }
    void putCrc() {
        const uint16_t crc = crc_;
        for (int i = 14; i >= 0; --i) stuffed((crc >> i) & 1u);
    }
    unsigned count() const { return count_; }

private:
    // After five equal bits (stuff bits included) the sender adds one of
    // the opposite value, which starts the next run.
    void stuffed(unsigned b) {
        ++count_;
        run_ = b == last_ ? run_ + 1 : 1;
        last_ = b;
        if (run_ == 5) {
            ++count_;
            last_ ^= 1u;
            run_ = 1;
        }
    }
    uint16_t crc_ = 0;
    unsigned count_ = 0;
    unsigned last_ = 2;  // no bit yet
    unsigned run_ = 0;
};

constexpr unsigned kAfterCrc = 1 + 1 + 1 + 7;  // CRC delimiter, ACK slot, ACK delimiter, end of frame
constexpr unsigned kInterframe = 3;

}  // namespace

unsigned wireBits(const BusFrame& f) {
    const unsigned dlc = f.len > 8 ? 8 : f.len;
    BitWriter w;
    w.bit(0);  // start of frame
    if (f.ext) {
        w.put(f.id >> 18 & 0x7FF, 11);
        w.bit(1);  // SRR
        w.bit(1);  // IDE
        w.put(f.id & 0x3FFFF, 18);
        w.bit(f.rtr ? 1 : 0);
        w.bit(0);  // r1
        w.bit(0);  // r0
    } else {
        w.put(f.id & 0x7FF, 11);
        w.bit(f.rtr ? 1 : 0);
        w.bit(0);  // IDE
        w.bit(0);  // r0
    }
    w.put(dlc, 4);
    if (!f.rtr)
        for (unsigned i = 0; i < dlc; ++i) w.put(f.data[i], 8);
    w.putCrc();
    return w.count() + kAfterCrc + kInterframe;
}

// The arbitration field as the bus compares it, bit by bit with the dominant
// 0 winning: base identifier, then RTR (standard) or SRR (extended), IDE,
// then the extended identifier and its RTR. A standard frame beats an
// extended one of the same base identifier, a data frame the remote frame.
uint64_t arbitrationKey(const BusFrame& f) {
    if (f.ext) {
        const uint64_t base = f.id >> 18 & 0x7FF;
        return base << 21 | uint64_t{1} << 20 | uint64_t{1} << 19 | uint64_t{f.id & 0x3FFFF} << 1 | (f.rtr ? 1 : 0);
    }
    return uint64_t{f.id & 0x7FF} << 21 | uint64_t{f.rtr ? 1u : 0u} << 20;
}

// SJA1000 bus timing at a 16 MHz oscillator: time quantum 2 (BRP + 1) /
// 16 MHz; a bit is 1 + (TSEG1 + 1) + (TSEG2 + 1) quanta.
uint32_t bitRateFromTiming(uint8_t timing0, uint8_t timing1) {
    const uint32_t brp = timing0 & 0x3Fu;
    const uint32_t tseg1 = timing1 & 0x0Fu;
    const uint32_t tseg2 = timing1 >> 4 & 0x07u;
    return 16000000u / (2u * (brp + 1u) * (3u + tseg1 + tseg2));
}

}  // namespace detail

unsigned frameBits(const BusFrame& frame) { return detail::wireBits(frame); }

}  // namespace standin
