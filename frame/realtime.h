#pragma once
// Real-time scheduling of the library's own threads (alarm and receive).

// Puts the calling thread on SCHED_FIFO at the given priority when the
// process is allowed to (root, CAP_SYS_NICE, or an RLIMIT_RTPRIO above 0,
// which then caps the priority). Otherwise the thread stays as it is, and the
// first thread of the process to find so says it once on the debug log
// (category korbex.port, info). A thread that already runs at the same or a
// higher real-time priority (a host started under chrt) keeps it.
void raiseToRealTime(int priority);
