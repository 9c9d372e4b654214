#pragma once
// The master's node record with its dictionary `TestMaster`.
#include "canopen/node.h"

extern MasterNode TestMaster;

// Number of indices in the TestMaster dictionary and of its entries.
constexpr uint16_t TEST_MASTER_INDEX_COUNT = 146;
constexpr uint16_t TEST_MASTER_ENTRY_COUNT = 512;

// The dictionary's lookup (TestMaster.lookupIndex): the record of a listed
// index with abort code 0 and its write-callback array (or none), else none
// with 0x06020000.
const ObjectIndex* lookupTestMasterIndex(uint16_t index, uint32_t* abortCode, WriteCallback** callbacks);
