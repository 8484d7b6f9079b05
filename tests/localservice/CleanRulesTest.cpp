// The local service's clean-up rules, and the client asking for them in every mode.
#include <gtest/gtest.h>

#include "QuorvaneService/CleanRules.h"
#include "localservice/LocalService.h"

namespace qv::test {
namespace {

using service::CleanRules::apply;

// One row of the table. The first three strings and the flag go to apply in this order, and
// expected is the whole text it must return. Four of the five fields are strings, so two values
// swapped in a row still compile.
struct RuleCase {
  std::string input, mode, style;
  bool corrections;
  std::string expected;
  // GoogleTest finds this friend by the argument's type and prints a failing row with it; without
  // it the row would appear as raw bytes. It leaves out expected, which EXPECT_EQ prints itself.
  friend void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << '"' << c.input << "\" " << c.mode << '/' << c.style << (c.corrections ? " with corrections" : "");
  }
};

class CleanRulesCases : public ::testing::TestWithParam<RuleCase> {};

// The comparison is exact, so line breaks, capitals and the closing mark count too: "Thanks" would
// fail where "Thanks." is expected.
TEST_P(CleanRulesCases, GiveTheTextTheStyleWants) {
  const auto& c = GetParam();
  EXPECT_EQ(apply(c.input, c.mode, c.style, c.corrections), c.expected);
}

// Each row becomes a test of its own, named by its position from 0, so a row added in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanRulesCases,
    ::testing::Values(
        // Fillers and stutters go; "I" and sentence case; the style's end.
        RuleCase{"um so i think the the report is uh ready", "clean", "general", false,
                 "So I think the report is ready."},
        RuleCase{"um so i think the the report is uh ready", "clean", "chat", false,
                 "So I think the report is ready"},
        RuleCase{"um so i think the the report is uh ready", "clean", "email", false,
                 "So I think the report is ready."},
        RuleCase{"um so i think the the report is uh ready", "clean", "document", false,
                 "So I think the report is ready."},
        RuleCase{"um call get user comma then return", "clean", "code", false, "call get user, then return"},
        RuleCase{"i'm sure i'll go", "polish", "general", false, "I'm sure I'll go."},
        // Spoken punctuation, including a mark said after a written one.
        RuleCase{"hi anna comma are you free question mark new line see you period", "finished", "general",
                 false, "Hi anna, are you free?\nSee you."},
        RuleCase{"first point new paragraph second point exclamation mark", "clean", "email", false,
                 "First point\n\nSecond point!"},
        RuleCase{"thanks, period", "clean", "general", false, "Thanks."},
        RuleCase{"comma hello", "clean", "general", false, "Hello."},
        RuleCase{"are you there question mark", "clean", "chat", false, "Are you there?"},
        // Live text is still being spoken: no final period.
        RuleCase{"so um we should go", "live", "general", false, "So we should go"},
        // Corrections only when asked for.
        RuleCase{"meet at five no wait six please", "clean", "general", true, "Meet at six please."},
        RuleCase{"meet at five no wait six please", "clean", "general", false,
                 "Meet at five no wait six please."},
        RuleCase{"send it to tuesday, make that wednesday", "clean", "general", true,
                 "Send it to wednesday."},
        RuleCase{"hello there. this is wrong scratch that this is right", "clean", "general", true,
                 "Hello there. This is right."},
        RuleCase{"", "clean", "general", true, ""}, RuleCase{"um uh", "clean", "chat", true, ""},
        // Nothing but punctuation, spoken or typed, has nothing to close: it gives nothing.
        RuleCase{";", "clean", "general", false, ""}, RuleCase{"; comma", "clean", "general", false, ""},
        RuleCase{"; comma", "live", "chat", true, ""}, RuleCase{"; comma", "finished", "code", false, ""},
        RuleCase{"comma", "clean", "general", false, ""},
        RuleCase{"period period", "clean", "email", false, ""},
        RuleCase{" , ", "clean", "general", false, ""}, RuleCase{"new line", "clean", "general", false, ""},
        RuleCase{"new paragraph period new line", "clean", "document", false, ""},
        RuleCase{"... ?! ,,", "clean", "general", false, ""},
        // A spoken mark takes the place of the typed one before it.
        RuleCase{"hello ; comma", "clean", "chat", false, "Hello,"},
        RuleCase{"wait . period", "clean", "general", false, "Wait."},
        RuleCase{"thanks. semicolon", "clean", "general", false, "Thanks."},
        RuleCase{"yes! comma", "clean", "chat", false, "Yes!"},
        RuleCase{"new line comma hello", "clean", "general", false, "Hello."},
        RuleCase{"ünïcode über alles", "clean", "general", false, "Ünïcode über alles."}));

// The client's voiceClean against the service: every mode and style.
TEST_F(LocalServiceTest, CleanAnswersEveryModeAndStyleWithTheLocalRules) {
  signIn();
  struct Case {
    std::string mode, style;
    bool corrections;
    std::string expected;
  };
  // One sentence holds a filler (um), a stutter (we we), a lower-case i, a correction (no wait)
  // and a spoken comma, so the rows differ only by mode, style and flag. With corrections, "five
  // no wait six" becomes "six"; without them all four words stay.
  const std::string said = "um so i think we we meet at five no wait six comma ok";
  // These five rows name each of the four modes and five styles at least once, not every pair. The
  // document style closes with a period in the table above, but here the live mode leaves it off.
  // The code style keeps "so" in lower case and still writes "I".
  for (const auto& c : std::vector<Case>{
           {"clean", "general", false, "So I think we meet at five no wait six, ok."},
           {"clean", "chat", true, "So I think we meet at six, ok"},
           {"polish", "email", true, "So I think we meet at six, ok."},
           {"live", "document", true, "So I think we meet at six, ok"},
           {"finished", "code", false, "so I think we meet at five no wait six, ok"},
       }) {
    SCOPED_TRACE(c.mode + "/" + c.style);
    // voiceClean takes no such argument: the flag is a setting of the client, so it must be set
    // before the call, and it stays until the next row sets it again.
    client->settings->corrections = c.corrections;
    // The name in the last argument occurs in neither the spoken sentence nor an expected text, so
    // it must not turn up in the answer.
    EXPECT_EQ(run((*client)->voiceClean(said, c.mode, c.style, {"Quorvane"})), c.expected);
  }
}

}  // namespace
}  // namespace qv::test
