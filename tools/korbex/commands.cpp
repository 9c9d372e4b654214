// What the korbex commands share: node ids, output, failures and their
// reasons, the progress bar.
#include "tools/korbex/commands.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <utility>

#include "korbex.h"
#include "korbex/ext.h"

namespace korbex_tool {

namespace {

// What went wrong with the last transfer, with what to do about it.
QString sdoFailure(const QString& what, int node) {
    // Result and abort code are those of the latest transfer, so this has to run before another
    // SDO call replaces them.
    const int32_t result = korbex_sdoLastResult();
    const uint32_t code = korbex_sdoLastAbortCode();
    switch (result) {
        case KORBEX_SDO_ABORTED:
            return QString("%1: node %2 aborted with 0x%3 (%4)").arg(what).arg(node).arg(code, 8, 16, QChar('0')).arg(korbex_sdoAbortText(code));
        case KORBEX_SDO_TIMEOUT:
            return QString("%1: node %2 did not answer in time; is it on the bus (korbex scan), at this bit rate "
                           "(--bitrate), and is --timeout long enough?")
                .arg(what)
                .arg(node);
        case KORBEX_SDO_SEND_FAILED:
            return QString("%1: the adapter refused the frame; check the adapter and the bus (bus-off?)").arg(what);
        case KORBEX_SDO_BUFFER_TOO_SMALL:
            return QString("%1: the object is larger than the buffer").arg(what);
        default:
            return QString("%1 failed (result %2, LastError %3)").arg(what).arg(result).arg(getLastError());
    }
}

// One or two words for the JSON "result" field, where sdoFailure builds the full sentence. A code
// not listed here reads "failed".
const char* sdoResultName(int32_t result) {
    switch (result) {
        case KORBEX_SDO_OK: return "ok";
        case KORBEX_SDO_ABORTED: return "aborted";
        case KORBEX_SDO_TIMEOUT: return "timeout";
        case KORBEX_SDO_NO_CHANNEL: return "no channel";
        case KORBEX_SDO_SEND_FAILED: return "send failed";
        case KORBEX_SDO_BUFFER_TOO_SMALL: return "buffer too small";
        case KORBEX_SDO_BAD_ARGUMENT: return "bad argument";
        case KORBEX_SDO_WRONG_THREAD: return "wrong thread";
        default: return "failed";
    }
}

}  // namespace

int parseNode(const QString& text, bool allowAll) {
    // Runs before the range check, which would refuse 0. The returned 0 stands for all nodes, so
    // callers that pass allowAll must handle it.
    if (allowAll && (text == "all" || text == "0")) return 0;
    bool ok = false;
    // Base 0 takes C notation: "0x10" is node 16 and "010" is node 8.
    const int n = text.toInt(&ok, 0);
    if (!ok || n < 1 || n > 127) throw Usage{QString("node '%1' is not a node id 1-127%2").arg(text, allowAll ? " or all" : "")};
    return n;
}

// The label is kept as a pointer, not copied, so it must outlive the bar; a string literal does.
Progress::Progress(const char* label) : label_(label), tty_(isatty(2)) {}

// Clearing shown_ makes a second call do nothing, so the destructor adds no blank line after an
// explicit finish().
void Progress::finish() {
    if (tty_ && shown_) std::fprintf(stderr, "\n");
    shown_ = false;
}

void Progress::show(uint64_t done, uint64_t total) {
    if (!tty_ || total == 0) return;
    const int width = 40;
    // Integer division rounds down: 32 of 127 gives 32 * 40 / 127 = 10 marks and 25%, and the bar
    // is full only once done reaches total.
    const int filled = static_cast<int>(done * width / total);
    // The carriage return without a newline makes each call overwrite the last one. The precision
    // cuts the run of marks to filled characters, and an empty string padded to the remainder
    // keeps the closing bracket in place.
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_, filled, "========================================", width - filled, "",
                 static_cast<int>(done * 100 / total));
    std::fflush(stderr);
    shown_ = true;
}

// user must point to a Progress that lives until the transfer ends.
void progressThunk(uint32_t done, uint32_t total, void* user) { static_cast<Progress*>(user)->show(done, total); }

int fail(bool json, const QString& doing, const QString& message, QJsonObject detail) {
    return reportFailure(json, doing, message, std::move(detail));
}

int failSdo(bool json, const QString& what, int node) {
    const int32_t result = korbex_sdoLastResult();
    const uint32_t code = korbex_sdoLastAbortCode();
    QJsonObject detail{{"node", node}, {"result", sdoResultName(result)}};
    // The abort fields are added only for this result; with another one the code says nothing
    // about the failure.
    if (result == KORBEX_SDO_ABORTED) {
        // A double holds every 32-bit value exactly, while a code from 0x80000000 up would not fit
        // a signed int.
        detail["abortCode"] = static_cast<double>(code);
        detail["abortCodeHex"] = QString("0x%1").arg(code, 8, 16, QChar('0'));
        detail["abortText"] = QString::fromUtf8(korbex_sdoAbortText(code));
    }
    return fail(json, what, sdoFailure(what, node), detail);
}

void print(Context& c, const QJsonValue& json, const QString& text) {
    if (c.json)
        c.out << QJsonDocument(json.isArray() ? QJsonDocument(json.toArray()) : QJsonDocument(json.toObject())).toJson(QJsonDocument::Compact)
              << "\n";
    else
        c.out << text << (text.endsWith('\n') ? "" : "\n");
    // Flushed at once, so that the result does not sit in the stream's buffer while the command
    // goes on.
    c.out.flush();
}

void needArgs(const Context& c, int n, const char* usage) {
    if (c.args.size() != n) throw Usage{QString("usage: korbex %1").arg(usage)};
}

QString readText(int node, uint16_t index, int timeoutMs, bool* ok) {
    char buf[256] = {};
    uint32_t n = 0;
    // One byte less than the buffer is offered, so the zero-filled array keeps its terminator even
    // for a text of 255 bytes.
    const bool good = korbex_readSDO(static_cast<uint8_t>(node), index, 0, buf, sizeof buf - 1, &n, timeoutMs) == 1;
    if (ok) *ok = good;
    if (!good) return QString();
    // The text ends at the first zero byte or after n bytes, whichever comes first: a node that
    // pads "ABC" to eight bytes still gives "ABC".
    return QString::fromLatin1(buf, static_cast<int>(strnlen(buf, n)));
}

}  // namespace korbex_tool
