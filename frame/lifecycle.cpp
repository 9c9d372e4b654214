// Placeholder until the library life cycle lands.
#include <atomic>
#include "frame/last_error.h"
static std::atomic<int32_t> gLastError{0};
void setLastError(int32_t code) { gLastError = code; }
int32_t lastError() { return gLastError; }
