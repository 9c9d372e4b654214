/*
 * Reads the head of an HTTP request into its few relevant fields and decides from them whether the
 * request may go on. parseRequestHead has to succeed first, since refusal builds on what it has
 * checked, such as the target starting with a slash. The checks run in the order Host, token,
 * Origin, and the first that fails gives the reason.
 */
#include "tools/korbex/serve/access.h"
#include <QList>
#include <QUrl>
#include <QUrlQuery>

namespace korbex_serve {
namespace {

bool sameSecret(const QByteArray& a, const QByteArray& b) {
    // Constant time in the length of the expected token.
    unsigned diff = unsigned(a.size() ^ b.size());
    // A shorter input is padded with zeros and a longer one is not read past b. Both still fail,
    // because the length difference is already in diff: lengths 5 and 8 give 13.
    for (int i = 0; i < b.size(); ++i) diff |= unsigned(uint8_t(i < a.size() ? a[i] : 0) ^ uint8_t(b[i]));
    return diff == 0;
}

}  // namespace

// On false, out may already be partly filled and must not be used. If a header is repeated, its
// last value counts.
bool parseRequestHead(const QByteArray& head, RequestHead& out) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return false;
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) return false;
    out.method = first[0];
    out.target = first[1];
    if (!out.target.startsWith('/')) return false;
    bool connectionUpgrade = false, websocket = false;
    for (int i = 1; i < lines.size(); ++i) {
        // Trimming also removes the carriage return that the split at line feeds leaves behind.
        const QByteArray l = lines[i].trimmed();
        if (l.isEmpty()) break;
        const int colon = l.indexOf(':');
        if (colon <= 0) return false;
        const QByteArray name = l.left(colon).trimmed().toLower();
        const QByteArray value = l.mid(colon + 1).trimmed();
        if (name == "host") out.host = value;
        else if (name == "origin") out.origin = value;
        else if (name == "upgrade") websocket = value.toLower() == "websocket";
        else if (name == "connection") connectionUpgrade = value.toLower().contains("upgrade");
    }
    out.upgrade = websocket && connectionUpgrade;
    return true;
}

QString refusal(const AccessPolicy& p, const RequestHead& h) {
    if (h.host.isEmpty()) return QStringLiteral("no Host header");
    if (p.loopback) {
        // The port is part of the match: with port 8080, "localhost:8080" passes and plain
        // "localhost" does not.
        const QByteArray port = ":" + QByteArray::number(p.port);
        const QByteArray hosts[] = {"127.0.0.1" + port, "localhost" + port, "[::1]" + port};
        bool known = false;
        for (const QByteArray& ok : hosts) known = known || h.host.toLower() == ok;
        if (!known) return QStringLiteral("Host %1 is not this machine").arg(QString::fromLatin1(h.host));
    }
    if (!p.token.isEmpty()) {
        const QUrlQuery q(QUrl::fromEncoded("http://x" + h.target).query());
        if (!sameSecret(q.queryItemValue("token").toLatin1(), p.token)) return QStringLiteral("missing or wrong token");
    }
    if (h.upgrade && h.origin != "http://" + h.host) {
        return QStringLiteral("WebSocket from origin %1 refused (only the page served here may connect)")
            .arg(QString::fromLatin1(h.origin.isEmpty() ? QByteArray("(none)") : h.origin));
    }
    return {};
}

}  // namespace korbex_serve
