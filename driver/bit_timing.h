#pragma once
// The adapter's bit-timing bytes per bit-rate text (kbit/s).
#include <cstddef>
#include <cstdint>

struct BitTiming {
    uint8_t timing0;
    uint8_t timing1;
};

// The longest supported rate text ("1000"). A text is read no further than
// one character beyond it: whatever is longer is no supported rate, and the
// caller's text need not be terminated within that.
constexpr size_t kLongestRateText = 4;

// Length of text, counted no further than kLongestRateText + 1.
size_t boundedRateLength(const char* text);

// True when text is exactly one of the supported rates ("500", not " 500"
// or "5000"); timing is then filled.
bool lookupBitTiming(const char* text, BitTiming* timing);
