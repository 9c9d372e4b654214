#pragma once
// SDO abort codes of CiA 301 and their texts, one table for the node core,
// the block client and the SDO extension (canopen/sdo_abort.def).
#include <cstdint>

enum AbortCode : uint32_t {
    SDO_OK = 0,
#define KX_SDO_ABORT(name, code, text) name = code,
#include "canopen/sdo_abort.def"
#undef KX_SDO_ABORT
};

// The CiA 301 text of code; nullptr for a code CiA 301 does not define
// (0 among them: it aborts nothing).
const char* sdoAbortText(uint32_t code);
