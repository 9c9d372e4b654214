#pragma once
// What the drive's services (SDO server, PDOs, CiA 402 power and motion)
// reach of the drive around them. Each service owns its own state and is
// handed the dictionary, the drive's time and this: frames out, the record,
// the write path with its effects and the error reporting. Every call comes
// with the drive's lock held; the services take no lock of their own.
#include <cstddef>
#include <cstdint>
#include "controlcan/standin.h"
#include "sim/dictionary.h"
#include "sim/drive.h"

namespace sim {

class DriveContext {
public:
    // A frame out now (unless the drive is silent or drops it).
    virtual void emit(const standin::BusFrame& f) = 0;
    // An answer (SDO, node guarding): late by the injected reply delay.
    virtual void emitReply(const standin::BusFrame& f) = 0;
    virtual void note(Event::Kind kind, uint32_t object, int64_t value, const char* label) = 0;
    // A write with its checks and effects; 0 or the abort code.
    virtual uint32_t writeEntry(od::Entry* e, const uint8_t* bytes, size_t len, bool local) = 0;
    // The checks and the store of a write, and its effects apart.
    virtual uint32_t storeEntry(od::Entry* e, const uint8_t* bytes, size_t len, bool local, int64_t* old) = 0;
    virtual void afterWrite(od::Entry* e, int64_t old) = 0;
    virtual void sendEmcy(uint16_t code, uint8_t reg) = 0;
    // Error register bits (and bit 0), 0x1003 and EMCY, no power state change.
    virtual void signalError(uint16_t code, uint8_t registerBits) = 0;
    virtual void recordError(uint16_t code) = 0;  // 0x1003, newest first

protected:
    ~DriveContext() = default;
};

// The SYNC the drive has seen (kept by the drive, read by its services).
struct SyncClock {
    bool seen = false;
    uint64_t lastUs = 0;
};

// The most bytes a domain or string entry holds.
size_t domainLimit(const Options& opts, const od::Entry& e);

}  // namespace sim
