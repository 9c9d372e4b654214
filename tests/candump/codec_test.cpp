// The candump text codec: which frame texts and log lines it reads, what it
// reads from them, the reason it gives for the rest, and the text it writes.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include "candump/candump.h"

namespace candump {
// Checks the codec in three ways: tables pair texts with the expected frame or refusal reason,
// round trips pass frames through format() and parse(), and edited or random texts are judged
// against a regular expression. The two frame tables also supply the starting texts for the random
// test. PrintTo() sits in the codec's own namespace so that GoogleTest finds it by
// argument-dependent lookup, and it adds the flags and the raw length, which the frame text alone
// may not show.
void PrintTo(const Frame& f, std::ostream* os) {
    *os << format(f) << (f.ext ? " ext" : "") << (f.error ? " error" : "") << (f.rtr ? " rtr" : "")
        << " len " << unsigned{f.len};
}
}  // namespace candump

namespace {

using candump::Frame;

// f.len is both the write index and the final count, so {0x01, 0x05} fills data[0] and data[1] and
// leaves len at 2. The list has to fit into f.data, as the loop does not check it.
Frame dataFrame(uint32_t id, std::initializer_list<uint8_t> bytes, bool ext = false) {
    Frame f;
    f.id = id;
    f.ext = ext;
    for (uint8_t b : bytes) f.data[f.len++] = b;
    return f;
}

// The length of a remote frame is the number of bytes asked for, so len is set without any data
// being filled in.
Frame remoteFrame(uint32_t id, uint8_t len, bool ext = false) {
    Frame f;
    f.id = id;
    f.ext = ext;
    f.rtr = true;
    f.len = len;
    return f;
}

// The error classes take the place of the identifier and the marker bit is kept apart: 20000004 is
// expected as id 0x004 with error set and ext left false.
Frame errorFrame(uint32_t classes, std::initializer_list<uint8_t> bytes) {
    Frame f = dataFrame(classes, bytes);
    f.error = true;
    return f;
}

struct Readable {
    const char* text;
    Frame frame;
    const char* written;  // what format() makes of the frame
};

// The random test picks its seeds from this table by index, so a row added or removed here also
// changes which texts that test tries.
const Readable kReadable[] = {
    {"601#4000100000000000", dataFrame(0x601, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0}), "601#4000100000000000"},
    {"080#", dataFrame(0x080, {}), "080#"},
    {"000#0105", dataFrame(0x000, {0x01, 0x05}), "000#0105"},
    {"7FF#0102030405060708", dataFrame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), "7FF#0102030405060708"},
    {"601#40.00.10.00", dataFrame(0x601, {0x40, 0x00, 0x10, 0x00}), "601#40001000"},
    {"601#4000.1000", dataFrame(0x601, {0x40, 0x00, 0x10, 0x00}), "601#40001000"},
    {"181#de.AD.be.EF", dataFrame(0x181, {0xDE, 0xAD, 0xBE, 0xEF}), "181#DEADBEEF"},
    {"7ff#01", dataFrame(0x7FF, {0x01}), "7FF#01"},
    // Eight digits are a 29-bit identifier, small values included.
    {"12345678#01", dataFrame(0x12345678, {0x01}, true), "12345678#01"},
    {"00000123#11", dataFrame(0x123, {0x11}, true), "00000123#11"},
    {"1FFFFFFF#", dataFrame(0x1FFFFFFF, {}, true), "1FFFFFFF#"},
    {"1abcde00#11.22", dataFrame(0x1ABCDE00, {0x11, 0x22}, true), "1ABCDE00#1122"},
    // Bit 29 marks an error frame; the identifier keeps its error classes.
    {"20000004#0004000000000000", errorFrame(0x004, {0, 4, 0, 0, 0, 0, 0, 0}), "20000004#0004000000000000"},
    {"20000000#", errorFrame(0, {}), "20000000#"},
    // Remote frames, with or without their length.
    {"701#R", remoteFrame(0x701, 0), "701#R"},
    {"701#r", remoteFrame(0x701, 0), "701#R"},
    {"701#R0", remoteFrame(0x701, 0), "701#R"},
    {"701#R1", remoteFrame(0x701, 1), "701#R1"},
    {"181#R8", remoteFrame(0x181, 8), "181#R8"},
    {"12345678#R3", remoteFrame(0x12345678, 3, true), "12345678#R3"},
};

TEST(CandumpText, ReadsTheCompactGrammarAndWritesItBack) {
    for (const Readable& c : kReadable) {
        SCOPED_TRACE(c.text);
        Frame f;
        std::string why;
        ASSERT_TRUE(candump::parse(c.text, f, &why)) << why;
        EXPECT_EQ(f, c.frame);
        EXPECT_EQ(candump::format(f), c.written);
        // A fresh frame, so that equality cannot come from values left by the first parse.
        Frame again;
        ASSERT_TRUE(candump::parse(candump::format(f), again));
        EXPECT_EQ(again, f);
    }
}

// The reason is matched as a substring, so the codec may reword the rest of its message without
// breaking a row.
struct Refused {
    const char* text;
    const char* reason;  // a part of what parse() says
};

// Each row pins the reason as well as the refusal. 800#00 has the right number of digits but
// exceeds 7FF, while 1234#00 already fails on the digit count. A dot may separate whole bytes
// only, so 601#4.0 is reported as a broken digit pair, not as a misplaced dot.
const Refused kRefused[] = {
    {"", "no '#'"},
    {"601", "no '#'"},
    {"6014000", "no '#'"},
    {"#00", "3 hex digits"},
    {"1#00", "3 hex digits"},
    {"12#00", "3 hex digits"},
    {"1234#00", "3 hex digits"},
    {"1234567#00", "3 hex digits"},
    {"123456789#00", "3 hex digits"},
    {" 601#00", "3 hex digits"},
    {"X01#00", "not hexadecimal"},
    {"60 #00", "not hexadecimal"},
    {"800#00", "at most 7FF"},
    {"FFF#", "at most 7FF"},
    {"40000000#00", "at most 1FFFFFFF"},
    {"E0000000#00", "at most 1FFFFFFF"},
    {"601#0", "one digit is left over"},
    {"601#40001", "one digit is left over"},
    {"601#GG", "hex digit pairs"},
    {"601#4G", "hex digit pairs"},
    {"601#40 00", "hex digit pairs"},
    {"601#40\r", "hex digit pairs"},
    {"601#40#00", "hex digit pairs"},
    {"601#000000000000000000", "more than 8"},
    {"601#00.00.00.00.00.00.00.00.00", "more than 8"},
    {"601#.40", "between two data bytes"},
    {"601#40.", "between two data bytes"},
    {"601#40..00", "between two data bytes"},
    {"601#4.0", "hex digit pairs"},
    {"601#R9", "remote frame"},
    {"601#R12", "remote frame"},
    {"601#RR", "remote frame"},
    {"601#R 1", "remote frame"},
    {"601#0102030405060708_9", "raw DLC"},
    {"601##1DEADBEEF", "CAN FD"},
    {"12345678##0", "CAN FD"},
};

TEST(CandumpText, RefusesEverythingElseAndSaysWhy) {
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(c.text);
        // The frame starts with recognisable contents, so a parse that cleared or half filled its
        // output before failing would show up in the comparison below.
        const Frame before = dataFrame(0x123, {0xAA});
        Frame f = before;
        std::string why;
        EXPECT_FALSE(candump::parse(c.text, f, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(f, before);
        EXPECT_FALSE(candump::parse(c.text, f));  // the reason is optional
    }
}

TEST(CandumpText, WritesAtMostEightBytes) {
    Frame f = dataFrame(0x181, {1, 2, 3, 4, 5, 6, 7, 8});
    // A length above the eight data bytes must be cut when written, both in the number of bytes
    // printed and in the digit after R: 12 gives eight bytes, then R8.
    f.len = 12;
    EXPECT_EQ(candump::format(f), "181#0102030405060708");
    f.rtr = true;
    EXPECT_EQ(candump::format(f), "181#R8");
}

// An independent statement of the grammar: the identifier's value and the
// text's shape are checked apart from the codec's own walk through it.
bool grammarAccepts(const std::string& text) {
    // Compiled once, as the random test calls this for every text. One byte followed by up to
    // seven more, each with an optional dot before it, allows one to eight bytes and no dot at
    // either end; the outer question mark allows no data at all.
    static const std::regex shape(
        "([0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})#([Rr][0-8]?|([0-9A-Fa-f]{2}(\\.?[0-9A-Fa-f]{2}){0,7})?)");
    std::smatch m;
    if (!std::regex_match(text, m, shape)) return false;
    // The shape has already matched, so the group holds three or eight hex digits and the
    // conversion cannot throw.
    const unsigned long id = std::stoul(m[1].str(), nullptr, 16);
    // 0x3FFFFFFF is the largest 29-bit identifier, 0x1FFFFFFF, with the error bit 29 added.
    // 20000004 therefore passes and 40000000 does not.
    return m[1].length() == 3 ? id <= 0x7FF : id <= 0x3FFFFFFF;
}

TEST(CandumpText, AcceptsExactlyTheGrammarOnArbitraryText) {
    // Texts near the grammar: the readable and refused cases above with
    // characters replaced, inserted and dropped, and random runs of the
    // characters that matter.
    static const char kAlphabet[] = "0127FfAaRr#._ G8";
    // The fixed seed makes a failure repeatable with the same standard library; the distribution's
    // mapping may differ between libraries.
    std::mt19937 rng(2024);
    // Gives an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap round for 0.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::vector<std::string> seeds;
    for (const Readable& c : kReadable) seeds.push_back(c.text);
    for (const Refused& c : kRefused) seeds.push_back(c.text);
    size_t accepted = 0, checked = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string t;
        // Every fourth round builds a text of 0 to 23 characters from scratch; the others make one
        // to three edits to a seed.
        if (round % 4 == 3) {
            const size_t n = pick(24);
            // The - 1 leaves out the terminating null of the alphabet.
            for (size_t i = 0; i < n; ++i) t += kAlphabet[pick(sizeof kAlphabet - 1)];
        } else {
            t = seeds[pick(seeds.size())];
            for (size_t edits = 1 + pick(3); edits; --edits) {
                // The position may equal the length, which lets an insertion append. Replacing and
                // erasing do nothing there, so a text can also stay as it was.
                const size_t at = t.empty() ? 0 : pick(t.size() + 1);
                const char c = kAlphabet[pick(sizeof kAlphabet - 1)];
                switch (pick(3)) {
                    case 0: if (at < t.size()) t[at] = c; break;
                    case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    default: if (at < t.size()) t.erase(at, 1); break;
                }
            }
        }
        Frame f;
        std::string why;
        const bool ok = candump::parse(t, f, &why);
        ++checked;
        ASSERT_EQ(ok, grammarAccepts(t)) << '"' << t << "\": " << why;
        if (!ok) {
            EXPECT_FALSE(why.empty()) << t;
            continue;
        }
        ++accepted;
        Frame again;
        ASSERT_TRUE(candump::parse(candump::format(f), again)) << t;
        ASSERT_EQ(again, f) << t;
    }
    // Of 40000 texts, more than 2000 must be accepted and more than 2000 refused; otherwise the
    // agreement above would say little about one of the two sides.
    EXPECT_GT(accepted, checked / 20);  // the texts reach both sides of the grammar
    EXPECT_GT(checked - accepted, checked / 20);
}

// frame holds the text that format() makes of the frame read, not a copy of the text in the line.
struct ReadableLine {
    const char* line;
    double seconds;
    const char* iface;
    const char* frame;
};

const ReadableLine kReadableLines[] = {
    {"(1734567890.123456) can0 601#4000100000000000", 1734567890.123456, "can0", "601#4000100000000000"},
    {"(1.0) can0 601#4000", 1.0, "can0", "601#4000"},
    {"(12) vcan1 080#", 12.0, "vcan1", "080#"},
    {"(0.000001) can0 12345678#DEADBEEF", 0.000001, "can0", "12345678#DEADBEEF"},
    {"(1.000000) can0 20000004#0004000000000000", 1.0, "can0", "20000004#0004000000000000"},
    {"(1.500000) can0 701#R", 1.5, "can0", "701#R"},
    {"(1.500000) can0 601#40\r\n", 1.5, "can0", "601#40"},
    {"(1.500000) can0 601#40 R", 1.5, "can0", "601#40"},  // a direction flag after the frame
    {"(1.500000)  can0\t601#40", 1.5, "can0", "601#40"},
    {"(2.1234567891) can0 601#40", 2.123456789, "can0", "601#40"},
};

TEST(CandumpLog, ReadsLogLines) {
    for (const ReadableLine& c : kReadableLines) {
        SCOPED_TRACE(c.line);
        candump::LogLine l;
        std::string why;
        ASSERT_TRUE(candump::parseLogLine(c.line, l, &why)) << why;
        // Doubles near 1734567890 lie about 2.4e-7 apart, so for that row the tolerance asks for
        // the very same value. For the row with ten decimals it absorbs the last digit.
        EXPECT_NEAR(l.seconds, c.seconds, 1e-7);
        EXPECT_EQ(l.iface, c.iface);
        EXPECT_EQ(candump::format(l.frame), c.frame);
    }
}

// The time is digits, with a fraction only if digits stand on both sides of the dot, so 1e3 and
// nan are refused although a general number parser would take them. The last two rows show that
// the frame's own reason is passed on.
const Refused kRefusedLines[] = {
    {"", "starts with the time"},
    {"not a line", "starts with the time"},
    {"601#40", "starts with the time"},
    {"(1.0 can0 601#40", "no ')'"},
    {"() can0 601#40", "the time is seconds"},
    {"(abc) can0 601#40", "the time is seconds"},
    {"(-1.0) can0 601#40", "the time is seconds"},
    {"(1e3) can0 601#40", "the time is seconds"},
    {"(nan) can0 601#40", "the time is seconds"},
    {"(1.) can0 601#40", "the time is seconds"},
    {"(.5) can0 601#40", "the time is seconds"},
    {"(1,5) can0 601#40", "the time is seconds"},
    {"(1.0)", "no interface"},
    {"(1.0)   ", "no interface"},
    {"(1.0) can0", "no frame"},
    {"(1.0) can0 ", "no frame"},
    {"(1.0) can0 601#4G", "hex digit pairs"},
    {"(1.0) can0 601##1AA", "CAN FD"},
};

TEST(CandumpLog, RefusesOtherLinesAndSaysWhy) {
    for (const Refused& c : kRefusedLines) {
        SCOPED_TRACE(c.text);
        candump::LogLine l;
        // A marker value, to show that a refused line leaves the interface name as it was.
        l.iface = "before";
        std::string why;
        EXPECT_FALSE(candump::parseLogLine(c.text, l, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(l.iface, "before");
    }
}

TEST(CandumpLog, WritesSecondsWithSixDigitsAndReadsThemBack) {
    // Rounding happens at the sixth decimal and has to carry: 0.9999996 becomes 1.000000. Negative
    // times and NaN are written as zero.
    const struct {
        double seconds;
        const char* line;
    } cases[] = {
        {1734567890.123456, "(1734567890.123456) can0 601#40"},
        {2.5, "(2.500000) can0 601#40"},
        {0.9999996, "(1.000000) can0 601#40"},  // rounds into the next second
        {0.0000004, "(0.000000) can0 601#40"},
        {0, "(0.000000) can0 601#40"},
        {-3, "(0.000000) can0 601#40"},
        {std::nan(""), "(0.000000) can0 601#40"},
    };
    const Frame f = dataFrame(0x601, {0x40});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = candump::formatLogLine(c.seconds, "can0", f);
        EXPECT_EQ(line, c.line);
        candump::LogLine l;
        ASSERT_TRUE(candump::parseLogLine(line, l));
        EXPECT_EQ(l.frame, f);
        EXPECT_EQ(l.iface, "can0");
        // Compares text, not seconds: -3 and NaN are read back as 0, and NaN never equals itself.
        // Six decimals survive the trip even for the large time, as its rounding error of about
        // 1.2e-7 is below half a microsecond.
        EXPECT_EQ(candump::formatLogLine(l.seconds, l.iface, l.frame), line);
    }
}

}  // namespace
