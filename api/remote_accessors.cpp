// Named drive parameters: every export is one blocking SDO transfer, or a
// read followed by a write for the bit flags that share one byte.
#include "api/remote_accessors.h"
#include <cmath>
#include <cstring>
#include <mutex>
#include "api/blocking_sdo.h"
#include "api/sdo_arguments.h"
#include "frame/last_error.h"
#include "korbex.h"

using accessor::typeSize;

namespace {

// Reads into a zeroed holder; bytes the drive did not send stay zero, so a
// short reply is zero-extended whatever the type.
bool readValue(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, uint32_t* value,
               int32_t timeoutMs) {
    uint8_t holder[4] = {};
    uint32_t size = typeSize(typeCode);
    if (!blockingRead(nodeId, index, subIndex, typeCode, holder, &size, timeoutMs)) {
        *value = 0;
        return false;
    }
    for (uint32_t i = size; i < 4; ++i) holder[i] = 0;
    *value = accessor::widen(typeCode, holder);
    return true;
}

// Read-modify-write of the bits in mask. Nothing is written when the read
// fails, so a flag is never built on a value that was not read.
int32_t updateBits(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t readType, uint8_t writeType,
                   uint32_t mask, uint32_t bits, int32_t timeoutMs) {
    // A setter: neither read nor written.
    if (!sdoArgumentsValid(nodeId, timeoutMs, LAST_ERROR_SDO_WRITE_FAILED)) return 0;
    // Held across both transfers, so that no other thread's write comes between.
    SdoTransferGuard guard;
    if (!guard.allowed()) {  // as a failed read: nothing is written
        setLastError(LAST_ERROR_SDO_READ_FAILED);
        return 0;
    }
    uint32_t old = 0;
    if (!readValue(nodeId, index, subIndex, readType, &old, timeoutMs)) return 0;
    return remoteSet(nodeId, index, subIndex, writeType, (old & ~mask) | (bits & mask), timeoutMs);
}

uint32_t getFlag(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t readType, unsigned bit,
                 int32_t timeoutMs) {
    return (remoteGet(nodeId, index, subIndex, readType, timeoutMs) >> bit) & 1u;
}

// Any non-zero enable counts as on, so a stray value cannot reach a neighbouring flag.
int32_t setFlag(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t readType, unsigned bit,
                uint32_t enable, int32_t timeoutMs) {
    return updateBits(nodeId, index, subIndex, readType, TC_UNSIGNED8, 1u << bit, (enable ? 1u : 0u) << bit,
                      timeoutMs);
}

// The text getters share textBuffer. Each reads into its own buffer and
// then copies into the shared one (host threads take turns for the whole
// transfer, SdoTransferGuard), and a text equal to the one the buffer holds
// is not written again: a thread that is still reading the buffer sees no
// change when another thread reads the same text.
std::mutex& textCopyMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

void publishText(const char (&text)[sizeof textBuffer]) {
    std::lock_guard<std::mutex> lk(textCopyMutex());
    if (std::memcmp(textBuffer, text, sizeof textBuffer) != 0) std::memcpy(textBuffer, text, sizeof textBuffer);
}

const char* readText(uint8_t nodeId, uint16_t index, uint8_t subIndex, int32_t timeoutMs) {
    char text[sizeof textBuffer] = {};
    if (!sdoArgumentsValid(nodeId, timeoutMs, LAST_ERROR_SDO_READ_FAILED)) {
        publishText(text);  // the empty text of a failed read
        return textBuffer;
    }
    // One transfer at a time across host threads; none on a library thread,
    // where the text stays as it was and the result is empty.
    SdoTransferGuard guard;
    if (!guard.allowed()) {
        setLastError(LAST_ERROR_SDO_READ_FAILED);
        return "";
    }
    uint32_t size = sizeof text - 1;
    if (!blockingRead(nodeId, index, subIndex, TC_VISIBLE_STRING, text, &size, timeoutMs))
        std::memset(text, 0, sizeof text);
    else if (size < sizeof text)
        text[size] = '\0';
    text[sizeof text - 1] = '\0';
    publishText(text);
    return textBuffer;
}

// Truncation toward zero, held inside INTEGER32 so that no float is converted
// out of range; NaN goes out as 0.
int32_t truncateToInt32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

constexpr uint16_t NOTCH_INDEX = 0x2008;
constexpr uint16_t IO_POLARITY_INDEX = 0x2031;
constexpr uint32_t IO_COUNT = 16;

}  // namespace

uint32_t remoteGet(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, int32_t timeoutMs) {
    if (!sdoArgumentsValid(nodeId, timeoutMs, LAST_ERROR_SDO_READ_FAILED)) return 0;
    uint32_t value = 0;
    readValue(nodeId, index, subIndex, typeCode, &value, timeoutMs);
    return value;
}

int32_t remoteSet(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint8_t typeCode, uint32_t value,
                  int32_t timeoutMs) {
    if (!sdoArgumentsValid(nodeId, timeoutMs, LAST_ERROR_SDO_WRITE_FAILED)) return 0;
    uint8_t holder[4];
    accessor::pack(value, holder);
    return blockingWrite(nodeId, index, subIndex, typeSize(typeCode), typeCode, holder, timeoutMs) ? 1 : 0;
}

#define KX_NUM(base) static_cast<uint16_t>((base) + n)

#define KX_DEFINE_GET(stem, params, index, sub, type)                                                  \
    KX_RT_##type get##stem params {                                                                    \
        return static_cast<KX_RT_##type>(remoteGet(nodeId, index, sub, KX_TC_##type, timeoutMs));      \
    }
#define KX_DEFINE_SET(stem, params, index, sub, type)                                                  \
    int32_t set##stem params {                                                                         \
        return remoteSet(nodeId, index, sub, KX_TC_##type, static_cast<uint32_t>(value), timeoutMs);   \
    }

#define KX_PLAIN_GET(stem, index, sub, type) \
    KX_DEFINE_GET(stem, (uint8_t nodeId, int32_t timeoutMs), index, sub, type)
#define KX_PLAIN_SET(stem, index, sub, type) \
    KX_DEFINE_SET(stem, (uint8_t nodeId, KX_VT_##type value, int32_t timeoutMs), index, sub, type)
#define KX_PLAIN_GET_SET(stem, index, sub, type) \
    KX_PLAIN_GET(stem, index, sub, type) KX_PLAIN_SET(stem, index, sub, type)

extern "C" {

#define KX_PLAIN(stem, index, sub, type, access) KX_PLAIN_##access(stem, index, sub, type)
#define KX_NUMBERED(stem, base, sub, type)                                                             \
    KX_DEFINE_GET(stem, (uint8_t nodeId, uint16_t n, int32_t timeoutMs), KX_NUM(base), sub, type)      \
    KX_DEFINE_SET(stem, (uint8_t nodeId, uint16_t n, KX_VT_##type value, int32_t timeoutMs), KX_NUM(base), sub, type)
#define KX_SUBINDEX(stem, index, type)                                                                 \
    KX_DEFINE_GET(stem, (uint8_t nodeId, uint8_t s, int32_t timeoutMs), index, s, type)                \
    KX_DEFINE_SET(stem, (uint8_t nodeId, uint8_t s, KX_VT_##type value, int32_t timeoutMs), index, s, type)
#define KX_NUMBERED_SUBINDEX(stem, base, type)                                                         \
    KX_DEFINE_GET(stem, (uint8_t nodeId, uint16_t n, uint8_t s, int32_t timeoutMs), KX_NUM(base), s, type) \
    KX_DEFINE_SET(stem, (uint8_t nodeId, uint16_t n, uint8_t s, KX_VT_##type value, int32_t timeoutMs),   \
                  KX_NUM(base), s, type)
#define KX_FLAG(stem, index, sub, bit, readType)                                                       \
    uint32_t get##stem(uint8_t nodeId, int32_t timeoutMs) {                                            \
        return getFlag(nodeId, index, sub, KX_TC_##readType, bit, timeoutMs);                         \
    }                                                                                                  \
    int32_t set##stem(uint8_t nodeId, uint8_t value, int32_t timeoutMs) {                              \
        return setFlag(nodeId, index, sub, KX_TC_##readType, bit, value, timeoutMs);                   \
    }
#define KX_TEXT(stem, index, sub) \
    const char* get##stem(uint8_t nodeId, int32_t timeoutMs) { return readText(nodeId, index, sub, timeoutMs); }
#include "api/remote_accessors.def"

// Selector 1 is bit 0, selector 2 bit 1; any other selector asks whether any
// filter is on, and its setter writes the byte back as read.
uint32_t getNotchFilterEnable(uint8_t nodeId, int32_t selector, int32_t timeoutMs) {
    uint32_t byte = remoteGet(nodeId, NOTCH_INDEX, 1, TC_UNSIGNED8, timeoutMs);
    if (selector == 1 || selector == 2) return (byte >> (selector - 1)) & 1u;
    return byte != 0 ? 1u : 0u;
}

int32_t setNotchFilterEnable(uint8_t nodeId, int32_t selector, uint32_t enable, int32_t timeoutMs) {
    if (selector == 1 || selector == 2) return setFlag(nodeId, NOTCH_INDEX, 1, TC_UNSIGNED8, unsigned(selector - 1), enable, timeoutMs);
    return updateBits(nodeId, NOTCH_INDEX, 1, TC_UNSIGNED8, TC_UNSIGNED8, 0, 0, timeoutMs);
}

// IO number n (1 to 16) is bit n - 1 of the polarity word.
uint32_t getIOPolarity(uint8_t nodeId, uint32_t ioNumber, int32_t timeoutMs) {
    uint32_t word = remoteGet(nodeId, IO_POLARITY_INDEX, 0, TC_INTEGER16, timeoutMs);
    if (ioNumber == 0 || ioNumber > IO_COUNT) return 0;
    return (word >> (ioNumber - 1)) & 1u;
}

int32_t setIOPolarity(uint8_t nodeId, uint8_t ioNumber, uint32_t value, int32_t timeoutMs) {
    if (ioNumber == 0 || ioNumber > IO_COUNT) return 0;
    uint32_t mask = 1u << (ioNumber - 1);
    return updateBits(nodeId, IO_POLARITY_INDEX, 0, TC_UNSIGNED16, TC_UNSIGNED16, mask, value ? mask : 0,
                      timeoutMs);
}

uint32_t getFluxWeakenEnable(uint8_t nodeId, int32_t timeoutMs) {
    return remoteGet(nodeId, 0x2006, 1, TC_UNSIGNED8, timeoutMs) != 0 ? 1u : 0u;
}

uint32_t getRetryEnable(uint8_t nodeId, int32_t timeoutMs) {
    return remoteGet(nodeId, 0x200B, 7, TC_UNSIGNED8, timeoutMs) != 0 ? 1u : 0u;
}

int32_t setInternalActualPos(uint8_t nodeId, float value, int32_t timeoutMs) {
    return remoteSet(nodeId, 0x6063, 0, TC_INTEGER32, static_cast<uint32_t>(truncateToInt32(value)), timeoutMs);
}

}  // extern "C"
