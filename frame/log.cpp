// The library's Qt logging categories (see frame/log.h).
#include "frame/log.h"
#include "frame/port_internal.h"

Q_LOGGING_CATEGORY(lcDriver, "korbex.driver")
Q_LOGGING_CATEGORY(lcPort, "korbex.port")
Q_LOGGING_CATEGORY(lcLifecycle, "korbex.lifecycle")
Q_LOGGING_CATEGORY(lcSdo, "korbex.sdo")
Q_LOGGING_CATEGORY(lcNmt, "korbex.nmt")
Q_LOGGING_CATEGORY(lcPdo, "korbex.pdo")
Q_LOGGING_CATEGORY(lcMotion, "korbex.motion")

void logPortWarning(const char* text) { qCWarning(lcPort).noquote() << text; }
