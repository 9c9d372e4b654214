// The commissioning bench behind the page: the network as the library sees
// it, object access, the scope, jog and moves, and the bus traffic, spoken
// as JSON messages over the page's WebSocket. Built on the library's public
// interface and its extension headers only.
//
// Threads: the Qt event loop runs the sockets, timers and every message;
// blocking library calls run on a worker thread (one at a time, in order),
// stops on a thread of their own so that a stop never waits behind a long
// command; the library's callbacks only queue what they saw, and the event
// loop takes it from there every 20 ms.
#pragma once
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include "tools/korbex/serve/objects.h"
#include "tools/korbex/serve/scope.h"
#include "korbex/lifecycle.h"

class QWebSocket;

namespace korbex_serve {

// Runs jobs on one thread of its own, in order; urgent ones go first.
class JobThread {
public:
    JobThread();
    ~JobThread();
    void post(std::function<void()> job, bool urgent = false);
    size_t pending() const;

private:
    void run();
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stop_ = false;
    std::thread t_;
};

struct NodeView {
    int id = 0;
    QString name;
    uint32_t deviceType = 0;
    int nmt = -1;              // NMT state byte as heard, -1 unknown
    qint64 lastHeartbeatMs = -1;  // on the bench's clock
    int statusword = -1;
    int mode = -128;           // 0x6061, -128 unknown
    int errorCode = -1;        // 0x603F
    QJsonObject lastEmcy;
};

struct Options {
    QMap<int, QString> eds;  // node -> EDS/DCF file; 0: every drive without its own
    bool verbose = false;
};

class Bench : public QObject {
    Q_OBJECT
public:
    explicit Bench(const Options& options, QObject* parent = nullptr);
    ~Bench() override;
    // Takes the library's callbacks; the library must be started.
    void start();
    void addClient(QWebSocket* socket);
    // Stops every drive a client moved (also when the program ends).
    void stopEverything(const QString& why);

private:
    struct Client {
        QWebSocket* socket = nullptr;
        bool bus = false;          // wants the bus traffic
        int busNode = -1;          // filter: -1 every node
        QSet<QString> busServices; // filter: empty every service
        int busSkipped = 0;
        QJsonArray busLines;
        bool scope = false;
        QSet<int> jogging;
        qint64 lastAliveMs = 0;
    };

    void onMessage(Client* c, const QString& text);
    void onClosed(Client* c);
    void handle(Client* c, const QJsonObject& m);
    void send(Client* c, const QJsonObject& m);
    void broadcast(const QJsonObject& m);
    void replyTo(Client* c, const QJsonObject& request, QJsonObject result);
    // Runs work on the worker (urgent: on the stop thread) and hands its
    // result back to the client on the event loop.
    void runJob(Client* c, const QJsonObject& request, std::function<QJsonObject()> work, bool urgent = false);
    void drain();
    void poll();
    QJsonObject nodeJson(const NodeView& n) const;
    void pushNode(int id);
    QVector<ObjectInfo> objectsOf(int node, QString* source);
    // The scope's set-up, on the worker thread: maps the drives' PDOs and
    // starts SYNC (keeping what they were), maps them again where a motion
    // command's set-up of a drive took them over, and puts everything back.
    QJsonObject scopeStart(const QJsonObject& m);
    void ensureScopePdos(int node);
    void restoreScope();
    // On the event loop: stops sampling and has the worker restore.
    void scopeStop();
    void stopJogs(Client* c, const QString& why);
    void scopeFrame(const CanFrame& f, bool rx, qint64 us);
    void fillRow(int pdo, const QVector<double>& values);
    void scopeEmit();
    // tav_stopControl on a job thread, keeping the scope's SYNC going.
    bool stopDrive(int node);

    Options options_;
    JobThread worker_;
    JobThread stopper_;
    QElapsedTimer clock_;
    QTimer drainTimer_;
    QTimer pollTimer_;
    QTimer aliveTimer_;
    QMap<int, NodeView> nodes_;
    QHash<QWebSocket*, Client*> clients_;
    QSet<int> moved_;  // drives any client moved
    std::atomic<bool> pollBusy_{false};

    // Scope: the plan is set up and read on the event loop; decoding of
    // frames happens there too.
    std::optional<ScopePlan> scope_;
    std::atomic<bool> scopeActive_{false};
    struct ScopeSetup {
        ScopePlan plan;
        QVector<QVector<PdoWrite>> restore;  // per plan PDO: its configuration before
        uint32_t syncCobId = 0, syncCycle = 0;
    };
    std::optional<ScopeSetup> setup_;  // the worker's only
    struct ScopeRow {
        double time = 0;         // when the master sent its SYNC
        QVector<double> values;  // per channel, NaN until its PDO came
        QVector<bool> filled;    // per plan PDO
    };
    std::deque<ScopeRow> scopeRows_;
    QVector<QVector<QVector<double>>> scopeEarly_;  // per plan PDO: values before their row
    QHash<uint16_t, int> scopeByCobId_;
    uint64_t scopeSamples_ = 0, scopeSyncs_ = 0;

    // Bus traffic.
    bool recording_ = false;
    QByteArray record_;
    int recordLines_ = 0;
};

int runServe(const QString& listen, quint16 port, int bitrateKbit, const Options& options);

}  // namespace korbex_serve
