// Arguments of every blocking SDO export checked before anything is sent:
// node ids outside 1 to 127 and negative time-outs fail with the specified
// failure value and LastError, and no frame goes on the bus. The whole
// library on the virtual bus, watched by a recorder; no drive answers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/remote_accessors.h"
#include "controlcan/standin.h"
#include "korbex.h"
#include "korbex/ext_sdo.h"
#include "support/bus_recorder.h"

namespace {

// One export called with a node id and a time-out: true when it returned
// its failure value (0, or an empty text).
struct Call {
    std::string name;
    bool write;  // LastError 5 on failure, else 4
    std::function<bool(uint8_t node, int32_t timeoutMs)> fails;
};

template <class R>
bool zero(R r) {
    return r == R{};
}
bool empty(const char* text) { return text && text[0] == '\0'; }

const std::vector<Call>& calls() {
    static const std::vector<Call> table = [] {
        std::vector<Call> t;
        static uint8_t buf[8];
        t.push_back({"readSDO", false, [](uint8_t n, int32_t ms) { return zero(readSDO(n, 0x1000, 0, 0x07, buf, 4, ms)); }});
        t.push_back({"writeSDO", true, [](uint8_t n, int32_t ms) { return zero(writeSDO(n, 0x6040, 0, 0x06, buf, 2, ms)); }});
        t.push_back({"korbex_readSDO", false, [](uint8_t n, int32_t ms) {
                         uint32_t got = 99;
                         return zero(korbex_readSDO(n, 0x1000, 0, buf, 4, &got, ms)) && got == 0;
                     }});
        t.push_back({"korbex_blockDownload", true, [](uint8_t n, int32_t ms) {
                         return zero(korbex_blockDownload(n, 0x2000, 1, buf, 8, nullptr, nullptr, ms));
                     }});
        t.push_back({"korbex_blockUpload", false, [](uint8_t n, int32_t ms) {
                         uint32_t got = 99;
                         return zero(korbex_blockUpload(n, 0x2000, 1, buf, 8, &got, nullptr, nullptr, ms)) && got == 0;
                     }});
        // Every named accessor, from the binding table of the library itself.
        constexpr uint16_t N = 1;
        constexpr uint8_t S = 1;
#define GET_ROW(stem, args) t.push_back({"get" #stem, false, [](uint8_t node, int32_t ms) { return zero(get##stem args); }});
#define SET_ROW(stem, args) t.push_back({"set" #stem, true, [](uint8_t node, int32_t ms) { return zero(set##stem args); }});
#define KX_PLAIN_GET(stem, type) GET_ROW(stem, (node, ms))
#define KX_PLAIN_SET(stem, type) SET_ROW(stem, (node, KX_VT_##type{1}, ms))
#define KX_PLAIN_GET_SET(stem, type) KX_PLAIN_GET(stem, type) KX_PLAIN_SET(stem, type)
#define KX_PLAIN(stem, index, sub, type, access) KX_PLAIN_##access(stem, type)
#define KX_NUMBERED(stem, base, sub, type) GET_ROW(stem, (node, N, ms)) SET_ROW(stem, (node, N, KX_VT_##type{1}, ms))
#define KX_SUBINDEX(stem, index, type) GET_ROW(stem, (node, S, ms)) SET_ROW(stem, (node, S, KX_VT_##type{1}, ms))
#define KX_NUMBERED_SUBINDEX(stem, base, type) \
    GET_ROW(stem, (node, N, S, ms)) SET_ROW(stem, (node, N, S, KX_VT_##type{1}, ms))
#define KX_FLAG(stem, index, sub, bit, readType) GET_ROW(stem, (node, ms)) SET_ROW(stem, (node, 1, ms))
#define KX_TEXT(stem, index, sub) \
    t.push_back({"get" #stem, false, [](uint8_t node, int32_t ms) { return empty(get##stem(node, ms)); }});
#include "api/remote_accessors.def"
#undef GET_ROW
#undef SET_ROW
#undef KX_PLAIN_GET
#undef KX_PLAIN_SET
#undef KX_PLAIN_GET_SET
        // The accessors written by hand.
        t.push_back({"getFluxWeakenEnable", false, [](uint8_t n, int32_t ms) { return zero(getFluxWeakenEnable(n, ms)); }});
        t.push_back({"getRetryEnable", false, [](uint8_t n, int32_t ms) { return zero(getRetryEnable(n, ms)); }});
        t.push_back({"setInternalActualPos", true, [](uint8_t n, int32_t ms) { return zero(setInternalActualPos(n, 1.5f, ms)); }});
        for (int32_t selector : {1, 2, 3}) {
            t.push_back({"getNotchFilterEnable", false,
                         [selector](uint8_t n, int32_t ms) { return zero(getNotchFilterEnable(n, selector, ms)); }});
            t.push_back({"setNotchFilterEnable", true,
                         [selector](uint8_t n, int32_t ms) { return zero(setNotchFilterEnable(n, selector, 1, ms)); }});
        }
        t.push_back({"getIOPolarity", false, [](uint8_t n, int32_t ms) { return zero(getIOPolarity(n, 1, ms)); }});
        t.push_back({"setIOPolarity", true, [](uint8_t n, int32_t ms) { return zero(setIOPolarity(n, 1, 1, ms)); }});
        return t;
    }();
    return table;
}

struct BadArguments {
    uint8_t node;
    int32_t timeoutMs;
};

// The node ids no slave can have (the master's 0; above 127 the request and
// answer identifiers are other nodes'), and time-outs below 0 for a node that
// could exist.
const BadArguments kBad[] = {{0, 20}, {128, 20}, {200, 20}, {255, 20}, {1, -1}, {1, INT32_MIN}};

class SdoArguments : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void SetUp() override {
        ASSERT_TRUE(initDLL(1000));
        ASSERT_TRUE(bus.waitForId(0x700));  // the master's boot-up ends start-up
        bus.clear();
    }
    void TearDown() override { freeDLL(); }
    testbus::BusRecorder bus;
};

TEST_F(SdoArguments, EveryBlockingExportRefusesThemBeforeSending) {
    std::set<std::string> accessors;
    for (const Call& c : calls())
        if (c.name.compare(0, 3, "get") == 0 || c.name.compare(0, 3, "set") == 0) accessors.insert(c.name);
    ASSERT_EQ(accessors.size(), 286u) << "every named accessor is in the table";
    for (const BadArguments& bad : kBad) {
        for (const Call& c : calls()) {
            const std::string what = c.name + "(node " + std::to_string(bad.node) + ", " +
                                     std::to_string(bad.timeoutMs) + " ms)";
            // LastError first set to the other failure, without a transfer, so
            // that each call shows its own.
            if (c.write)
                readSDO(1, 0x1000, 0, 0x07, nullptr, 4, 0);
            else
                writeSDO(1, 0x6040, 0, 0x06, nullptr, 2, 0);
            ASSERT_EQ(getLastError(), c.write ? 4 : 5);
            EXPECT_TRUE(c.fails(bad.node, bad.timeoutMs)) << what;
            EXPECT_EQ(getLastError(), c.write ? 5 : 4) << what;
            EXPECT_EQ(korbex_sdoLastResult(), KORBEX_SDO_BAD_ARGUMENT) << what;
            ASSERT_TRUE(bus.trace().empty()) << what << " sent " << bus.trace().front();
        }
    }
}

// The shared text buffer is emptied, as after any failed read: a text an
// earlier call left there does not show through.
TEST_F(SdoArguments, TextGettersLeaveAnEmptyText) {
    char* text = const_cast<char*>(getDeviceName(0, 20));  // the library's buffer
    ASSERT_NE(text, nullptr);
    std::strcpy(text, "left over");
    EXPECT_EQ(getDeviceName(200, 20), text);
    EXPECT_STREQ(text, "");
    std::strcpy(text, "left over");
    EXPECT_STREQ(getSoftwareVersion(1, -1), "");
    EXPECT_TRUE(bus.trace().empty());
}

}  // namespace
