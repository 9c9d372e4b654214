#pragma once
// Alarm scheduler: 32 alarms on the port's one-shot timer.
#include <cstdint>
#include "canopen/types.h"
#include "frame/port.h"  // AlarmCallback

constexpr int MAX_ALARMS = 32;

AlarmHandle armAlarm(MasterNode* node, uint32_t id, AlarmCallback callback, uint32_t delayMs, uint32_t periodMs);
AlarmHandle disarmAlarm(AlarmHandle handle);
void runDueAlarms();
