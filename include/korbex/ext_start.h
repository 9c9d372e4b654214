#ifndef KORBEX_EXT_START_H
#define KORBEX_EXT_START_H

#include "korbex/export.h"

/*
 * Start extension: starting the master with another node id or without
 * disturbing a running network, and a log handler of the host's own.
 */

/* korbex_start flag: join a running bus. The master sends nothing of its own
   accord: no boot-up message and no NMT command. */
#define KORBEX_START_JOIN 0x01u

/* Opens the adapter at baudKbps (kbit/s, as initDLL) and starts the master
   as node nodeId.

   nodeId is 0 (the master's node id as shipped) or 1 to 127. With another id
   the master's boot-up message goes on 0x700 + nodeId, its emergency
   producer on 0x080 + nodeId (0x1014) and its SDO server listens on
   0x600 + nodeId and answers on 0x580 + nodeId (0x1200 sub-indices 1 and 2),
   and its transmit and receive PDO COB-IDs that still hold their defaults
   move with it; values the host set by hand are kept. A later start (this
   call or initDLL, which starts as node 0) moves them again.

   flags 0: the same start as initDLL(baudKbps): boot-up message, NMT Reset
   Node to all nodes on entering Pre-operational, then Operational.

   flags KORBEX_START_JOIN: joins a running bus as a listener does. Nothing is
   sent at the start; the master enters Pre-operational (a master that was
   already started keeps its state): it answers SDO requests on its own
   dictionary (server on 0x600 + nodeId), takes emergencies, heartbeats and
   node-guarding answers of the slaves, and its SDO client serves the host's
   transfers. PDOs are off; SYNC and heartbeat are produced only when the
   host configures them (0x1005, 0x1006, 0x1017 as shipped produce none).
   setLocalNodeState(0x05) makes it Operational later without any NMT
   command.

   Returns 1 when the adapter was opened and the master started, 0 when not:
   a nodeId outside 0 to 127 or an unknown flag bit is refused before
   anything happens (getLastError unchanged); an adapter that cannot be
   opened gives 0 with getLastError() 2 as in initDLL. Called from a library
   callback or inside initDLL/freeDLL it is queued as initDLL is (see the
   README) and returns 1 at once when its arguments are valid. */
KORBEX_API int32_t korbex_start(int32_t baudKbps, int32_t nodeId, uint32_t flags);

/* Receives one log line of the library: its logging category
   ("korbex.driver", "korbex.sdo", ...), its level (0 debug, 1 info,
   2 warning, 3 critical) and its text as UTF-8 (valid only during the call).
   Runs on whichever thread logs: host threads and the library's own. */
typedef void (*KorbexLogHandler)(void* context, const char* category, int32_t level, const char* message);

/* Sends every library log line to handler instead of Qt's message output;
   NULL restores the default (Qt's output). context is handed back unchanged.
   The texts are the same as in the Qt log, and the Qt logging rules
   (QT_LOGGING_RULES) still decide which lines are written at all. Lines of
   other categories than the library's pass on to the message handler that
   was installed before.

   Thread-safe, may be called at any time. When it returns, called outside
   the handler, the earlier handler is not running on any thread and is not
   called again; called from inside the handler it takes effect for the next
   line. The first call with a handler installs a Qt message handler of the
   library in front of the one there was (qInstallMessageHandler); a host
   that installs its own later gets the library's lines there unless it
   passes them on. The handler may call the library, this setter included; a
   line logged on the handler's own thread during its call goes to standard
   error (Qt guards its message handler against recursion). */
KORBEX_API void korbex_setLogHandler(KorbexLogHandler handler, void* context);

#endif
