// korbex_blockDownload / korbex_blockUpload through the whole library against
// a simulated drive (node 3) on the virtual bus, with a bulk domain 0x4F00
// sub 1 of up to 64 KiB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "korbex.h"
#include "korbex/ext_sdo.h"
#include "api/client_transfer.h"
#include "sim/drive.h"
#include "support/bus_recorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The expected frames below spell the node out as text: 603# is a request to node 3 and 583# its
// answer. A change of this number must be carried into those strings.
constexpr uint8_t kNode = 3;
// No SimDrive is created for this node, so a request to it gets no answer. It shows up as 609# in
// the expected abort frame.
constexpr uint8_t kSilentNode = 9;
constexpr uint16_t kDomain = 0x4F00;
constexpr int32_t kT = 1000;

// Test data from a fixed seed: the same size gives the same bytes in each run, and a shorter image
// is the beginning of a longer one. image(999) is image(1000) without its last byte.
Bytes image(size_t n) {
    Bytes b(n);
    uint32_t x = 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat after short periods, so the byte is taken from
        // bits 16 to 23. The first x is 0xD3DC167E, which gives 0xDC.
        v = uint8_t(x >> 16);
    }
    return b;
}

// Passed as the user pointer of a transfer. The vector has no lock, and record() only notes a call
// from a foreign thread, so `thread` must be set before the transfer starts or expectRisingTo()
// fails.
struct Progress {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    std::thread::id thread;
    bool otherThread = false;
    static void record(uint32_t done, uint32_t total, void* user) {
        auto* p = static_cast<Progress*>(user);
        if (std::this_thread::get_id() != p->thread) p->otherThread = true;
        p->calls.emplace_back(done, total);
    }
    // Calls rise to (total, total) and never go back.
    void expectRisingTo(uint32_t total) const {
        // Leaves the function when nothing was recorded, because calls.back() below must not run
        // on an empty vector.
        ASSERT_FALSE(calls.empty());
        EXPECT_FALSE(otherThread);
        // Equal neighbours pass, so a report may repeat the same count; only a falling count
        // fails.
        for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first) << i;
        EXPECT_EQ(calls.back(), std::make_pair(total, total));
    }
};

class BlockTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void SetUp() override {
        // A fatal failure here skips the test body but still runs TearDown, where resetting the
        // empty drive pointer does no harm.
        ASSERT_TRUE(initDLL(1000));
        sim::Options o;
        o.domains.push_back({kDomain, 1, 0x10000});
        drive.reset(new sim::SimDrive(kNode, o));
        progress.thread = std::this_thread::get_id();
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: first the drive, then the library. The recorder is
        // a member and outlives both.
        drive.reset();
        freeDLL();
    }

    // The string may contain zero bytes, so it is copied by its iterators over the full length and
    // not as a C string.
    Bytes domain() const {
        const std::string s = drive->getString(kDomain, 1);
        return Bytes(s.begin(), s.end());
    }
    // Commands of the master's requests to the drive.
    std::vector<uint8_t> requestCommands() const {
        // Takes byte 0 of each frame 0x603 since the last bus.clear(). In a block download the
        // segments are included, and their byte 0 is a sequence number instead of a command.
        std::vector<uint8_t> out;
        for (const auto& f : bus.frames())
            if (f.id == 0x600u + kNode) out.push_back(f.data[0]);
        return out;
    }
    // Requests with this command naming the domain (initiates and aborts; a
    // segment of random data hardly ever looks like one).
    size_t count(uint8_t command) const {
        // Adds 1 for each frame 0x603 that begins with the command, the index low byte first and
        // the sub-index. count(0xC6) looks for C6 00 4F 01.
        size_t n = 0;
        for (const auto& f : bus.frames())
            n += f.id == 0x600u + kNode && f.data[0] == command && f.data[1] == uint8_t(kDomain) &&
                 f.data[2] == uint8_t(kDomain >> 8) && f.data[3] == 1;
        return n;
    }

    testbus::BusRecorder bus;
    std::unique_ptr<sim::SimDrive> drive;
    Progress progress;
};

TEST_F(BlockTransfer, ImageOf64KiBWrittenAndReadBackByteExact) {
    // Answers 2 ms late, as over a slow link, so that the caller sees the
    // transfer go by sub-block (on the bare virtual bus it is over before
    // the caller looks again).
    drive->setReplyDelay(std::chrono::milliseconds(2));
    const Bytes data = image(0x10000);
    ASSERT_EQ(korbex_blockDownload(kNode, kDomain, 1, data.data(), uint32_t(data.size()), Progress::record, &progress,
                                   kT),
              1);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_OK);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(domain(), data);
    progress.expectRisingTo(0x10000);
    // 65536 bytes make 9363 segments of 7 bytes, hence 74 sub-blocks. The bound of 10 leaves room
    // for several sub-blocks passing between two reports.
    EXPECT_GT(progress.calls.size(), 10u);  // up to one per sub-block of 127 segments
    EXPECT_EQ(count(0xC6), 1u);             // block initiate with CRC and size
    EXPECT_EQ(count(0x21), 0u);             // never segmented

    // The buffer is 100 bytes longer than the object, so the length has to come from `got` and not
    // from the buffer size.
    Bytes back(0x10000 + 100);
    uint32_t got = 0;
    // A fresh recorder, because the download already ended at (total, total) and the count
    // starting again would look like a fall.
    Progress up;
    up.thread = std::this_thread::get_id();
    ASSERT_EQ(korbex_blockUpload(kNode, kDomain, 1, back.data(), uint32_t(back.size()), &got, Progress::record, &up,
                                 kT),
              1);
    EXPECT_EQ(got, 0x10000u);
    back.resize(got);
    EXPECT_EQ(back, data);
    up.expectRisingTo(0x10000);
    EXPECT_GT(up.calls.size(), 10u);
    EXPECT_EQ(count(0xA4), 1u);  // block upload initiate with CRC
}

TEST_F(BlockTransfer, DriveWithoutBlockTransferGetsTheObjectSegmented) {
    drive->setBlockTransfer(false);
    const Bytes data = image(1000);
    ASSERT_EQ(korbex_blockDownload(kNode, kDomain, 1, data.data(), uint32_t(data.size()), Progress::record, &progress,
                                   kT),
              1);
    EXPECT_EQ(domain(), data);
    // Progress is also reported on the segmented path and ends at the full size.
    progress.expectRisingTo(1000);
    EXPECT_EQ(count(0xC6), 1u);  // tried block first
    EXPECT_EQ(count(0x21), 1u);  // then segmented

    Bytes back(2000);
    uint32_t got = 0;
    ASSERT_EQ(korbex_blockUpload(kNode, kDomain, 1, back.data(), uint32_t(back.size()), &got, nullptr, nullptr, kT), 1);
    back.resize(got);
    EXPECT_EQ(back, data);
    // 0x40 is the ordinary upload initiate, so the read fell back to a segmented transfer as well.
    EXPECT_EQ(count(0x40), 1u);
}

TEST_F(BlockTransfer, LostSegmentIsSentAgainInBothDirections) {
    const Bytes data = image(1000);  // 143 segments, two sub-blocks
    drive->loseBlockSegment(5);
    ASSERT_EQ(korbex_blockDownload(kNode, kDomain, 1, data.data(), uint32_t(data.size()), nullptr, nullptr, kT), 1);
    EXPECT_EQ(domain(), data);
    // The drive took 1 to 4 of the first sub-block: 5 and on went again.
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return testbus::toCandump(f) == "583#A2047F0000000000"; }));
    // One initiate, the 127 segments of the first sub-block, segments 5 to 143 (139 of them) and
    // one end request: 268 frames.
    EXPECT_EQ(requestCommands().size(), 1 + 127 + (143 - 4) + 1u);

    // Removes the download's frames, so that the confirmation awaited on 603 can only come from
    // the upload.
    bus.clear();
    drive->loseBlockSegment(5);
    Bytes back(1000);
    uint32_t got = 0;
    ASSERT_EQ(korbex_blockUpload(kNode, kDomain, 1, back.data(), uint32_t(back.size()), &got, nullptr, nullptr, kT), 1);
    EXPECT_EQ(back, data);
    // In an upload the master confirms the segments, so the same "4 received, 127 next" now
    // travels from the master to the drive.
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return testbus::toCandump(f) == "603#A2047F0000000000"; }));
}

TEST_F(BlockTransfer, CrcMismatchIsAbortedInBothDirections) {
    const Bytes data = image(1000);
    ASSERT_EQ(korbex_blockDownload(kNode, kDomain, 1, data.data(), uint32_t(data.size()), nullptr, nullptr, kT), 1);
    // Switched on only after a good download, so that the domain holds known data to compare with
    // after the refused one.
    drive->setBlockCrcFault(true);

    const Bytes other = image(999);
    EXPECT_EQ(korbex_blockDownload(kNode, kDomain, 1, other.data(), uint32_t(other.size()), nullptr, nullptr, kT), 0);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_ABORTED);
    EXPECT_EQ(korbex_sdoLastAbortCode(), 0x05040004u);
    EXPECT_EQ(domain(), data);  // not stored

    // The filler 0xEE makes it visible if any part of the rejected data reaches the caller's
    // buffer.
    Bytes back(1000, 0xEE);
    uint32_t got = 77;
    EXPECT_EQ(korbex_blockUpload(kNode, kDomain, 1, back.data(), uint32_t(back.size()), &got, nullptr, nullptr, kT), 0);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_ABORTED);
    EXPECT_EQ(korbex_sdoLastAbortCode(), 0x05040004u);
    EXPECT_EQ(getLastError(), 4);
    EXPECT_EQ(back, Bytes(1000, 0xEE));  // nothing handed out
    // 80 is the abort command, followed by index 0x4F00 and sub 1. The code 0x05040004 goes low
    // byte first as 04 00 04 05.
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return testbus::toCandump(f) == "603#80004F0104000405"; }));
}

TEST_F(BlockTransfer, RefusedWriteReportsTheDrivesAbortCode) {
    const uint32_t value = 1;
    // 0x1000 is the device type, which is read-only; abort code 0x06010002 stands for a write to
    // such an object.
    EXPECT_EQ(korbex_blockDownload(kNode, 0x1000, 0, &value, 4, nullptr, nullptr, kT), 0);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_ABORTED);
    EXPECT_EQ(korbex_sdoLastAbortCode(), 0x06010002u);
    EXPECT_EQ(getLastError(), 5);
    // The line is free again.
    const Bytes data = image(100);
    EXPECT_EQ(korbex_blockDownload(kNode, kDomain, 1, data.data(), 100, nullptr, nullptr, kT), 1);
}

// The drive announces the size in its answer to the initiate request: an
// object larger than the buffer is refused there, before the start request.
TEST_F(BlockTransfer, UploadLargerThanTheBufferIsRefusedBeforeItStarts) {
    const Bytes data = image(5000);
    ASSERT_EQ(korbex_blockDownload(kNode, kDomain, 1, data.data(), uint32_t(data.size()), nullptr, nullptr, kT), 1);
    bus.clear();
    // One byte short of the 5000 stored, the tightest case that has to be refused.
    Bytes back(4999, 0xEE);
    uint32_t got = 77;
    EXPECT_EQ(korbex_blockUpload(kNode, kDomain, 1, back.data(), uint32_t(back.size()), &got, nullptr, nullptr, kT), 0);
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_BUFFER_TOO_SMALL);
    EXPECT_EQ(getLastError(), 4);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(back, Bytes(4999, 0xEE));
    // Must come before the check of the commands: once the abort has been recorded, the initiate
    // before it has been too.
    ASSERT_TRUE(bus.waitFor([](const standin::BusFrame& f) { return testbus::toCandump(f) == "603#80004F0105000405"; }));
    EXPECT_EQ(requestCommands(), (std::vector<uint8_t>{0xA4, 0x80})) << "initiate, abort: no start request";
    // The line is free again.
    back.resize(5000);
    EXPECT_EQ(korbex_blockUpload(kNode, kDomain, 1, back.data(), uint32_t(back.size()), &got, nullptr, nullptr, kT), 1);
    EXPECT_EQ(back, data);
}

TEST_F(BlockTransfer, SilentNodeTimesOutAndIsToldSo) {
    const Bytes data = image(100);
    const auto start = Clock::now();
    EXPECT_EQ(korbex_blockDownload(kSilentNode, kDomain, 1, data.data(), 100, nullptr, nullptr, 100), 0);
    // A wide limit over the time-out of 100, so that a loaded machine does not fail the test while
    // a hang still does.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_TIMEOUT);
    // Nobody sent an abort, so no abort code is reported, although the master itself sends
    // 0x05040000 to the node.
    EXPECT_EQ(korbex_sdoLastAbortCode(), 0u);
    EXPECT_TRUE(bus.waitFor([](const standin::BusFrame& f) {
        return testbus::toCandump(f) == "609#80004F0100000405";
    }));
}

TEST_F(BlockTransfer, BadArgumentsSendNothing) {
    // Only 8 bytes, while one case below claims 0x20001. The size has to be refused before any
    // data is read.
    uint8_t buf[8] = {};
    struct Case {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"node 0", [&] { return korbex_blockDownload(0, kDomain, 1, buf, 8, nullptr, nullptr, kT); }},
        {"node 128", [&] { return korbex_blockUpload(128, kDomain, 1, buf, 8, nullptr, nullptr, nullptr, kT); }},
        {"negative time-out", [&] { return korbex_blockDownload(kNode, kDomain, 1, buf, 8, nullptr, nullptr, -1); }},
        {"no data", [&] { return korbex_blockDownload(kNode, kDomain, 1, nullptr, 8, nullptr, nullptr, kT); }},
        {"no buffer", [&] { return korbex_blockUpload(kNode, kDomain, 1, nullptr, 8, nullptr, nullptr, nullptr, kT); }},
        {"beyond 128 KiB", [&] { return korbex_blockDownload(kNode, kDomain, 1, buf, 0x20001, nullptr, nullptr, kT); }},
    };
    for (const Case& c : cases) {
        // Resets the stored result, so that a case cannot pass on the BAD_ARGUMENT left by the one
        // before it.
        recordSdoOutcome(KORBEX_SDO_OK);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_BAD_ARGUMENT) << c.what;
    }
    // The absence of a frame cannot be waited for, so a wrongly sent request gets this time to
    // reach the recorder.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(requestCommands().empty());
}

}  // namespace
