// Placeholder until the alarm scheduler lands.
#include "canopen/alarm.h"
AlarmHandle armAlarm(MasterNode*, uint32_t, AlarmCallback, uint32_t, uint32_t) { return NO_ALARM; }
AlarmHandle disarmAlarm(AlarmHandle) { return NO_ALARM; }
void runDueAlarms() {}
