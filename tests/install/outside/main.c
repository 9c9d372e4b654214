/* A host program outside the source tree: starts the library on the
   installed stand-in, reads the simulated drive's device type by SDO and
   through the named accessor, and stops. Exit code 0 when both agree. */
#include <stdint.h>
#include <stdio.h>
#include "korbex.h"

int main(void) {
    uint32_t byAccessor, bySdo = 0;
    if (!initDLL(1000)) {
        fprintf(stderr, "initDLL failed, LastError %d\n", (int)getLastError());
        return 1;
    }
    byAccessor = getDeviceType(1, 500);
    if (readSDO(1, 0x1000, 0, 0x07, &bySdo, sizeof bySdo, 500) != 1) {
        fprintf(stderr, "readSDO 0x1000 of node 1 failed, LastError %d\n", (int)getLastError());
        freeDLL();
        return 1;
    }
    freeDLL();
    printf("device type 0x%08X\n", (unsigned)bySdo);
    return bySdo != 0 && bySdo == byAccessor ? 0 : 1;
}
