/* The host frame record and the life-cycle calls, from plain C against the
   shared library on the adapter stand-in. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "korbex.h"

/* Runs the layout, start-up, send and shutdown checks one after another in main, while onSent
   copies what the library passes to the send callback. A failed check is printed and counted in
   failures instead of ending the run, and that count decides the exit code. */
static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

static CanFrame lastSent;
static int sentCount = 0;

static void onSent(const CanFrame* frame) {
    /* Read through raw bytes at the fixed offsets, as a host in another
       language would. */
    const unsigned char* raw = (const unsigned char*)frame;
    /* The identifier lies low byte first: 0x605 is stored as 05 06, and 0x05 | (0x06 << 8) gives
       0x605 again. */
    CHECK((raw[0] | (raw[1] << 8)) == frame->cobId);
    CHECK(raw[2] == frame->rtr);
    CHECK(raw[3] == frame->len);
    CHECK(memcmp(raw + 4, frame->data, frame->len) == 0);
    /* Copied by value, so main can compare the frame after the callback has returned. */
    lastSent = *frame;
    ++sentCount;
}

int main(void) {
    const unsigned char payload[3] = {0x2B, 0x40, 0x60};
    CanFrameCallBack callback = onSent;

    CHECK(offsetof(CanFrame, cobId) == 0);
    CHECK(offsetof(CanFrame, rtr) == 2);
    CHECK(offsetof(CanFrame, len) == 3);
    CHECK(offsetof(CanFrame, data) == 4);
    CHECK(sizeof(CanFrame) == 12);
    CHECK(sizeof(((CanFrame*)0)->data) == 8);

    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    CHECK(getLastError() == 0);
    CHECK(initDLL(123) == false);
    CHECK(getLastError() == 2);
    freeDLL();
    CHECK(getLastError() == 0);

    /* Set before initDLL, so frames sent during start-up may be counted too; hence sentCount is
       only checked to be at least 1. */
    setSendDataCallBack(callback);
    CHECK(initDLL(500) == true);
    CHECK(sendCanData(0x605, payload, 3) == true);
    CHECK(sentCount >= 1);
    CHECK(lastSent.cobId == 0x605 && lastSent.rtr == 0 && lastSent.len == 3);
    CHECK(memcmp(lastSent.data, payload, 3) == 0);
    CHECK(sendCanData(0x605, payload, 9) == false);
    CHECK(sendCanData(0x605, NULL, 2) == false);
    setSendDataCallBack(NULL);
    freeDLL();
    /* The same arguments succeeded before freeDLL, so only the closed library can explain the
       refusal. */
    CHECK(sendCanData(0x605, payload, 3) == false);

    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C host record and life cycle: ok\n");
    return 0;
}
