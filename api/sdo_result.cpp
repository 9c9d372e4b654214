// Per-thread result of the blocking SDO transfers.
#include "api/sdo_result.h"

namespace korbex {

namespace {
thread_local int32_t lastResult = 0;
thread_local uint32_t lastAbortCode = 0;
}  // namespace

void setSdoResult(int32_t result, uint32_t abortCode) {
    lastResult = result;
    lastAbortCode = abortCode;
}

int32_t sdoResult() { return lastResult; }

uint32_t sdoAbortCode() { return lastAbortCode; }

}  // namespace korbex
