/*
 * Accepts connections on one TCP port and turns each into either a single HTTP answer or a
 * WebSocket. The request head is peeked at until its blank line has arrived, then parsed and put
 * to the access policy; a page request is answered from the Qt resources, an upgrade is handed to
 * the WebSocket server with its bytes unread. The socket property korbexHandled marks a request as
 * decided, so that neither more data nor the timeout acts on it again. The policy and the URL are
 * complete only after listen() has succeeded.
 */
#include "tools/korbex/serve/front_door.h"
#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

namespace korbex_serve {
namespace {

constexpr int kMaxHead = 8192;

QByteArray mimeOf(const QString& path) {
    if (path.endsWith(".html")) return "text/html; charset=utf-8";
    if (path.endsWith(".js")) return "text/javascript; charset=utf-8";
    if (path.endsWith(".css")) return "text/css; charset=utf-8";
    if (path.endsWith(".png")) return "image/png";
    if (path.endsWith(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

void reply(QTcpSocket* s, int status, const QByteArray& reason, const QByteArray& type, const QByteArray& body) {
    QByteArray r = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
    r += "Content-Type: " + type + "\r\n";
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    r += "Cache-Control: no-store\r\n";
    // The page runs only its own files and talks only to its own origin.
    r += "Content-Security-Policy: default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data: blob:; "
         "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'\r\n";
    r += "X-Content-Type-Options: nosniff\r\n";
    r += "X-Frame-Options: DENY\r\n";
    r += "Referrer-Policy: no-referrer\r\n";
    r += "Connection: close\r\n\r\n";
    r += body;
    s->write(r);
    // Closes only after the pending bytes are sent; the disconnected signal then deletes the
    // socket. Every answer thus ends its connection, as the Connection header says.
    s->disconnectFromHost();
}

}  // namespace

FrontDoor::FrontDoor(QObject* parent)
    : QObject(parent), ws_(QStringLiteral("korbex serve"), QWebSocketServer::NonSecureMode) {
    // Only tcp_ listens. ws_ gets its sockets from readHead and does no more than the handshake
    // and the framing.
    connect(&tcp_, &QTcpServer::newConnection, this, &FrontDoor::onNewConnectionSlot);
    connect(&ws_, &QWebSocketServer::newConnection, this, &FrontDoor::onWebSocketSlot);
}

bool FrontDoor::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (!tcp_.listen(address, port)) {
        if (error) *error = tcp_.errorString();
        return false;
    }
    // The default addresses of this machine need no token; any address
    // the user names (even another loopback one) gets one.
    policy_.loopback = address == QHostAddress(QHostAddress::LocalHost) || address == QHostAddress(QHostAddress::LocalHostIPv6);
    // Asked from the socket, since with port 0 the system picks the number.
    policy_.port = tcp_.serverPort();
    policy_.listenAddress = address.toString();
    if (!policy_.loopback) {
        QByteArray t;
        // Four 32-bit numbers from the system's generator make 32 hex digits; the padding keeps
        // the length fixed, so 0x1F adds 0000001f.
        for (int i = 0; i < 4; ++i) t += QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
        policy_.token = t;
    }
    return true;
}

QString FrontDoor::url() const {
    QString host = policy_.loopback ? QStringLiteral("127.0.0.1") : policy_.listenAddress;
    // An IPv6 host goes in brackets, or its colons could not be told from the one before the port.
    if (host.contains(':')) host = "[" + host + "]";
    QString u = QStringLiteral("http://%1:%2/").arg(host).arg(policy_.port);
    if (!policy_.token.isEmpty()) u += "?token=" + QString::fromLatin1(policy_.token);
    return u;
}

void FrontDoor::onNewConnectionSlot() {
    while (QTcpSocket* s = tcp_.nextPendingConnection()) {
        s->setParent(this);
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, this, [this, s] { readHead(s); });
        // A client that never finishes its request does not hold a socket.
        QTimer::singleShot(5000, s, [s] {
            // The socket is the timer's context, so the call is dropped when the socket is gone
            // first. A handled one is left alone, as it may be a WebSocket by now.
            if (s->property("korbexHandled").toBool()) return;
            s->abort();
        });
    }
}

void FrontDoor::readHead(QTcpSocket* s) {
    if (s->property("korbexHandled").toBool()) return;
    // Peek only: a WebSocket upgrade is handed on with its request unread.
    const QByteArray peek = s->peek(kMaxHead + 1);
    const int end = peek.indexOf("\r\n\r\n");
    if (end < 0) {
        if (peek.size() > kMaxHead) {
            s->setProperty("korbexHandled", true);
            reply(s, 431, "Request Header Fields Too Large", "text/plain", "request head too large\n");
        }
        // The bytes stay in the socket, so the next readyRead peeks at the whole head again.
        return;
    }
    s->setProperty("korbexHandled", true);
    RequestHead head;
    // end + 2 keeps the line end of the last header and leaves the blank line out.
    if (!parseRequestHead(peek.left(end + 2), head)) {
        reply(s, 400, "Bad Request", "text/plain", "bad request\n");
        return;
    }
    // Asked before the two routes part, so page requests and upgrades are both subject to it. An
    // empty text means admitted.
    const QString why = refusal(policy_, head);
    if (!why.isEmpty()) {
        reply(s, 403, "Forbidden", "text/plain; charset=utf-8", why.toUtf8() + "\n");
        return;
    }
    if (head.upgrade) {
        // ws_ takes the socket over, so this object's reader, the deletion on disconnect and the
        // parent all go first; otherwise two owners would read and delete it.
        disconnect(s, &QTcpSocket::readyRead, this, nullptr);
        disconnect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        s->setParent(nullptr);
        ws_.handleConnection(s);
        return;
    }
    serve(s, head);
}

void FrontDoor::serve(QTcpSocket* s, const RequestHead& head) {
    if (head.method != "GET" && head.method != "HEAD") {
        reply(s, 405, "Method Not Allowed", "text/plain", "only GET\n");
        return;
    }
    // The query is cut off before the file is looked up: /?token=ab becomes / and then
    // /index.html.
    QString path = QString::fromLatin1(head.target.split('?').value(0));
    if (path == "/") path = "/index.html";
    // Resource names only: no dot segments, nothing outside the page.
    if (path.contains("..") || path.contains('\\') || path.contains("//")) {
        reply(s, 404, "Not Found", "text/plain", "not found\n");
        return;
    }
    QFile f(":/korbex/web" + path);
    if (!f.open(QIODevice::ReadOnly)) {
        reply(s, 404, "Not Found", "text/plain", "not found\n");
        return;
    }
    const QByteArray body = head.method == "HEAD" ? QByteArray() : f.readAll();
    reply(s, 200, "OK", mimeOf(path), body);
}

void FrontDoor::onWebSocketSlot() {
    while (QWebSocket* w = ws_.nextPendingConnection()) emit webSocketSignal(w);
}

}  // namespace korbex_serve
