// Small pieces the bench's messages share: hex texts, the meanings of NMT
// states, modes and error codes, SDO access with the failure as JSON, and
// number arguments of a message.
#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include "tools/korbex/serve/scope.h"

namespace korbex_serve {

constexpr int kTimeoutMs = 300;

QString hex(uint32_t v, int digits);
// CiA 301 / CiA 402 meaning of an emergency or fault code (the tool's own).
QString errorText(uint16_t code);
QString nmtName(int state);
QString modeName(int mode);
// The outcome of the calling thread's last SDO transfer, for a reply.
QJsonObject sdoFailure(const QString& what);
bool readRemote(int node, uint16_t index, uint8_t sub, QByteArray& out, int timeoutMs);
bool writeRemote(int node, uint16_t index, uint8_t sub, uint16_t dataType, const QByteArray& bytes, int timeoutMs);
bool writeU(int node, const PdoWrite& w, int timeoutMs);
bool readU(int node, uint16_t index, uint8_t sub, uint32_t& v, int timeoutMs);
// A whole number argument (JSON number or "0x.." text); fallback when the
// key is missing, INT32_MIN when it is no whole number.
int intArg(const QJsonObject& m, const char* key, int fallback = INT32_MIN);

}  // namespace korbex_serve
