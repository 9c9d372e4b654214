// SCHED_FIFO for the alarm and receive threads where the process may use it:
// a late wake-up of the alarm thread is a missed SYNC period, and on a busy
// machine normally scheduled threads wake late by milliseconds.
#include "frame/realtime.h"
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#endif
#include <QLoggingCategory>
#include "frame/log.h"
#include <QString>
#include <atomic>

namespace {
std::atomic<bool> normalPriorityLogged{false};
}  // namespace

void raiseToRealTime(int priority) {
#ifdef __linux__
    int policy = SCHED_OTHER;
    sched_param current{};
    if (pthread_getschedparam(pthread_self(), &policy, &current) == 0 &&
        (policy == SCHED_FIFO || policy == SCHED_RR) && current.sched_priority >= priority)
        return;
    sched_param wanted{};
    wanted.sched_priority = priority;
    int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted);
    if (err == EPERM) {
        // Without the capability, RLIMIT_RTPRIO is the highest priority an
        // unprivileged process may take.
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
            limit.rlim_cur < static_cast<rlim_t>(priority)) {
            wanted.sched_priority = static_cast<int>(limit.rlim_cur);
            err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted);
        }
    }
    if (err != 0 && !normalPriorityLogged.exchange(true))
        qCInfo(lcPort).noquote() << QStringLiteral("real-time scheduling not permitted (error %1): alarm and "
                                                    "receive threads run at normal priority")
                                         .arg(err);
#else
    (void)priority;
#endif
}
