#pragma once
// ThreadSanitizer cannot see Qt's own QMutex (futex based, not instrumented):
// when a QThread has already finished, QThread::wait() returns through that
// mutex alone, and destroying the thread object at exit then looks like a
// race with the wake-up the finished thread made inside Qt. Only that report
// is silenced; races in our code are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "race:QWaitCondition::~QWaitCondition\n"; }
#endif
