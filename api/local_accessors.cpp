// Named and generic accessors of the master's own dictionary: immediate, no
// bus traffic except what an entry's write callback sends.
#include "api/local_accessors.h"
#include "api/remote_accessors.h"
#include "canopen/od.h"
#include "frame/port.h"
#include "korbex.h"
#include "master/test_master.h"

using accessor::typeSize;

// Reads into a local holder under the lock and widens it after the lock is released. A refused
// read returns 0, which the caller cannot tell from a stored 0.
uint32_t localGet(uint16_t index, uint8_t subIndex, uint8_t typeCode) {
    uint8_t holder[4] = {};
    uint32_t size = typeSize(typeCode);
    uint8_t storedType = 0;
    uint32_t code;
    {
        StackLock lock;
        code = readEntry(&TestMaster, index, subIndex, holder, &size, &storedType, true);
    }
    if (code != SDO_OK) return 0;
    // Clears the bytes from size upwards before widening: with size 2, holder[2] and holder[3]
    // become 0.
    for (uint32_t i = size; i < 4; ++i) holder[i] = 0;
    return accessor::widen(typeCode, holder);
}

// An oversized value is cut before writeEntry sees it: for a one-byte type, 0x1234 is passed on as
// 0x34.
int32_t localSet(uint16_t index, uint8_t subIndex, uint8_t typeCode, uint32_t value) {
    uint8_t holder[4];
    accessor::pack(value, holder);
    uint32_t size = typeSize(typeCode);
    StackLock lock;
    return writeEntry(&TestMaster, index, subIndex, holder, &size, false) == SDO_OK ? 1 : 0;
}

// Takes n from the function it expands in, so it fits only the numbered accessors. The sum is cut
// to 16 bits: base 0x1400 with n = 2 gives 0x1402.
#define KX_LNUM(base) static_cast<uint16_t>((base) + n)

#define KX_LOCAL_DEFINE_GET(stem, params, index, sub, type) \
    KX_RT_##type getLocal##stem params { return static_cast<KX_RT_##type>(localGet(index, sub, KX_TC_##type)); }
// The params must name the argument value. Converting a negative one to uint32_t keeps its low
// bytes: -2 becomes 0xFFFFFFFE, whose low two bytes are 0xFFFE.
#define KX_LOCAL_DEFINE_SET(stem, params, index, sub, type) \
    int32_t setLocal##stem params { return localSet(index, sub, KX_TC_##type, static_cast<uint32_t>(value)); }

#define KX_LOCAL_GET(stem, index, sub, type) KX_LOCAL_DEFINE_GET(stem, (void), index, sub, type)
#define KX_LOCAL_GET_SET(stem, index, sub, type) \
    KX_LOCAL_GET(stem, index, sub, type) KX_LOCAL_DEFINE_SET(stem, (KX_VT_##type value), index, sub, type)

extern "C" {

// The access word is pasted into a macro name, so GET yields a getter alone and GET_SET a getter
// and a setter. These macros must be defined before the .def file is included.
#define KX_LOCAL(stem, index, sub, type, access) KX_LOCAL_##access(stem, index, sub, type)
#define KX_LOCAL_NUMBERED(stem, base, sub, type)                           \
    KX_LOCAL_DEFINE_GET(stem, (uint32_t n), KX_LNUM(base), sub, type)      \
    KX_LOCAL_DEFINE_SET(stem, (uint32_t n, KX_VT_##type value), KX_LNUM(base), sub, type)
#define KX_LOCAL_NUMBERED_SUBINDEX(stem, base, type)                       \
    KX_LOCAL_DEFINE_GET(stem, (uint32_t n, uint8_t s), KX_LNUM(base), s, type) \
    KX_LOCAL_DEFINE_SET(stem, (uint32_t n, uint8_t s, KX_VT_##type value), KX_LNUM(base), s, type)
#include "api/local_accessors.def"

// size is passed by value, so the caller learns only success or failure, not the number of bytes
// read.
int32_t readLocalData(uint16_t index, uint8_t subIndex, uint8_t typeCode, void* buffer, uint32_t size) {
    (void)typeCode;  // the entry's own type governs the copy
    if (buffer == nullptr && size != 0) return 0;
    uint8_t storedType = 0;
    StackLock lock;
    return readEntry(&TestMaster, index, subIndex, buffer, &size, &storedType, true) == SDO_OK ? 1 : 0;
}

int32_t writeLocalData(uint16_t index, uint8_t subIndex, const void* buffer, uint32_t size) {
    if (buffer == nullptr && size != 0) return 0;
    // An empty write reads nothing of the caller's buffer; the range test
    // still looks at one byte, so give it a zero one.
    static const uint8_t nothing = 0;
    const void* source = size == 0 ? &nothing : buffer;
    StackLock lock;
    return writeEntry(&TestMaster, index, subIndex, source, &size, false) == SDO_OK ? 1 : 0;
}

}  // extern "C"
