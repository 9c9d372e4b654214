#ifndef KORBEX_LOCAL_H
#define KORBEX_LOCAL_H

/*
 * The master's own object dictionary, read and written directly (no bus
 * traffic). Writes run the entry's write callback, so for example a write of
 * a transmit PDO parameter may send that PDO at once. None of these
 * functions changes getLastError().
 *
 * Named getters return the value widened to 32 bits, 0 when the entry cannot
 * be read; named setters and the generic functions return 1 on success and 0
 * on failure. n counts parameter sets and PDOs from 1 (low 16 bits used):
 * SDO server 0x1200..0x1208, SDO client 0x1280..0x1288, PDOs 1 to 4.
 */

#include "korbex/export.h"

/** Reads entry index/subIndex into buffer (room for size bytes); refuses
    write-only entries and entries larger than size. typeCode is not checked. */
KORBEX_API int32_t readLocalData(uint16_t index, uint8_t subIndex, uint8_t typeCode, void* buffer, uint32_t size);
/** Writes size bytes to entry index/subIndex (read-only entries too); size
    must equal the entry's size, or be shorter for a VISIBLE_STRING entry. */
KORBEX_API int32_t writeLocalData(uint16_t index, uint8_t subIndex, const void* buffer, uint32_t size);

/** SyncCOBID: master 0x1005 sub 0, UNSIGNED32. Bit 30 set: the master produces
    SYNC. Refused (0): a 29-bit identifier (bits 11 to 29 not clear), and
    another identifier while the master produces SYNC and the new value
    keeps bit 30 (clear bit 30 first). */
KORBEX_API uint32_t getLocalSyncCOBID(void);
/** Writes SyncCOBID: master 0x1005 sub 0, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalSyncCOBID(uint32_t value);
/** SyncCycle: master 0x1006 sub 0, UNSIGNED32, the SYNC period in
    microseconds, produced to the microsecond; 0 produces none. A period below
    100 us, which the library's scheduler does not hold, is refused (0) and
    the period stays as it was. */
KORBEX_API uint32_t getLocalSyncCycle(void);
/** Writes SyncCycle: master 0x1006 sub 0, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalSyncCycle(uint32_t value);
/** SyncWindow: master 0x1007 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getLocalSyncWindow(void);
/** Writes SyncWindow: master 0x1007 sub 0, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalSyncWindow(uint32_t value);
/** ServerSDONumberOfEntries: master 0x11FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getLocalServerSDONumberOfEntries(uint32_t n);
/** Writes ServerSDONumberOfEntries: master 0x11FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalServerSDONumberOfEntries(uint32_t n, uint8_t value);
/** ServerSDOCobIdClientToServer: master 0x11FF + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getLocalServerSDOCobIdClientToServer(uint32_t n);
/** Writes ServerSDOCobIdClientToServer: master 0x11FF + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalServerSDOCobIdClientToServer(uint32_t n, uint32_t value);
/** ServerSDOCobIdServerToClient: master 0x11FF + n (n from 1), sub 2, UNSIGNED32. */
KORBEX_API uint32_t getLocalServerSDOCobIdServerToClient(uint32_t n);
/** Writes ServerSDOCobIdServerToClient: master 0x11FF + n (n from 1), sub 2, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalServerSDOCobIdServerToClient(uint32_t n, uint32_t value);
/** ServerSDONodeIdOfClient: master 0x11FF + n (n from 1), sub 3, UNSIGNED8. */
KORBEX_API uint32_t getLocalServerSDONodeIdOfClient(uint32_t n);
/** Writes ServerSDONodeIdOfClient: master 0x11FF + n (n from 1), sub 3, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalServerSDONodeIdOfClient(uint32_t n, uint8_t value);
/** ClientSDONumberOfEntries: master 0x127F + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getLocalClientSDONumberOfEntries(uint32_t n);
/** Writes ClientSDONumberOfEntries: master 0x127F + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalClientSDONumberOfEntries(uint32_t n, uint8_t value);
/** ClientSDOCobIdClientToServer: master 0x127F + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getLocalClientSDOCobIdClientToServer(uint32_t n);
/** Writes ClientSDOCobIdClientToServer: master 0x127F + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalClientSDOCobIdClientToServer(uint32_t n, uint32_t value);
/** ClientSDOCobIdServerToClient: master 0x127F + n (n from 1), sub 2, UNSIGNED32. */
KORBEX_API uint32_t getLocalClientSDOCobIdServerToClient(uint32_t n);
/** Writes ClientSDOCobIdServerToClient: master 0x127F + n (n from 1), sub 2, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalClientSDOCobIdServerToClient(uint32_t n, uint32_t value);
/** ClientSDONodeIdOfSDOServer: master 0x127F + n (n from 1), sub 3, UNSIGNED8. */
KORBEX_API uint32_t getLocalClientSDONodeIdOfSDOServer(uint32_t n);
/** Writes ClientSDONodeIdOfSDOServer: master 0x127F + n (n from 1), sub 3, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalClientSDONodeIdOfSDOServer(uint32_t n, uint8_t value);
/** RPDOMaxParasCount: master 0x13FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getLocalRPDOMaxParasCount(uint32_t n);
/** Writes RPDOMaxParasCount: master 0x13FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOMaxParasCount(uint32_t n, uint8_t value);
/** RPDOCobId: master 0x13FF + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getLocalRPDOCobId(uint32_t n);
/** Writes RPDOCobId: master 0x13FF + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOCobId(uint32_t n, uint32_t value);
/** RPDOTransmitType: master 0x13FF + n (n from 1), sub 2, UNSIGNED8. */
KORBEX_API uint32_t getLocalRPDOTransmitType(uint32_t n);
/** Writes RPDOTransmitType: master 0x13FF + n (n from 1), sub 2, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOTransmitType(uint32_t n, uint8_t value);
/** RPDOInhibitTime: master 0x13FF + n (n from 1), sub 3, UNSIGNED16. */
KORBEX_API uint32_t getLocalRPDOInhibitTime(uint32_t n);
/** Writes RPDOInhibitTime: master 0x13FF + n (n from 1), sub 3, UNSIGNED16. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOInhibitTime(uint32_t n, uint16_t value);
/** RPDOEventTimer: master 0x13FF + n (n from 1), sub 5, UNSIGNED16. */
KORBEX_API uint32_t getLocalRPDOEventTimer(uint32_t n);
/** Writes RPDOEventTimer: master 0x13FF + n (n from 1), sub 5, UNSIGNED16. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOEventTimer(uint32_t n, uint16_t value);
/** RPDOSYNCStartValue: master 0x13FF + n (n from 1), sub 6, UNSIGNED8. */
KORBEX_API uint32_t getLocalRPDOSYNCStartValue(uint32_t n);
/** Writes RPDOSYNCStartValue: master 0x13FF + n (n from 1), sub 6, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOSYNCStartValue(uint32_t n, uint8_t value);
/** RPDOMaxMappedCount: master 0x15FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getLocalRPDOMaxMappedCount(uint32_t n);
/** Writes RPDOMaxMappedCount: master 0x15FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOMaxMappedCount(uint32_t n, uint8_t value);
/** RPDOMapped: master 0x15FF + n, sub s, UNSIGNED32. */
KORBEX_API uint32_t getLocalRPDOMapped(uint32_t n, uint8_t s);
/** Writes RPDOMapped: master 0x15FF + n, sub s, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalRPDOMapped(uint32_t n, uint8_t s, uint32_t value);
/** TPDOMaxParasCount: master 0x17FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getLocalTPDOMaxParasCount(uint32_t n);
/** Writes TPDOMaxParasCount: master 0x17FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOMaxParasCount(uint32_t n, uint8_t value);
/** TPDOCobId: master 0x17FF + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getLocalTPDOCobId(uint32_t n);
/** Writes TPDOCobId: master 0x17FF + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOCobId(uint32_t n, uint32_t value);
/** TPDOTransmitType: master 0x17FF + n (n from 1), sub 2, UNSIGNED8. */
KORBEX_API uint32_t getLocalTPDOTransmitType(uint32_t n);
/** Writes TPDOTransmitType: master 0x17FF + n (n from 1), sub 2, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOTransmitType(uint32_t n, uint8_t value);
/** TPDOInhibitTime: master 0x17FF + n (n from 1), sub 3, UNSIGNED16, in units
    of 100 us, kept to the microsecond. */
KORBEX_API uint32_t getLocalTPDOInhibitTime(uint32_t n);
/** Writes TPDOInhibitTime: master 0x17FF + n (n from 1), sub 3, UNSIGNED16. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOInhibitTime(uint32_t n, uint16_t value);
/** TPDOEventTimer: master 0x17FF + n (n from 1), sub 5, UNSIGNED16. */
KORBEX_API uint32_t getLocalTPDOEventTimer(uint32_t n);
/** Writes TPDOEventTimer: master 0x17FF + n (n from 1), sub 5, UNSIGNED16. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOEventTimer(uint32_t n, uint16_t value);
/** TPDOSYNCStartValue: master 0x17FF + n (n from 1), sub 6, UNSIGNED8. */
KORBEX_API uint32_t getLocalTPDOSYNCStartValue(uint32_t n);
/** Writes TPDOSYNCStartValue: master 0x17FF + n (n from 1), sub 6, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOSYNCStartValue(uint32_t n, uint8_t value);
/** TPDOMaxMappedCount: master 0x19FF + n (n from 1), sub 0, UNSIGNED8. A count
    whose entries map more than 64 bits is refused (0); so is an entry
    (TPDOMapped, RPDOMapped) the count takes in that would make the mapping
    longer than 64 bits. */
KORBEX_API uint32_t getLocalTPDOMaxMappedCount(uint32_t n);
/** Writes TPDOMaxMappedCount: master 0x19FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOMaxMappedCount(uint32_t n, uint8_t value);
/** TPDOMapped: master 0x19FF + n, sub s, UNSIGNED32. */
KORBEX_API uint32_t getLocalTPDOMapped(uint32_t n, uint8_t s);
/** Writes TPDOMapped: master 0x19FF + n, sub s, UNSIGNED32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTPDOMapped(uint32_t n, uint8_t s, uint32_t value);
/** ActualPos: master 0x6064 sub 0, INTEGER32, read only. */
KORBEX_API int32_t getLocalActualPos(void);
/** ActualVelocity: master 0x606C sub 0, INTEGER32, read only. */
KORBEX_API int32_t getLocalActualVelocity(void);
/** TargetTorque: master 0x6071 sub 0, INTEGER16. */
KORBEX_API int32_t getLocalTargetTorque(void);
/** Writes TargetTorque: master 0x6071 sub 0, INTEGER16. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTargetTorque(int16_t value);
/** ActualTorque: master 0x6077 sub 0, INTEGER16, read only. */
KORBEX_API int32_t getLocalActualTorque(void);
/** TargetPos: master 0x607A sub 0, INTEGER32. */
KORBEX_API int32_t getLocalTargetPos(void);
/** Writes TargetPos: master 0x607A sub 0, INTEGER32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTargetPos(int32_t value);
/** InterpolationDataRecord: master 0x60C1 sub 1, INTEGER32. */
KORBEX_API int32_t getLocalInterpolationDataRecord(void);
/** Writes InterpolationDataRecord: master 0x60C1 sub 1, INTEGER32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalInterpolationDataRecord(int32_t value);
/** InterpolationTimePeriodValue: master 0x60C2 sub 1, UNSIGNED8. */
KORBEX_API uint32_t getLocalInterpolationTimePeriodValue(void);
/** Writes InterpolationTimePeriodValue: master 0x60C2 sub 1, UNSIGNED8. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalInterpolationTimePeriodValue(uint8_t value);
/** TargetVelocity: master 0x60FF sub 0, INTEGER32. */
KORBEX_API int32_t getLocalTargetVelocity(void);
/** Writes TargetVelocity: master 0x60FF sub 0, INTEGER32. Returns 1 when the entry was written, else 0. */
KORBEX_API int32_t setLocalTargetVelocity(int32_t value);

#endif
