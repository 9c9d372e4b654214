// Placeholder until the port layer lands.
#include "frame/port.h"
void initPortLayer() {}
void releasePortLayer() {}
void lockStack() {}
void unlockStack() {}
void startAlarmThread(AlarmCallback) {}
void stopAlarmThread(AlarmCallback) {}
void armHardwareTimer(uint32_t) {}
uint32_t elapsedMs() { return 0; }
BoardSlot* openBoard(const BoardDescriptor*, MasterNode*) { return nullptr; }
int32_t closeBoard(MasterNode*) { return 0; }
uint8_t sendFrame(BoardSlot*, const CanFrame*) { return 1; }
void setSendHook(FrameHook) {}
void setReceiveHook(FrameHook) {}
void signalStackEvent() {}
void waitStackEvent(uint32_t) {}
