/*
 * Packs scope channels into transmit PDOs per node, lists the SDO writes that map one such PDO,
 * and turns received frame bytes back into numbers. A ScopePdo holds only positions in
 * plan.channels, so setupWrites and decodePdo must be given the plan it came from. All three steps
 * take object widths from bytesOf, which keeps packing, mapping and decoding in step.
 */
#include "tools/korbex/serve/scope.h"
#include <QMap>

namespace korbex_serve {
namespace {

// 0 marks a type the scope cannot sample; REAL32 (0x0008) ends there too, although it has 4 bytes.
int bytesOf(uint16_t t) {
    switch (t) {
        case 0x0001: case 0x0002: case 0x0005: return 1;
        case 0x0003: case 0x0006: return 2;
        case 0x0004: case 0x0007: return 4;
        default: return 0;
    }
}

}  // namespace

std::optional<ScopePlan> planScope(const QVector<ScopeChannel>& channels, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return std::nullopt;
    };
    if (channels.isEmpty()) return fail(QStringLiteral("no channel chosen"));
    if (channels.size() > 8) return fail(QStringLiteral("at most 8 channels"));
    ScopePlan plan;
    plan.channels = channels;
    QMap<int, QVector<int>> byNode;
    for (int i = 0; i < channels.size(); ++i) {
        const ScopeChannel& c = channels[i];
        if (c.node < 1 || c.node > 127) return fail(QStringLiteral("node %1 is no drive node id (1-127)").arg(c.node));
        if (bytesOf(c.dataType) == 0)
            return fail(QStringLiteral("%1: the scope samples numbers of 1 to 4 bytes").arg(c.label));
        byNode[c.node].push_back(i);
    }
    for (auto it = byNode.begin(); it != byNode.end(); ++it) {
        int used = 0;
        int slot = 0;
        ScopePdo current;
        for (int ch : it.value()) {
            const int n = bytesOf(channels[ch].dataType);
            // An object is not split across PDOs, and a gap left behind is not filled later.
            // Widths 4, 2, 4 give 6 bytes in PDO 4; the third would make 10, so it opens PDO 3.
            if (current.channels.isEmpty() || used + n > 8) {
                if (!current.channels.isEmpty()) plan.pdos.push_back(current);
                if (slot >= int(sizeof kScopePdos / sizeof kScopePdos[0]))
                    return fail(QStringLiteral("node %1: more objects than two PDOs carry (16 bytes)").arg(it.key()));
                current = ScopePdo{};
                current.node = it.key();
                current.pdo = kScopePdos[slot++];
                // For node 5, PDO 4 gets 0x180 + 0x300 + 5 = 0x485 and PDO 3 gets 0x385.
                current.cobId = uint16_t(0x180 + 0x100 * (current.pdo - 1) + it.key());
                used = 0;
            }
            current.channels.push_back(ch);
            used += n;
        }
        if (!current.channels.isEmpty()) plan.pdos.push_back(current);
    }
    return plan;
}

QVector<PdoWrite> setupWrites(const ScopePlan& plan, const ScopePdo& pdo) {
    const uint16_t comm = uint16_t(0x1800 + pdo.pdo - 1);
    const uint16_t map = uint16_t(0x1A00 + pdo.pdo - 1);
    QVector<PdoWrite> w;
    w.push_back({comm, 1, 0x80000000u | pdo.cobId, 4});
    w.push_back({map, 0, 0, 1});
    uint8_t sub = 1;
    for (int ch : pdo.channels) {
        const ScopeChannel& c = plan.channels[ch];
        const uint32_t bits = uint32_t(bytesOf(c.dataType) * 8);
        // Index, sub-index and length in bits share one word: 0x6064 sub 0 with 4 bytes becomes
        // 0x60640020.
        w.push_back({map, sub++, uint32_t(c.index) << 16 | uint32_t(c.sub) << 8 | bits, 4});
    }
    // The entry count goes in after the entries, since a non-zero count is what activates the
    // mapping.
    w.push_back({map, 0, uint32_t(pdo.channels.size()), 1});
    w.push_back({comm, 2, 1, 1});
    w.push_back({comm, 1, pdo.cobId, 4});
    return w;
}

bool decodePdo(const ScopePlan& plan, const ScopePdo& pdo, const uint8_t* data, int len, QVector<double>& values) {
    values.clear();
    int at = 0;
    for (int ch : pdo.channels) {
        const uint16_t t = plan.channels[ch].dataType;
        const int n = bytesOf(t);
        // On a short frame, values keeps the channels decoded so far.
        if (at + n > len) return false;
        uint32_t raw = 0;
        // Little-endian, so the top byte is taken first: 34 12 gives 0x1234.
        for (int i = n - 1; i >= 0; --i) raw = raw << 8 | data[at + i];
        at += n;
        switch (t) {
            // Narrowing brings the sign back: raw 0xFF becomes -1 here, but 255 as UNSIGNED8.
            case 0x0002: values.push_back(int8_t(raw)); break;
            case 0x0003: values.push_back(int16_t(raw)); break;
            case 0x0004: values.push_back(int32_t(raw)); break;
            default: values.push_back(double(raw)); break;
        }
    }
    return true;
}

}  // namespace korbex_serve
