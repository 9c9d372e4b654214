#ifndef KORBEX_CONTROLCAN_H
#define KORBEX_CONTROLCAN_H
/*
 * The eight adapter calls the driver uses, with the records they exchange.
 * Every call returns 1 on success; VCI_Transmit and VCI_Receive return the
 * number of frames moved, and VCI_Receive returns (uint32_t)-1 when the
 * device is not present or its USB connection is lost.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VCI_API __attribute__((visibility("default")))

/* One frame as the adapter moves it. */
typedef struct VciCanFrame {
    uint32_t id;          /* identifier, 11 or 29 bits */
    uint32_t timeStamp;   /* transmit: ms since local midnight; receive: adapter time */
    uint8_t timeFlag;     /* time stamp valid */
    uint8_t sendType;     /* 0 normal */
    uint8_t remoteFlag;   /* 1 remote request */
    uint8_t externFlag;   /* 1 extended identifier */
    uint8_t dataLen;      /* length code as on the wire; only 0..8 carry data */
    uint8_t data[8];
    uint8_t reserved[3];
} VciCanFrame;

/* Channel configuration given to VCI_InitCAN. */
typedef struct VciInitConfig {
    uint32_t accCode;
    uint32_t accMask;
    uint32_t reserved;
    uint8_t filter;
    uint8_t timing0;
    uint8_t timing1;
    uint8_t mode;
} VciInitConfig;

/* Board information. Larger than the fields we read, so that an adapter
   library filling more of it cannot write past the end. */
typedef struct VciBoardInfo {
    uint16_t hardwareVersion;
    uint16_t interfaceVersion;
    uint16_t irqNumber;
    uint8_t canChannels;
    uint8_t pad;
    char serialNumber[32];
    char hardwareType[64];
    uint8_t reserved[256];
} VciBoardInfo;

VCI_API uint32_t VCI_OpenDevice(uint32_t devType, uint32_t devIndex, uint32_t reserved);
VCI_API uint32_t VCI_CloseDevice(uint32_t devType, uint32_t devIndex);
VCI_API uint32_t VCI_InitCAN(uint32_t devType, uint32_t devIndex, uint32_t canIndex, VciInitConfig* config);
VCI_API uint32_t VCI_ReadBoardInfo(uint32_t devType, uint32_t devIndex, VciBoardInfo* info);
VCI_API uint32_t VCI_ClearBuffer(uint32_t devType, uint32_t devIndex, uint32_t canIndex);
VCI_API uint32_t VCI_StartCAN(uint32_t devType, uint32_t devIndex, uint32_t canIndex);
VCI_API uint32_t VCI_Transmit(uint32_t devType, uint32_t devIndex, uint32_t canIndex, const VciCanFrame* frames,
                              uint32_t count);
VCI_API uint32_t VCI_Receive(uint32_t devType, uint32_t devIndex, uint32_t canIndex, VciCanFrame* frames,
                             uint32_t count, int32_t waitMs);

#ifdef __cplusplus
}
#endif

#endif
