// CiA 301 SDO client conformance of the master: its requests to node 5
// (0x605) and what it makes of raw answers (0x585), frame by frame on the
// deterministic port, with the result its starter then reads.
#include <numeric>
#include "canopen/sdo_block_client.h"
#include "sdo_peers.h"

namespace {

using namespace sdoconf;

constexpr uint8_t NODE = 5;

// How a row's transfer is started.
struct Start {
    bool block;          // a block upload, else an expedited or segmented one
    uint8_t typeCode;    // what the starter asks for (segmented start)
    uint32_t capacity;   // the starter's buffer (0: 64 bytes)
    uint16_t index;
    uint8_t sub;
};

Start read(uint8_t typeCode, uint16_t index, uint8_t sub, uint32_t room = 0) {
    return Start{false, typeCode, room, index, sub};
}
Start blockUpload(uint32_t capacity) { return Start{true, 0, capacity, 0x2000, 1}; }

struct Step {
    std::string in;  // the server's answer (data)
    Data out;        // the client's frames it brings
};

struct Row {
    const char* name;
    Start start;
    Data request;         // the client's first frame(s)
    std::vector<Step> steps;
    uint8_t state;        // result: 0x01 finished, 0x85 aborted here
    uint32_t abortCode;   // the abort it sent (0x85)
    std::string bytes;    // hex of the data received (0x01)
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // ---- a segmented upload must bring the size it announced -----------------
        {"SegmentedUploadEndingBeforeItsSize", read(TC_VISIBLE_STRING, 0x1008, 0), {"4008100000000000"},
         {{"410810000A000000", {"6000000000000000"}},
          {"0153747261766F6E", {abortData(0x1008, 0, LENGTH_MISMATCH)}}},
         SDO_ABORTED_LOCALLY, LENGTH_MISMATCH, ""},
        {"SegmentedUploadOfItsSize", read(TC_VISIBLE_STRING, 0x1008, 0), {"4008100000000000"},
         {{"410810000A000000", {"6000000000000000"}}, {"0053747261766F6E", {"7000000000000000"}},
          {"1920536500000000", {}}},
         SDO_FINISHED, 0, "53747261766F6E205365"},
        {"SegmentedUploadBeyondItsSize", read(TC_VISIBLE_STRING, 0x1008, 0), {"4008100000000000"},
         {{"4108100004000000", {"6000000000000000"}},
          {"0153747261766F6E", {abortData(0x1008, 0, TOO_HIGH)}}},
         SDO_ABORTED_LOCALLY, TOO_HIGH, ""},
        {"SegmentedUploadAnnouncingMoreThanALineHolds", read(TC_VISIBLE_STRING, 0x1008, 0), {"4008100000000000"},
         {{"4108100001000200", {abortData(0x1008, 0, OUT_OF_MEMORY)}}},
         SDO_ABORTED_LOCALLY, OUT_OF_MEMORY, ""},

        // ---- expedited uploads: the n bits count only with the size bit ------------
        {"ExpeditedWithoutSizeGivesTheTypesTwoBytes", read(TC_UNSIGNED16, 0x1017, 0), {"4017100000000000"},
         {{"4217100034120000", {}}}, SDO_FINISHED, 0, "3412"},
        {"ExpeditedWithoutSizeGivesTheTypesByte", read(TC_INTEGER8, 0x6060, 0), {"4060600000000000"},
         {{"4260600001000000", {}}}, SDO_FINISHED, 0, "01"},
        {"ExpeditedWithoutSizeIgnoresTheNBits", read(TC_UNSIGNED32, 0x6081, 0), {"4081600000000000"},
         {{"4E81600078563412", {}}}, SDO_FINISHED, 0, "78563412"},
        {"ExpeditedWithoutSizeOfATextGivesFourBytes", read(TC_VISIBLE_STRING, 0x1009, 0), {"4009100000000000"},
         {{"4A09100031000000", {}}}, SDO_FINISHED, 0, "31000000"},
        // A starter that names no type of fixed size gets what its buffer holds.
        {"ExpeditedWithoutSizeOfNoTypeFillsTheBuffer", read(0, 0x6040, 0, 2), {"4040600000000000"},
         {{"4240600006000000", {}}}, SDO_FINISHED, 0, "0600"},
        {"ExpeditedWithSizeTooLargeForTheBuffer", read(0, 0x6040, 0, 2), {"4040600000000000"},
         {{"4340600006000000", {}}}, SDO_BUFFER_TOO_SMALL, 0, ""},
        {"ExpeditedWithSizeGivesTheIndicatedBytes", read(TC_UNSIGNED32, 0x6081, 0), {"4081600000000000"},
         {{"4F81600078563412", {}}}, SDO_FINISHED, 0, "78"},

        // ---- block uploads ---------------------------------------------------------
        {"BlockUploadKnownTooLargeIsRefusedBeforeItStarts", blockUpload(10), {"A40020017F000000"},
         {{"C600200114000000", {abortData(0x2000, 1, OUT_OF_MEMORY)}}},
         SDO_ABORTED_LOCALLY, OUT_OF_MEMORY, ""},
        {"BlockUploadOfTheBuffersSize", blockUpload(9), {"A40020017F000000"},
         {{"C200200109000000", {"A300000000000000"}}, {"0101020304050607", {}},
          {"8208090000000000", {"A2027F0000000000"}}, {"D500000000000000", {"A100000000000000"}}},
         SDO_FINISHED, 0, "010203040506070809"},
        {"UnannouncedBlockUploadGrowingBeyondTheBuffer", blockUpload(10), {"A40020017F000000"},
         {{"C000200100000000", {"A300000000000000"}}, {"0101020304050607", {}},
          {"0208090A0B0C0D0E", {abortData(0x2000, 1, OUT_OF_MEMORY)}}},
         SDO_ABORTED_LOCALLY, OUT_OF_MEMORY, ""},
        {"BlockUploadEndingBeforeItsSize", blockUpload(64), {"A40020017F000000"},
         {{"C200200114000000", {"A300000000000000"}}, {"0101020304050607", {}},
          {"8208090A0B0C0D0E", {"A2027F0000000000"}},
          {"C500000000000000", {abortData(0x2000, 1, LENGTH_MISMATCH)}}},
         SDO_ABORTED_LOCALLY, LENGTH_MISMATCH, ""},
        {"BlockSegmentBeyondItsSize", blockUpload(64), {"A40020017F000000"},
         {{"C200200108000000", {"A300000000000000"}}, {"0101020304050607", {}},
          {"0208090A0B0C0D0E", {abortData(0x2000, 1, TOO_HIGH)}}},
         SDO_ABORTED_LOCALLY, TOO_HIGH, ""},
        // A server without block transfer answering as to a plain upload request.
        {"BlockUploadAnsweredExpedited", blockUpload(64), {"A40020017F000000"},
         {{"4300200178563412", {}}}, SDO_FINISHED, 0, "78563412"},
        {"BlockUploadAnsweredSegmented", blockUpload(64), {"A40020017F000000"},
         {{"4100200109000000", {"6000000000000000"}}, {"0001020304050607", {"7000000000000000"}},
          {"1B08090000000000", {}}},
         SDO_FINISHED, 0, "010203040506070809"},
        {"BlockUploadAnsweredSegmentedTooLargeForTheBuffer", blockUpload(8), {"A40020017F000000"},
         {{"4100200109000000", {abortData(0x2000, 1, OUT_OF_MEMORY)}}},
         SDO_ABORTED_LOCALLY, OUT_OF_MEMORY, ""},
        {"BlockUploadRefusedGoesOnSegmented", blockUpload(64), {"A40020017F000000"},
         {{"8000200101000405", {"4000200100000000"}}, {"4300200178563412", {}}},
         SDO_FINISHED, 0, "78563412"},
    };
    return table;
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

class ClientTest : public ::testing::Test {
protected:
    MasterNode* const master = &TestMaster;

    // The master's client channel pointed at NODE.
    void SetUp() override {
        startMaster(master);
        const uint32_t toServer = 0x600u + NODE, toClient = 0x580u + NODE;
        const uint8_t node = NODE;
        StackLock lock;
        for (const auto& e : {std::make_pair(uint8_t(1), static_cast<const void*>(&toServer)),
                              std::make_pair(uint8_t(2), static_cast<const void*>(&toClient))}) {
            uint32_t size = 4;
            ASSERT_EQ(writeEntry(master, 0x1280, e.first, e.second, &size, false), 0u);
        }
        uint32_t size = 1;
        ASSERT_EQ(writeEntry(master, 0x1280, 3, &node, &size, false), 0u);
    }

    // The client's frames since the last call.
    static Data requests() {
        Data out;
        for (const CanFrame& f : fakeport::sent())
            if (f.cobId == 0x600 + NODE) out.push_back(dataOf(fakeport::toCandump(f)));
        fakeport::clearSent();
        return out;
    }

    Data answer(const std::string& data) {
        fakeport::clearSent();
        fakeport::receive(master, "585#" + data);
        return requests();
    }

    void start(const Start& s) {
        StackLock lock;
        if (s.block)
            ASSERT_EQ(startSdoBlockUpload(master, NODE, s.index, s.sub, &ticket, s.capacity), 0);
        else
            ASSERT_EQ(startSdoReadTicket(master, NODE, s.index, s.sub, s.typeCode, &ticket), 0);
    }

    // State, abort code and data of the transfer as its starter reads them.
    void result(const Start& s, uint8_t* state, uint32_t* abortCode, std::string* bytes) {
        uint8_t buf[64];
        uint32_t size = s.capacity ? s.capacity : sizeof buf;
        StackLock lock;
        if (s.block) {
            const SdoClientStatus st = sdoClientStatus(master, ticket);
            *state = st.state;
            *abortCode = st.state == SDO_FINISHED ? 0 : st.abortCode;
            if (st.state == SDO_FINISHED && takeSdoClientData(master, ticket, buf, &size)) *bytes = hex(buf, size);
        } else {
            *state = getSdoTicketReadResult(master, ticket, buf, &size, abortCode);
            if (*state == SDO_FINISHED) *bytes = hex(buf, size);
        }
    }

    SdoTicket ticket;
};

class SdoClientConformance : public ClientTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SdoClientConformance, TakesWhatCiA301AllowsAndAbortsTheRest) {
    const Row& row = GetParam();
    start(row.start);
    EXPECT_EQ(requests(), row.request);
    for (size_t i = 0; i < row.steps.size(); ++i)
        EXPECT_EQ(answer(row.steps[i].in), row.steps[i].out) << "step " << i << ": " << row.steps[i].in;
    uint8_t state = 0;
    uint32_t abortCode = 0;
    std::string bytes;
    result(row.start, &state, &abortCode, &bytes);
    EXPECT_EQ(state, row.state);
    EXPECT_EQ(abortCode, row.abortCode);
    EXPECT_EQ(bytes, row.bytes);
}

INSTANTIATE_TEST_SUITE_P(Sdo, SdoClientConformance, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// After its own abort of a block upload the client stays silent while the
// server's sub-block goes on arriving: no abort answers a frame of a transfer
// that is over.
TEST_F(ClientTest, SegmentsAfterItsOwnAbortOfABlockUploadGetNoAnswer) {
    const Start s = blockUpload(64);
    start(s);
    requests();
    ASSERT_EQ(answer("C600200108000000"), Data{"A300000000000000"});
    ASSERT_EQ(answer("0101020304050607"), Data{});
    ASSERT_EQ(answer("0208090A0B0C0D0E"), Data{abortData(0x2000, 1, TOO_HIGH)});
    for (unsigned q = 3; q <= 127; ++q) {
        char seg[17];
        std::snprintf(seg, sizeof seg, "%02X01020304050607", q == 127 ? 0xFF : q);
        EXPECT_EQ(answer(seg), Data{}) << "segment " << q;
    }
    EXPECT_EQ(answer("C100000000000000"), Data{}) << "the end request";
    // The starter closes the line; the rest of the sub-block finds no transfer either.
    {
        StackLock lock;
        closeSdoClientLine(master, ticket, 0);
    }
    EXPECT_EQ(requests(), Data{});
    EXPECT_EQ(answer("8308090A0B0C0D0E"), Data{});
    EXPECT_EQ(answer("4300100092010204"), Data{}) << "an answer to no request";
}

}  // namespace
