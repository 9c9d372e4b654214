// The per-thread mark of a running host callback (frame/host_callback.h).
#include "frame/host_callback.h"

namespace {
thread_local int inHostCallback = 0;  // this thread runs a host callback (nested calls count)
}  // namespace

HostCallbackScope::HostCallbackScope() { ++inHostCallback; }
HostCallbackScope::~HostCallbackScope() { --inHostCallback; }
bool runningHostCallback() { return inHostCallback > 0; }
