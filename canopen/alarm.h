#pragma once
// Alarm scheduler: 32 alarms on the port's one-shot timer, kept in
// microseconds; the millisecond operations are the same scheduler with
// times given in whole milliseconds.
#include <cstdint>
#include "canopen/types.h"
#include "frame/port.h"  // AlarmCallback

constexpr int MAX_ALARMS = 32;

// Entry states: bit 0 armed, bit 1 due.
constexpr uint8_t ALARM_FREE = 0;
constexpr uint8_t ALARM_ARMED = 1;
constexpr uint8_t ALARM_DUE_ONCE = 2;
constexpr uint8_t ALARM_DUE_PERIODIC = 3;

// The scheduler counts whole microseconds. The shortest period it holds:
// each period is one wake-up of the alarm thread, and below this the
// wake-ups themselves would take the period's place. Services refuse a
// shorter period rather than run a different one.
constexpr uint32_t ALARM_RESOLUTION_US = 1;
constexpr uint32_t MIN_ALARM_PERIOD_US = 100;

// No wake-up programmed.
constexpr uint64_t NO_WAKE_US = 0xFFFFFFFFFFFFFFFFull;

struct AlarmEntry {
    uint8_t state;
    MasterNode* node;
    AlarmCallback callback;
    uint32_t id;
    uint64_t deadlineUs;  // us from the port's time base
    uint64_t periodUs;    // 0 = one-shot
};

// Process-wide scheduler state, read by tests and diagnostics; written only
// by the operations below, with the stack lock held.
extern AlarmEntry alarmTable[MAX_ALARMS];
extern int16_t lastUsedAlarm;       // highest index that may hold an armed entry, -1 none
extern uint64_t totalSleepTimeUs;   // time base to programmed wake-up, NO_WAKE_US none
extern uint32_t totalSleepTime;     // the same in ms (rounded up), 0xFFFFFFFF none

AlarmHandle armAlarm(MasterNode* node, uint32_t id, AlarmCallback callback, uint32_t delayMs, uint32_t periodMs);
AlarmHandle armAlarmUs(MasterNode* node, uint32_t id, AlarmCallback callback, uint64_t delayUs, uint64_t periodUs);
AlarmHandle disarmAlarm(AlarmHandle handle);
// Called by the alarm thread with the lock held, right after it moved the
// time base forward by elapsedUs microseconds: deadlines are re-counted
// from the new base, due alarms fire.
void runDueAlarms(uint64_t elapsedUs);
