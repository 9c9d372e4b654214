#ifndef KORBEX_REMOTE_H
#define KORBEX_REMOTE_H

/*
 * Named parameters of a remote drive, read and written by SDO.
 *
 * get<Stem> reads the object from drive nodeId, set<Stem> writes it; each is
 * one blocking SDO transfer (two for the bit-flag setters: read, then write)
 * bounded by timeoutMs per transfer. Getters return the value widened to 32
 * bits (unsigned types with zeros, signed ones with their sign) and 0 on
 * failure; setters return 1 when the drive confirmed the write, else 0.
 * getLastError() tells a failure from a real 0: 0 ok, 3 the SDO client
 * channel could not be set up, 4 a read failed, 5 a write failed. A nodeId
 * outside 1 to 127 or a negative timeoutMs fails at once (a getter 0 and 4,
 * a text getter an empty text and 4, a setter 0 and 5), before anything is
 * sent.
 *
 * Numbered objects take n counted from 1: ServerSDO* at 0x11FF + n,
 * ClientSDO* at 0x127F + n, RPDO* at 0x13FF + n (mapping 0x15FF + n),
 * TPDO* at 0x17FF + n (mapping 0x19FF + n). Text getters return the
 * library's one text buffer (64 characters and a NUL), shared by all
 * threads: its content belongs to the last text read of any thread, and a
 * text read on another thread may replace it while this thread still reads
 * it (a read of the same text leaves it untouched). A thread that needs the
 * text for longer copies it at once, and threads that read different texts
 * at the same time make sure they do not read the buffer meanwhile.
 * Blocking transfers share one SDO client channel: do not run them from two
 * threads at once.
 */

#include "korbex/export.h"

/* ---- Communication objects (0x1000 to 0x1A00) ---- */
/** DeviceType: 0x1000 sub 0, UNSIGNED32, read only. */
KORBEX_API uint32_t getDeviceType(uint8_t nodeId, int32_t timeoutMs);
/** SyncCycle: 0x1006 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getSyncCycle(uint8_t nodeId, int32_t timeoutMs);
/** Writes SyncCycle: 0x1006 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSyncCycle(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** SyncWindow: 0x1007 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getSyncWindow(uint8_t nodeId, int32_t timeoutMs);
/** Writes SyncWindow: 0x1007 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSyncWindow(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** DeviceName: 0x1008 sub 0, VISIBLE_STRING. Returns the shared text buffer (empty after a failure). */
KORBEX_API const char* getDeviceName(uint8_t nodeId, int32_t timeoutMs);
/** HardwareVersion: 0x1009 sub 0, VISIBLE_STRING. Returns the shared text buffer (empty after a failure). */
KORBEX_API const char* getHardwareVersion(uint8_t nodeId, int32_t timeoutMs);
/** SoftwareVersion: 0x100A sub 0, VISIBLE_STRING. Returns the shared text buffer (empty after a failure). */
KORBEX_API const char* getSoftwareVersion(uint8_t nodeId, int32_t timeoutMs);
/** EmergencyInhibitTime: 0x1015 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getEmergencyInhibitTime(uint8_t nodeId, int32_t timeoutMs);
/** Writes EmergencyInhibitTime: 0x1015 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setEmergencyInhibitTime(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** HearbeatConsumerTime: 0x1016 sub s, UNSIGNED32. */
KORBEX_API uint32_t getHearbeatConsumerTime(uint8_t nodeId, uint8_t s, int32_t timeoutMs);
/** Writes HearbeatConsumerTime: 0x1016 sub s, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setHearbeatConsumerTime(uint8_t nodeId, uint8_t s, uint32_t value, int32_t timeoutMs);
/** VendorID: 0x1018 sub 1, UNSIGNED32, read only. */
KORBEX_API uint32_t getVendorID(uint8_t nodeId, int32_t timeoutMs);
/** ProductCode: 0x1018 sub 2, UNSIGNED32, read only. */
KORBEX_API uint32_t getProductCode(uint8_t nodeId, int32_t timeoutMs);
/** SerialNumber: 0x1018 sub 4, UNSIGNED32, read only. */
KORBEX_API uint32_t getSerialNumber(uint8_t nodeId, int32_t timeoutMs);
/** SyncCounter: 0x1019 sub 0, UNSIGNED8. */
KORBEX_API uint32_t getSyncCounter(uint8_t nodeId, int32_t timeoutMs);
/** Writes SyncCounter: 0x1019 sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSyncCounter(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** ServerSDONumberOfEntries: 0x11FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getServerSDONumberOfEntries(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ServerSDONumberOfEntries: 0x11FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setServerSDONumberOfEntries(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** ServerSDOCobIdClientToServer: 0x11FF + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getServerSDOCobIdClientToServer(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ServerSDOCobIdClientToServer: 0x11FF + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setServerSDOCobIdClientToServer(uint8_t nodeId, uint16_t n, uint32_t value, int32_t timeoutMs);
/** ServerSDOCobIdServerToClient: 0x11FF + n (n from 1), sub 2, UNSIGNED32. */
KORBEX_API uint32_t getServerSDOCobIdServerToClient(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ServerSDOCobIdServerToClient: 0x11FF + n (n from 1), sub 2, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setServerSDOCobIdServerToClient(uint8_t nodeId, uint16_t n, uint32_t value, int32_t timeoutMs);
/** ServerSDONodeIdOfClient: 0x11FF + n (n from 1), sub 3, UNSIGNED8. */
KORBEX_API uint32_t getServerSDONodeIdOfClient(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ServerSDONodeIdOfClient: 0x11FF + n (n from 1), sub 3, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setServerSDONodeIdOfClient(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** ClientSDONumberOfEntries: 0x127F + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getClientSDONumberOfEntries(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ClientSDONumberOfEntries: 0x127F + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setClientSDONumberOfEntries(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** ClientSDOCobIdClientToServer: 0x127F + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getClientSDOCobIdClientToServer(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ClientSDOCobIdClientToServer: 0x127F + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setClientSDOCobIdClientToServer(uint8_t nodeId, uint16_t n, uint32_t value, int32_t timeoutMs);
/** ClientSDOCobIdServerToClient: 0x127F + n (n from 1), sub 2, UNSIGNED32. */
KORBEX_API uint32_t getClientSDOCobIdServerToClient(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ClientSDOCobIdServerToClient: 0x127F + n (n from 1), sub 2, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setClientSDOCobIdServerToClient(uint8_t nodeId, uint16_t n, uint32_t value, int32_t timeoutMs);
/** ClientSDONodeIdOfSDOServer: 0x127F + n (n from 1), sub 3, UNSIGNED8. */
KORBEX_API uint32_t getClientSDONodeIdOfSDOServer(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes ClientSDONodeIdOfSDOServer: 0x127F + n (n from 1), sub 3, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setClientSDONodeIdOfSDOServer(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** RPDOMaxParasCount: 0x13FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getRPDOMaxParasCount(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes RPDOMaxParasCount: 0x13FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOMaxParasCount(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** RPDOCobId: 0x13FF + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getRPDOCobId(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes RPDOCobId: 0x13FF + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOCobId(uint8_t nodeId, uint16_t n, uint32_t value, int32_t timeoutMs);
/** RPDOTransmitType: 0x13FF + n (n from 1), sub 2, UNSIGNED8. */
KORBEX_API uint32_t getRPDOTransmitType(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes RPDOTransmitType: 0x13FF + n (n from 1), sub 2, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOTransmitType(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** RPDOInhibitTime: 0x13FF + n (n from 1), sub 3, UNSIGNED16. */
KORBEX_API uint32_t getRPDOInhibitTime(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes RPDOInhibitTime: 0x13FF + n (n from 1), sub 3, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOInhibitTime(uint8_t nodeId, uint16_t n, uint16_t value, int32_t timeoutMs);
/** RPDOEventTimer: 0x13FF + n (n from 1), sub 5, UNSIGNED16. */
KORBEX_API uint32_t getRPDOEventTimer(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes RPDOEventTimer: 0x13FF + n (n from 1), sub 5, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOEventTimer(uint8_t nodeId, uint16_t n, uint16_t value, int32_t timeoutMs);
/** RPDOSYNCStartValue: 0x13FF + n (n from 1), sub 6, UNSIGNED8. */
KORBEX_API uint32_t getRPDOSYNCStartValue(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes RPDOSYNCStartValue: 0x13FF + n (n from 1), sub 6, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOSYNCStartValue(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** RPDOMaxMappedCount: 0x15FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getRPDOMaxMappedCount(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes RPDOMaxMappedCount: 0x15FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOMaxMappedCount(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** RPDOMapped: 0x15FF + n, sub s, UNSIGNED32. */
KORBEX_API uint32_t getRPDOMapped(uint8_t nodeId, uint16_t n, uint8_t s, int32_t timeoutMs);
/** Writes RPDOMapped: 0x15FF + n, sub s, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRPDOMapped(uint8_t nodeId, uint16_t n, uint8_t s, uint32_t value, int32_t timeoutMs);
/** TPDOMaxParasCount: 0x17FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getTPDOMaxParasCount(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes TPDOMaxParasCount: 0x17FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOMaxParasCount(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** TPDOCobId: 0x17FF + n (n from 1), sub 1, UNSIGNED32. */
KORBEX_API uint32_t getTPDOCobId(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes TPDOCobId: 0x17FF + n (n from 1), sub 1, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOCobId(uint8_t nodeId, uint16_t n, uint32_t value, int32_t timeoutMs);
/** TPDOTransmitType: 0x17FF + n (n from 1), sub 2, UNSIGNED8. */
KORBEX_API uint32_t getTPDOTransmitType(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes TPDOTransmitType: 0x17FF + n (n from 1), sub 2, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOTransmitType(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** TPDOInhibitTime: 0x17FF + n (n from 1), sub 3, UNSIGNED16. */
KORBEX_API uint32_t getTPDOInhibitTime(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes TPDOInhibitTime: 0x17FF + n (n from 1), sub 3, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOInhibitTime(uint8_t nodeId, uint16_t n, uint16_t value, int32_t timeoutMs);
/** TPDOEventTimer: 0x17FF + n (n from 1), sub 5, UNSIGNED16. */
KORBEX_API uint32_t getTPDOEventTimer(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes TPDOEventTimer: 0x17FF + n (n from 1), sub 5, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOEventTimer(uint8_t nodeId, uint16_t n, uint16_t value, int32_t timeoutMs);
/** TPDOSYNCStartValue: 0x17FF + n (n from 1), sub 6, UNSIGNED8. */
KORBEX_API uint32_t getTPDOSYNCStartValue(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes TPDOSYNCStartValue: 0x17FF + n (n from 1), sub 6, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOSYNCStartValue(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** TPDOMaxMappedCount: 0x19FF + n (n from 1), sub 0, UNSIGNED8. */
KORBEX_API uint32_t getTPDOMaxMappedCount(uint8_t nodeId, uint16_t n, int32_t timeoutMs);
/** Writes TPDOMaxMappedCount: 0x19FF + n (n from 1), sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOMaxMappedCount(uint8_t nodeId, uint16_t n, uint8_t value, int32_t timeoutMs);
/** TPDOMapped: 0x19FF + n, sub s, UNSIGNED32. */
KORBEX_API uint32_t getTPDOMapped(uint8_t nodeId, uint16_t n, uint8_t s, int32_t timeoutMs);
/** Writes TPDOMapped: 0x19FF + n, sub s, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTPDOMapped(uint8_t nodeId, uint16_t n, uint8_t s, uint32_t value, int32_t timeoutMs);

/* ---- Drive maker's objects (0x2002 to 0x2106) ---- */
/** BrakeCurrent: 0x2002 sub 5, UNSIGNED16. */
KORBEX_API uint32_t getBrakeCurrent(uint8_t nodeId, int32_t timeoutMs);
/** Writes BrakeCurrent: 0x2002 sub 5, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setBrakeCurrent(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** BrakeSpeedThreshold: 0x2002 sub 6, UNSIGNED16. */
KORBEX_API uint32_t getBrakeSpeedThreshold(uint8_t nodeId, int32_t timeoutMs);
/** Writes BrakeSpeedThreshold: 0x2002 sub 6, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setBrakeSpeedThreshold(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** CommandType: 0x2002 sub 8, UNSIGNED8. */
KORBEX_API uint32_t getCommandType(uint8_t nodeId, int32_t timeoutMs);
/** Writes CommandType: 0x2002 sub 8, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setCommandType(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** DecouplingEnable: bit 0 of 0x2004 sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). */
KORBEX_API uint32_t getDecouplingEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes DecouplingEnable: bit 0 of 0x2004 sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDecouplingEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** TorqueFeedforwardEnable: bit 1 of 0x2004 sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). */
KORBEX_API uint32_t getTorqueFeedforwardEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes TorqueFeedforwardEnable: bit 1 of 0x2004 sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTorqueFeedforwardEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** SpeedFeedforwardEnable: bit 2 of 0x2004 sub 1 (read as UNSIGNED16). get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). */
KORBEX_API uint32_t getSpeedFeedforwardEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes SpeedFeedforwardEnable: bit 2 of 0x2004 sub 1 (read as UNSIGNED16). get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSpeedFeedforwardEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** DecouplingGain: 0x2004 sub 2, UNSIGNED8. */
KORBEX_API uint32_t getDecouplingGain(uint8_t nodeId, int32_t timeoutMs);
/** Writes DecouplingGain: 0x2004 sub 2, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDecouplingGain(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** DecouplingTimeConstant: 0x2004 sub 3, UNSIGNED16. */
KORBEX_API uint32_t getDecouplingTimeConstant(uint8_t nodeId, int32_t timeoutMs);
/** Writes DecouplingTimeConstant: 0x2004 sub 3, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDecouplingTimeConstant(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** TorqueFeedforwardGain: 0x2004 sub 4, UNSIGNED8. */
KORBEX_API uint32_t getTorqueFeedforwardGain(uint8_t nodeId, int32_t timeoutMs);
/** Writes TorqueFeedforwardGain: 0x2004 sub 4, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTorqueFeedforwardGain(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** TorqueFeedforwardTimeConstant: 0x2004 sub 5, UNSIGNED16. */
KORBEX_API uint32_t getTorqueFeedforwardTimeConstant(uint8_t nodeId, int32_t timeoutMs);
/** Writes TorqueFeedforwardTimeConstant: 0x2004 sub 5, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTorqueFeedforwardTimeConstant(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** SpeedFeedforwardGain: 0x2004 sub 6, UNSIGNED8. */
KORBEX_API uint32_t getSpeedFeedforwardGain(uint8_t nodeId, int32_t timeoutMs);
/** Writes SpeedFeedforwardGain: 0x2004 sub 6, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSpeedFeedforwardGain(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** SpeedFeedforwardTimeConstant: 0x2004 sub 7, UNSIGNED16. */
KORBEX_API uint32_t getSpeedFeedforwardTimeConstant(uint8_t nodeId, int32_t timeoutMs);
/** Writes SpeedFeedforwardTimeConstant: 0x2004 sub 7, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSpeedFeedforwardTimeConstant(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** PositionLoopBandwidth: 0x2005 sub 1, UNSIGNED16. */
KORBEX_API uint32_t getPositionLoopBandwidth(uint8_t nodeId, int32_t timeoutMs);
/** Writes PositionLoopBandwidth: 0x2005 sub 1, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setPositionLoopBandwidth(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** SpeedLoopBandwidth: 0x2005 sub 3, UNSIGNED16. */
KORBEX_API uint32_t getSpeedLoopBandwidth(uint8_t nodeId, int32_t timeoutMs);
/** Writes SpeedLoopBandwidth: 0x2005 sub 3, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSpeedLoopBandwidth(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** SpeedLoopZero: 0x2005 sub 4, UNSIGNED16. */
KORBEX_API uint32_t getSpeedLoopZero(uint8_t nodeId, int32_t timeoutMs);
/** Writes SpeedLoopZero: 0x2005 sub 4, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSpeedLoopZero(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** CurrentLoopSpeedLimit: 0x2005 sub 5, UNSIGNED16. */
KORBEX_API uint32_t getCurrentLoopSpeedLimit(uint8_t nodeId, int32_t timeoutMs);
/** Writes CurrentLoopSpeedLimit: 0x2005 sub 5, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setCurrentLoopSpeedLimit(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** PositionLoopSpeedLimit: 0x2005 sub 6, UNSIGNED32. */
KORBEX_API uint32_t getPositionLoopSpeedLimit(uint8_t nodeId, int32_t timeoutMs);
/** Writes PositionLoopSpeedLimit: 0x2005 sub 6, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setPositionLoopSpeedLimit(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** SpeedLoopCurrentLimit: 0x2005 sub 7, UNSIGNED16. */
KORBEX_API uint32_t getSpeedLoopCurrentLimit(uint8_t nodeId, int32_t timeoutMs);
/** Writes SpeedLoopCurrentLimit: 0x2005 sub 7, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSpeedLoopCurrentLimit(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** CurrentLoopBandwidth: 0x2005 sub 8, UNSIGNED32. */
KORBEX_API uint32_t getCurrentLoopBandwidth(uint8_t nodeId, int32_t timeoutMs);
/** Writes CurrentLoopBandwidth: 0x2005 sub 8, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setCurrentLoopBandwidth(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** FluxWeakenEnable: 0x2006 sub 1, UNSIGNED8. get returns 1 for a non-zero byte, else 0; set writes the whole byte. */
KORBEX_API uint32_t getFluxWeakenEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes FluxWeakenEnable: 0x2006 sub 1, UNSIGNED8. get returns 1 for a non-zero byte, else 0; set writes the whole byte. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFluxWeakenEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** FluxWeakenKp: 0x2006 sub 2, UNSIGNED16. */
KORBEX_API uint32_t getFluxWeakenKp(uint8_t nodeId, int32_t timeoutMs);
/** Writes FluxWeakenKp: 0x2006 sub 2, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFluxWeakenKp(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** FluxWeakenKi: 0x2006 sub 3, UNSIGNED16. */
KORBEX_API uint32_t getFluxWeakenKi(uint8_t nodeId, int32_t timeoutMs);
/** Writes FluxWeakenKi: 0x2006 sub 3, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFluxWeakenKi(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** FluxWeakenMaxAngle: 0x2006 sub 4, UNSIGNED32. */
KORBEX_API uint32_t getFluxWeakenMaxAngle(uint8_t nodeId, int32_t timeoutMs);
/** Writes FluxWeakenMaxAngle: 0x2006 sub 4, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFluxWeakenMaxAngle(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** FluxWeakenMaxId: 0x2006 sub 5, UNSIGNED16. */
KORBEX_API uint32_t getFluxWeakenMaxId(uint8_t nodeId, int32_t timeoutMs);
/** Writes FluxWeakenMaxId: 0x2006 sub 5, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFluxWeakenMaxId(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** FluxWeakenMaxVoltage: 0x2006 sub 6, UNSIGNED16. */
KORBEX_API uint32_t getFluxWeakenMaxVoltage(uint8_t nodeId, int32_t timeoutMs);
/** Writes FluxWeakenMaxVoltage: 0x2006 sub 6, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFluxWeakenMaxVoltage(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** PositionFilterBandwidth: 0x2007 sub 1, UNSIGNED16. */
KORBEX_API uint32_t getPositionFilterBandwidth(uint8_t nodeId, int32_t timeoutMs);
/** Writes PositionFilterBandwidth: 0x2007 sub 1, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setPositionFilterBandwidth(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** SpeedFilterBandwidth: 0x2007 sub 2, UNSIGNED16. */
KORBEX_API uint32_t getSpeedFilterBandwidth(uint8_t nodeId, int32_t timeoutMs);
/** Writes SpeedFilterBandwidth: 0x2007 sub 2, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSpeedFilterBandwidth(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** EKFFilterBandwidth: 0x2007 sub 5, UNSIGNED16. */
KORBEX_API uint32_t getEKFFilterBandwidth(uint8_t nodeId, int32_t timeoutMs);
/** Writes EKFFilterBandwidth: 0x2007 sub 5, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setEKFFilterBandwidth(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** NotchFilterEnable: 0x2008 sub 1, selector 1 is bit 0, selector 2 bit 1. Another selector: get returns 1 when any bit is set, set writes the byte back unchanged. */
KORBEX_API uint32_t getNotchFilterEnable(uint8_t nodeId, int32_t selector, int32_t timeoutMs);
/** Writes NotchFilterEnable: 0x2008 sub 1, selector 1 is bit 0, selector 2 bit 1. Another selector: get returns 1 when any bit is set, set writes the byte back unchanged. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setNotchFilterEnable(uint8_t nodeId, int32_t selector, uint32_t enable, int32_t timeoutMs);
/** OCPEnable: bit 0 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). */
KORBEX_API uint32_t getOCPEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes OCPEnable: bit 0 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setOCPEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** UVLOEnable: bit 1 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). */
KORBEX_API uint32_t getUVLOEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes UVLOEnable: bit 1 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setUVLOEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** LockEnable: bit 2 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). */
KORBEX_API uint32_t getLockEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes LockEnable: bit 2 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setLockEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** VBusLimitEnable: bit 3 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). */
KORBEX_API uint32_t getVBusLimitEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes VBusLimitEnable: bit 3 of 0x200B sub 1. get returns 0 or 1; set rewrites only that bit (read, then write UNSIGNED8). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setVBusLimitEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** OCPCurrent: 0x200B sub 2, UNSIGNED16. */
KORBEX_API uint32_t getOCPCurrent(uint8_t nodeId, int32_t timeoutMs);
/** Writes OCPCurrent: 0x200B sub 2, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setOCPCurrent(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** UVLOVoltage: 0x200B sub 3, UNSIGNED16. */
KORBEX_API uint32_t getUVLOVoltage(uint8_t nodeId, int32_t timeoutMs);
/** Writes UVLOVoltage: 0x200B sub 3, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setUVLOVoltage(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** LockPositionWindow: 0x200B sub 4, UNSIGNED32. */
KORBEX_API uint32_t getLockPositionWindow(uint8_t nodeId, int32_t timeoutMs);
/** Writes LockPositionWindow: 0x200B sub 4, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setLockPositionWindow(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** LockSpeedWindow: 0x200B sub 5, UNSIGNED32. */
KORBEX_API uint32_t getLockSpeedWindow(uint8_t nodeId, int32_t timeoutMs);
/** Writes LockSpeedWindow: 0x200B sub 5, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setLockSpeedWindow(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** LockTime: 0x200B sub 6, UNSIGNED16. */
KORBEX_API uint32_t getLockTime(uint8_t nodeId, int32_t timeoutMs);
/** Writes LockTime: 0x200B sub 6, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setLockTime(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** RetryEnable: 0x200B sub 7, UNSIGNED8. get returns 1 for a non-zero byte, else 0; set writes the whole byte. */
KORBEX_API uint32_t getRetryEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes RetryEnable: 0x200B sub 7, UNSIGNED8. get returns 1 for a non-zero byte, else 0; set writes the whole byte. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRetryEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** RetryTime: 0x200B sub 8, UNSIGNED16. */
KORBEX_API uint32_t getRetryTime(uint8_t nodeId, int32_t timeoutMs);
/** Writes RetryTime: 0x200B sub 8, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setRetryTime(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** VBusLimitUpper: 0x200B sub 9, UNSIGNED16. */
KORBEX_API uint32_t getVBusLimitUpper(uint8_t nodeId, int32_t timeoutMs);
/** Writes VBusLimitUpper: 0x200B sub 9, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setVBusLimitUpper(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** VBusLimitLower: 0x200B sub 10, UNSIGNED16. */
KORBEX_API uint32_t getVBusLimitLower(uint8_t nodeId, int32_t timeoutMs);
/** Writes VBusLimitLower: 0x200B sub 10, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setVBusLimitLower(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** IOFunction: 0x2030 sub s, UNSIGNED8. */
KORBEX_API uint32_t getIOFunction(uint8_t nodeId, uint8_t s, int32_t timeoutMs);
/** Writes IOFunction: 0x2030 sub s, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setIOFunction(uint8_t nodeId, uint8_t s, uint8_t value, int32_t timeoutMs);
/** IOPolarity: bit ioNumber-1 of 0x2031 sub 0 (16 bits), ioNumber 1 to 16. get returns 0 or 1 (0 for other numbers); set rewrites only that bit and refuses other numbers with 0. */
KORBEX_API uint32_t getIOPolarity(uint8_t nodeId, uint32_t ioNumber, int32_t timeoutMs);
/** Writes IOPolarity: bit ioNumber-1 of 0x2031 sub 0 (16 bits), ioNumber 1 to 16. get returns 0 or 1 (0 for other numbers); set rewrites only that bit and refuses other numbers with 0. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setIOPolarity(uint8_t nodeId, uint8_t ioNumber, uint32_t value, int32_t timeoutMs);
/** OverTemperatureThreshold: 0x2040 sub 0, INTEGER16. */
KORBEX_API int32_t getOverTemperatureThreshold(uint8_t nodeId, int32_t timeoutMs);
/** Writes OverTemperatureThreshold: 0x2040 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setOverTemperatureThreshold(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** OverloadEnable: 0x2042 sub 1, UNSIGNED8. */
KORBEX_API uint32_t getOverloadEnable(uint8_t nodeId, int32_t timeoutMs);
/** Writes OverloadEnable: 0x2042 sub 1, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setOverloadEnable(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** OverloadCurrentThreshold: 0x2042 sub 2, UNSIGNED16. */
KORBEX_API uint32_t getOverloadCurrentThreshold(uint8_t nodeId, int32_t timeoutMs);
/** Writes OverloadCurrentThreshold: 0x2042 sub 2, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setOverloadCurrentThreshold(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** OverloadTimeWindow: 0x2042 sub 3, UNSIGNED16. */
KORBEX_API uint32_t getOverloadTimeWindow(uint8_t nodeId, int32_t timeoutMs);
/** Writes OverloadTimeWindow: 0x2042 sub 3, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setOverloadTimeWindow(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** ElectricalGearRatioNumerator: 0x2060 sub 1, UNSIGNED32 (a 2-byte reply reads zero-extended). */
KORBEX_API uint32_t getElectricalGearRatioNumerator(uint8_t nodeId, int32_t timeoutMs);
/** Writes ElectricalGearRatioNumerator: 0x2060 sub 1, UNSIGNED32 (a 2-byte reply reads zero-extended). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setElectricalGearRatioNumerator(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** ElectricalGearRatioDenominator: 0x2060 sub 2, UNSIGNED32. */
KORBEX_API uint32_t getElectricalGearRatioDenominator(uint8_t nodeId, int32_t timeoutMs);
/** Writes ElectricalGearRatioDenominator: 0x2060 sub 2, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setElectricalGearRatioDenominator(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** NodeID: 0x2101 sub 0, UNSIGNED8. */
KORBEX_API uint32_t getNodeID(uint8_t nodeId, int32_t timeoutMs);
/** Writes NodeID: 0x2101 sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setNodeID(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** Baudrate: 0x2106 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getBaudrate(uint8_t nodeId, int32_t timeoutMs);
/** Writes Baudrate: 0x2106 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setBaudrate(uint8_t nodeId, uint16_t value, int32_t timeoutMs);

/* ---- Drive-profile objects (0x6040 to 0x60FF) ---- */
/** Controlword: 0x6040 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getControlword(uint8_t nodeId, int32_t timeoutMs);
/** Writes Controlword: 0x6040 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setControlword(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** StatusWord: 0x6041 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getStatusWord(uint8_t nodeId, int32_t timeoutMs);
/** Writes StatusWord: 0x6041 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setStatusWord(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** QuickStopOption: 0x605A sub 0, INTEGER16. */
KORBEX_API int32_t getQuickStopOption(uint8_t nodeId, int32_t timeoutMs);
/** Writes QuickStopOption: 0x605A sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setQuickStopOption(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** ShutdownOptionCode: 0x605B sub 0, INTEGER16. */
KORBEX_API int32_t getShutdownOptionCode(uint8_t nodeId, int32_t timeoutMs);
/** Writes ShutdownOptionCode: 0x605B sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setShutdownOptionCode(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** DisableOperationOptionCode: 0x605C sub 0, INTEGER16. */
KORBEX_API int32_t getDisableOperationOptionCode(uint8_t nodeId, int32_t timeoutMs);
/** Writes DisableOperationOptionCode: 0x605C sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDisableOperationOptionCode(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** HaltOption: 0x605D sub 0, INTEGER16. */
KORBEX_API int32_t getHaltOption(uint8_t nodeId, int32_t timeoutMs);
/** Writes HaltOption: 0x605D sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setHaltOption(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** FaultReactionOption: 0x605E sub 0, INTEGER16. */
KORBEX_API int32_t getFaultReactionOption(uint8_t nodeId, int32_t timeoutMs);
/** Writes FaultReactionOption: 0x605E sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFaultReactionOption(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** OperateMode: 0x6060 sub 0, UNSIGNED8. */
KORBEX_API uint32_t getOperateMode(uint8_t nodeId, int32_t timeoutMs);
/** Writes OperateMode: 0x6060 sub 0, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setOperateMode(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** DisplayOperateMode: 0x6061 sub 0, UNSIGNED8, read only. */
KORBEX_API uint32_t getDisplayOperateMode(uint8_t nodeId, int32_t timeoutMs);
/** DemandPos: 0x6062 sub 0, INTEGER32. */
KORBEX_API int32_t getDemandPos(uint8_t nodeId, int32_t timeoutMs);
/** Writes DemandPos: 0x6062 sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDemandPos(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** InternalActualPos: 0x6063 sub 0, INTEGER32. set takes a float and writes it truncated toward zero (saturated at the INTEGER32 limits, NaN as 0). */
KORBEX_API int32_t getInternalActualPos(uint8_t nodeId, int32_t timeoutMs);
/** Writes InternalActualPos: 0x6063 sub 0, INTEGER32. set takes a float and writes it truncated toward zero (saturated at the INTEGER32 limits, NaN as 0). Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setInternalActualPos(uint8_t nodeId, float value, int32_t timeoutMs);
/** ActualPos: 0x6064 sub 0, INTEGER32. */
KORBEX_API int32_t getActualPos(uint8_t nodeId, int32_t timeoutMs);
/** Writes ActualPos: 0x6064 sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setActualPos(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** FollowingErrorWindow: 0x6065 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getFollowingErrorWindow(uint8_t nodeId, int32_t timeoutMs);
/** Writes FollowingErrorWindow: 0x6065 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFollowingErrorWindow(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** FollowingErrorTimeOut: 0x6066 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getFollowingErrorTimeOut(uint8_t nodeId, int32_t timeoutMs);
/** Writes FollowingErrorTimeOut: 0x6066 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setFollowingErrorTimeOut(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** PositionWindow: 0x6067 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getPositionWindow(uint8_t nodeId, int32_t timeoutMs);
/** Writes PositionWindow: 0x6067 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setPositionWindow(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** PositionWindowTime: 0x6068 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getPositionWindowTime(uint8_t nodeId, int32_t timeoutMs);
/** Writes PositionWindowTime: 0x6068 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setPositionWindowTime(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** DemandVelocity: 0x606B sub 0, INTEGER32. */
KORBEX_API int32_t getDemandVelocity(uint8_t nodeId, int32_t timeoutMs);
/** Writes DemandVelocity: 0x606B sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDemandVelocity(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** ActualVelocity: 0x606C sub 0, INTEGER32. */
KORBEX_API int32_t getActualVelocity(uint8_t nodeId, int32_t timeoutMs);
/** Writes ActualVelocity: 0x606C sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setActualVelocity(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** VelocityWindow: 0x606D sub 0, UNSIGNED16. */
KORBEX_API uint32_t getVelocityWindow(uint8_t nodeId, int32_t timeoutMs);
/** Writes VelocityWindow: 0x606D sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setVelocityWindow(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** VelocityWindowTime: 0x606E sub 0, UNSIGNED16. */
KORBEX_API uint32_t getVelocityWindowTime(uint8_t nodeId, int32_t timeoutMs);
/** Writes VelocityWindowTime: 0x606E sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setVelocityWindowTime(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** VelocityThreshold: 0x606F sub 0, UNSIGNED16. */
KORBEX_API uint32_t getVelocityThreshold(uint8_t nodeId, int32_t timeoutMs);
/** Writes VelocityThreshold: 0x606F sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setVelocityThreshold(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** VelocityThresholdTime: 0x6070 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getVelocityThresholdTime(uint8_t nodeId, int32_t timeoutMs);
/** Writes VelocityThresholdTime: 0x6070 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setVelocityThresholdTime(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** TargetTorque: 0x6071 sub 0, INTEGER16. */
KORBEX_API int32_t getTargetTorque(uint8_t nodeId, int32_t timeoutMs);
/** Writes TargetTorque: 0x6071 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTargetTorque(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** TorqueLimit: 0x6072 sub 0, INTEGER16. */
KORBEX_API int32_t getTorqueLimit(uint8_t nodeId, int32_t timeoutMs);
/** Writes TorqueLimit: 0x6072 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTorqueLimit(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** MaxCurrent: 0x6073 sub 0, UNSIGNED16. */
KORBEX_API uint32_t getMaxCurrent(uint8_t nodeId, int32_t timeoutMs);
/** Writes MaxCurrent: 0x6073 sub 0, UNSIGNED16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMaxCurrent(uint8_t nodeId, uint16_t value, int32_t timeoutMs);
/** DemandTorque: 0x6074 sub 0, INTEGER16. */
KORBEX_API int32_t getDemandTorque(uint8_t nodeId, int32_t timeoutMs);
/** Writes DemandTorque: 0x6074 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDemandTorque(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** ActualTorque: 0x6077 sub 0, INTEGER16. */
KORBEX_API int32_t getActualTorque(uint8_t nodeId, int32_t timeoutMs);
/** Writes ActualTorque: 0x6077 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setActualTorque(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** ActualCurrent: 0x6078 sub 0, INTEGER16. */
KORBEX_API int32_t getActualCurrent(uint8_t nodeId, int32_t timeoutMs);
/** Writes ActualCurrent: 0x6078 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setActualCurrent(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** DCLinkCircuitVoltage: 0x6079 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getDCLinkCircuitVoltage(uint8_t nodeId, int32_t timeoutMs);
/** Writes DCLinkCircuitVoltage: 0x6079 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setDCLinkCircuitVoltage(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** TargetPos: 0x607A sub 0, INTEGER32. */
KORBEX_API int32_t getTargetPos(uint8_t nodeId, int32_t timeoutMs);
/** Writes TargetPos: 0x607A sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTargetPos(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** MinimumPosition: 0x607B sub 1, INTEGER32. */
KORBEX_API int32_t getMinimumPosition(uint8_t nodeId, int32_t timeoutMs);
/** Writes MinimumPosition: 0x607B sub 1, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMinimumPosition(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** MaxmumPosition: 0x607B sub 2, INTEGER32. */
KORBEX_API int32_t getMaxmumPosition(uint8_t nodeId, int32_t timeoutMs);
/** Writes MaxmumPosition: 0x607B sub 2, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMaxmumPosition(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** HomeOffset: 0x607C sub 0, INTEGER32. */
KORBEX_API int32_t getHomeOffset(uint8_t nodeId, int32_t timeoutMs);
/** Writes HomeOffset: 0x607C sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setHomeOffset(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** SoftwareMinimumPosition: 0x607D sub 1, INTEGER32. */
KORBEX_API int32_t getSoftwareMinimumPosition(uint8_t nodeId, int32_t timeoutMs);
/** Writes SoftwareMinimumPosition: 0x607D sub 1, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSoftwareMinimumPosition(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** SoftwareMaxmumPosition: 0x607D sub 2, INTEGER32. */
KORBEX_API int32_t getSoftwareMaxmumPosition(uint8_t nodeId, int32_t timeoutMs);
/** Writes SoftwareMaxmumPosition: 0x607D sub 2, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setSoftwareMaxmumPosition(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** MaxProfileVelocity: 0x607F sub 0, UNSIGNED32. */
KORBEX_API uint32_t getMaxProfileVelocity(uint8_t nodeId, int32_t timeoutMs);
/** Writes MaxProfileVelocity: 0x607F sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMaxProfileVelocity(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** MaxMotorSpeed: 0x6080 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getMaxMotorSpeed(uint8_t nodeId, int32_t timeoutMs);
/** Writes MaxMotorSpeed: 0x6080 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMaxMotorSpeed(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** ProfileVelocity: 0x6081 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getProfileVelocity(uint8_t nodeId, int32_t timeoutMs);
/** Writes ProfileVelocity: 0x6081 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setProfileVelocity(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** ProfileAcceleration: 0x6083 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getProfileAcceleration(uint8_t nodeId, int32_t timeoutMs);
/** Writes ProfileAcceleration: 0x6083 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setProfileAcceleration(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** ProfileDeceleration: 0x6084 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getProfileDeceleration(uint8_t nodeId, int32_t timeoutMs);
/** Writes ProfileDeceleration: 0x6084 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setProfileDeceleration(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** QuickStopDeceleration: 0x6085 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getQuickStopDeceleration(uint8_t nodeId, int32_t timeoutMs);
/** Writes QuickStopDeceleration: 0x6085 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setQuickStopDeceleration(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** MotionProfileType: 0x6086 sub 0, INTEGER16. */
KORBEX_API int32_t getMotionProfileType(uint8_t nodeId, int32_t timeoutMs);
/** Writes MotionProfileType: 0x6086 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMotionProfileType(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** TorqueSlope: 0x6087 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getTorqueSlope(uint8_t nodeId, int32_t timeoutMs);
/** Writes TorqueSlope: 0x6087 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTorqueSlope(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** TorqueProfileType: 0x6088 sub 0, INTEGER16. */
KORBEX_API int32_t getTorqueProfileType(uint8_t nodeId, int32_t timeoutMs);
/** Writes TorqueProfileType: 0x6088 sub 0, INTEGER16. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTorqueProfileType(uint8_t nodeId, int16_t value, int32_t timeoutMs);
/** EncoderIncrement: 0x608F sub 1, UNSIGNED32. */
KORBEX_API uint32_t getEncoderIncrement(uint8_t nodeId, int32_t timeoutMs);
/** Writes EncoderIncrement: 0x608F sub 1, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setEncoderIncrement(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** MotorRevolutions: 0x608F sub 2, UNSIGNED32. */
KORBEX_API uint32_t getMotorRevolutions(uint8_t nodeId, int32_t timeoutMs);
/** Writes MotorRevolutions: 0x608F sub 2, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMotorRevolutions(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** GearRatioMotorRevolutions: 0x6091 sub 1, UNSIGNED32. */
KORBEX_API uint32_t getGearRatioMotorRevolutions(uint8_t nodeId, int32_t timeoutMs);
/** Writes GearRatioMotorRevolutions: 0x6091 sub 1, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setGearRatioMotorRevolutions(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** GearRatioShaftRevolutions: 0x6091 sub 2, UNSIGNED32. */
KORBEX_API uint32_t getGearRatioShaftRevolutions(uint8_t nodeId, int32_t timeoutMs);
/** Writes GearRatioShaftRevolutions: 0x6091 sub 2, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setGearRatioShaftRevolutions(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** HomingMethod: 0x6098 sub 0, INTEGER8. */
KORBEX_API int32_t getHomingMethod(uint8_t nodeId, int32_t timeoutMs);
/** Writes HomingMethod: 0x6098 sub 0, INTEGER8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setHomingMethod(uint8_t nodeId, int8_t value, int32_t timeoutMs);
/** HomingSpeedSwitch: 0x6099 sub 1, UNSIGNED32. */
KORBEX_API uint32_t getHomingSpeedSwitch(uint8_t nodeId, int32_t timeoutMs);
/** Writes HomingSpeedSwitch: 0x6099 sub 1, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setHomingSpeedSwitch(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** HomingSpeedZero: 0x6099 sub 2, UNSIGNED32. */
KORBEX_API uint32_t getHomingSpeedZero(uint8_t nodeId, int32_t timeoutMs);
/** Writes HomingSpeedZero: 0x6099 sub 2, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setHomingSpeedZero(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** HomingAcceleration: 0x609A sub 0, UNSIGNED32. */
KORBEX_API uint32_t getHomingAcceleration(uint8_t nodeId, int32_t timeoutMs);
/** Writes HomingAcceleration: 0x609A sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setHomingAcceleration(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** InterpolationDataRecord: 0x60C1 sub 1, INTEGER32. */
KORBEX_API int32_t getInterpolationDataRecord(uint8_t nodeId, int32_t timeoutMs);
/** Writes InterpolationDataRecord: 0x60C1 sub 1, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setInterpolationDataRecord(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** InterpolationTimePeriodValue: 0x60C2 sub 1, UNSIGNED8. */
KORBEX_API uint32_t getInterpolationTimePeriodValue(uint8_t nodeId, int32_t timeoutMs);
/** Writes InterpolationTimePeriodValue: 0x60C2 sub 1, UNSIGNED8. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setInterpolationTimePeriodValue(uint8_t nodeId, uint8_t value, int32_t timeoutMs);
/** MaxAcceleration: 0x60C5 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getMaxAcceleration(uint8_t nodeId, int32_t timeoutMs);
/** Writes MaxAcceleration: 0x60C5 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMaxAcceleration(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** MaxDeceleration: 0x60C6 sub 0, UNSIGNED32. */
KORBEX_API uint32_t getMaxDeceleration(uint8_t nodeId, int32_t timeoutMs);
/** Writes MaxDeceleration: 0x60C6 sub 0, UNSIGNED32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setMaxDeceleration(uint8_t nodeId, uint32_t value, int32_t timeoutMs);
/** ActualFollowingError: 0x60F4 sub 0, INTEGER32. */
KORBEX_API int32_t getActualFollowingError(uint8_t nodeId, int32_t timeoutMs);
/** Writes ActualFollowingError: 0x60F4 sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setActualFollowingError(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** InternalDemandPos: 0x60FC sub 0, INTEGER32. */
KORBEX_API int32_t getInternalDemandPos(uint8_t nodeId, int32_t timeoutMs);
/** Writes InternalDemandPos: 0x60FC sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setInternalDemandPos(uint8_t nodeId, int32_t value, int32_t timeoutMs);
/** TargetVelocity: 0x60FF sub 0, INTEGER32. */
KORBEX_API int32_t getTargetVelocity(uint8_t nodeId, int32_t timeoutMs);
/** Writes TargetVelocity: 0x60FF sub 0, INTEGER32. Returns 1 when the drive confirmed the write, else 0 (getLastError() says why). */
KORBEX_API int32_t setTargetVelocity(uint8_t nodeId, int32_t value, int32_t timeoutMs);

#endif
