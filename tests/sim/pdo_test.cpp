// PDOs of the drive: dynamic mapping, transmission types, timers, SYNC.
#include "sim_fixture.h"

using simtest::Detached;

// Configures the drive's PDOs over SDO, then checks when they are sent or taken and what bytes
// they carry. The mapping helpers leave a PDO valid, but it works only after nmt(0x01) has made
// the drive Operational, so the tests map first and start the node afterwards. From there SYNC
// frames, simulated time, remote requests or object changes set off the transfer, depending on the
// transmission type. Received values are read back from the drive's objects, sent ones compared as
// frame text with the low byte first.
class Pdo : public Detached {
protected:
    // PDO n (1..4) with the given mapping and transmission, built by the
    // CiA 301 sequence: invalidate, clear the count, map, count, validate.
    void mapPdo(bool tx, unsigned n, const std::vector<uint32_t>& entries, uint8_t type, uint16_t timer, uint16_t inhibit) {
        // TPDO 1 gives 0x1800, its mapping 0x1A00 and identifier 0x185; RPDO 2 gives 0x1401,
        // 0x1601 and 0x305.
        const uint16_t comm = static_cast<uint16_t>((tx ? 0x17FF : 0x13FF) + n);
        const uint16_t map = static_cast<uint16_t>(comm + 0x200);
        const uint32_t cob = (tx ? 0x180u : 0x200u) + 0x100u * (n - 1) + kNode;
        // Bit 31 marks the PDO as not valid. This has to come first, since the drive refuses to
        // change the mapping count of a valid PDO with 0x08000022.
        ASSERT_EQ(write(comm, 1, 0x80000000u | cob, 4), 0u);
        // Entries are locked while the count is not 0, so it is cleared before they are written.
        ASSERT_EQ(write(map, 0, 0, 1), 0u);
        for (size_t k = 0; k < entries.size(); ++k) ASSERT_EQ(write(map, static_cast<uint8_t>(k + 1), entries[k], 4), 0u);
        // The count goes last because the drive checks the entries against it: total length and no
        // empty entry among those counted.
        ASSERT_EQ(write(map, 0, static_cast<uint32_t>(entries.size()), 1), 0u);
        ASSERT_EQ(write(comm, 2, type, 1), 0u);
        if (tx) {
            // The inhibit time counts in units of 100 microseconds, the event timer below in
            // milliseconds. Both are written while the PDO is still invalid; the drive refuses the
            // inhibit time on a valid one.
            ASSERT_EQ(write(comm, 3, inhibit, 2), 0u);
            ASSERT_EQ(write(comm, 5, timer, 2), 0u);
        }
        // The same identifier without bit 31 makes the PDO valid with the settings above.
        ASSERT_EQ(write(comm, 1, cob, 4), 0u);
    }
    void mapTpdo(unsigned n, const std::vector<uint32_t>& entries, uint8_t type, uint16_t timer = 0, uint16_t inhibit = 0) {
        mapPdo(true, n, entries, type, timer, inhibit);
    }
    void mapRpdo(unsigned n, const std::vector<uint32_t>& entries, uint8_t type) { mapPdo(false, n, entries, type, 0, 0); }
};

TEST_F(Pdo, SynchronousTpdoCarriesTheMappedObjects) {
    // A mapping entry is index, sub-index and length in bits: 0x60410010 is 0x6041 sub 0 with 0x10
    // = 16 bits.
    mapTpdo(1, {0x60410010, 0x60810020}, 1);
    sync();
    EXPECT_TRUE(take().empty()) << "no PDO before Operational";
    nmt(0x01);
    take();
    sync();
    // Statusword 0x0240 (switch on disabled, remote), profile velocity 655360.
    EXPECT_EQ(take(), std::vector<std::string>{"185#400200000A00"});
}

TEST_F(Pdo, RemappingReplacesTheContent) {
    mapTpdo(2, {0x60410010}, 1);
    nmt(0x01);
    take();
    sync();
    EXPECT_EQ(take(), std::vector<std::string>{"285#4002"});
    // Remapped while Operational; no new Start is needed for the new content.
    mapTpdo(2, {0x60600008, 0x60830020}, 1);
    sync();
    // One byte 00 from 0x6060, then 00 00 32 00 from 0x6083, which is 0x00320000 = 3276800.
    EXPECT_EQ(take(), std::vector<std::string>{"285#0000003200"});
}

TEST_F(Pdo, MappingRulesOfCiA301) {
    struct Case {
        const char* what;
        uint16_t index;
        uint8_t sub;
        uint32_t value;
        unsigned size;
        uint32_t code;
    };
    mapTpdo(1, {0x60410010}, 1);  // TPDO 1 valid, one entry
    // The rows run in order on one drive, and each finds what the accepted ones before it left:
    // "invalidate" and "count 0" open the PDO for the entries that follow, and "two entries" locks
    // them again for the last row. Moving or inserting a row can change the codes expected further
    // down. A code of 0 means the write is accepted, others are SDO abort codes.
    const Case cases[] = {
        {"count while valid", 0x1A00, 0, 0, 1, 0x08000022},
        {"entry while count set", 0x1A00, 2, 0x60640020, 4, 0x08000022},
        {"inhibit while valid", 0x1800, 3, 10, 2, 0x08000022},
        {"other identifier while valid", 0x1800, 1, 0x186, 4, 0x06090030},
        {"invalidate", 0x1800, 1, 0x80000185u, 4, 0},
        {"count 0", 0x1A00, 0, 0, 1, 0},
        {"no such object", 0x1A00, 1, 0x12340020, 4, 0x06020000},
        {"no such sub-index", 0x1A00, 1, 0x60640120, 4, 0x06090011},
        {"length differs from the object", 0x1A00, 1, 0x60640010, 4, 0x06040041},
        {"communication objects are not mappable", 0x1A00, 1, 0x10000020, 4, 0x06040041},
        {"strings are not mappable", 0x1A00, 1, 0x21000008, 4, 0x06040041},
        {"three 32-bit entries", 0x1A00, 1, 0x60640020, 4, 0},
        {"", 0x1A00, 2, 0x606C0020, 4, 0},
        {"", 0x1A00, 3, 0x60620020, 4, 0},
        {"more than 64 bits", 0x1A00, 0, 3, 1, 0x06040042},
        {"more than 8 entries", 0x1A00, 0, 9, 1, 0x06090031},
        {"empty entry inside the count", 0x1A00, 0, 4, 1, 0x06040041},
        {"two entries", 0x1A00, 0, 2, 1, 0},
        {"restricted identifier", 0x1800, 1, 0x705, 4, 0x06090030},
        {"29-bit identifier", 0x1800, 1, 0x20000185, 4, 0x06090030},
        {"reserved transmission type", 0x1800, 2, 245, 1, 0x06090030},
        {"read-only object in an RPDO", 0x1600, 1, 0x60640020, 4, 0x06040041},
        {"RTR-only type in an RPDO", 0x1400, 2, 253, 1, 0x06090030},
        {"dummy entry in an RPDO", 0x1600, 1, 0x00050008, 4, 0},
        {"dummy entry in a TPDO", 0x1A00, 3, 0x00050008, 4, 0x08000022},
    };
    // EXPECT rather than ASSERT, so one wrong code does not hide the rows after it.
    for (const Case& c : cases) EXPECT_EQ(write(c.index, c.sub, c.value, c.size), c.code) << c.what;
}

TEST_F(Pdo, TransmissionTypeCountsSyncs) {
    // Type 3 sends at every third SYNC: 9 SYNCs give 3 frames.
    mapTpdo(1, {0x60410010}, 3);
    nmt(0x01);
    take();
    unsigned frames = 0;
    for (int i = 0; i < 9; ++i) {
        sync();
        frames += static_cast<unsigned>(take().size());
    }
    EXPECT_EQ(frames, 3u);
}

TEST_F(Pdo, AcyclicSynchronousSendsOnChangeAtSync) {
    mapTpdo(1, {0x60400010}, 0);
    nmt(0x01);
    sync();
    // The first SYNC after Start sends the value although nothing has changed yet; the second has
    // nothing new to report.
    EXPECT_EQ(take(), std::vector<std::string>{"185#0000"});
    sync();
    EXPECT_TRUE(take().empty());
    ASSERT_EQ(write(0x6040, 0, 0x06, 2), 0u);
    // The change alone sends nothing; it waits for the SYNC below.
    EXPECT_TRUE(take().empty());
    sync();
    EXPECT_EQ(take(), std::vector<std::string>{"185#0600"});
}

TEST_F(Pdo, SyncStartValueWithCounter) {
    // The SYNC counter runs from 1 to 4 and then starts again at 1.
    ASSERT_EQ(write(0x1019, 0, 4, 1), 0u);
    mapTpdo(1, {0x60410010}, 2);
    // mapTpdo left the PDO valid, so it is taken out of use around the change of the SYNC start
    // value.
    ASSERT_EQ(write(0x1800, 1, 0x80000185u, 4), 0u);
    ASSERT_EQ(write(0x1800, 6, 3, 1), 0u);
    ASSERT_EQ(write(0x1800, 1, 0x185, 4), 0u);
    nmt(0x01);
    take();
    std::vector<int> sentAt;
    for (int i = 0; i < 8; ++i) {
        // Indices 0 to 7 give the counters 1, 2, 3, 4, 1, 2, 3, 4. Sending starts at index 2 and
        // goes on at 4 and 6, that is at counters 3, 1 and 3.
        const uint8_t counter = static_cast<uint8_t>(i % 4 + 1);
        char frame[16];
        std::snprintf(frame, sizeof frame, "080#%02X", counter);
        if (!exchange(frame).empty()) sentAt.push_back(counter);
    }
    // First at counter 3, then every second SYNC: 3, 1, 3.
    EXPECT_EQ(sentAt, (std::vector<int>{3, 1, 3}));
}

TEST_F(Pdo, EventTimerPeriod) {
    mapTpdo(1, {0x60640020, 0x606C0020}, 255, 10);
    drive->advance(50);
    EXPECT_TRUE(take().empty()) << "not in Pre-operational";
    nmt(0x01);
    // 100 ms at an event timer of 10 ms gives ten frames, with no SYNC and no change of the
    // objects needed.
    drive->advance(100);
    const auto frames = take();
    EXPECT_EQ(frames.size(), 10u);
    for (const auto& f : frames) EXPECT_EQ(f.substr(0, 4), "185#");
}

TEST_F(Pdo, ChangeDrivenTpdoWithInhibitTime) {
    mapTpdo(1, {0x60400010}, 254, 0, 500);  // 50 ms inhibit
    nmt(0x01);
    // The first frame goes out within this millisecond and starts the inhibit time.
    drive->advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"185#0000"});
    ASSERT_EQ(write(0x6040, 0, 0x06, 2), 0u);
    drive->advance(10);
    EXPECT_TRUE(take().empty()) << "held back by the inhibit time";
    // 10 + 40 ms complete the 50 ms since the first frame, and the change held back until now is
    // sent without another write.
    drive->advance(40);
    EXPECT_EQ(take(), std::vector<std::string>{"185#0600"});
    drive->advance(200);
    EXPECT_TRUE(take().empty()) << "nothing changed";
}

TEST_F(Pdo, RemoteRequestedTpdo) {
    mapTpdo(4, {0x60410010}, 253);
    nmt(0x01);
    take();
    // Type 253 answers remote requests; a SYNC does not set it off.
    sync();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(one("485#R"), "485#4002");
}

TEST_F(Pdo, SynchronousRpdoTakesEffectAtTheNextSync) {
    mapRpdo(1, {0x60810020}, 1);
    nmt(0x01);
    // E8 03 00 00 is 0x000003E8 = 1000. The drive holds it back, so the object still reads its
    // power-on value until the SYNC.
    send("205#E8030000");
    EXPECT_EQ(drive->getU32(0x6081, 0), 655360u);
    sync();
    EXPECT_EQ(drive->getU32(0x6081, 0), 1000u);
    sync();
    EXPECT_EQ(drive->getU32(0x6081, 0), 1000u);
}

TEST_F(Pdo, AsynchronousRpdoTakesEffectAtOnce) {
    mapRpdo(2, {0x00050008, 0x60830020}, 255);  // a dummy byte first
    nmt(0x01);
    // The dummy entry takes up the byte FF without storing it; D0 07 00 00 after it is 2000.
    send("305#FFD0070000");
    EXPECT_EQ(drive->getU32(0x6083, 0), 2000u);
}

TEST_F(Pdo, RpdoOnlyInOperational) {
    mapRpdo(1, {0x60810020}, 255);
    send("205#E8030000");
    EXPECT_EQ(drive->getU32(0x6081, 0), 655360u);
    nmt(0x01);
    // Passes through Operational to Stopped. The value still being 655360 at the end shows that
    // the PDO sent in Pre-operational was not kept and applied at the Start either.
    nmt(0x02);
    send("205#E8030000");
    EXPECT_EQ(drive->getU32(0x6081, 0), 655360u);
}

// Length errors are errors like the others: the error register (generic
// and communication bits) and the error history 0x1003 show them.
TEST_F(Pdo, RpdoLengthErrorsRaiseEmergency) {
    mapRpdo(1, {0x60810020}, 255);
    nmt(0x01);
    // Two bytes arrive where the mapping needs four. 10 82 is error code 0x8210, and 11 sets the
    // generic (0x01) and communication (0x10) bits.
    EXPECT_EQ(exchange("205#E803"), std::vector<std::string>{"085#1082110000000000"});
    EXPECT_EQ(drive->getU32(0x6081, 0), 655360u) << "a short PDO is not used";
    EXPECT_EQ(read(0x1001, 0), 0x11u);
    EXPECT_EQ(read(0x1003, 0), 1u);
    EXPECT_EQ(read(0x1003, 1), 0x8210u);
    // Five bytes for a mapping of four: D0 07 00 00 is used as 2000, the extra 11 is dropped and
    // reported as 0x8220.
    EXPECT_EQ(exchange("205#D007000011"), std::vector<std::string>{"085#2082110000000000"});
    EXPECT_EQ(drive->getU32(0x6081, 0), 2000u) << "the mapped part of a long PDO is used";
    EXPECT_EQ(read(0x1003, 0), 2u);
    EXPECT_EQ(read(0x1003, 1), 0x8220u) << "newest first";
    EXPECT_EQ(read(0x1003, 2), 0x8210u);
    EXPECT_EQ(drive->powerState(), sim::PowerState::SwitchOnDisabled) << "no fault of the power state";
}

// A controlword mapped with the target it starts: the whole PDO is taken
// before the controlword acts, whatever the order of the mapping and
// whether the PDO is taken at once or at the next SYNC.
struct WholePdoCase {
    const char* name;
    bool controlwordFirst;
    uint8_t type;  // 255: at once; 1: at the next SYNC
};

class WholeRpdo : public Pdo, public ::testing::WithParamInterface<WholePdoCase> {
protected:
    // Controlword and target position in the PDO's mapping order.
    std::string frame(uint16_t controlword, int32_t target) const {
        char cw[8], pos[16];
        std::snprintf(cw, sizeof cw, "%02X%02X", controlword & 0xFF, controlword >> 8);
        // Unsigned, so that a negative target splits into plain bytes: -3000 is 0xFFFFF448 and
        // goes out as 48 F4 FF FF. A signed shift would keep the sign, and the top byte would
        // print as eight digits.
        const uint32_t t = static_cast<uint32_t>(target);
        std::snprintf(pos, sizeof pos, "%02X%02X%02X%02X", t & 0xFF, (t >> 8) & 0xFF, (t >> 16) & 0xFF, t >> 24);
        return std::string("205#") + (GetParam().controlwordFirst ? std::string(cw) + pos : std::string(pos) + cw);
    }
    void deliver(const std::string& f) {
        send(f);
        // A synchronous PDO is only stored on arrival; the SYNC makes the drive take it.
        if (GetParam().type != 255) sync();
    }
};

TEST_P(WholeRpdo, ControlwordActsOnTheTargetItCameWith) {
    const bool first = GetParam().controlwordFirst;
    mapRpdo(1, first ? std::vector<uint32_t>{0x60400010, 0x607A0020} : std::vector<uint32_t>{0x607A0020, 0x60400010},
            GetParam().type);
    mode(1);
    nmt(0x01);
    enable();
    // Drops the events of the setup, so that the set-points read at the end come from the PDOs
    // below.
    drive->clearRecord();
    deliver(frame(0x1F, 8000));
    // Takes bit 4 (new set-point) back. The drive acts on its rising edge, so the next 0x1F could
    // not start a move without this.
    deliver(frame(0x0F, 8000));
    // Bit 10 of the statusword (0x0400) is target reached. Waiting for both position and bit makes
    // sure that the first move has ended before the next one is commanded.
    ASSERT_TRUE(runUntil([&] { return drive->position() == 8000 && (drive->statusword() & 0x0400); }, 5000))
        << "at " << drive->position();
    deliver(frame(0x1F, -3000));  // the next move, target and new set-point in one PDO
    ASSERT_TRUE(runUntil([&] { return drive->position() == -3000 && (drive->statusword() & 0x0400); }, 5000))
        << "at " << drive->position();
    std::vector<int64_t> taken;
    for (const auto& e : drive->record())
        if (e.kind == sim::Event::Kind::SetPoint) taken.push_back(e.value);
    // Had the controlword acted before its target was stored, an older target would appear in this
    // list.
    EXPECT_EQ(taken, (std::vector<int64_t>{8000, -3000}));
}

// Both mapping orders with both ways of taking the PDO. The names become part of the test names,
// where GoogleTest accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mappings, WholeRpdo,
                         ::testing::Values(WholePdoCase{"ControlwordFirstAtOnce", true, 255},
                                           WholePdoCase{"TargetFirstAtOnce", false, 255},
                                           WholePdoCase{"ControlwordFirstOnSync", true, 1},
                                           WholePdoCase{"TargetFirstOnSync", false, 1}),
                         [](const ::testing::TestParamInfo<WholePdoCase>& info) { return std::string(info.param.name); });

TEST_F(Pdo, RpdoDeadlineMonitoring) {
    mapRpdo(1, {0x60810020}, 255);
    ASSERT_EQ(write(0x1400, 5, 30, 2), 0u);  // expected at least every 30 ms
    nmt(0x01);
    take();
    drive->advance(200);
    EXPECT_TRUE(take().empty()) << "watching starts with the first PDO";
    for (int i = 0; i < 5; ++i) {
        // The PDOs come exactly 30 ms apart, which still meets the deadline; the 31st millisecond
        // after the last one breaks it.
        send("205#E8030000");
        drive->advance(30);
    }
    EXPECT_TRUE(take().empty());
    drive->advance(1);
    // Error code 0x8250, low byte first.
    EXPECT_EQ(take(), std::vector<std::string>{"085#5082110000000000"});
    drive->advance(200);
    EXPECT_TRUE(take().empty()) << "reported once";
    // A new PDO arms the monitoring again, so the next gap gives one more report.
    send("205#E8030000");
    drive->advance(31);
    EXPECT_EQ(take().size(), 1u) << "and again after the next gap";
}
