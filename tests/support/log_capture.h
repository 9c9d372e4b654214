/*
 * Routes Qt messages of each type into one process-wide list guarded by a mutex, which a
 * LogCapture object reads and clears. Captures share that list, so starting a second one also
 * empties what the first has gathered.
 */
#pragma once
// Captures the Qt debug log of the library (UTF-8 lines) for tests.
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace testlog {

struct Store {
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline Store& store() {
    // Never deleted, so a message logged during static destruction still finds a live mutex and
    // list.
    static Store* s = new Store();
    return *s;
}

inline void handler(QtMsgType, const QMessageLogContext&, const QString& msg) {
    std::lock_guard<std::mutex> lk(store().mutex);
    store().lines.push_back(msg.toUtf8().toStdString());
}

// Installs the capture for the lifetime of the object.
class LogCapture {
public:
    LogCapture() { previous_ = qInstallMessageHandler(handler); clear(); }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lk(store().mutex);
        return store().lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(store().mutex);
        store().lines.clear();
    }
    // Matches whole lines: a line that merely contains the text is not counted.
    size_t count(const std::string& line) const {
        auto l = lines();
        return static_cast<size_t>(std::count(l.begin(), l.end(), line));
    }
    bool contains(const std::string& line) const { return count(line) > 0; }

private:
    QtMessageHandler previous_ = nullptr;
};

}  // namespace testlog
