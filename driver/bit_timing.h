#pragma once
// The adapter's bit-timing bytes per bit-rate text (kbit/s).
#include <cstdint>

struct BitTiming {
    uint8_t timing0;
    uint8_t timing1;
};

// True when text is exactly one of the supported rates ("500", not " 500"
// or "5000"); timing is then filled.
bool lookupBitTiming(const char* text, BitTiming* timing);
