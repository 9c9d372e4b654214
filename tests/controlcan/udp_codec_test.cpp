// Decoding of udp wire records that python-can peers, or anything else on
// the group, may send: odd but valid data encodings and records that claim
// more than the datagram holds.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "controlcan/udp_codec.h"

namespace {

using Bytes = std::string;

Bytes str(const std::string& s) { return Bytes(1, char(0xA0 | s.size())) + s; }

// A frame record for 0x080 whose "data" value is given as msgpack bytes.
Bytes recordWithData(const Bytes& data) {
    return Bytes(1, char(0x84)) + str("arbitration_id") + Bytes("\xCC\x80", 2) + str("is_remote_frame") +
           Bytes(1, char(0xC2)) + str("dlc") + Bytes(1, char(0x00)) + str("data") + data;
}

struct EmptyData {
    const char* name;
    Bytes data;
};

TEST(UdpCodecDecode, EveryEncodingOfNoDataIsAnEmptyDataFrame) {
    const std::vector<EmptyData> cases = {
        {"nil", Bytes(1, char(0xC0))},
        {"empty bin", Bytes("\xC4\x00", 2)},
        {"empty str", Bytes(1, char(0xA0))},
        {"empty array", Bytes(1, char(0x90))},
    };
    for (const EmptyData& c : cases) {
        const Bytes wire = recordWithData(c.data);
        standin::BusFrame f;
        f.len = 5;
        ASSERT_TRUE(standin::udpcodec::unpack(wire.data(), wire.size(), f)) << c.name;
        EXPECT_EQ(f.id, 0x080u) << c.name;
        EXPECT_EQ(f.rtr, 0) << c.name;
        EXPECT_EQ(f.len, 0) << c.name;
    }
}

struct Claim {
    const char* name;
    Bytes wire;
};

TEST(UdpCodecDecode, CountsBeyondTheDatagramAreRefused) {
    const std::vector<Claim> cases = {
        {"map of 2^32-1 entries", Bytes("\xDF\xFF\xFF\xFF\xFF", 5) + str("dlc") + Bytes(1, 0)},
        {"map of 65535 entries", Bytes("\xDE\xFF\xFF", 3) + str("dlc") + Bytes(1, 0)},
        {"data array of 2^32-1 bytes", recordWithData(Bytes("\xDD\xFF\xFF\xFF\xFF\x01\x02", 7))},
        {"nested maps", Bytes(40, char(0x81))},
    };
    for (const Claim& c : cases) {
        standin::BusFrame f;
        EXPECT_FALSE(standin::udpcodec::unpack(c.wire.data(), c.wire.size(), f)) << c.name;
    }
}

}  // namespace
