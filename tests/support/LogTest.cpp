/*
 * Checks the log formatter and the speed log built on it. The table pairs a printf-like format and
 * typed arguments with the exact text expected, including mismatched types, missing arguments and
 * broken format strings, none of which may crash. The last test swaps in a capturing logger and
 * reads back what speedLog sent.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/fake/CapturingLogger.h"
#include "support/Log.h"

namespace qv {
namespace {

struct FormatCase {
  const char* format;
  std::vector<LogArg> args;
  const char* expected;
};

class FormatLog : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatLog, Formats) {
  const auto& c = GetParam();
  EXPECT_EQ(formatLog(c.format, c.args), c.expected);
}

// A missing argument prints as nothing, and an unfinished specifier drops the text from its
// percent sign on. 1.25 is exact in binary, so one decimal is a tie that rounds to the even 1.2.
// 2.9 under %ld is cut to 2, but infinity and NaN fit no integer and print as words. The %lu value
// is the largest unsigned 64-bit number, which a signed conversion would spoil.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLog,
    ::testing::Values(
        FormatCase{
            "dictation %{public}ss of speech: %{public}ld ms from letting go to the words (transcribe "
            "%{public}ld, clean %{public}ld)",
            {std::string("2.4"), 812LL, 500LL, 300LL},
            "dictation 2.4s of speech: 812 ms from letting go to the words (transcribe 500, clean 300)"},
        FormatCase{"wing %{public}s", {std::string("▁▂▃")}, "wing ▁▂▃"},
        FormatCase{"%d%% done", {50LL}, "50% done"}, FormatCase{"%.1f s", {1.25}, "1.2 s"},
        FormatCase{"%@ and %s", {std::string("a"), std::string("b")}, "a and b"},
        FormatCase{"missing %s here", {}, "missing  here"},
        FormatCase{"number as text %s", {7LL}, "number as text 7"},
        FormatCase{"text as number %ld", {std::string("x")}, "text as number x"},
        FormatCase{"double as integer %ld", {2.9}, "double as integer 2"},
        FormatCase{"huge %ld", {std::numeric_limits<double>::infinity()}, "huge inf"},
        FormatCase{"nan %ld", {std::numeric_limits<double>::quiet_NaN()}, "nan nan"},
        FormatCase{"unsigned %lu", {18446744073709551615ULL}, "unsigned 18446744073709551615"},
        FormatCase{"trailing %", {}, "trailing "},
        FormatCase{"unclosed %{public", {std::string("x")}, "unclosed "}));

TEST(SpeedLog, GoesToTheSpeedCategoryOfTheInstalledLogger) {
  // The capturing logger must be in place before the calls below, which reach whichever logger is
  // installed.
  ScopedCapturingLogger log;
  speedLog("ask: %{public}ld ms for quorVane to answer", 1234);
  speedLog("cleanup failed, used the words as heard");
  EXPECT_EQ(log->messages("speed"), (std::vector<std::string>{"ask: 1234 ms for quorVane to answer",
                                                              "cleanup failed, used the words as heard"}));
}

}  // namespace
}  // namespace qv
