// The one port korbex serve listens on: plain HTTP GET for the page (built
// into the program as Qt resources) and the WebSocket the page talks
// through. Who may connect:
//  - on a loopback address (the default), requests must name this machine
//    in their Host header (127.0.0.1, localhost, [::1] with our port), so a
//    web site that rebinds its DNS name to 127.0.0.1 gets nothing;
//  - on any other address (--listen), every request must carry the token
//    printed at start (?token=...), compared in constant time;
//  - the WebSocket's Origin must be the page's own (http://HOST), so no
//    other page open in the same browser can reach the machine.
#pragma once
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QWebSocketServer>

class QTcpSocket;
class QWebSocket;

namespace korbex_serve {

struct RequestHead {
    QByteArray method;
    QByteArray target;  // path and query
    QByteArray host;
    QByteArray origin;
    bool upgrade = false;
};

// Parses the head of an HTTP/1.1 request; false when it is malformed.
bool parseRequestHead(const QByteArray& head, RequestHead& out);

struct AccessPolicy {
    bool loopback = true;
    quint16 port = 0;
    QByteArray token;  // required when not loopback
    QString listenAddress;
};

// Why the request is refused, empty when it may go on. For the WebSocket
// (upgrade) the Origin is checked too.
QString refusal(const AccessPolicy& policy, const RequestHead& head);

class FrontDoor : public QObject {
    Q_OBJECT
public:
    explicit FrontDoor(QObject* parent = nullptr);
    // Listens on address:port (port 0: any free port). False with *error.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return tcp_.serverPort(); }
    const AccessPolicy& policy() const { return policy_; }
    QString url() const;

signals:
    void webSocketSignal(QWebSocket* socket);

private slots:
    void onNewConnectionSlot();
    void onWebSocketSlot();

private:
    void readHead(QTcpSocket* socket);
    void serve(QTcpSocket* socket, const RequestHead& head);

    QTcpServer tcp_;
    QWebSocketServer ws_;
    AccessPolicy policy_;
};

}  // namespace korbex_serve
