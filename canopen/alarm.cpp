// Alarm scheduler. Deadlines count from the port's time base, which the alarm
// thread moves forward at each wake-up by the whole milliseconds that passed;
// the port's one-shot timer is programmed for the nearest one.
#include "canopen/alarm.h"

AlarmEntry alarmTable[MAX_ALARMS] = {};
int16_t lastUsedAlarm = -1;
uint32_t totalSleepTime = 0xFFFFFFFFu;

AlarmHandle armAlarm(MasterNode* node, uint32_t id, AlarmCallback callback, uint32_t delayMs, uint32_t periodMs) {
    if (!callback) return NO_ALARM;
    int limit = lastUsedAlarm + 1;
    if (limit > MAX_ALARMS - 1) limit = MAX_ALARMS - 1;
    int i = 0;
    while (i <= limit && alarmTable[i].state != ALARM_FREE) ++i;
    if (i > limit) return NO_ALARM;
    if (i == lastUsedAlarm + 1) lastUsedAlarm = static_cast<int16_t>(i);

    const uint32_t now = elapsedMs();
    AlarmEntry& e = alarmTable[i];
    e.deadline = now + delayMs;
    // Wake earlier only when this alarm is due before the programmed wake-up
    // (0xFFFFFFFF, none programmed, counts as latest).
    if (totalSleepTime > now && totalSleepTime - now > delayMs) {
        totalSleepTime = now + delayMs;
        armHardwareTimer(delayMs);
    }
    e.callback = callback;
    e.node = node;
    e.id = id;
    e.period = periodMs;
    e.state = ALARM_ARMED;
    return static_cast<AlarmHandle>(i);
}

AlarmHandle disarmAlarm(AlarmHandle handle) {
    if (handle < 0 || handle >= MAX_ALARMS) return NO_ALARM;
    if (handle == lastUsedAlarm) --lastUsedAlarm;
    alarmTable[handle].state = ALARM_FREE;
    return NO_ALARM;
}

void runDueAlarms(uint32_t elapsed) {
    uint32_t next = 0xFFFFFFFFu;

    for (int i = 0; i <= lastUsedAlarm; ++i) {
        AlarmEntry& e = alarmTable[i];
        if (!(e.state & ALARM_ARMED)) continue;
        if (e.deadline > elapsed) {
            e.deadline -= elapsed;
            if (e.deadline < next) next = e.deadline;
        } else if (e.period != 0) {
            // The next expiry is the first one of the period's grid after
            // this wake-up: lateness is not made up, and a period missed
            // while the thread could not run stays missed.
            const uint32_t late = elapsed - e.deadline;
            e.state = ALARM_DUE_PERIODIC;
            e.deadline = e.period - late % e.period;
            if (e.deadline < next) next = e.deadline;
        } else {
            e.state = ALARM_DUE_ONCE;
        }
    }

    // Program the next wake-up before any alarm function runs, so alarms
    // armed from inside them compare against it.
    totalSleepTime = next;
    armHardwareTimer(next);

    // lastUsedAlarm is read again on every step: alarm functions arm and
    // disarm alarms.
    for (int i = 0; i <= lastUsedAlarm && i < MAX_ALARMS; ++i) {
        AlarmEntry& e = alarmTable[i];
        if (!(e.state & ALARM_DUE_ONCE)) continue;
        e.state &= static_cast<uint8_t>(~ALARM_DUE_ONCE);
        if (e.callback) e.callback(e.node, e.id);
    }
}
