#pragma once
// The library's Qt logging categories. Every line the library writes to the
// Qt log goes through one of them, so that a host can filter it with
// QT_LOGGING_RULES ("korbex.driver.debug=false") or its own message handler
// (QMessageLogContext::category). Lines keep their text; the category is
// not part of it.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDriver)     // korbex.driver: the adapter driver
Q_DECLARE_LOGGING_CATEGORY(lcPort)       // korbex.port: boards, receive and alarm threads
Q_DECLARE_LOGGING_CATEGORY(lcLifecycle)  // korbex.lifecycle: initDLL, freeDLL
Q_DECLARE_LOGGING_CATEGORY(lcSdo)        // korbex.sdo: SDO transfers
Q_DECLARE_LOGGING_CATEGORY(lcNmt)        // korbex.nmt: NMT and supervision
Q_DECLARE_LOGGING_CATEGORY(lcPdo)        // korbex.pdo: PDOs and SYNC
Q_DECLARE_LOGGING_CATEGORY(lcMotion)     // korbex.motion: the motion layer
