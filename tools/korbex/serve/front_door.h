// The one port korbex serve listens on: plain HTTP GET for the page (built
// into the program as Qt resources) and the WebSocket the page talks
// through; who may connect is access.h's.
#pragma once
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QWebSocketServer>
#include "tools/korbex/serve/access.h"

class QTcpSocket;
class QWebSocket;

namespace korbex_serve {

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
