#pragma once
#include <cstdint>

// Library-wide LastError: 0 ok, 2 board not opened, 3 SDO client channel not
// set up, 4 SDO read failed, 5 SDO write failed.
void setLastError(int32_t code);
int32_t lastError();
