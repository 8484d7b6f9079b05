/*
 * Runs the clean-up operations end to end: a test queues an answer on the fake transport, runs the
 * operation on a virtual loop, then checks both the result and the JSON body that was sent. The
 * three operations treat trouble differently. Live and final polishing log a failed request and
 * give nothing, while polishing for an application and carrying out a command pass the failure to
 * the caller. An answer has to be queued before the operation that consumes it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cleanup/Cleanup.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/fake/FakeAccount.h"
#include "service/QuorvaneMessages.h"
#include "support/Json.h"

namespace qv {
namespace {

// The clean-up operations against the account over a scripted transport.
class CleanupServiceTest : public ::testing::Test {
 protected:
  void answer(std::string text) {
    fake.http->enqueue(FakeHttpAnswer::json(200, {{"text", std::move(text)}}));
  }
  void fail() { fake.http->enqueue(FakeHttpAnswer::json(500, {{"error", "The model is busy."}})); }
  // Parses the body of the latest request only, so read it before starting another operation.
  Json sent() const { return Json::parse(fake.http->lastRequest().body); }

  // Members are built from top to bottom and destroyed in reverse, so the loop exists before the
  // scope refers to it and outlives it.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  ScopedCapturingLogger log;
  FakeAccount fake;
  const std::vector<std::string> vocabulary{"Quorvane", "Anna"};
};

// An unusable answer is not a failure here: an empty or runaway one gives back the original words,
// and the request looks the same whatever the answer turns out to be.
TEST_F(CleanupServiceTest, PolishAsksForTheGeneralStyleAndJudgesTheAnswer) {
  struct Case {
    bool finished;
    std::string answer;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {false, "<<<Hello, world.>>>", "Hello, world."},
      {true, " Hello, world.\n", "Hello, world."},
      // hello world: 11 characters allow 56.
      {true, std::string(57, 'x'), "hello world"},
      {false, "", "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer(c.answer);
    EXPECT_EQ(runTask(loop, Cleanup::polish("hello world", vocabulary, c.finished, *fake)), c.result);
    const Json body = sent();
    EXPECT_EQ(fake.http->lastRequest().url, "https://quorvane.com/desktop-api/voice/clean");
    EXPECT_EQ(body["text"], "hello world");
    EXPECT_EQ(body["mode"], c.finished ? "finished" : "live");
    EXPECT_EQ(body["style"], "general");
    EXPECT_EQ(body["words"], Json(vocabulary));
    EXPECT_FALSE(body.contains("instruction"));
  }
  // Falling back to the original words is not logged; the log is kept for requests that fail.
  EXPECT_TRUE(log->messages("speed").empty());
}

TEST_F(CleanupServiceTest, PolishLogsAFailureAndGivesNothing) {
  fail();
  // Nothing, rather than the original words, lets the caller tell a failed request from a refused
  // answer.
  EXPECT_EQ(runTask(loop, Cleanup::polish("hello world", {}, false, *fake)), std::nullopt);
  fake.http->enqueue(FakeHttpAnswer::failing(HttpError::Kind::connection));
  EXPECT_EQ(runTask(loop, Cleanup::polish("hello world", {}, true, *fake)), std::nullopt);

  const auto lines = log->messages("speed");
  // Stops the test here if a line is missing, since the indexing below would run past the end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "live polish failed: The model is busy.");
  // Transport failures arrive as the account's own sentence.
  EXPECT_EQ(lines[1], std::string("final polish failed: ") + messages::unreachable);
}

// The bound is looser than for live and final polishing, where ten characters would allow only 3 x
// 10 / 2 + 40 = 55. The brackets are removed before measuring, so 140 characters inside them still
// pass.
TEST_F(CleanupServiceTest, PolishForAppUsesTheApplicationsStyleAndBoundsTheGrowth) {
  struct Case {
    std::string answer;
    std::string result;
  };
  // Ten characters allow 2 x 10 + 120 = 140.
  const std::vector<Case> cases = {
      {"<<<" + std::string(140, 'y') + ">>>", std::string(140, 'y')},
      {std::string(141, 'y'), "ten chars!"},
      {" <<< >>> ", "ten chars!"},
      {"Ten chars!", "Ten chars!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer(c.answer);
    EXPECT_EQ(
        runTask(loop, Cleanup::polishForApp("ten chars!", "com.tinyspeck.slackmacgap", vocabulary, *fake)),
        c.result);
    const Json body = sent();
    EXPECT_EQ(body["mode"], "polish");
    EXPECT_EQ(body["style"], "chat");
    EXPECT_EQ(body["text"], "ten chars!");
    EXPECT_EQ(body["words"], Json(vocabulary));
    EXPECT_FALSE(body.contains("instruction"));
  }

  // Unlike the live and final polish, this one reports the service's message to its caller and
  // logs nothing.
  fail();
  EXPECT_EQ(failureOf(loop, Cleanup::polishForApp("ten chars!", std::nullopt, {}, *fake)),
            "The model is busy.");
  EXPECT_TRUE(log->messages("speed").empty());
}

TEST_F(CleanupServiceTest, CommandCarriesOutTheInstructionOnTheWords) {
  // Splitting leaves "send this to Anna" as the text and "make it shorter" as the instruction, and
  // the two travel in separate fields of the request.
  const WingCommand cmd = WingCommand::marked("send this to Anna, \u2014 make it shorter", 4, false);
  // No length bound: an instruction may well make the text much longer.
  const std::string longAnswer(500, 'z');
  answer("<<<" + longAnswer + ">>>\n");
  EXPECT_EQ(runTask(loop, Cleanup::command(cmd, "com.apple.mail", vocabulary, *fake)), longAnswer);
  const Json body = sent();
  EXPECT_EQ(body["mode"], "command");
  EXPECT_EQ(body["style"], "email");
  EXPECT_EQ(body["text"], "send this to Anna");
  EXPECT_EQ(body["instruction"], "make it shorter");
  EXPECT_EQ(body["words"], Json(vocabulary));

  // Nothing is left once the brackets are gone. For a command that is an error, not a reason to
  // return the original text, because the instruction was not carried out.
  answer(">>>");
  EXPECT_EQ(failureOf(loop, Cleanup::command(cmd, std::nullopt, {}, *fake)),
            "quorVane sent back nothing for that.");
  // Without an application the style falls back to "general".
  EXPECT_EQ(sent()["style"], "general");
  fail();
  EXPECT_EQ(failureOf(loop, Cleanup::command(cmd, std::nullopt, {}, *fake)), "The model is busy.");
}

}  // namespace
}  // namespace qv
