#ifndef KORBEX_EXT_H
#define KORBEX_EXT_H

/*
 * Korbex extensions: what the library offers beyond the interface of
 * korbex.h. Nothing here changes the behaviour of a function declared in
 * korbex.h; a host that never includes this header sees the library exactly
 * as korbex.h describes it. Compiles as plain C.
 *
 *   korbex/ext_sdo.h     per-call SDO results, CiA 301 abort codes and texts,
 *                        block transfers with progress
 *   korbex/ext_events.h  emergency, slave state and heartbeat-lost callbacks
 *   korbex/ext_start.h   start with another node id or joining a running bus,
 *                        the host's own log handler
 *   korbex/ext_raw.h     every frame the adapter delivers, 29-bit ones too
 *   korbex/ext_motion.h  motion state, fault reset, homing (64-bit build only)
 */

#include "korbex/ext_sdo.h"
#include "korbex/ext_events.h"
#include "korbex/ext_start.h"
#include "korbex/ext_raw.h"
#if !defined(__i386__)
#include "korbex/ext_motion.h"
#endif

#endif
