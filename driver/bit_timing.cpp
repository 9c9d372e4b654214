/*
 * Finds the timing bytes for a rate by comparing texts, not numbers, against a constant table. The
 * text is measured within a bound first, so overlong input is turned away before the search.
 */
#include "driver/bit_timing.h"
#include <cstring>

namespace {
struct RateRow {
    const char* text;
    BitTiming timing;
};

const RateRow kRates[] = {
    {"10", {0x31, 0x1C}},  {"20", {0x18, 0x1C}},   {"40", {0x87, 0xFF}},  {"50", {0x09, 0x1C}},
    {"80", {0x83, 0xFF}},  {"100", {0x04, 0x1C}},  {"125", {0x03, 0x1C}}, {"200", {0x81, 0xFA}},
    {"250", {0x01, 0x1C}}, {"400", {0x80, 0xFA}},  {"500", {0x00, 0x1C}}, {"666", {0x80, 0xB6}},
    {"800", {0x00, 0x16}}, {"1000", {0x00, 0x14}}, {"33", {0x09, 0x6F}},  {"66", {0x04, 0x6F}},
    {"83", {0x03, 0x6F}},
};
}  // namespace

// A result of 5 means "too long", whatever the real length; null counts as 0.
size_t boundedRateLength(const char* text) { return text ? strnlen(text, kLongestRateText + 1) : 0; }

bool lookupBitTiming(const char* text, BitTiming* timing) {
    if (!text) return false;
    const size_t length = boundedRateLength(text);
    if (length > kLongestRateText) return false;
    for (const RateRow& row : kRates) {
        // Equal lengths come first: they keep "100" from matching "1000" and memcmp inside both
        // texts.
        if (std::strlen(row.text) == length && std::memcmp(row.text, text, length) == 0) {
            if (timing) *timing = row.timing;
            return true;
        }
    }
    return false;
}
