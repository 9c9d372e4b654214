#pragma once
#include <cstdint>

// Library-wide LastError (getLastError). The numbers are what the C
// interface reports, so they never change.
enum LastErrorCode : int32_t {
    LAST_ERROR_NONE = 0,
    LAST_ERROR_BOARD_NOT_OPENED = 2,
    LAST_ERROR_NO_CLIENT_CHANNEL = 3,  // the SDO client channel could not be set up
    LAST_ERROR_SDO_READ_FAILED = 4,
    LAST_ERROR_SDO_WRITE_FAILED = 5,
};

void setLastError(LastErrorCode code);
int32_t lastError();
