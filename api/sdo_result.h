#pragma once
// Result of the calling thread's last blocking SDO transfer (KorbexSdoResult
// of korbex/ext_sdo.h) and the CiA 301 abort code that ended it.
#include <cstdint>

namespace korbex {

void setSdoResult(int32_t result, uint32_t abortCode);
int32_t sdoResult();
uint32_t sdoAbortCode();

}  // namespace korbex
