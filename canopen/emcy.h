#pragma once
// Emergency consumer and error history.
#include <cstdint>
#include "frame/can_frame.h"

struct MasterNode;

struct EmcyState {
    uint8_t errorHistorySize;
    void (*onEmergency)(MasterNode* node, uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister);
    // The same message with its five manufacturer-specific bytes (bytes 3 to
    // 7 of the frame), called after onEmergency; for the host's event callbacks.
    void (*onEmergencyDetail)(MasterNode* node, uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister,
                              const uint8_t* manufacturer);
};

// Installs the 0x1003 sub-index 0 write callback (a write of 0 clears the
// history) and resets the error count; the entries keep their values.
void startEmergency(MasterNode* node);
// An 8-byte frame on 0x081-0x0FF goes to onEmergency and onEmergencyDetail;
// other lengths are dropped.
void receiveEmergency(MasterNode* node, const CanFrame* frame);
// Emergencies received from nodeId (1..127) since the library was loaded,
// and the error code of the last one (0 when none); read from any thread.
uint32_t emergenciesFrom(uint8_t nodeId, uint16_t* lastErrorCode);
