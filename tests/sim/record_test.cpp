// The drive's record and the candump text it uses.
#include <thread>
#include "sim_fixture.h"

using simtest::Detached;

TEST(Candump, RoundTripAndRejects) {
    for (const char* text : {"601#4000100000000000", "701#R", "701#R1", "080#", "12345678#01", "7FF#0102030405060708"}) {
        standin::BusFrame f;
        ASSERT_TRUE(sim::fromCandump(text, f)) << text;
        EXPECT_EQ(sim::toCandump(f), text);
    }
    standin::BusFrame f;
    EXPECT_TRUE(sim::fromCandump("601#40.00.10.00", f));
    EXPECT_EQ(f.len, 4);
    for (const char* bad : {"", "#00", "601", "601#0", "601#GG", "800#00", "601#000000000000000000", "X01#00",
                            "123456789#00", "20000004#0004000000000000"}) {
        EXPECT_FALSE(sim::fromCandump(bad, f)) << bad;
    }
}

class Record : public Detached {};

TEST_F(Record, FramesStatesAndSetPointsWithTimes) {
    drive->clearRecord();
    drive->advance(10);
    send("000#0105");
    ASSERT_EQ(write(0x6060, 0, 1, 1), 0u);
    enable();
    drive->advance(5);
    ASSERT_EQ(write(0x607A, 0, 1234, 4), 0u);
    controlword(0x1F);
    const auto rec = drive->record();
    auto find = [&](sim::Event::Kind kind, const std::string& text) {
        return std::find_if(rec.begin(), rec.end(), [&](const sim::Event& e) { return e.kind == kind && e.text == text; });
    };
    const auto nmt = find(sim::Event::Kind::Received, "000#0105");
    ASSERT_NE(nmt, rec.end());
    EXPECT_EQ(nmt->timeUs, 10000u);
    EXPECT_NE(find(sim::Event::Kind::Nmt, "Operational"), rec.end());
    const auto enabled = find(sim::Event::Kind::Power, "Operation enabled");
    ASSERT_NE(enabled, rec.end());
    EXPECT_EQ(enabled->value, static_cast<int64_t>(sim::PowerState::OperationEnabled));
    EXPECT_NE(find(sim::Event::Kind::Sent, "585#6040600000000000"), rec.end());
    const auto sp = std::find_if(rec.begin(), rec.end(), [](const sim::Event& e) { return e.kind == sim::Event::Kind::SetPoint; });
    ASSERT_NE(sp, rec.end());
    EXPECT_EQ(sp->value, 1234);
    EXPECT_EQ(sp->timeUs, 15000u);
    EXPECT_NE(sp->describe().find("607A.0 = 1234"), std::string::npos) << sp->describe();
    EXPECT_NE(nmt->describe().find("rx 000#0105"), std::string::npos) << nmt->describe();
    EXPECT_FALSE(drive->takeRecord().empty());
    EXPECT_TRUE(drive->record().empty());
}

// A record at its limit drops its oldest event for each new one: a waiting
// reader still sees every new event once.
TEST_F(Record, WaitForSeesNewEventsWhileTheFullRecordDropsOldOnes) {
    sim::Options o;
    o.recordLimit = 4;
    make(o);
    for (int i = 0; i < 8; ++i) send("000#0205");  // NMT Stop, again and again: fills the record
    ASSERT_EQ(drive->record().size(), 4u);
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the wait begin on a full record
        for (int i = 0; i < 3; ++i) send("000#0205");
        send("000#0105");
    });
    unsigned stops = 0;
    const bool found = drive->waitFor([&stops](const sim::Event& e) {
        if (e.text == "000#0205") ++stops;
        return e.text == "000#0105";
    });
    later.join();
    EXPECT_TRUE(found);
    EXPECT_LE(stops, 7u);  // the four kept before the wait and the three after, none twice
    const auto rec = drive->record();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[2].text, "000#0105");
    EXPECT_EQ(rec[2].kind, sim::Event::Kind::Received);
    EXPECT_EQ(rec[3].text, "Operational");
}

// At its limit the record holds the newest events in order, also once it
// has wrapped and been cleared.
TEST_F(Record, FullRecordKeepsTheNewestInOrderAcrossClears) {
    sim::Options o;
    o.recordLimit = 3;
    make(o);
    drive->clearRecord();
    const auto texts = [this] {
        std::vector<std::string> out;
        for (const auto& e : drive->record()) out.push_back(e.text);
        return out;
    };
    for (const char* f : {"7F1#01", "7F1#02", "7F1#03", "7F1#04", "7F1#05"}) send(f);
    EXPECT_EQ(texts(), (std::vector<std::string>{"7F1#03", "7F1#04", "7F1#05"}));
    drive->clearRecord();
    send("7F1#06");
    send("7F1#07");
    EXPECT_EQ(texts(), (std::vector<std::string>{"7F1#06", "7F1#07"}));
    send("7F1#08");
    send("7F1#09");
    EXPECT_EQ(texts(), (std::vector<std::string>{"7F1#07", "7F1#08", "7F1#09"}));
}

// Drives that leave the record's size to the simulator share one budget:
// one drive keeps 50000 events, a network of 127 a small part each, and the
// share grows back as drives leave. A drive that names its limit keeps it.
TEST(SharedRecord, NetworkOfDrivesSharesOneBudget) {
    auto fill = [](sim::SimDrive& d, int n) {
        standin::BusFrame f;
        f.id = 0x7F1;
        f.len = 1;
        for (int i = 0; i < n; ++i) d.receive(f);
    };
    std::vector<std::unique_ptr<sim::SimDrive>> drives;
    sim::Options named;
    named.recordLimit = 30000;
    sim::SimDrive own(126, named, [](const standin::BusFrame&) {});
    drives.emplace_back(new sim::SimDrive(1, sim::Options{}, [](const standin::BusFrame&) {}));
    EXPECT_EQ(sim::sharedRecordLimit(), 50000u);
    fill(*drives[0], 60000);
    EXPECT_EQ(drives[0]->record().size(), 50000u);
    for (uint8_t id = 2; id <= 127; ++id) drives.emplace_back(new sim::SimDrive(id, sim::Options{}, [](const standin::BusFrame&) {}));
    const size_t share = sim::sharedRecordLimit();
    EXPECT_LE(share * drives.size(), 200000u + 1000u * drives.size());
    EXPECT_LT(share, 2000u);
    fill(*drives[0], 1);
    EXPECT_EQ(drives[0]->record().size(), share) << "the full record gave back what it held beyond its share";
    for (auto& d : drives) fill(*d, 5000);
    for (auto& d : drives) EXPECT_EQ(d->record().size(), share);
    fill(own, 40000);
    EXPECT_EQ(own.record().size(), 30000u) << "its own limit, whatever the others";
    // The newest kept, in order.
    const auto rec = drives[5]->record();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back().text, "7F1#00");
    drives.resize(2);
    EXPECT_EQ(sim::sharedRecordLimit(), 50000u);
    fill(*drives[1], 60000);
    EXPECT_EQ(drives[1]->record().size(), 50000u);
}
