#include "tools/korbex/serve/io.h"
#include <cmath>
#include <climits>
#include "korbex.h"
#include "korbex/ext.h"

namespace korbex_serve {

QString hex(uint32_t v, int digits) { return QStringLiteral("0x%1").arg(v, digits, 16, QChar('0')).toUpper().replace("0X", "0x"); }

// CiA 301 / CiA 402 meanings of emergency and fault codes.
QString errorText(uint16_t code) {
    static const struct {
        uint16_t code;
        const char* text;
    } exact[] = {
        {0x0000, "Error reset or no error"},
        {0x1000, "Generic error"},
        {0x2310, "Continuous over-current"},
        {0x2320, "Short circuit / earth leakage"},
        {0x3210, "DC link over-voltage"},
        {0x3220, "DC link under-voltage"},
        {0x4210, "Excess temperature device"},
        {0x5530, "Data storage (non-volatile memory) error"},
        {0x6100, "Internal software error"},
        {0x6320, "Parameter error"},
        {0x7121, "Motor blocked"},
        {0x7300, "Sensor error"},
        {0x8110, "CAN overrun (objects lost)"},
        {0x8120, "CAN in error passive mode"},
        {0x8130, "Life guard or heartbeat error"},
        {0x8140, "Recovered from bus off"},
        {0x8150, "CAN-ID collision"},
        {0x8210, "PDO not processed due to length error"},
        {0x8220, "PDO length exceeded"},
        {0x8250, "RPDO time-out"},
        {0x8400, "Velocity speed controller (overspeed)"},
        {0x8611, "Following error"},
        {0x8612, "Reference limit (position limit)"},
        {0x9000, "External error"},
    };
    for (const auto& e : exact)
        if (e.code == code) return QString::fromLatin1(e.text);
    switch (code >> 12) {
        case 0x1: return QStringLiteral("Generic error");
        case 0x2: return QStringLiteral("Current");
        case 0x3: return QStringLiteral("Voltage");
        case 0x4: return QStringLiteral("Temperature");
        case 0x5: return QStringLiteral("Device hardware");
        case 0x6: return QStringLiteral("Device software");
        case 0x7: return QStringLiteral("Additional modules");
        case 0x8: return QStringLiteral("Monitoring");
        case 0x9: return QStringLiteral("External error");
        case 0xF: return (code >> 8) == 0xFF ? QStringLiteral("Device specific") : QStringLiteral("Additional functions");
        default: return QStringLiteral("Unknown error code");
    }
}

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
    r["result"] = result >= 0 && result < 8 ? results[result] : "failed";
    if (abort) {
        r["abort"] = hex(abort, 8);
        r["abortText"] = QString::fromUtf8(korbex_sdoAbortText(abort));
    }
    r["error"] = what + ": " + (abort ? QStringLiteral("abort %1 (%2)").arg(hex(abort, 8), r["abortText"].toString())
                                      : r["result"].toString());
    return r;
}

bool readRemote(int node, uint16_t index, uint8_t sub, QByteArray& out, int timeoutMs) {
    uint8_t buf[256];
    uint32_t n = 0;
    if (!korbex_readSDO(uint8_t(node), index, sub, buf, sizeof buf, &n, timeoutMs)) return false;
    out = QByteArray(reinterpret_cast<const char*>(buf), int(n));
    return true;
}

bool writeRemote(int node, uint16_t index, uint8_t sub, uint16_t dataType, const QByteArray& b, int timeoutMs) {
    const uint8_t typeCode = dataType <= 0x09 ? uint8_t(dataType) : 0;
    return writeSDO(uint8_t(node), index, sub, typeCode, reinterpret_cast<const uint8_t*>(b.constData()), uint32_t(b.size()),
                    timeoutMs) == 1;
}

bool writeU(int node, const PdoWrite& w, int timeoutMs) {
    QByteArray b;
    for (int i = 0; i < w.size; ++i) b.append(char(w.value >> (8 * i) & 0xFF));
    return writeRemote(node, w.index, w.sub, w.size == 1 ? 0x05 : w.size == 2 ? 0x06 : 0x07, b, timeoutMs);
}

bool readU(int node, uint16_t index, uint8_t sub, uint32_t& v, int timeoutMs) {
    QByteArray b;
    if (!readRemote(node, index, sub, b, timeoutMs) || b.isEmpty()) return false;
    v = 0;
    for (int i = qMin(b.size(), 4) - 1; i >= 0; --i) v = v << 8 | uint8_t(b[i]);
    return true;
}

int intArg(const QJsonObject& m, const char* key, int fallback) {
    const QJsonValue v = m.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && d >= INT32_MIN && d <= INT32_MAX) return int(d);
        return INT32_MIN;
    }
    if (v.isString()) {
        bool ok = false;
        const int i = v.toString().toInt(&ok, 0);
        if (ok) return i;
        return INT32_MIN;
    }
    return fallback;
}

}  // namespace korbex_serve
