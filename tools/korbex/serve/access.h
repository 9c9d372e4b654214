// Who may reach korbex serve:
//  - on its default addresses (127.0.0.1, ::1), requests must name this
//    machine in their Host header (127.0.0.1, localhost, [::1] with our
//    port), so a web site that rebinds its DNS name to 127.0.0.1 gets
//    nothing;
//  - on any address the user names (--listen), every request must carry the
//    token printed at start (?token=...), compared in constant time;
//  - the WebSocket's Origin must be the page's own (http://HOST), so no
//    other page open in the same browser can reach the machine.
#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>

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

}  // namespace korbex_serve
