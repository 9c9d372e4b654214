#pragma once
// Alarm scheduler: 32 alarms on the port's one-shot timer.
#include <cstdint>
#include "canopen/types.h"
#include "frame/port.h"  // AlarmCallback

constexpr int MAX_ALARMS = 32;

// Entry states: bit 0 armed, bit 1 due.
constexpr uint8_t ALARM_FREE = 0;
constexpr uint8_t ALARM_ARMED = 1;
constexpr uint8_t ALARM_DUE_ONCE = 2;
constexpr uint8_t ALARM_DUE_PERIODIC = 3;

struct AlarmEntry {
    uint8_t state;
    MasterNode* node;
    AlarmCallback callback;
    uint32_t id;
    uint32_t deadline;  // ms from the port's time base
    uint32_t period;    // 0 = one-shot
};

// Process-wide scheduler state, read by tests and diagnostics; written only
// by the three operations below, with the stack lock held.
extern AlarmEntry alarmTable[MAX_ALARMS];
extern int16_t lastUsedAlarm;    // highest index that may hold an armed entry, -1 none
extern uint32_t totalSleepTime;  // time base to programmed wake-up, 0xFFFFFFFF none

AlarmHandle armAlarm(MasterNode* node, uint32_t id, AlarmCallback callback, uint32_t delayMs, uint32_t periodMs);
AlarmHandle disarmAlarm(AlarmHandle handle);
// Called by the alarm thread with the lock held, right after it moved the
// time base forward by elapsed milliseconds: deadlines are re-counted from
// the new base, due alarms fire.
void runDueAlarms(uint32_t elapsed);
