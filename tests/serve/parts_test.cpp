// The pieces of korbex serve that decide things on their own: who may
// connect, values in and out of their CiA 301 types, EDS/DCF files, and how
// the scope packs its channels into PDOs.
#include <gtest/gtest.h>
#include "tools/korbex/serve/access.h"
#include "tools/korbex/serve/objects.h"
#include "tools/korbex/serve/scope.h"

using namespace korbex_serve;

namespace {

// A request that does not parse is reported with its text but does not end the test, so h is
// returned with whatever the parser filled in.
RequestHead head(const char* text) {
    RequestHead h;
    EXPECT_TRUE(parseRequestHead(QByteArray(text), h)) << text;
    return h;
}

}  // namespace

// A row is allowed when refusal() gives back an empty text. The remote rows vary the token by
// leaving it out, changing its last digit and adding one digit, so a match on the leading part is
// not enough. The upgrade without an Origin is refused although a plain GET with the same Host
// passes.
TEST(ServeAccess, WhoMayConnect) {
    AccessPolicy local;
    local.port = 8402;
    // Copied after the port is set, so both policies use 8402 and differ in loopback and token
    // alone.
    AccessPolicy remote = local;
    remote.loopback = false;
    remote.token = "0123456789abcdef0123456789abcdef";
    struct Case {
        const AccessPolicy* policy;
        const char* request;
        bool allowed;
    } cases[] = {
        {&local, "GET / HTTP/1.1\r\nHost: 127.0.0.1:8402\r\n", true},
        {&local, "GET / HTTP/1.1\r\nHost: localhost:8402\r\n", true},
        {&local, "GET / HTTP/1.1\r\nHost: [::1]:8402\r\n", true},
        // A name rebound to 127.0.0.1 by another site's DNS.
        {&local, "GET / HTTP/1.1\r\nHost: attacker.example:8402\r\n", false},
        {&local, "GET / HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n", false},
        {&local, "GET / HTTP/1.1\r\n", false},
        // The WebSocket only from the page's own origin.
        {&local, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8402\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://127.0.0.1:8402\r\n", true},
        {&local, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8402\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://evil.example\r\n", false},
        {&local, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8402\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n", false},
        // Elsewhere: the token, whatever the host.
        {&remote, "GET /?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 10.0.0.5:8402\r\n", true},
        {&remote, "GET / HTTP/1.1\r\nHost: 10.0.0.5:8402\r\n", false},
        {&remote, "GET /?token=0123456789abcdef0123456789abcdee HTTP/1.1\r\nHost: 10.0.0.5:8402\r\n", false},
        {&remote, "GET /?token=0123456789abcdef0123456789abcdef0 HTTP/1.1\r\nHost: 10.0.0.5:8402\r\n", false},
        {&remote, "GET /ws?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 10.0.0.5:8402\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://10.0.0.5:8402\r\n", true},
        {&remote, "GET /ws?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 10.0.0.5:8402\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://other.example\r\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(*c.policy, head(c.request)).isEmpty(), c.allowed) << c.request;
}

TEST(ServeAccess, MalformedHeadsAreRefused) {
    RequestHead h;
    // In order: nothing at all, no protocol version, a target without a leading slash, a header
    // line without a colon, and a protocol other than HTTP. What is left in h after a failure is
    // not looked at.
    for (const char* bad : {"", "GET /\r\n", "GET index.html HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\r\nno colon here\r\n",
                            "GET / SPDY/3\r\nHost: x\r\n"})
        EXPECT_FALSE(parseRequestHead(QByteArray(bad), h)) << bad;
}

TEST(ServeValues, ParseChecksTheTypesRange) {
    struct Case {
        uint16_t type;
        const char* text;
        bool ok;
        // Expected encoding, low byte first: 0x7FFFFFFF becomes FF FF FF 7F. It is compared only
        // in rows with ok set.
        QByteArray bytes;
    } cases[] = {
        {0x0002, "-128", true, QByteArray("\x80", 1)},
        {0x0002, "128", false, {}},
        {0x0003, "-1", true, QByteArray("\xFF\xFF", 2)},
        {0x0004, "2147483648", false, {}},
        {0x0004, "0x7FFFFFFF", true, QByteArray("\xFF\xFF\xFF\x7F", 4)},
        {0x0005, "256", false, {}},
        {0x0006, "-1", false, {}},
        {0x0007, "4294967295", true, QByteArray("\xFF\xFF\xFF\xFF", 4)},
        {0x0007, "4294967296", false, {}},
        {0x0007, "12abc", false, {}},
        {0x0007, "", false, {}},
        {0x0001, "2", false, {}},
        {0x0009, "Stravon", true, QByteArray("Stravon")},
        {0x000F, "01 02 ff", true, QByteArray("\x01\x02\xFF", 3)},
        {0x000F, "zz", false, {}},
    };
    for (const Case& c : cases) {
        // Both are new for each row, so a reason left by an earlier refusal cannot stand in for a
        // missing one.
        QByteArray out;
        QString why;
        EXPECT_EQ(parseValue(c.type, QString::fromLatin1(c.text), out, &why), c.ok) << c.type << " " << c.text;
        if (c.ok) EXPECT_EQ(out, c.bytes) << c.text;
        else EXPECT_FALSE(why.isEmpty()) << c.text;
    }
}

// The same four bytes FE FF FF FF read as -2 in the signed type and as 4294967294 in the unsigned
// one, so the sign comes from the type code and not from the data.
TEST(ServeValues, FormatReadsLittleEndianInTheType) {
    EXPECT_EQ(formatValue(0x0004, QByteArray("\xFE\xFF\xFF\xFF", 4)), "-2");
    EXPECT_EQ(formatValue(0x0007, QByteArray("\xFE\xFF\xFF\xFF", 4)), "4294967294");
    EXPECT_EQ(formatValue(0x0003, QByteArray("\x00\x80", 2)), "-32768");
    // The length 10 is given because QByteArray would otherwise stop at the zero itself; here
    // formatValue has to end the text there.
    EXPECT_EQ(formatValue(0x0009, QByteArray("Drive\0junk", 10)), "Drive");
    // Fewer bytes than the type: shown as bytes, not as a made-up number.
    EXPECT_EQ(formatValue(0x0007, QByteArray("\x01\x02", 2)), "01 02");
}

TEST(ServeEds, ADcfWrittenIsReadBackWithItsValues) {
    QVector<ObjectInfo> objs;
    ObjectInfo a;
    a.index = 0x6081;
    a.name = "Profile velocity";
    a.dataType = 0x0007;
    a.access = "rw";
    ObjectInfo b;
    b.index = 0x607D;
    b.sub = 2;
    // The slash in this name and the comma and periods in the device name check that punctuation
    // does not upset the file's syntax.
    b.name = "Software position limit / Max position limit";
    b.dataType = 0x0004;
    b.access = "rw";
    objs << a << b;
    // Values are matched to objects by key(), which has to tell index and sub-index apart.
    QMap<uint32_t, QString> values{{a.key(), "12345"}, {b.key(), "-7"}};
    QString error;
    const QVector<ObjectInfo> back = readEdsText(writeDcf(3, "Drive, rev. 2", objs, values), &error);
    // Stops here on a wrong count, with the reader's error. Otherwise the lookups below would
    // insert default objects into the map and hide the cause.
    ASSERT_EQ(back.size(), 2) << qPrintable(error);
    // Looked up by key so that the test does not depend on the order in which the reader returns
    // the objects.
    QMap<uint32_t, ObjectInfo> byKey;
    for (const ObjectInfo& o : back) byKey[o.key()] = o;
    EXPECT_EQ(byKey[a.key()].parameterValue, "12345");
    EXPECT_EQ(byKey[a.key()].name, "Profile velocity");
    EXPECT_EQ(byKey[b.key()].parameterValue, "-7");
    EXPECT_EQ(byKey[b.key()].dataType, 0x0004);
    EXPECT_EQ(byKey[b.key()].name, "Software position limit / Max position limit");
    EXPECT_TRUE(byKey[b.key()].writable());
}

TEST(ServeEds, AFileNamingNoObjectIsAnError) {
    QString error;
    // A well-formed section that describes no object gives an empty list, and the error text is
    // what tells the caller why.
    EXPECT_TRUE(readEdsText("[FileInfo]\nFileName=x.eds\n", &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(ServeScope, ChannelsArePackedIntoTheDrivesLastPdos) {
    QVector<ScopeChannel> ch;
    // 0x6077 and 0x6041 are two-byte types, the other two take four bytes. The first two channels
    // therefore fill the 8 bytes of one PDO and the next two have to go into another.
    for (uint16_t index : {0x6064, 0x606C, 0x6077, 0x6041}) ch.push_back({1, index, 0, uint16_t(index == 0x6077 ? 0x0003 : index == 0x6041 ? 0x0006 : 0x0004), ""});
    ch.push_back({2, 0x6064, 0, 0x0004, ""});
    QString error;
    const auto plan = planScope(ch, &error);
    ASSERT_TRUE(plan) << qPrintable(error);
    ASSERT_EQ(plan->pdos.size(), 3);
    // Node 1: 4 + 4 bytes in PDO 4, 2 + 2 in PDO 3; node 2 in its PDO 4.
    EXPECT_EQ(plan->pdos[0].cobId, 0x481);
    // Channels are named by their position in the list given to planScope, not by object index.
    EXPECT_EQ(plan->pdos[0].channels, (QVector<int>{0, 1}));
    EXPECT_EQ(plan->pdos[1].cobId, 0x381);
    EXPECT_EQ(plan->pdos[2].cobId, 0x482);
    const QVector<PdoWrite> w = setupWrites(*plan, plan->pdos[0]);
    // Guards the fixed positions read below.
    ASSERT_GE(w.size(), 6);
    // 0x1803 holds the communication parameters of transmit PDO 4, counting from 0x1800 for PDO 1.
    EXPECT_EQ(w.front().index, 0x1803);
    EXPECT_EQ(w.front().value, 0x80000481u);  // off while it is mapped
    // A mapping entry is index, sub-index and length in bits: 0x6064, 00 and 0x20 for 32 bits.
    EXPECT_EQ(w[2].value, 0x60640020u);
    // The last write repeats the identifier with bit 31 clear, which turns the PDO on once its
    // mapping is complete.
    EXPECT_EQ(w.back().value, 0x481u);
}

// Refused in turn: no channel, nine channels, a string type, node 0, and more data on one node
// than two PDOs of 8 bytes hold.
TEST(ServeScope, RefusesWhatNoPdoCarries) {
    QString error;
    EXPECT_FALSE(planScope({}, &error));
    EXPECT_FALSE(planScope(QVector<ScopeChannel>(9, {1, 0x6064, 0, 0x0004, ""}), &error));
    EXPECT_FALSE(planScope({{1, 0x1008, 0, 0x0009, "name"}}, &error));
    EXPECT_FALSE(planScope({{0, 0x6064, 0, 0x0004, ""}}, &error));
    EXPECT_FALSE(planScope(QVector<ScopeChannel>(5, {1, 0x6064, 0, 0x0004, ""}), &error));  // 20 bytes
}

TEST(ServeScope, AShortPdoGivesNoValues) {
    // Four bytes and two bytes share one PDO, so a complete frame has at least 6. The caller may
    // pass no error text.
    const auto plan = planScope({{1, 0x6064, 0, 0x0004, ""}, {1, 0x6041, 0, 0x0006, ""}}, nullptr);
    ASSERT_TRUE(plan);
    const uint8_t frame[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0x37, 0x02};
    QVector<double> v;
    ASSERT_TRUE(decodePdo(*plan, plan->pdos[0], frame, 6, v));
    // FE FF FF FF is -2 as a signed value, and 37 02 is 0x0237, low byte first.
    EXPECT_EQ(v, (QVector<double>{-2, 0x237}));
    // With 5 bytes the first value is complete and the second is cut. The whole frame is refused
    // rather than decoded in part.
    EXPECT_FALSE(decodePdo(*plan, plan->pdos[0], frame, 5, v));
}
