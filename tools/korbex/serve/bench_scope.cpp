// The scope's set-up on the drives and the master: everything here runs on
// the worker thread, one job at a time.
#include <QJsonArray>
#include <QStringList>
#include "korbex.h"
#include "korbex/ext.h"
#include "tools/korbex/serve/bench.h"
#include "tools/korbex/serve/io.h"

namespace korbex_serve {
namespace {

// PDO numbers count from 1: PDO 1 has its communication record at 0x1800 and its mapping at
// 0x1A00, PDO 3 has 0x1802 and 0x1A02.
uint16_t commOf(const ScopePdo& p) { return uint16_t(0x1800 + p.pdo - 1); }
uint16_t mapOf(const ScopePdo& p) { return uint16_t(0x1A00 + p.pdo - 1); }

// The writes that put pdo back as it is now; false when it cannot be read.
bool readBack(const ScopePdo& pdo, QVector<PdoWrite>& back) {
    const uint16_t comm = commOf(pdo), map = mapOf(pdo);
    uint32_t cob = 0, type = 0, count = 0;
    if (!readU(pdo.node, comm, 1, cob, kTimeoutMs) || !readU(pdo.node, comm, 2, type, kTimeoutMs) ||
        !readU(pdo.node, map, 0, count, kTimeoutMs))
        return false;
    // Bit 31 of the COB-ID disables the PDO and a count of 0 opens its mapping; CiA 301 lets
    // entries change only in that state, so these two writes lead the list.
    back = {{comm, 1, cob | 0x80000000u, 4}, {map, 0, 0, 1}};
    for (uint32_t s = 1; s <= count && s <= 64; ++s) {
        uint32_t e = 0;
        // One unreadable entry fails the whole read. back is then incomplete and must not be used.
        if (!readU(pdo.node, map, uint8_t(s), e, kTimeoutMs)) return false;
        back.push_back({map, uint8_t(s), e, 4});
    }
    back.push_back({map, 0, count, 1});
    back.push_back({comm, 2, type, 1});
    // The COB-ID goes last, once the mapping is whole again. It is the value as read, so a PDO
    // that was disabled before stays disabled.
    back.push_back({comm, 1, cob, 4});
    return true;
}

// Returns an empty object when all writes went through. The first failed write ends the run and
// leaves the PDO half set up, so scopeStart answers a failure with restoreScope.
QJsonObject mapForScope(const ScopePlan& plan, const ScopePdo& pdo) {
    for (const PdoWrite& w : setupWrites(plan, pdo)) {
        if (!writeU(pdo.node, w, kTimeoutMs))
            return sdoFailure(QStringLiteral("setting up node %1 transmit PDO %2 (%3:%4)")
                                  .arg(pdo.node)
                                  .arg(pdo.pdo)
                                  .arg(hex(w.index, 4))
                                  .arg(w.sub));
    }
    return {};
}

QJsonObject fail(const QString& why) {
    QJsonObject r;
    r["ok"] = false;
    r["error"] = why;
    return r;
}

}  // namespace

QJsonObject Bench::scopeStart(const QJsonObject& m) {
    QVector<ScopeChannel> chans;
    for (const QJsonValue& v : m.value("channels").toArray()) {
        const QJsonObject o = v.toObject();
        ScopeChannel c;
        c.node = intArg(o, "node", -1);
        // A missing index or type falls back to -1, and a malformed number comes back as
        // INT32_MIN, so the range check below catches both; sub alone may be left out and is then
        // 0.
        const int index = intArg(o, "index", -1), sub = intArg(o, "sub", 0), type = intArg(o, "type", -1);
        if (index < 0 || index > 0xFFFF || sub < 0 || sub > 0xFF || type < 0 || type > 0xFFFF)
            return fail("a channel needs node, index (0-0xFFFF), sub (0-255) and type");
        c.index = uint16_t(index);
        c.sub = uint8_t(sub);
        c.dataType = uint16_t(type);
        c.label = o.value("label").toString();
        chans.push_back(c);
    }
    const int periodUs = intArg(m, "periodUs", 1000);
    if (periodUs < 250 || periodUs > 1000000) return fail("the sample period is 250 us to 1 s");
    // While setup_ is set the drives still carry the scope's mapping, and a second start would
    // save that mapping as the one to put back.
    if (setup_) return fail("the scope runs already: stop it first");
    QString error;
    std::optional<ScopePlan> plan = planScope(chans, &error);
    if (!plan) return fail(error);
    ScopeSetup setup;
    setup.plan = *plan;
    for (const ScopePdo& pdo : plan->pdos) {
        QVector<PdoWrite> back;
        if (!readBack(pdo, back)) {
            // Put back what was mapped already.
            setup_ = setup;
            restoreScope();
            return sdoFailure(QStringLiteral("node %1 transmit PDO %2").arg(pdo.node).arg(pdo.pdo));
        }
        // Saved before the first write to this PDO, so that a mapping that fails halfway is undone
        // too. restore[p] belongs to plan.pdos[p].
        setup.restore.push_back(back);
        const QJsonObject failed = mapForScope(*plan, pdo);
        if (!failed.isEmpty()) {
            // restoreScope works from setup_, so the local copy goes there first; it covers this
            // PDO and those mapped before it.
            setup_ = setup;
            restoreScope();
            return failed;
        }
    }
    setup.syncCobId = getLocalSyncCOBID();
    setup.syncCycle = getLocalSyncCycle();
    setup_ = setup;
    // The cycle is set before bit 30 of the COB-ID switches the producer on, so SYNC (COB-ID 0x80)
    // starts at the asked period.
    if (!setLocalSyncCycle(uint32_t(periodUs)) || !setLocalSyncCOBID(0x40000080u)) {
        restoreScope();
        return fail(QStringLiteral("the master does not produce SYNC every %1 us").arg(periodUs));
    }
    // The sampling state is filled in on the thread this object lives in, and the worker waits
    // until that is done. Called from that thread itself, the blocking connection would deadlock.
    QMetaObject::invokeMethod(
        this,
        [this, plan] {
            scope_ = plan;
            scopeActive_ = true;
            scopeRows_.clear();
            scopeEarly_ = QVector<QVector<QVector<double>>>(plan->pdos.size());
            scopeByCobId_.clear();
            for (int p = 0; p < plan->pdos.size(); ++p) scopeByCobId_[plan->pdos[p].cobId] = p;
            scopeSamples_ = scopeSyncs_ = 0;
        },
        Qt::BlockingQueuedConnection);
    QStringList notes;
    for (const ScopePdo& pdo : plan->pdos) {
        // A node sends PDOs only in the operational state (0x05). Any other state gives a note,
        // not a failure, as the mapping itself is in place.
        if (getSlaveNodeState(uint8_t(pdo.node)) != 0x05)
            notes << QStringLiteral("node %1 is not known as operational: its PDOs flow once it is started (Network, Start)")
                         .arg(pdo.node);
    }
    QJsonObject r;
    r["ok"] = true;
    r["pdos"] = plan->pdos.size();
    if (!notes.isEmpty()) r["note"] = notes.join("; ");
    return r;
}

void Bench::ensureScopePdos(int node) {
    if (!setup_) return;
    for (int p = 0; p < setup_->plan.pdos.size(); ++p) {
        const ScopePdo& pdo = setup_->plan.pdos[p];
        if (pdo.node != node) continue;
        uint32_t cob = 0, count = 0;
        // A drive that does not answer counts as changed. So does a disabled PDO, as bit 31 is
        // part of the COB-ID read.
        if (readU(node, commOf(pdo), 1, cob, kTimeoutMs) && readU(node, mapOf(pdo), 0, count, kTimeoutMs) &&
            cob == pdo.cobId && count == uint32_t(pdo.channels.size()))
            continue;
        // Someone else (the motion layer's set-up of the drive) mapped it:
        // what it set is what goes back at the end.
        QVector<PdoWrite> back;
        // When this read fails, the writes saved earlier stay the ones to put back.
        if (readBack(pdo, back)) setup_->restore[p] = back;
        mapForScope(setup_->plan, pdo);
    }
}

void Bench::restoreScope() {
    if (!setup_) return;
    if (setup_->syncCycle || setup_->syncCobId) {
        // The producer is stopped (bit 30 cleared) before the cycle changes, and the saved COB-ID
        // goes back last: 0x40000080 is written as 0x80, then the cycle, then 0x40000080 again.
        setLocalSyncCOBID(setup_->syncCobId & ~0x40000000u);
        setLocalSyncCycle(setup_->syncCycle);
        setLocalSyncCOBID(setup_->syncCobId);
    }
    // A failed write does not end the loop, so one silent drive does not keep the others from
    // being restored.
    for (int p = 0; p < setup_->restore.size(); ++p)
        for (const PdoWrite& w : setup_->restore[p]) writeU(setup_->plan.pdos[p].node, w, kTimeoutMs);
    setup_.reset();
}

void Bench::scopeStop() {
    if (!scope_) return;
    scope_.reset();
    scopeActive_ = false;
    // The SDO writes block, so they go to the worker. setup_ stays set until that job has run; a
    // start queued behind it finds it cleared.
    worker_.post([this] { restoreScope(); });
}

}  // namespace korbex_serve
