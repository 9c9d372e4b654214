// The scope's transmit PDOs: which objects of a drive go into which of its
// PDOs, the SDO writes that set them up and take them down again, and the
// values a received PDO carries.
#pragma once
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

namespace korbex_serve {

struct ScopeChannel {
    int node = 0;
    uint16_t index = 0;
    uint8_t sub = 0;
    uint16_t dataType = 0;  // CiA 301 data type, 1 to 4 bytes
    QString label;
};

// One SDO write of a set-up or restore sequence.
struct PdoWrite {
    uint16_t index;
    uint8_t sub;
    uint32_t value;
    uint8_t size;  // bytes
};

// A drive's scope PDO: the channels it carries, in order.
struct ScopePdo {
    int node = 0;
    int pdo = 0;        // 1..4: the drive's transmit PDO number
    uint16_t cobId = 0;
    QVector<int> channels;  // indices into the channel list
};

struct ScopePlan {
    QVector<ScopeChannel> channels;
    QVector<ScopePdo> pdos;
};

// The drive's transmit PDOs the scope uses, last first (4, then 3): the
// lower ones usually carry what the drive's application set up.
constexpr int kScopePdos[] = {4, 3};

// Packs the channels of each node into its scope PDOs (64 bits each).
// Empty with *error set when there are none, more than 8, a type that is
// no 1-4 byte number, or more than the scope PDOs can carry.
std::optional<ScopePlan> planScope(const QVector<ScopeChannel>& channels, QString* error);

// The writes that map pdo for the scope, synchronous on every SYNC:
// disable (COB-ID bit 31), clear the mapping, map, set the transmission
// type, enable.
QVector<PdoWrite> setupWrites(const ScopePlan& plan, const ScopePdo& pdo);

// The values of the channels of pdo in a received frame, in plan.channels
// order of pdo.channels; false when the frame is shorter than the mapping.
bool decodePdo(const ScopePlan& plan, const ScopePdo& pdo, const uint8_t* data, int len, QVector<double>& values);

}  // namespace korbex_serve
