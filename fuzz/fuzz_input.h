#pragma once
// Reads a fuzz input as a stream of small fields; past the end every read
// gives 0, so any byte string is a valid program.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ >= end_; }
    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16() {
        const uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Clock step of an op byte's low six bits: 0-31 ms one by one, then in
// strides (32 of them), so time-outs of the target are reachable.
inline uint32_t stepMs(uint8_t v, uint32_t stride) {
    v &= 0x3F;
    return v < 32 ? v : (v - 31u) * stride;
}

// A broken invariant: name it and abort, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* target, const char* what, unsigned long detail = 0) {
    std::fprintf(stderr, "%s fuzz: invariant broken: %s (%lu)\n", target, what, detail);
    std::abort();
}

}  // namespace fuzz
