// The library's log lines: each in its named Qt logging category with its
// text unchanged, silenced by logging rules; the port's messages for
// standard output stay there.
#include <gtest/gtest.h>
#include <QLoggingCategory>
#include <QString>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include "controlcan/standin.h"
#include "frame/port_internal.h"
#include "korbex/lifecycle.h"

namespace {

struct Line {
    std::string category;
    std::string text;
    bool operator==(const Line& o) const { return category == o.category && text == o.text; }
};

// Never destroyed: library threads may log at exit.
std::mutex& linesMutex = *new std::mutex();
std::vector<Line>& lines = *new std::vector<Line>();

// Runs on whichever thread logs, hence the lock. A null category becomes an empty string, since
// std::string cannot be built from null. UTF-8 keeps the Chinese text equal to the literal in the
// test. The message type is ignored, so levels are not told apart.
void handler(QtMsgType, const QMessageLogContext& context, const QString& msg) {
    std::lock_guard<std::mutex> lk(linesMutex);
    lines.push_back(Line{context.category ? context.category : "", msg.toUtf8().toStdString()});
}

std::vector<Line> logged() {
    std::lock_guard<std::mutex> lk(linesMutex);
    return lines;
}
bool hasLine(const Line& want) {
    for (const Line& l : logged())
        if (l == want) return true;
    return false;
}
// Ignores the category, so a false result means that the text was logged under none of them.
bool hasText(const std::string& text) {
    for (const Line& l : logged())
        if (l.text == text) return true;
    return false;
}

// qInstallMessageHandler returns the handler it replaces, and TearDown puts that one back.
class Logging : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CONTROLCAN_SIM_NODES", "none", 1);
        previous_ = qInstallMessageHandler(handler);
    }
    void TearDown() override { qInstallMessageHandler(previous_); }
    QtMessageHandler previous_ = nullptr;
};

TEST_F(Logging, EachLineComesInItsCategoryWithItsText) {
    ASSERT_TRUE(initDLL(500));
    freeDLL();
    testing::internal::CaptureStdout();
    // The board was freed above, so this init has nothing to close and fails at its own Open call.
    standin::failNext(standin::Call::Open);
    EXPECT_FALSE(initDLL(500));
    const std::string out = testing::internal::GetCapturedStdout();
    // Called directly, so the message can be checked without a thread that really hangs.
    logPortWarning("CanOpen : thread did not end within 1000 ms, left to finish");

    const Line expected[] = {
        {"korbex.driver", "open success"},
        {"korbex.driver", "init success"},
        {"korbex.driver", "释放DLL"},
        {"korbex.driver", "open fail: error: 0"},
        {"korbex.lifecycle", "-------------Cannot open Master Board"},
        {"korbex.port", "CanOpen : thread did not end within 1000 ms, left to finish"},
    };
    for (const Line& l : expected) EXPECT_TRUE(hasLine(l)) << l.category << ": " << l.text;
    // rfind with position 0 is a prefix test: a line logged outside the library's categories fails
    // here.
    for (const Line& l : logged()) EXPECT_EQ(l.category.rfind("korbex.", 0), 0u) << l.text;
    // The port's message for standard output is not in the Qt log.
    EXPECT_EQ(out, "CanOpen : Cannot open board {busname='1',baudrate='500'}\n");
    EXPECT_FALSE(hasText("CanOpen : Cannot open board {busname='1',baudrate='500'}"));
}

// One rule set and whether the driver and lifecycle lines should still appear under it.
struct RuleCase {
    const char* name;
    const char* rules;
    bool driverLines;
    bool lifecycleLine;
};
// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class LoggingRules : public Logging, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(LoggingRules, RulesSilenceTheirCategories) {
    // Must come before initDLL, whose "open success" line is already subject to the rules. They
    // apply to the whole process until replaced.
    QLoggingCategory::setFilterRules(QString::fromUtf8(GetParam().rules));
    ASSERT_TRUE(initDLL(500));
    testing::internal::CaptureStdout();
    standin::failNext(standin::Call::Open);
    EXPECT_FALSE(initDLL(500));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hasText("open success"), GetParam().driverLines);
    EXPECT_EQ(hasText("-------------Cannot open Master Board"), GetParam().lifecycleLine);
    // Standard output is not subject to the rules.
    EXPECT_EQ(out, "CanOpen : Cannot open board {busname='1',baudrate='500'}\n");
}

// A rule without a level, as in LifecycleOff, switches off the whole category. DriverOff names
// only debug and still hides "open success", so that line is logged at debug level.
INSTANTIATE_TEST_SUITE_P(Rules, LoggingRules,
                         ::testing::Values(RuleCase{"None", "", true, true},
                                           RuleCase{"DriverOff", "korbex.driver.debug=false", false, true},
                                           RuleCase{"LifecycleOff", "korbex.lifecycle=false", true, false},
                                           RuleCase{"AllOff", "korbex.*=false", false, false}),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The same through the environment, as a host would set it before starting.
TEST_F(Logging, EnvironmentRulesSilenceTheLibrary) {
    // Has to be set before Qt sets up its logging rules, because a later change to the environment
    // is not picked up.
    setenv("QT_LOGGING_RULES", "korbex.*.debug=false", 1);
    ASSERT_TRUE(initDLL(500));
    freeDLL();
    // gtest evaluates the streamed text only on failure, so front() is never called on an empty
    // list.
    EXPECT_TRUE(logged().empty()) << logged().front().text;
}

}  // namespace
