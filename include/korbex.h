#ifndef KORBEX_H
#define KORBEX_H

/*
 * Korbex: CANopen master for CiA 402 servo drives on a USB-CAN adapter.
 *
 * Flat C interface. All functions have C linkage and may be called from any
 * host thread. Setters and commands return 1 for success and 0 for failure;
 * getters return the value read or 0 on failure (see getLastError()).
 * This header compiles as plain C.
 */

#include "korbex/export.h"
#include "korbex/lifecycle.h"   /* initDLL, freeDLL, callbacks, raw frames, driver entry points */
#include "korbex/nmt.h"         /* NMT control and slave states */
#include "korbex/sdo.h"         /* readSDO, writeSDO */
#include "korbex/remote.h"      /* named drive parameter accessors */
#include "korbex/local.h"       /* accessors of the master's own dictionary */
#if !defined(__i386__)
#include "korbex/motion.h"      /* tav_ motion layer (64-bit build only) */
#endif

#endif
