#pragma once
// Object dictionary model and access.
#include <cstdint>
#include "canopen/types.h"

struct MasterNode;

struct ObjectEntry {
    uint8_t access;  // 0 rw, 1 wo, 2 ro; + 4: call storeHook after a write
    uint8_t type;    // TypeCode
    uint32_t size;   // bytes of storage
    void* value;     // storage, owned by the dictionary
};

struct ObjectIndex {
    ObjectEntry* entries;  // element i is sub-index i
    uint8_t count;
    uint16_t index;
};

// Positions in the index table of the service ranges.
struct ServicePositions {
    uint16_t sdoServer;  // 0x1200 range
    uint16_t sdoClient;  // 0x1280 range
    uint16_t rpdoComm;   // 0x1400 range
    uint16_t rpdoMap;    // 0x1600 range
    uint16_t tpdoComm;   // 0x1800 range
    uint16_t tpdoMap;    // 0x1A00 range
};

using WriteCallback = uint32_t (*)(MasterNode* node, const ObjectIndex* record, uint8_t subIndex);
using LookupFn = const ObjectIndex* (*)(uint16_t index, uint32_t* abortCode, WriteCallback** callbacks);
using RangeTestFn = uint32_t (*)(uint8_t typeCode, const void* value);
using StoreHookFn = void (*)(MasterNode* node, uint16_t index, uint8_t subIndex);
// The node's rules for values of its communication objects, asked before a
// write stores anything (after the size and range checks): an abort code
// refuses the write and nothing is stored; 0 takes it, and *store = false
// takes it without storing the value (an object whose reading is not what
// was written). value holds the written value's size bytes.
using CheckWriteFn = uint32_t (*)(MasterNode* node, uint16_t index, uint8_t subIndex, const void* value,
                                  uint32_t size, bool* store);

constexpr uint8_t ACCESS_RW = 0;
constexpr uint8_t ACCESS_WO = 1;
constexpr uint8_t ACCESS_RO = 2;
constexpr uint8_t ACCESS_STORE = 4;

uint32_t readEntry(MasterNode* node, uint16_t index, uint8_t subIndex, void* destination,
                   uint32_t* size, uint8_t* typeCode, bool checkAccess);
uint32_t writeEntry(MasterNode* node, uint16_t index, uint8_t subIndex, const void* source,
                    uint32_t* size, bool checkAccess);
// What writeEntry with checkAccess would answer for the object alone, before
// any data is at hand: 0x06020000, 0x06090011, 0x06010002, or 0.
uint32_t checkWritable(MasterNode* node, uint16_t index, uint8_t subIndex);
uint32_t setEntryCallback(MasterNode* node, uint16_t index, uint8_t subIndex, WriteCallback callback);
uint32_t rangeTest(uint8_t typeCode, const void* value);
