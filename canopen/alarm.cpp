// Alarm scheduler. Deadlines count in microseconds from the port's time
// base, which the alarm thread moves forward at each wake-up by the whole
// microseconds that passed; the port's one-shot timer is programmed for the
// nearest one.
#include "canopen/alarm.h"

AlarmEntry alarmTable[MAX_ALARMS] = {};
int16_t lastUsedAlarm = -1;
uint64_t totalSleepTimeUs = NO_WAKE_US;
uint32_t totalSleepTime = 0xFFFFFFFFu;

namespace {

constexpr uint64_t US_PER_MS = 1000;

void setSleepTime(uint64_t us) {
    totalSleepTimeUs = us;
    if (us == NO_WAKE_US) {
        totalSleepTime = 0xFFFFFFFFu;
    } else {
        const uint64_t ms = (us + US_PER_MS - 1) / US_PER_MS;
        totalSleepTime = ms < 0xFFFFFFFFull ? static_cast<uint32_t>(ms) : 0xFFFFFFFEu;
    }
}

}  // namespace

AlarmHandle armAlarm(MasterNode* node, uint32_t id, AlarmCallback callback, uint32_t delayMs, uint32_t periodMs) {
    return armAlarmUs(node, id, callback, delayMs * US_PER_MS, periodMs * US_PER_MS);
}

AlarmHandle armAlarmUs(MasterNode* node, uint32_t id, AlarmCallback callback, uint64_t delayUs, uint64_t periodUs) {
    if (!callback) return NO_ALARM;
    int limit = lastUsedAlarm + 1;
    if (limit > MAX_ALARMS - 1) limit = MAX_ALARMS - 1;
    int i = 0;
    while (i <= limit && alarmTable[i].state != ALARM_FREE) ++i;
    if (i > limit) return NO_ALARM;
    if (i == lastUsedAlarm + 1) lastUsedAlarm = static_cast<int16_t>(i);

    const uint64_t now = elapsedUs();
    AlarmEntry& e = alarmTable[i];
    e.deadlineUs = now + delayUs;
    // Wake earlier only when this alarm is due before the programmed wake-up
    // (none programmed counts as latest).
    if (totalSleepTimeUs > now && totalSleepTimeUs - now > delayUs) {
        setSleepTime(now + delayUs);
        armHardwareTimerUs(delayUs);
    }
    e.callback = callback;
    e.node = node;
    e.id = id;
    e.periodUs = periodUs;
    e.state = ALARM_ARMED;
    return static_cast<AlarmHandle>(i);
}

AlarmHandle disarmAlarm(AlarmHandle handle) {
    if (handle < 0 || handle >= MAX_ALARMS) return NO_ALARM;
    if (handle == lastUsedAlarm) --lastUsedAlarm;
    alarmTable[handle].state = ALARM_FREE;
    return NO_ALARM;
}

void runDueAlarms(uint64_t elapsed) {
    uint64_t next = NO_WAKE_US;

    for (int i = 0; i <= lastUsedAlarm; ++i) {
        AlarmEntry& e = alarmTable[i];
        if (!(e.state & ALARM_ARMED)) continue;
        if (e.deadlineUs > elapsed) {
            e.deadlineUs -= elapsed;
            if (e.deadlineUs < next) next = e.deadlineUs;
        } else if (e.periodUs != 0) {
            // The next expiry is the first one of the period's grid after
            // this wake-up: lateness is not made up, and a period missed
            // while the thread could not run stays missed.
            const uint64_t late = elapsed - e.deadlineUs;
            e.state = ALARM_DUE_PERIODIC;
            e.deadlineUs = e.periodUs - late % e.periodUs;
            if (e.deadlineUs < next) next = e.deadlineUs;
        } else {
            e.state = ALARM_DUE_ONCE;
        }
    }

    // Program the next wake-up before any alarm function runs, so alarms
    // armed from inside them compare against it.
    setSleepTime(next);
    armHardwareTimerUs(next);

    // lastUsedAlarm is read again on every step: alarm functions arm and
    // disarm alarms.
    for (int i = 0; i <= lastUsedAlarm && i < MAX_ALARMS; ++i) {
        AlarmEntry& e = alarmTable[i];
        if (!(e.state & ALARM_DUE_ONCE)) continue;
        e.state &= static_cast<uint8_t>(~ALARM_DUE_ONCE);
        if (e.callback) e.callback(e.node, e.id);
    }
}
