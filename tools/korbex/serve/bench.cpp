/*
 * Connects the browser pages to the CAN bus. Library callbacks only queue what they saw; a timer
 * drains that queue on the Bench object's thread, where it updates the node views, fills the bus
 * monitor and scope, and sends JSON to the pages. Commands go the other way: runJob puts the work
 * on one of two job threads and brings the result back as a queued call. The client list and the
 * node views are therefore handled on the Bench side, not inside the jobs. start() must run before
 * any events are taken.
 */
#include "tools/korbex/serve/bench.h"
#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QWebSocket>
#include <chrono>
#include <cmath>
#include <cstring>
#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/eds.h"
#include "tools/korbex/frames.h"
#include "tools/korbex/serve/front_door.h"
#include "tools/korbex/serve/io.h"

namespace korbex_serve {

// --- jobs -------------------------------------------------------------------

JobThread::JobThread() : t_([this] { run(); }) {}

// Sets the flag under the mutex so that run() cannot miss it between testing its condition and
// going to sleep. Jobs still queued are run before join returns, so destruction can take as long
// as they do.
JobThread::~JobThread() {
    {
        std::lock_guard<std::mutex> l(m_);
        stop_ = true;
    }
    cv_.notify_all();
    t_.join();
}

// Urgent jobs go to the front but do not interrupt the one that is running. Among themselves they
// run newest first: with A and B waiting, urgent X and then Y give Y, X, A, B.
void JobThread::post(std::function<void()> job, bool urgent) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (urgent) q_.push_front(std::move(job));
        else q_.push_back(std::move(job));
    }
    cv_.notify_one();
}

// Does not count the job being run, because run() takes it off the queue first.
size_t JobThread::pending() const {
    std::lock_guard<std::mutex> l(m_);
    return q_.size();
}

void JobThread::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return stop_ || !q_.empty(); });
            // After the wait an empty queue can only mean stop_, so the thread leaves only when
            // nothing is left to do.
            if (q_.empty()) return;
            job = std::move(q_.front());
            q_.pop_front();
        }
        // Runs without the mutex, so other threads can post meanwhile and a job may itself post to
        // this thread. A job must not let an exception escape, as that would end the program.
        job();
    }
}

namespace {

// --- what the library's callbacks saw ----------------------------------------

struct Seen {
    // One event from a callback. The kind tells which of the other fields count; the rest stay
    // zero. Both time stamps are filled in by queueSeen.
    enum Kind : uint8_t { Rx, Tx, Emcy, State, HeartbeatLost } kind;
    CanFrame frame;
    qint64 us;
    double wall;
    uint8_t node, oldState, newState, reg;
    uint16_t code;
};

constexpr int kMaxClients = 16;
constexpr quint64 kMaxMessage = 4 * 1024 * 1024;
constexpr size_t kSeenMax = 100000;  // between two drains; beyond: counted, dropped
std::mutex gSeenMutex;
std::vector<Seen> gSeen;
size_t gSeenDropped = 0;
std::atomic<bool> gTaking{false};
// Zero point for the microsecond stamps. The steady clock keeps the distances between frames right
// even when the system time is changed.
const auto gEpoch = std::chrono::steady_clock::now();

qint64 nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - gEpoch).count();
}

// Takes the time before the mutex, so waiting for it does not shift the stamp. When the queue is
// full the newest event is lost and the older ones are kept, whatever their kind.
void queueSeen(Seen s) {
    if (!gTaking.load(std::memory_order_relaxed)) return;
    s.us = nowUs();
    s.wall = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    std::lock_guard<std::mutex> l(gSeenMutex);
    if (gSeen.size() >= kSeenMax) {
        ++gSeenDropped;
        return;
    }
    gSeen.push_back(s);
}

// Copies the whole frame, so the pointer is not needed after the callback returns.
void onRx(const CanFrame* f) {
    Seen s{};
    s.kind = Seen::Rx;
    s.frame = *f;
    queueSeen(s);
}
void onTx(const CanFrame* f) {
    Seen s{};
    s.kind = Seen::Tx;
    s.frame = *f;
    queueSeen(s);
}
void onEmcy(uint8_t node, uint16_t code, uint8_t reg, const uint8_t*, void*) {
    Seen s{};
    s.kind = Seen::Emcy;
    s.node = node;
    s.code = code;
    s.reg = reg;
    queueSeen(s);
}
void onState(uint8_t node, uint8_t oldState, uint8_t newState, void*) {
    Seen s{};
    s.kind = Seen::State;
    s.node = node;
    s.oldState = oldState;
    s.newState = newState;
    queueSeen(s);
}
void onLost(uint8_t node, void*) {
    Seen s{};
    s.kind = Seen::HeartbeatLost;
    s.node = node;
    queueSeen(s);
}

korbex_tool::Frame toolFrame(const CanFrame& f) {
    korbex_tool::Frame t;
    t.id = f.cobId;
    t.rtr = f.rtr != 0;
    // A classic CAN frame has at most 8 data bytes; a larger length is cut so that the copy below
    // stays within them.
    t.len = f.len > 8 ? 8 : f.len;
    std::memcpy(t.data, f.data, t.len);
    return t;
}

}  // namespace

// --- clients -----------------------------------------------------------------


Bench::Bench(const Options& options, QObject* parent) : QObject(parent), options_(options) {
    clock_.start();
    connect(&drainTimer_, &QTimer::timeout, this, &Bench::drain);
    connect(&pollTimer_, &QTimer::timeout, this, &Bench::poll);
    // Ends the jogs of a page that has been silent for more than 500 ms. The timer ticks every 100
    // ms, so the stop is posted about 600 ms after the last sign of life at the latest, as long as
    // this thread is not held up.
    connect(&aliveTimer_, &QTimer::timeout, this, [this] {
        const qint64 now = clock_.elapsed();
        for (Client* c : clients_)
            if (!c->jogging.isEmpty() && now - c->lastAliveMs > 500) stopJogs(c, "the page stopped answering");
    });
}

Bench::~Bench() {
    // Shut first, so that a callback arriving before its pointer is cleared no longer queues
    // anything.
    gTaking = false;
    setReceiveDataCallBack(nullptr);
    setSendDataCallBack(nullptr);
    korbex_setEmergencyCallback(nullptr, nullptr);
    korbex_setSlaveStateCallback(nullptr, nullptr);
    korbex_setHeartbeatLostCallback(nullptr, nullptr);
}

void Bench::start() {
    // Opened before the callbacks are set, otherwise the first events would be thrown away by
    // queueSeen.
    gTaking = true;
    setReceiveDataCallBack(onRx);
    setSendDataCallBack(onTx);
    korbex_setEmergencyCallback(onEmcy, nullptr);
    korbex_setSlaveStateCallback(onState, nullptr);
    korbex_setHeartbeatLostCallback(onLost, nullptr);
    drainTimer_.start(20);
    pollTimer_.start(1000);
    aliveTimer_.start(100);
}

void Bench::addClient(QWebSocket* socket) {
    // A bench has a few pages open, not hundreds; a message is at most a
    // DCF file.
    if (clients_.size() >= kMaxClients) {
        // The refused socket never enters clients_ and gets no handlers, so deleting it later is
        // all the cleanup it needs.
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many pages open"));
        socket->deleteLater();
        return;
    }
    // Both limits are needed: a message can be split over several frames, so a limit on the frame
    // alone would not bound the message.
    socket->setMaxAllowedIncomingMessageSize(kMaxMessage);
    socket->setMaxAllowedIncomingFrameSize(kMaxMessage);
    // Belongs to the Bench until onClosed deletes it; the two handlers below hold the bare
    // pointer.
    auto* c = new Client;
    c->socket = socket;
    c->lastAliveMs = clock_.elapsed();
    clients_.insert(socket, c);
    connect(socket, &QWebSocket::textMessageReceived, this, [this, c](const QString& t) { onMessage(c, t); });
    connect(socket, &QWebSocket::disconnected, this, [this, c] { onClosed(c); });
    // Gives a newly opened page the full picture at once, since pushNode later sends a node only
    // when something about it has changed.
    QJsonObject hello;
    hello["t"] = "hello";
    QJsonArray nodes;
    for (const NodeView& n : nodes_) nodes.append(nodeJson(n));
    hello["nodes"] = nodes;
    hello["scopeRunning"] = bool(scope_);
    send(c, hello);
}

// The client is still in clients_ while the drives are being stopped, which is why a size of 1
// means that the last page is leaving. With other pages open, only this page's jogs are stopped
// here, and drives moved in other ways go on.
void Bench::onClosed(Client* c) {
    stopJogs(c, "the page went away");
    // A page that leaves stops every drive it moved.
    if (clients_.size() == 1) stopEverything("the last page went away");
    clients_.remove(c->socket);
    c->socket->deleteLater();
    // Copied out because c is deleted before it is used. The scope goes on as long as any page is
    // left.
    const bool scopeOwner = c->scope;
    delete c;
    if (scopeOwner && clients_.isEmpty()) scopeStop();
}

void Bench::send(Client* c, const QJsonObject& m) {
    c->socket->sendTextMessage(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
}

void Bench::broadcast(const QJsonObject& m) {
    const QString text = QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact));
    for (Client* c : clients_) c->socket->sendTextMessage(text);
}

// Echoes id and op so that the page can match the answer to its request. A result without "ok"
// counts as success, so a failing job has to set it to false itself. The client must still exist
// when this is called.
void Bench::replyTo(Client* c, const QJsonObject& request, QJsonObject result) {
    result["t"] = "reply";
    result["id"] = request.value("id");
    result["op"] = request.value("op");
    if (!result.contains("ok")) result["ok"] = true;
    if (clients_.contains(c->socket)) send(c, result);
}

// Runs work on a job thread and answers from the Bench's thread. The job keeps the socket pointer
// only as a key for looking up the client again, so if the page has closed meanwhile the result is
// dropped.
void Bench::runJob(Client* c, const QJsonObject& request, std::function<QJsonObject()> work, bool urgent) {
    QWebSocket* socket = c->socket;
    auto job = [this, socket, request, work] {
        QJsonObject result = work();
        QMetaObject::invokeMethod(
            this,
            [this, socket, request, result] {
                auto it = clients_.find(socket);
                if (it != clients_.end()) replyTo(it.value(), request, result);
            },
            Qt::QueuedConnection);
    };
    const QString op = request.value("op").toString();
    // Motion commands get their own thread so that a stop does not wait behind slow reads on
    // worker_. Homing runs on worker_, but like these it may change the drive's PDOs and is
    // included in setsUp.
    const bool motion = op == "enable" || op == "disable" || op == "faultReset" || op == "jog" || op == "jogRelease" ||
                        op == "movePosition" || op == "moveVelocity" || op == "stop" || op == "stopAll";
    const int node = request.value("node").toInt(-1);
    const bool setsUp = motion || op == "home";
    (motion ? stopper_ : worker_).post(
        [this, job, node, setsUp] {
            job();
            // A motion command may have set the drive's PDOs up anew.
            if (setsUp && scopeActive_) worker_.post([this, node] { ensureScopePdos(node); });
        },
        urgent);
}

// Text that is not JSON and valid JSON that is not an object both end here. The reply has no id,
// since none could be read.
void Bench::onMessage(Client* c, const QString& text) {
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8(), &e);
    if (!d.isObject()) {
        QJsonObject r;
        r["t"] = "reply";
        r["ok"] = false;
        r["error"] = "not a JSON object: " + e.errorString();
        send(c, r);
        return;
    }
    handle(c, d.object());
}

QJsonObject Bench::nodeJson(const NodeView& n) const {
    QJsonObject o;
    o["id"] = n.id;
    o["name"] = n.name;
    o["deviceType"] = hex(n.deviceType, 8);
    // The low 16 bits of the device type are the profile number: 0x00020192 gives 0x0192, which is
    // 402.
    o["profile"] = int(n.deviceType & 0xFFFF);
    o["nmt"] = nmtName(n.nmt);
    o["heartbeatAgoMs"] = n.lastHeartbeatMs < 0 ? -1 : double(clock_.elapsed() - n.lastHeartbeatMs);
    o["statusword"] = n.statusword < 0 ? QJsonValue() : QJsonValue(hex(uint32_t(n.statusword), 4));
    o["power"] = n.statusword < 0 ? QStringLiteral("unknown") : QString::fromLatin1(korbex_tool::powerStateName(uint16_t(n.statusword)));
    o["mode"] = modeName(n.mode);
    // Both -1 (not read) and 0 (no error) leave the fault fields out.
    if (n.errorCode > 0) {
        o["fault"] = hex(uint32_t(n.errorCode), 4);
        o["faultText"] = errorText(uint16_t(n.errorCode));
    }
    if (!n.lastEmcy.isEmpty()) o["emcy"] = n.lastEmcy;
    o["motion"] = korbex_motionState(n.id);
    return o;
}

void Bench::pushNode(int id) {
    // Checked first because the index operator below would otherwise create an entry for an
    // unknown id.
    if (!nodes_.contains(id)) return;
    QJsonObject m;
    m["t"] = "node";
    m["node"] = nodeJson(nodes_[id]);
    broadcast(m);
}

// Handles everything queued since the last tick in order of arrival. Changed nodes are collected
// in a set and sent once at the end, so a node with many events in one tick causes a single
// update.
void Bench::drain() {
    std::vector<Seen> seen;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> l(gSeenMutex);
        // Swapping with an empty vector keeps the lock short; callbacks can queue again while the
        // events are worked through.
        seen.swap(gSeen);
        dropped = gSeenDropped;
        gSeenDropped = 0;
    }
    QSet<int> changed;
    bool busWatched = false;
    for (Client* c : clients_) busWatched = busWatched || c->bus;
    for (const Seen& s : seen) {
        switch (s.kind) {
            case Seen::Rx:
            case Seen::Tx: {
                const CanFrame& f = s.frame;
                const bool rx = s.kind == Seen::Rx;
                // A heartbeat or guarding reply uses 0x700 plus the node id: 0x705 comes from node
                // 5. Remote frames are left out because they are the request, not the answer.
                if (rx && f.cobId > 0x700 && f.cobId <= 0x77F && f.len >= 1 && !f.rtr) {
                    const int id = f.cobId - 0x700;
                    NodeView& n = nodes_[id];
                    n.id = id;
                    n.lastHeartbeatMs = clock_.elapsed();
                    // Bit 7 toggles in guarding replies, so 0x85 and 0x05 both mean state 5.
                    // Without the mask the node would seem to change with every reply.
                    const int state = f.data[0] & 0x7F;
                    if (n.nmt != state) changed.insert(id);
                    n.nmt = state;
                }
                if (scope_) scopeFrame(f, rx, s.us);
                // Formatting and describing frames is skipped when nobody records or watches. The
                // scope has already had its frame by then.
                if (!recording_ && !busWatched) break;
                const korbex_tool::Frame tf = toolFrame(f);
                int node = 0;
                const QString service = QString::fromLatin1(korbex_tool::serviceOf(tf, node));
                if (recording_) {
                    if (recordLines_ < 500000) {
                        record_ += QByteArray::fromStdString(korbex_tool::formatLogLine(s.wall, "can0", tf)) + "\n";
                        ++recordLines_;
                    } else {
                        // Switched off at the limit, so the notice goes out once and the recorded
                        // text stops growing.
                        recording_ = false;
                        QJsonObject m;
                        m["t"] = "notice";
                        m["text"] = "recording stopped at 500000 frames";
                        broadcast(m);
                    }
                }
                // Built for the first page that wants the frame and then shared by the others, so
                // a frame that every filter rejects costs no formatting.
                QJsonObject line;
                bool built = false;
                for (Client* c : clients_) {
                    if (!c->bus) continue;
                    if (c->busNode >= 0 && node != c->busNode) continue;
                    if (!c->busServices.isEmpty() && !c->busServices.contains(service)) continue;
                    // At most 400 lines per page and tick; the rest are counted and shown as
                    // skipped, which keeps a busy bus from flooding the page.
                    if (c->busLines.size() >= 400) {
                        ++c->busSkipped;
                        continue;
                    }
                    if (!built) {
                        line["ts"] = double(s.us) / 1e6;
                        line["dir"] = rx ? "rx" : "tx";
                        line["frame"] = QString::fromStdString(korbex_tool::formatFrame(tf));
                        line["meaning"] = QString::fromStdString(korbex_tool::describe(tf));
                        line["service"] = service;
                        built = true;
                    }
                    c->busLines.append(line);
                }
                break;
            }
            case Seen::Emcy: {
                NodeView& n = nodes_[s.node];
                n.id = s.node;
                QJsonObject e;
                e["code"] = hex(s.code, 4);
                e["register"] = hex(s.reg, 2);
                e["text"] = errorText(s.code);
                e["at"] = QDateTime::currentDateTime().toString(Qt::ISODate);
                n.lastEmcy = e;
                changed.insert(s.node);
                QJsonObject m;
                m["t"] = "emcy";
                m["node"] = s.node;
                m["emcy"] = e;
                broadcast(m);
                break;
            }
            case Seen::State: {
                NodeView& n = nodes_[s.node];
                n.id = s.node;
                n.nmt = s.newState;
                changed.insert(s.node);
                break;
            }
            case Seen::HeartbeatLost: {
                NodeView& n = nodes_[s.node];
                n.id = s.node;
                // Marks the node as lost. poll() leaves such nodes out, and the next heartbeat
                // replaces the value with the real state.
                n.nmt = -2;
                changed.insert(s.node);
                break;
            }
        }
    }
    for (int id : changed) pushNode(id);
    for (Client* c : clients_) {
        // Events dropped at the full queue are reported to every watching page, even one with no
        // lines of its own, because its filter cannot be applied to them.
        if (!c->bus || (c->busLines.isEmpty() && !c->busSkipped && !dropped)) continue;
        QJsonObject m;
        m["t"] = "frames";
        m["lines"] = c->busLines;
        m["skipped"] = double(c->busSkipped + int(dropped));
        send(c, m);
        c->busLines = QJsonArray();
        c->busSkipped = 0;
    }
    if (scope_) scopeEmit();
}

// Sorts frames into rows, one row per SYNC the master sent. Only received frames can add samples,
// and a PDO that cannot be decoded is not counted.
void Bench::scopeFrame(const CanFrame& f, bool rx, qint64 us) {
    if (!rx && f.cobId == 0x080) {
        // A SYNC the master sent opens the next sample row.
        ++scopeSyncs_;
        ScopeRow row;
        row.time = double(us) / 1e6;
        // NaN marks a channel without a sample; scopeEmit turns it into null.
        row.values = QVector<double>(scope_->channels.size(), qQNaN());
        row.filled = QVector<bool>(scope_->pdos.size(), false);
        scopeRows_.push_back(row);
        // PDOs that came before the SYNC's own send was reported.
        for (int p = 0; p < scope_->pdos.size(); ++p) {
            if (scopeEarly_[p].isEmpty()) continue;
            fillRow(p, scopeEarly_[p].takeFirst());
        }
        return;
    }
    if (!rx) return;
    const auto it = scopeByCobId_.constFind(f.cobId);
    if (it == scopeByCobId_.constEnd()) return;
    const int p = it.value();
    QVector<double> v;
    if (!decodePdo(*scope_, scope_->pdos[p], f.data, f.len, v)) return;
    ++scopeSamples_;
    // Each PDO answers one SYNC: it goes into the oldest row still
    // waiting for it, late or not.
    for (const ScopeRow& r : scopeRows_)
        if (!r.filled[p]) return fillRow(p, v);
    // No row is waiting for this PDO, so its sample is held for the next SYNC. At most eight are
    // kept per PDO, and further ones are dropped.
    if (scopeEarly_[p].size() < 8) scopeEarly_[p].push_back(v);
}

// Puts the values into the oldest row this PDO has not filled yet. v[i] belongs to
// pdo.channels[i], which is an index into the scope's channel list. Does nothing if no row is
// waiting.
void Bench::fillRow(int p, const QVector<double>& v) {
    for (ScopeRow& r : scopeRows_) {
        if (r.filled[p]) continue;
        const ScopePdo& pdo = scope_->pdos[p];
        for (int i = 0; i < pdo.channels.size(); ++i) r.values[pdo.channels[i]] = v[i];
        r.filled[p] = true;
        return;
    }
}

void Bench::scopeEmit() {
    // A row goes out once every PDO has filled it, or when five newer SYNCs
    // have gone by (its missing samples stay empty: lost on the bus).
    size_t n = 0;
    // Counts the rows at the front that can go out and stops at the first that must wait, so time
    // stays in order. With eight incomplete rows, three are sent and five stay.
    while (n < scopeRows_.size()) {
        const ScopeRow& r = scopeRows_[n];
        const bool complete = !r.filled.contains(false);
        if (!complete && scopeRows_.size() - n <= 5) break;
        ++n;
    }
    if (n == 0) return;
    QJsonObject m;
    m["t"] = "scope";
    QJsonArray time;
    // The page gets one array per channel, all as long as the time array, instead of one object
    // per row.
    QVector<QJsonArray> chans(scope_->channels.size());
    for (size_t i = 0; i < n; ++i) {
        const ScopeRow& r = scopeRows_[i];
        time.append(r.time);
        for (int c = 0; c < chans.size(); ++c)
            chans[c].append(std::isnan(r.values[c]) ? QJsonValue() : QJsonValue(r.values[c]));
    }
    scopeRows_.erase(scopeRows_.begin(), scopeRows_.begin() + n);
    QJsonArray all;
    for (const QJsonArray& a : chans) all.append(a);
    m["time"] = time;
    m["channels"] = all;
    m["syncs"] = double(scopeSyncs_);
    m["samples"] = double(scopeSamples_);
    for (Client* c : clients_)
        if (c->scope) send(c, m);
}

void Bench::poll() {
    // Nodes are tested first so that the busy flag is not set without a job that clears it.
    // exchange sets the flag and tells whether a round was still under way; slow nodes therefore
    // cannot pile up polls on worker_.
    if (nodes_.isEmpty() || pollBusy_.exchange(true)) return;
    // The ids are copied here so that the job does not touch nodes_ from its own thread.
    QVector<int> ids;
    for (const NodeView& n : nodes_)
        if (n.nmt != -2 && !n.name.isNull()) ids.push_back(n.id);
    worker_.post([this, ids] {
        struct Reading {
            int id, statusword, mode, error;
        };
        QVector<Reading> r;
        for (int id : ids) {
            uint32_t sw = 0, mode = 0, err = 0;
            // Starts with the values that mean "not read". A failed read leaves them in place, and
            // they then replace the older reading in the node view.
            Reading x{id, -1, -128, -1};
            if (readU(id, 0x6041, 0, sw, 100)) x.statusword = int(sw & 0xFFFF);
            // The mode is a signed byte, so 0xFF has to become -1 and not 255.
            if (readU(id, 0x6061, 0, mode, 100)) x.mode = int(int8_t(mode));
            if (readU(id, 0x603F, 0, err, 100)) x.error = int(err & 0xFFFF);
            r.push_back(x);
        }
        QMetaObject::invokeMethod(
            this,
            [this, r] {
                pollBusy_ = false;
                for (const Reading& x : r) {
                    NodeView& n = nodes_[x.id];
                    const bool diff = n.statusword != x.statusword || n.mode != x.mode || n.errorCode != x.error;
                    n.statusword = x.statusword;
                    n.mode = x.mode;
                    n.errorCode = x.error;
                    if (diff) pushNode(x.id);
                }
            },
            Qt::QueuedConnection);
    });
}

// Returns the object list for a node, where node 0 stands for the master. An empty list means no
// usable EDS, and source then says why. source is written on every path and must not be null.
QVector<ObjectInfo> Bench::objectsOf(int node, QString* source) {
    QString error;
    if (node == 0) {
        const std::string eds = korbex_tool::masterEds("korbex.eds");
        *source = QStringLiteral("the master's dictionary");
        return readEdsText(QByteArray::fromStdString(eds), &error);
    }
    // The entry for node 0 is the fallback for every node without an EDS of its own.
    const QString file = options_.eds.value(node, options_.eds.value(0));
    if (!file.isEmpty()) {
        QVector<ObjectInfo> list = readEds(file, &error);
        if (!list.isEmpty()) {
            *source = "EDS " + file;
            return list;
        }
        *source = error + "; showing the common objects the drive answers";
    } else {
        *source = QStringLiteral("no EDS given: the common CiA 301 / CiA 402 objects the drive answers");
    }
    return {};
}

// Clears the set before posting, so a second call, for example when the page closes after a
// timeout, posts nothing more. It does not wait for the drives; the stops run on the stopper_
// thread ahead of other motion jobs.
void Bench::stopJogs(Client* c, const QString& why) {
    if (c->jogging.isEmpty()) return;
    const QSet<int> nodes = c->jogging;
    c->jogging.clear();
    for (int n : nodes) {
        stopper_.post([this, n] { stopDrive(n); }, true);
        QJsonObject m;
        m["t"] = "notice";
        m["text"] = QStringLiteral("jog of node %1 stopped: %2").arg(n).arg(why);
        broadcast(m);
    }
}

// Works on a copy of moved_ and leaves the original as it is, so a later call stops the same
// drives again.
void Bench::stopEverything(const QString& why) {
    const QSet<int> moved = moved_;
    for (int n : moved) stopper_.post([this, n] { stopDrive(n); }, true);
    if (!moved.isEmpty()) {
        QJsonObject m;
        m["t"] = "notice";
        m["text"] = "stopped every drive moved from the page: " + why;
        broadcast(m);
    }
}

// Returns whether the drive took the stop; restoring the SYNC does not affect the result. Bit 30
// of the SYNC COB-ID makes the master the producer, and 0x40000080 turns it on with id 0x080, the
// one scopeFrame waits for.
bool Bench::stopDrive(int node) {
    const bool ok = tav_stopControl(node) == 1;
    // A stop may end the master's SYNC; the scope samples on it.
    if (scopeActive_ && !(getLocalSyncCOBID() & 0x40000000u)) setLocalSyncCOBID(0x40000080u);
    return ok;
}

}  // namespace korbex_serve
