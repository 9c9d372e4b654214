/*
 * Puts CANopen codes into words and moves object values over SDO for the bench's messages. readU
 * and writeU convert between numbers and little-endian bytes on top of readRemote and writeRemote,
 * which call the library and block up to the given timeout. These report failure only as false;
 * sdoFailure gets the reason from the library's record of the calling thread's last transfer, so
 * it must be called on the same thread before the next transfer.
 */
#include "tools/korbex/serve/io.h"
#include <cmath>
#include <climits>
#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/frames.h"

namespace korbex_serve {

// digits is the least width. toUpper also turns the prefix into 0X, which is put back: 0x1a0 with
// 4 digits gives 0x01A0.
QString hex(uint32_t v, int digits) { return QStringLiteral("0x%1").arg(v, digits, 16, QChar('0')).toUpper().replace("0X", "0x"); }

// CiA 301 / CiA 402 meanings of emergency and fault codes.
QString errorText(uint16_t code) { return QString::fromStdString(korbex_tool::errorCodeMeaning(code)); }

QString nmtName(int state) {
    switch (state) {
        case -1: return QStringLiteral("unknown");
        case -2: return QStringLiteral("heartbeat lost");
        case 0x00: return QStringLiteral("boot-up");
        case 0x04: return QStringLiteral("stopped");
        case 0x05: return QStringLiteral("operational");
        case 0x7F: return QStringLiteral("pre-operational");
        default: return QStringLiteral("not an NMT state (%1)").arg(hex(uint32_t(state), 2));
    }
}

QString modeName(int m) {
    switch (m) {
        case -128: return QStringLiteral("unknown");
        case 0: return QStringLiteral("none");
        case 1: return QStringLiteral("profile position");
        case 3: return QStringLiteral("profile velocity");
        case 4: return QStringLiteral("profile torque");
        case 6: return QStringLiteral("homing");
        case 7: return QStringLiteral("interpolated position");
        case 8: return QStringLiteral("cyclic synchronous position");
        case 9: return QStringLiteral("cyclic synchronous velocity");
        case 10: return QStringLiteral("cyclic synchronous torque");
        default: return QStringLiteral("manufacturer mode %1").arg(m);
    }
}

// The outcome of the calling thread's last SDO transfer, for a reply.
QJsonObject sdoFailure(const QString& what) {
    QJsonObject r;
    r["ok"] = false;
    const uint32_t abort = korbex_sdoLastAbortCode();
    const int result = korbex_sdoLastResult();
    static const char* const results[] = {"done", "aborted", "no answer in time", "no SDO client channel",
                                          "frame could not be sent", "object larger than the buffer",
                                          "bad argument", "called on a library thread"};
    // The texts stand in the order of the library's result numbers, from 0 to 7; a number outside
    // them reads as failed.
    r["result"] = result >= 0 && result < 8 ? results[result] : "failed";
    if (abort) {
        r["abort"] = hex(abort, 8);
        r["abortText"] = QString::fromUtf8(korbex_sdoAbortText(abort));
    }
    // An abort code from the node says more than the result, so it is preferred when there is one.
    r["error"] = what + ": " + (abort ? QStringLiteral("abort %1 (%2)").arg(hex(abort, 8), r["abortText"].toString())
                                      : r["result"].toString());
    return r;
}

bool readRemote(int node, uint16_t index, uint8_t sub, QByteArray& out, int timeoutMs) {
    // Objects over 256 bytes do not fit and fail the read. out is set only on success.
    uint8_t buf[256];
    uint32_t n = 0;
    if (!korbex_readSDO(uint8_t(node), index, sub, buf, sizeof buf, &n, timeoutMs)) return false;
    out = QByteArray(reinterpret_cast<const char*>(buf), int(n));
    return true;
}

bool writeRemote(int node, uint16_t index, uint8_t sub, uint16_t dataType, const QByteArray& b, int timeoutMs) {
    // Type codes above 0x09 are passed on as 0; a REAL64 (0x0011) still goes out with its 8 bytes.
    const uint8_t typeCode = dataType <= 0x09 ? uint8_t(dataType) : 0;
    return writeSDO(uint8_t(node), index, sub, typeCode, reinterpret_cast<const uint8_t*>(b.constData()), uint32_t(b.size()),
                    timeoutMs) == 1;
}

bool writeU(int node, const PdoWrite& w, int timeoutMs) {
    QByteArray b;
    // Lowest byte first, as CANopen sends numbers: 0x1A00 in 2 bytes becomes 00 1A.
    for (int i = 0; i < w.size; ++i) b.append(char(w.value >> (8 * i) & 0xFF));
    return writeRemote(node, w.index, w.sub, w.size == 1 ? 0x05 : w.size == 2 ? 0x06 : 0x07, b, timeoutMs);
}

bool readU(int node, uint16_t index, uint8_t sub, uint32_t& v, int timeoutMs) {
    QByteArray b;
    if (!readRemote(node, index, sub, b, timeoutMs) || b.isEmpty()) return false;
    v = 0;
    // Shorter objects are fine: 34 12 gives 0x1234. Of a longer one only the lowest 4 bytes count.
    for (int i = qMin(b.size(), 4) - 1; i >= 0; --i) v = v << 8 | uint8_t(b[i]);
    return true;
}

int intArg(const QJsonObject& m, const char* key, int fallback) {
    const QJsonValue v = m.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range is checked before the cast, as converting a double that does not fit an int is
        // undefined. 1.5 fails the floor test.
        if (std::isfinite(d) && d == std::floor(d) && d >= INT32_MIN && d <= INT32_MAX) return int(d);
        return INT32_MIN;
    }
    if (v.isString()) {
        bool ok = false;
        // Base 0 goes by the prefix: 0x10 is 16, 10 is ten and 010 is octal 8.
        const int i = v.toString().toInt(&ok, 0);
        if (ok) return i;
        return INT32_MIN;
    }
    // Reached for a missing key, and also for null, true, false, an array or an object.
    return fallback;
}

}  // namespace korbex_serve
