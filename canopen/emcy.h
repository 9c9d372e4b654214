#pragma once
// Emergency consumer, error history, and the master's own emergencies.
#include <cstdint>
#include "canopen/types.h"
#include "frame/can_frame.h"

struct MasterNode;

struct EmcyState {
    uint8_t errorHistorySize;
    void (*onEmergency)(MasterNode* node, uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister);
    // The same message with its five manufacturer-specific bytes (bytes 3 to
    // 7 of the frame), called after onEmergency; for the host's event callbacks.
    void (*onEmergencyDetail)(MasterNode* node, uint8_t nodeId, uint16_t errorCode, uint8_t errorRegister,
                              const uint8_t* manufacturer);
    // The master's own communication errors now present, one bit per source
    // (see raiseCommunicationError).
    uint32_t communicationErrors;
    // EMCY inhibit time (0x1015): the alarm while it runs, and the newest
    // emergency that waits for its end.
    AlarmHandle inhibitTimer;
    uint8_t pendingValid;
    CanFrame pending;
};

// Error codes of the master's emergencies (CiA 301).
constexpr uint16_t EMCY_ERROR_RESET = 0x0000;
constexpr uint16_t EMCY_HEARTBEAT = 0x8130;   // life guard or heartbeat error
constexpr uint16_t EMCY_PDO_LENGTH = 0x8210;  // PDO not processed due to length error

// Sources of communication errors: heartbeat consumer entry k (0 to 3), and
// the length error of RPDO n (counted from 0).
constexpr uint32_t heartbeatError(unsigned k) { return 1u << k; }
constexpr uint32_t rpdoLengthError(unsigned n) { return n < 24 ? 0x100u << n : 0x80000000u; }

// Installs the 0x1003 sub-index 0 write callback (a write of 0 clears the
// history) and resets the error count; the entries keep their values.
void startEmergency(MasterNode* node);
// The master's own emergencies stop: an inhibit time running ends, one
// waiting for it is dropped.
void stopEmergency(MasterNode* node);
// An 8-byte frame on 0x081-0x0FF goes to onEmergency and onEmergencyDetail;
// other lengths are dropped.
void receiveEmergency(MasterNode* node, const CanFrame* frame);
// Emergencies received from nodeId (1..127) since the library was loaded,
// and the error code of the last one (0 when none); read from any thread.
uint32_t emergenciesFrom(uint8_t nodeId, uint16_t* lastErrorCode);

// A communication error of the master from source began: the error register
// (0x1001) gets its communication and generic bits, the error goes into the
// history (0x1003) and an EMCY with errorCode (byte 3: detail) is sent. A
// source already in error changes nothing.
void raiseCommunicationError(MasterNode* node, uint32_t source, uint16_t errorCode, uint8_t detail);
// The error of source is gone; once no communication error is left, the
// register's bits are cleared and an EMCY "error reset" (0x0000) is sent.
void clearCommunicationError(MasterNode* node, uint32_t source);
// Sends an EMCY of the master where its dictionary enables one: the
// emergency service on, 0x1014 bit 31 clear and an identifier that is not
// SYNC's (0x080, the identifier of a master with node id 0, is SYNC's), and
// not within the inhibit time 0x1015 (then it waits for its end; a newer one
// replaces it). 1 when sent or waiting, 0 when the dictionary enables none.
uint8_t sendEmergency(MasterNode* node, uint16_t errorCode, uint8_t detail);
