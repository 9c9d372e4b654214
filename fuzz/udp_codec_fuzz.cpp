// Fuzz target: decoding a udp datagram of the stand-in's bus (a msgpack
// map in python-can's udp_multicast format). A record taken as a frame
// must be a classic CAN frame, and packing it again must decode to the
// same frame.
#include <cstring>
#include <string>

#include "controlcan/udp_codec.h"
#include "fuzz/fuzz_input.h"

namespace {

[[noreturn]] void fail(const char* what, unsigned long detail = 0) { fuzz::fail("udp codec", what, detail); }

bool same(const standin::BusFrame& a, const standin::BusFrame& b) {
    if (a.id != b.id || a.rtr != b.rtr || a.ext != b.ext || a.len != b.len) return false;
    return a.rtr || std::memcmp(a.data, b.data, a.len) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    standin::BusFrame f;
    if (!standin::udpcodec::unpack(reinterpret_cast<const char*>(data), size, f)) return 0;
    if (f.len > 8) fail("length above 8", f.len);
    if (f.rtr > 1 || f.ext > 1) fail("flag not 0 or 1");
    if (f.id > (f.ext ? 0x1FFFFFFFu : 0x7FFu)) fail("identifier out of range", f.id);
    const std::string again = standin::udpcodec::pack(f, 1.5);
    standin::BusFrame g;
    if (!standin::udpcodec::unpack(again.data(), again.size(), g)) fail("packed frame not decoded");
    if (!same(f, g)) fail("frame changed on the way through pack");
    return 0;
}
