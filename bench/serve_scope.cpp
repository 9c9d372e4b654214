// korbex serve's scope at 1 kHz with 4 channels of two drives (the drives in
// korbex-drive-sim, a process of their own on the udp bus): the server's CPU
// per second of scope, and sample rows the page receives against the SYNCs
// the master sent. The page's side is a plain WebSocket client here, so the
// figure is the server's alone.
//   bench_serve_scope [seconds]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QWebSocket>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include "bench/report.h"

namespace {

// User plus system CPU seconds of a process, or of one of its threads.
double cpuSeconds(qint64 pid, qint64 tid = 0) {
    // With tid 0 this reads the stat line of the whole process, otherwise that of one thread under
    // its task directory. A process that is gone gives an empty string, so no bracket is found and
    // the result is 0.
    std::ifstream f("/proc/" + std::to_string(pid) + (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the command name in brackets, which may itself hold spaces or brackets,
    // so only the last ')' is a reliable mark. Skipping it and the blank after it makes the next
    // word field 3, which is why the loop counts from 3.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    // Both counts are in clock ticks. At 100 ticks per second, utime 250 and stime 50 give 3.0
    // seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const QString korbex = QStringLiteral(KORBEX_CLI), sim = QStringLiteral(KORBEX_DRIVE_SIM);
    // A missing program counts as a skipped run, not a failed one, hence exit code 0.
    if (!QFileInfo(korbex).isExecutable() || !QFileInfo(sim).isExecutable()) {
        std::printf("serve_scope: needs %s and %s\n", qPrintable(korbex), qPrintable(sim));
        return 0;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CONTROLCAN_BUS", "udp");
    // Both children get this same environment and so meet on the same port. Deriving it from the
    // process ID keeps it within 20000 to 39999 and makes a clash between parallel runs unlikely:
    // process 45123 uses 25123.
    env.insert("CONTROLCAN_UDP_PORT", QString::number(20000 + QCoreApplication::applicationPid() % 20000));
    env.insert("CONTROLCAN_SIM_NODES", "none");
    QProcess drives, server;
    drives.setProcessEnvironment(env);
    server.setProcessEnvironment(env);
    drives.start(sim, {"--nodes", "1,2", "--quiet"});
    server.start(korbex, {"--bus", "udp", "serve", "--port", "0"});
    if (!drives.waitForStarted() || !server.waitForStarted()) return 1;
    QString url;
    QElapsedTimer wait;
    wait.start();
    // The event loop is not running yet, so the output is polled in steps of up to 200 ms, for 10
    // s at most.
    while (url.isEmpty() && wait.elapsed() < 10000) {
        server.waitForReadyRead(200);
        const QString out = QString::fromUtf8(server.readAllStandardOutput());
        const int at = out.indexOf("open http://");
        if (at >= 0) url = out.mid(at + 5).section('\n', 0, 0).trimmed();
    }
    if (url.isEmpty()) {
        std::printf("serve_scope: korbex serve did not start\n");
        return 1;
    }
    const QString host = url.section('/', 2, 2);
    // The constructor's argument is the Origin header: the client presents itself as a page loaded
    // from this server.
    QWebSocket ws("http://" + host);
    // Phase 0 is setup, 1 the settling second after the scope has started, and 2 the measurement;
    // scope messages count in phase 2 only.
    int nextId = 1, phase = 0;
    double cpu0 = 0, page0 = 0, rows = 0, syncs0 = -1, syncs = 0, complete = 0;
    QElapsedTimer measured;
    auto send = [&](const QJsonObject& o) {
        QJsonObject m = o;
        m["id"] = nextId++;
        ws.sendTextMessage(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
    };
    QObject::connect(&ws, &QWebSocket::connected, [&] { send({{"op", "scan"}, {"to", 2}}); });
    // Setup is a chain in which each reply triggers the next request: scan, NMT start, scopeStart.
    // A reply that never comes stops the chain, and the timeout set before app.exec() then ends
    // the run.
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString t = m.value("t").toString();
        if (t == "reply" && m.value("op") == "scan") {
            // In NMT, node 0 addresses all nodes, so one command starts both drives.
            send({{"op", "nmt"}, {"node", 0}, {"command", "start"}});
        } else if (t == "reply" && m.value("op") == "nmt") {
            QJsonArray ch;
            for (int node : {1, 2})
                for (int index : {0x6064, 0x606C}) ch.append(QJsonObject{{"node", node}, {"index", index}, {"sub", 0}, {"type", 4}});
            // The channel list is local to this handler and gone when the timer fires, so it is
            // captured by copy. What is captured by reference belongs to main and outlives the
            // event loop.
            QTimer::singleShot(300, [&, ch] { send({{"op", "scopeStart"}, {"channels", ch}, {"periodUs", 1000}}); });
        } else if (t == "reply" && m.value("op") == "scopeStart") {
            if (!m.value("ok").toBool()) {
                std::printf("serve_scope: %s\n", qPrintable(m.value("error").toString()));
                app.exit(1);
            }
            phase = 1;
            // Let the scope settle, then measure.
            QTimer::singleShot(1000, [&] {
                phase = 2;
                cpu0 = cpuSeconds(server.processId());
                // On Linux the main thread's ID equals the process ID, so passing it twice selects
                // that thread alone.
                page0 = cpuSeconds(server.processId(), server.processId());
                measured.start();
                QTimer::singleShot(seconds * 1000, [&] { app.exit(0); });
            });
        } else if (t == "scope" && phase == 2) {
            const QJsonArray chans = m.value("channels").toArray();
            const int n = m.value("time").toArray().size();
            for (int i = 0; i < n; ++i) {
                // Each channel carries its own array of values, parallel to "time". A row is
                // complete only if no channel has null at its position.
                bool all = true;
                for (const QJsonValue& c : chans) all = all && !c.toArray().at(i).isNull();
                complete += all;
            }
            rows += n;
            syncs = m.value("syncs").toDouble();
            // The SYNC count is a running total that already includes this message's rows, so the
            // baseline goes back by n. A first message with 40 rows and a count of 1500 sets it to
            // 1460; a last count of 11460 then means 10000 SYNCs.
            if (syncs0 < 0) syncs0 = syncs - n;
        }
    });
    ws.open(QUrl("ws://" + host + "/ws"));
    // Ends the run with code 2 if setup hangs; the 30 s on top of the measuring time cover the
    // setup.
    QTimer::singleShot((seconds + 30) * 1000, [&] { app.exit(2); });
    const int rc = app.exec();
    // The timer is valid only once phase 2 has begun. Otherwise wall stays 0, which also guards
    // the divisions below.
    const double wall = measured.isValid() ? measured.elapsed() / 1000.0 : 0;
    // CPU time has to be read before the server is terminated, because its /proc entry disappears
    // with it.
    const double cpu = wall > 0 ? (cpuSeconds(server.processId()) - cpu0) / wall * 100.0 : 0;
    // The page's own work (sockets, JSON, sample rows) runs on the main
    // thread; the rest is the library's SYNC, PDO reception and the bus.
    const double page = wall > 0 ? (cpuSeconds(server.processId(), server.processId()) - page0) / wall * 100.0 : 0;
    server.terminate();
    drives.terminate();
    server.waitForFinished(3000);
    drives.waitForFinished(3000);
    if (rc != 0 || wall <= 0) {
        std::printf("serve_scope: no measurement (%d)\n", rc);
        return 1;
    }
    std::printf("serve_scope: %.0f rows in %.1f s (%.0f with all 4 channels), %.0f SYNCs, server CPU %.2f %% of a core "
                "(page thread %.2f %%)\n", rows, wall, complete, syncs - syncs0, cpu, page);
    bench::report("serve_scope.cpu", cpu, "%");
    bench::target("serve_scope.cpu", "<", 5);
    bench::report("serve_scope.page_thread_cpu", page, "%");
    bench::target("serve_scope.page_thread_cpu", "<", 5);
    bench::report("serve_scope.rows_per_s", rows / wall, "1/s");
    // Rows lacking even one channel count as missing, as do rows that never arrived: 10000 SYNCs
    // and 9998 complete rows give 2.
    bench::report("serve_scope.missing_rows", (syncs - syncs0) - complete, "rows");
    bench::target("serve_scope.missing_rows", "<=", 0);
    return 0;
}
