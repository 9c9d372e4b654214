// The library's Qt logging categories (see frame/log.h) and the host's own
// log handler (korbex/ext_start.h).
#include "frame/log.h"
#include <QByteArray>
#include <QString>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include "frame/log_warning.h"
#include "korbex/ext_start.h"

Q_LOGGING_CATEGORY(lcDriver, "korbex.driver")
Q_LOGGING_CATEGORY(lcPort, "korbex.port")
Q_LOGGING_CATEGORY(lcLifecycle, "korbex.lifecycle")
Q_LOGGING_CATEGORY(lcSdo, "korbex.sdo")
Q_LOGGING_CATEGORY(lcNmt, "korbex.nmt")
Q_LOGGING_CATEGORY(lcPdo, "korbex.pdo")
Q_LOGGING_CATEGORY(lcMotion, "korbex.motion")

void logPortWarning(const char* text) { qCWarning(lcPort).noquote() << text; }

namespace {

struct HostSink {
    KorbexLogHandler handler = nullptr;
    void* context = nullptr;
};

// The host's handler. Lock order: callGate, then sinkMutex. A line holds
// callGate shared for the handler's call; replacing the handler takes it
// exclusively, so when the setter returns no call of the old one is running.
// All never destroyed: library threads may log at exit.
struct LogRouting {
    std::shared_mutex callGate;
    std::mutex sinkMutex;
    HostSink sink;                         // under sinkMutex
    QtMessageHandler previous = nullptr;   // under sinkMutex: the handler before routeMessage
};
LogRouting& routing() {
    static LogRouting* r = new LogRouting();
    return *r;
}

thread_local int inHostHandler = 0;  // this thread runs the host's handler

HostSink currentSink() {
    LogRouting& r = routing();
    std::lock_guard<std::mutex> lk(r.sinkMutex);
    return r.sink;
}

int32_t levelOf(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return 0;
    case QtInfoMsg: return 1;
    case QtWarningMsg: return 2;
    default: return 3;  // critical, fatal
    }
}

bool isLibraryCategory(const char* category) {
    return category && std::strncmp(category, "korbex.", 7) == 0;
}

// Gives a library line to the host's handler; false when there is none.
bool toHostHandler(QtMsgType type, const char* category, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    auto call = [&](const HostSink& s) {
        ++inHostHandler;
        s.handler(s.context, category, levelOf(type), utf8.constData());
        --inHostHandler;
    };
    if (inHostHandler > 0) {  // a line logged from inside the handler: the gate is held here
        const HostSink s = currentSink();
        if (!s.handler) return false;
        call(s);
        return true;
    }
    std::shared_lock<std::shared_mutex> gate(routing().callGate);
    const HostSink s = currentSink();
    if (!s.handler) return false;
    call(s);
    return true;
}

void routeMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (isLibraryCategory(context.category) && toHostHandler(type, context.category, text)) return;
    QtMessageHandler previous;
    {
        LogRouting& r = routing();
        std::lock_guard<std::mutex> lk(r.sinkMutex);
        previous = r.previous;
    }
    if (previous) previous(type, context, text);
}

}  // namespace

extern "C" void korbex_setLogHandler(KorbexLogHandler handler, void* context) {
    LogRouting& r = routing();
    std::unique_lock<std::shared_mutex> gate(r.callGate, std::defer_lock);
    if (inHostHandler == 0) gate.lock();  // wait for calls of the old handler to end
    std::lock_guard<std::mutex> lk(r.sinkMutex);
    r.sink = HostSink{handler, context};
    if (handler) {
        // In front of whatever handler is installed now (Qt hands back its
        // default one when none was installed); once there, it stays. A line
        // logged meanwhile waits in routeMessage for the lock.
        const QtMessageHandler current = qInstallMessageHandler(routeMessage);
        if (current != routeMessage) r.previous = current;
    }
}
