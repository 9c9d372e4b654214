// The page's requests: one function per operation, each checking its
// arguments before anything goes on the bus.
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QThread>
#include <QWebSocket>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/serve/bench.h"
#include "tools/korbex/serve/front_door.h"
#include "tools/korbex/serve/io.h"

namespace korbex_serve {
namespace {

// Gives both early refusals and failing jobs the same shape of result: ok false plus a text for
// the page.
QJsonObject fail(const QString& why) {
    QJsonObject r;
    r["ok"] = false;
    r["error"] = why;
    return r;
}

// NMT commands the page offers, with what each puts on the bus.
struct NmtCommand {
    const char* name;
    uint8_t command;
};
const NmtCommand kNmt[] = {{"start", 0x01}, {"stop", 0x02}, {"preop", 0x80}, {"reset", 0x81}, {"resetComm", 0x82}};

// A signal handler may do little more than set a lock-free atomic, so the flag is only raised here
// and a timer in runServe polls it and ends the event loop.
std::atomic<bool> gQuit{false};
void onSignal(int) { gQuit = true; }

}  // namespace

// Runs on the event loop, so it may touch clients_, nodes_ and moved_ directly. Branches that
// would block check their arguments here, then pass a lambda to runJob; those lambdas capture
// their arguments by value, since the request is over by the time they run. The other branches
// answer in place.
void Bench::handle(Client* c, const QJsonObject& m) {
    const QString op = m.value("op").toString();
    // The default -1 lies outside both ranges checked below, 0-127 and 1-127, so a request without
    // a node is refused wherever one is needed.
    const int node = intArg(m, "node", -1);
    // Node 0 is left out because it means something else here: all nodes for NMT, the master
    // itself for object access.
    const bool driveNode = node >= 1 && node <= 127;
    auto badNode = [&] { replyTo(c, m, fail(QStringLiteral("node must be a drive node id 1-127"))); };

    // The only operation that sends no reply; it just renews the client's sign of life.
    if (op == "alive") {
        c->lastAliveMs = clock_.elapsed();
        return;
    }
    if (op == "scan") {
        const int from = intArg(m, "from", 1), to = intArg(m, "to", 127);
        if (from < 1 || to > 127 || from > to) return replyTo(c, m, fail("scan range is 1-127"));
        runJob(c, m, [this, from, to] {
            // Every request first, then the answers: an SDO upload of the
            // device type to each node id; no NMT command, nothing reset.
            QJsonArray found;
            struct Found {
                int id;
                uint32_t type;
                QString name;
            };
            QVector<Found> list;
            for (int id = from; id <= to; ++id) {
                uint32_t type = 0;
                // An id that does not answer is skipped after a short 10 ms wait. Over the full
                // range without any drive that adds up to about 127 x 10 ms, or 1.3 s, during
                // which later worker jobs wait.
                if (!readU(id, 0x1000, 0, type, 10)) continue;
                QByteArray name;
                // The device name is optional: the result is ignored, and a node that gave only
                // its device type is still listed, with an empty name.
                readRemote(id, 0x1008, 0, name, kTimeoutMs);
                // Cuts the name at the first NUL or at the end of the data, whichever comes first,
                // so the padded bytes "AB", NUL, NUL become "AB".
                list.push_back({id, type, QString::fromLatin1(name.constData(), int(qstrnlen(name.constData(), uint(name.size()))))});
            }
            // nodes_ belongs to the event loop, so the worker hands the update over and waits for
            // it. The wait puts the node updates before the scan's reply. The same call made from
            // the event loop's own thread would deadlock.
            QMetaObject::invokeMethod(
                this,
                [this, list] {
                    for (const Found& f : list) {
                        NodeView& n = nodes_[f.id];
                        n.id = f.id;
                        n.deviceType = f.type;
                        n.name = f.name.isNull() ? QString("") : f.name;
                        // A state already known is kept; only an unknown one is filled from the
                        // library, and the values 0x0F and 0x01 leave it unknown.
                        if (n.nmt < 0) {
                            const uint32_t st = getSlaveNodeState(uint8_t(f.id));
                            if (st != 0x0F && st != 0x01) n.nmt = int(st);
                        }
                        pushNode(f.id);
                    }
                },
                Qt::BlockingQueuedConnection);
            QJsonObject r;
            for (const Found& f : list) found.append(f.id);
            r["found"] = found;
            return r;
        });
        return;
    }
    if (op == "nmt") {
        const QString cmd = m.value("command").toString();
        const NmtCommand* k = nullptr;
        // The loop needs no break because the names in the table differ, so at most one entry
        // matches. The comparison is exact, including case.
        for (const NmtCommand& n : kNmt)
            if (cmd == n.name) k = &n;
        if (!k) return replyTo(c, m, fail("command is start, stop, preop, reset or resetComm"));
        if (node < 0 || node > 127) return replyTo(c, m, fail("node is 0 (all) or 1-127"));
        // Sent straight from the event loop and not through the worker, so an NMT command does not
        // wait behind a long job.
        const bool sent = setSlaveNodeState(uint8_t(node), k->command);
        QJsonObject r;
        r["ok"] = sent;
        // Shows the frame as COB-ID 000 with two data bytes, command then node, padded to two hex
        // digits: preop for node 5 reads 000#8005, start for node 10 reads 000#010A.
        r["sent"] = QStringLiteral("000#%1%2").arg(k->command, 2, 16, QChar('0')).arg(node, 2, 16, QChar('0')).toUpper();
        if (!sent) r["error"] = "the adapter did not take the frame";
        return replyTo(c, m, r);
    }
    if (op == "objects") {
        if (node < 0 || node > 127) return replyTo(c, m, fail("node is 0 (the master) or 1-127"));
        runJob(c, m, [this, node] {
            QString source;
            QVector<ObjectInfo> list;
            // Capturing list and source by reference works only because this call blocks until the
            // lambda has finished; a plain queued call could outlive them.
            QMetaObject::invokeMethod(this, [&] { list = objectsOf(node, &source); }, Qt::BlockingQueuedConnection);
            // A drive without an object list gets the common drive objects instead, asked one by
            // one, and its rows carry values. With a known list nothing is read and the rows have
            // no value. An empty list for the master stays empty.
            const bool probe = node != 0 && list.isEmpty();
            if (probe) list = commonDriveObjects();
            QJsonArray rows;
            for (const ObjectInfo& o : list) {
                QJsonObject row;
                row["index"] = o.index;
                row["sub"] = o.sub;
                row["name"] = o.name;
                row["type"] = o.dataType;
                row["typeName"] = typeName(o.dataType);
                row["access"] = o.access;
                if (probe) {
                    QByteArray b;
                    if (!readRemote(node, o.index, o.sub, b, 100)) continue;  // not answered: not shown
                    row["value"] = formatValue(o.dataType, b);
                }
                rows.append(row);
            }
            QJsonObject r;
            r["node"] = node;
            r["source"] = source;
            r["objects"] = rows;
            return r;
        });
        return;
    }
    if (op == "read" || op == "write") {
        const int index = intArg(m, "index", -1), sub = intArg(m, "sub", 0), type = intArg(m, "type", -1);
        if (node < 0 || node > 127) return replyTo(c, m, fail("node is 0 (the master) or 1-127"));
        if (index < 0 || index > 0xFFFF || sub < 0 || sub > 0xFF) return replyTo(c, m, fail("index 0-0xFFFF, sub 0-255"));
        if (typeSize(uint16_t(type)) < 0) return replyTo(c, m, fail("unknown data type"));
        // The text is converted before the job is queued, so a value that does not fit its type is
        // refused at once and nothing reaches the bus.
        QByteArray bytes;
        if (op == "write") {
            QString why;
            if (!parseValue(uint16_t(type), m.value("value").toString(), bytes, &why)) return replyTo(c, m, fail(why));
        }
        const QString access = m.value("access").toString();
        runJob(c, m, [node, index, sub, type, bytes, op, access] {
            QJsonObject r;
            const QString what = QStringLiteral("%1 %2:%3 of %4").arg(op, hex(uint32_t(index), 4)).arg(sub).arg(
                node == 0 ? QStringLiteral("the master") : QStringLiteral("node %1").arg(node));
            // Node 0 is served from the master's own dictionary through the local calls, so this
            // branch makes no SDO transfer.
            if (node == 0) {
                uint8_t buf[256];
                if (op == "read") {
                    const int n = typeSize(uint16_t(type));
                    // Negative sizes were refused above, so the remaining case is a size of 0, a
                    // type without a fixed length. It is offered the whole 256-byte buffer, while
                    // a 4-byte type asks for exactly 4.
                    const uint32_t size = n > 0 ? uint32_t(n) : sizeof buf;
                    // Bytes the library does not fill must read as zero, because formatValue is
                    // given the full size and not the length actually written.
                    std::memset(buf, 0, sizeof buf);
                    if (!readLocalData(uint16_t(index), uint8_t(sub), uint8_t(type), buf, size)) return fail(what + ": refused");
                    r["value"] = formatValue(uint16_t(type), QByteArray(reinterpret_cast<char*>(buf), int(size)));
                } else {
                    // The master's own read-only entries stay as they are.
                    if (access == "ro" || access == "const") return fail(what + ": the entry is read-only");
                    if (!writeLocalData(uint16_t(index), uint8_t(sub), bytes.constData(), uint32_t(bytes.size())))
                        return fail(what + ": refused");
                    r["written"] = bytes.size();
                }
                return r;
            }
            if (op == "read") {
                QByteArray b;
                if (!readRemote(node, uint16_t(index), uint8_t(sub), b, kTimeoutMs)) return sdoFailure(what);
                r["value"] = formatValue(uint16_t(type), b);
                // The raw bytes go along with the formatted value, in the order they were
                // received, so a value can be checked against the bus traffic.
                r["bytes"] = QString::fromLatin1(b.toHex(' ').toUpper());
            } else {
                if (!writeRemote(node, uint16_t(index), uint8_t(sub), uint16_t(type), bytes, kTimeoutMs)) return sdoFailure(what);
                r["written"] = bytes.size();
            }
            return r;
        });
        return;
    }
    if (op == "dcfExport") {
        if (!driveNode) return badNode();
        // The whole export is one job: other worker jobs wait until the last object has been read,
        // while urgent ones still run on the stop thread.
        runJob(c, m, [this, node] {
            QString source;
            QVector<ObjectInfo> list;
            QMetaObject::invokeMethod(this, [&] { list = objectsOf(node, &source); }, Qt::BlockingQueuedConnection);
            if (list.isEmpty()) list = commonDriveObjects();
            QMap<uint32_t, QString> values;
            QVector<ObjectInfo> kept;
            for (const ObjectInfo& o : list) {
                if (!o.writable() || o.access == "rww" || typeSize(o.dataType) < 0) continue;  // process data is no parameter
                QByteArray b;
                // An object the drive does not answer is left out of the file altogether, so kept
                // and values always cover the same objects and the count is that of values really
                // read.
                if (!readRemote(node, o.index, o.sub, b, kTimeoutMs)) continue;
                values[o.key()] = formatValue(o.dataType, b);
                kept.push_back(o);
            }
            QByteArray name;
            readRemote(node, 0x1008, 0, name, kTimeoutMs);
            QJsonObject r;
            r["file"] = QString::fromUtf8(writeDcf(node, QString::fromLatin1(name), kept, values));
            r["count"] = kept.size();
            return r;
        });
        return;
    }
    if (op == "dcfImport") {
        if (!driveNode) return badNode();
        QString why;
        // The file is parsed before a job is queued; one that yields no objects is answered with
        // the parser's reason and the drive is not touched.
        const QVector<ObjectInfo> objs = readEdsText(m.value("file").toString().toUtf8(), &why);
        if (objs.isEmpty()) return replyTo(c, m, fail(why));
        runJob(c, m, [node, objs] {
            QJsonArray results;
            int written = 0, failed = 0;
            for (const ObjectInfo& o : objs) {
                // Entries without a parameter value in the file are passed over, not written with
                // a default, and they count neither as written nor as failed.
                if (o.parameterValue.isEmpty() || !o.writable() || o.access == "rww") continue;
                QJsonObject row;
                row["object"] = QStringLiteral("%1:%2").arg(hex(o.index, 4)).arg(o.sub);
                row["name"] = o.name;
                QByteArray b;
                QString why;
                // One failed entry does not end the import: it gets a row with its error and the
                // next is tried, so a drive can end up partly configured. With 37 written and 3
                // failed the reply says "3 of 40 parameters not written".
                if (!parseValue(o.dataType, o.parameterValue, b, &why)) {
                    row["error"] = why;
                    ++failed;
                } else if (!writeRemote(node, o.index, o.sub, o.dataType, b, kTimeoutMs)) {
                    // sdoFailure builds a whole reply; only its error text is wanted for this row.
                    row["error"] = sdoFailure("write").value("error").toString();
                    ++failed;
                } else {
                    ++written;
                }
                results.append(row);
            }
            QJsonObject r;
            // Also true when the file held nothing to write; written is then 0.
            r["ok"] = failed == 0;
            r["written"] = written;
            r["failed"] = failed;
            r["results"] = results;
            if (failed) r["error"] = QStringLiteral("%1 of %2 parameters not written").arg(failed).arg(failed + written);
            return r;
        });
        return;
    }
    if (op == "enable" || op == "disable" || op == "faultReset") {
        if (!driveNode) return badNode();
        runJob(c, m, [this, op, node] {
            QJsonObject r;
            if (op == "faultReset") {
                uint32_t code = 0;
                // The error code is read before the reset because afterwards the drive may no
                // longer show it. If this read fails the reset is still tried, and the reply just
                // lacks the fault text.
                const bool known = readU(node, 0x603F, 0, code, kTimeoutMs);
                r["ok"] = korbex_faultReset(node, 2000) == 1;
                if (known) {
                    r["fault"] = hex(code, 4);
                    r["faultText"] = errorText(uint16_t(code));
                }
                if (!r["ok"].toBool()) r["error"] = QStringLiteral("node %1 did not leave Fault").arg(node);
                return r;
            }
            if (op == "enable") {
                // Shutdown, switch on, enable operation.
                const uint16_t enableOp = 0x0F;
                // The write of 0x0F follows only if tav_setEnabled succeeded. It goes out as an
                // UNSIGNED16 (type 0x06) copied from memory, giving the bytes 0F 00 on a
                // little-endian host, the order CANopen expects.
                const bool ok = tav_setEnabled(node, true, kTimeoutMs) &&
                                writeRemote(node, 0x6040, 0, 0x06, QByteArray(reinterpret_cast<const char*>(&enableOp), 2), kTimeoutMs);
                if (!ok) return sdoFailure(QStringLiteral("enable node %1").arg(node));
                return r;
            }
            // Disable: bring a moving drive down on its deceleration first,
            // then switch the power stage off (Shutdown).
            stopDrive(node);
            if (!tav_setEnabled(node, false, kTimeoutMs)) return sdoFailure(QStringLiteral("disable node %1").arg(node));
            return r;
        });
        return;
    }
    if (op == "jog") {
        if (!driveNode) return badNode();
        const int velocity = intArg(m, "velocity", 0), acc = intArg(m, "acceleration", 10000);
        // The sign gives the direction, so any non-zero value is allowed except INT32_MIN, which
        // has no positive counterpart in 32 bits.
        if (velocity == 0 || velocity == INT32_MIN) return replyTo(c, m, fail("jog velocity must be a non-zero whole number"));
        if (acc <= 0) return replyTo(c, m, fail("acceleration must be above 0"));
        // The bookkeeping comes before the job is queued, so a stop handled while the jog still
        // waits already finds the drive. The jog itself also counts as a sign of life.
        c->jogging.insert(node);
        c->lastAliveMs = clock_.elapsed();
        moved_.insert(node);
        runJob(c, m, [node, velocity, acc] {
            QJsonObject r;
            if (tav_profileVelocityControl(node, velocity, uint32_t(acc), uint32_t(acc), false) != 1)
                return fail(QStringLiteral("node %1 refused the jog (motion state %2)").arg(node).arg(korbex_motionState(node)));
            return r;
        });
        return;
    }
    if (op == "jogRelease") {
        if (!driveNode) return badNode();
        c->jogging.remove(node);
        const int acc = intArg(m, "acceleration", 10000);
        // Down to standstill on the profile deceleration; the drive stays
        // enabled.
        runJob(c, m, [this, node, acc] {
            QJsonObject r;
            // A missing or non-positive deceleration falls back to 10000 here, where jog would
            // refuse it, because a release must not be turned down over an argument. If the ramp
            // is refused, stopDrive takes over and the reply carries a note.
            if (tav_profileVelocityControl(node, 0, uint32_t(acc > 0 ? acc : 10000), uint32_t(acc > 0 ? acc : 10000), true) != 1) {
                stopDrive(node);
                r["note"] = "stopped by quick stop";
            }
            return r;
        }, true);
        return;
    }
    if (op == "movePosition" || op == "moveVelocity") {
        if (!driveNode) return badNode();
        // INT32_MIN doubles as "no target given", so it cannot be used as a real target. For
        // moveVelocity the target is the speed itself: 0 is accepted, and the separate velocity is
        // not needed.
        const int target = intArg(m, "target", INT32_MIN), vel = intArg(m, "velocity", 0), acc = intArg(m, "acceleration", 0);
        if (target == INT32_MIN) return replyTo(c, m, fail("target must be a whole number"));
        if (acc <= 0 || (op == "movePosition" && vel <= 0)) return replyTo(c, m, fail("velocity and acceleration must be above 0"));
        // Unlike a jog, a move is not entered in c->jogging; moved_ is what lets stopAll and
        // stopEverything reach the drive later.
        moved_.insert(node);
        runJob(c, m, [op, node, target, vel, acc] {
            const int ok = op == "movePosition"
                               ? tav_profilePositionControl(node, target, uint32_t(vel), uint32_t(acc), uint32_t(acc), false, true, false)
                               : tav_profileVelocityControl(node, target, uint32_t(acc), uint32_t(acc), false);
            if (ok != 1) return fail(QStringLiteral("node %1 refused the move (motion state %2)").arg(node).arg(korbex_motionState(node)));
            return QJsonObject();
        });
        return;
    }
    if (op == "home") {
        if (!driveNode) return badNode();
        const int method = intArg(m, "method", 35), offset = intArg(m, "offset", 0);
        const int fast = intArg(m, "speedSwitch", 1000), slow = intArg(m, "speedZero", 100), acc = intArg(m, "acceleration", 1000);
        // The method is narrowed to int8_t in the job, so its range is checked first: 200 would
        // otherwise turn into -56, a different homing method.
        if (method < -128 || method > 127 || offset == INT32_MIN || fast <= 0 || slow <= 0 || acc <= 0)
            return replyTo(c, m, fail("homing needs a method (-128..127), an offset and speeds and acceleration above 0"));
        moved_.insert(node);
        runJob(c, m, [node, method, offset, fast, slow, acc] {
            // Later worker jobs wait until homing has ended one way or the other; a stop still
            // gets through because it runs on the other thread.
            if (korbex_home(node, int8_t(method), offset, uint32_t(fast), uint32_t(slow), uint32_t(acc), 30000) != 1)
                return fail(QStringLiteral("node %1: homing not attained").arg(node));
            return QJsonObject();
        });
        return;
    }
    if (op == "stop" || op == "stopAll") {
        QSet<int> targets;
        if (op == "stop") {
            if (!driveNode) return badNode();
            targets.insert(node);
        } else {
            // Takes both the drives clients moved and all known nodes, since a moved drive need
            // not be in nodes_. With moved_ {3} and nodes 3 and 5, the set holds 3 and 5 once
            // each.
            targets = moved_;
            for (const NodeView& n : nodes_) targets.insert(n.id);
        }
        // Clears the jog for every client, not just the one asking, because another page may be
        // jogging the same drive.
        for (Client* other : clients_)
            for (int t : targets) other->jogging.remove(t);
        runJob(c, m, [this, targets] {
            QJsonArray done;
            // A drive that fails to stop does not hold up the rest. The reply names only those
            // that did stop, so the page can tell which are missing.
            for (int t : targets)
                if (stopDrive(t)) done.append(t);
            QJsonObject r;
            r["stopped"] = done;
            return r;
        }, true);
        return;
    }
    if (op == "scopeStart") {
        // Set before the job is queued, so this client is already marked as a watcher when the
        // first samples arrive.
        c->scope = true;
        runJob(c, m, [this, m] { return scopeStart(m); });
        return;
    }
    // There is one scope for all clients, so this ends the sampling itself; scopeWatch changes
    // only whether this client receives it.
    if (op == "scopeStop") {
        c->scope = false;
        scopeStop();
        return replyTo(c, m, QJsonObject());
    }
    if (op == "scopeWatch") {
        c->scope = m.value("on").toBool();
        return replyTo(c, m, QJsonObject());
    }
    if (op == "bus") {
        c->bus = m.value("on").toBool();
        // Each request replaces the whole filter: leaving out filterNode means every node, and
        // leaving out services means every service.
        c->busNode = intArg(m, "filterNode", -1);
        c->busServices.clear();
        for (const QJsonValue& v : m.value("services").toArray()) c->busServices.insert(v.toString());
        return replyTo(c, m, QJsonObject());
    }
    if (op == "recordStart") {
        // There is one recording for the whole bench, so a start from any client discards what was
        // gathered before.
        record_.clear();
        recordLines_ = 0;
        recording_ = true;
        return replyTo(c, m, QJsonObject());
    }
    if (op == "recordStop") {
        recording_ = false;
        QJsonObject r;
        // The log travels inside the reply itself, and the buffer is emptied once it has been
        // copied.
        r["log"] = QString::fromLatin1(record_);
        r["frames"] = recordLines_;
        record_.clear();
        return replyTo(c, m, r);
    }
    replyTo(c, m, fail("unknown operation '" + op + "'"));
}

// Needs a QCoreApplication to exist already. Returns 2 for an address that does not parse, 1 when
// the port cannot be opened and 0 after a normal end.
int runServe(const QString& listen, quint16 port, int bitrateKbit, const Options& options) {
    QHostAddress address;
    if (!address.setAddress(listen)) {
        std::fprintf(stderr, "korbex serve: --listen takes an IP address, not '%s'\n", qPrintable(listen));
        return 2;
    }
    FrontDoor door;
    QString error;
    // The port is opened before the bench exists, so a port already in use ends the program before
    // the library's callbacks are taken.
    if (!door.listen(address, port, &error)) {
        std::fprintf(stderr, "korbex serve: cannot listen on %s port %u: %s\n", qPrintable(listen), unsigned(port), qPrintable(error));
        return 1;
    }
    Bench bench(options);
    bench.start();
    // Connecting after listen() loses no client, because sockets are served only once exec() runs
    // below.
    QObject::connect(&door, &FrontDoor::webSocketSignal, &bench, &Bench::addClient);
    if (!door.policy().loopback)
        std::printf("korbex serve: listening on %s: anyone who can reach it and has the token can move the drives\n",
                    qPrintable(listen));
    std::printf("korbex serve: open %s\n", qPrintable(door.url()));
    // Output to a pipe is normally block-buffered; without the flush a program waiting for the
    // address would not see it yet.
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QTimer quitCheck;
    QObject::connect(&quitCheck, &QTimer::timeout, [&] {
        if (gQuit) QCoreApplication::quit();
    });
    // A signal therefore takes effect within about 100 ms, provided the event loop is not held up.
    quitCheck.start(100);
    (void)bitrateKbit;
    QCoreApplication::exec();
    // Must come before the return, while the bench and its job threads still exist, so that drives
    // set in motion do not run on after the program.
    bench.stopEverything("korbex serve is ending");
    return 0;
}

}  // namespace korbex_serve
