// Whatever arrives from the bus, the drive stays sound and keeps answering.
#include <random>
#include "sim_fixture.h"

using simtest::Detached;

class Robustness : public Detached {};

TEST_F(Robustness, RandomFramesThenStillAnswers) {
    sim::Options o;
    o.recordLimit = 1000;
    make(o);
    std::mt19937 rng(7);
    // Frames aimed at the drive's own identifiers, with random content.
    const uint32_t ids[] = {0x000, 0x080, 0x085, 0x185, 0x205, 0x305, 0x405, 0x505, 0x605, 0x705};
    for (int i = 0; i < 200000; ++i) {
        standin::BusFrame f;
        f.id = ids[rng() % 10];
        f.rtr = rng() % 16 == 0;
        f.len = static_cast<uint8_t>(rng() % 10);  // also invalid lengths
        for (auto& b : f.data) b = static_cast<uint8_t>(rng());
        drive->receive(f);
        if (i % 100 == 0) drive->advance(1);
        sent.clear();
    }
    EXPECT_LE(drive->record().size(), 1000u);
    // Back to a known state; it still works.
    drive->powerCycle();
    nmt(0x80);
    EXPECT_EQ(drive->nmtState(), sim::NmtState::PreOperational);
    EXPECT_EQ(read(0x1000, 0), 0x04020192u);
    EXPECT_EQ(one("605#4008100000000000"), "585#4108100014000000");
}

TEST_F(Robustness, OversizedDomainDownloadIsRefused) {
    EXPECT_EQ(one("605#21501F0100100100"), "585#80501F0112000706");  // 69632 bytes announced
    EXPECT_EQ(one("605#20501F0100000000"), "585#60501F0100000000");  // size not announced
    unsigned segments = 0;
    std::string last;
    for (int i = 0; i < 1000 && last.rfind("585#80", 0) != 0; ++i, ++segments)
        last = one(i % 2 ? "605#1011111111111111" : "605#0011111111111111");
    EXPECT_EQ(last, "585#80501F0112000706") << "stops at its limit";
    EXPECT_LT(segments, 1000u);
}
