// Per-thread result of the blocking SDO transfers: the same record the
// segmented and expedited transfers keep (api/blocking_sdo.h), so that
// korbex_sdoLastResult reports block transfers too.
#include "api/sdo_result.h"
#include "api/blocking_sdo.h"

namespace korbex {

void setSdoResult(int32_t result, uint32_t abortCode) { recordSdoOutcome(result, abortCode); }

int32_t sdoResult() { return lastSdoOutcome().result; }

uint32_t sdoAbortCode() { return lastSdoOutcome().abortCode; }

}  // namespace korbex
