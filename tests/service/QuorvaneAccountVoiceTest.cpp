/*
 * Drives the account's voice, assistant and note calls over a fake HTTP layer and a virtual clock,
 * then compares the request that went out and the result or error sentence that came back. A test
 * first queues an answer or sets a handler, then runs the task on the loop, then reads the last
 * request, which has to happen before the next call replaces it. The assistant tests build on the
 * voice fixture and add a list of progress reports that fills while a stream is read. The table of
 * stream endings sends one answer per row through the same helper and expects either a result or a
 * sentence.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/fake/FakeAccount.h"

namespace qv {
namespace {

using Done = QuorvaneAccount::Done;
using Progress = QuorvaneAccount::Progress;

class VoiceTest : public ::testing::Test {
 protected:
  // The order of these members matters: the scope refers to the loop, and the fake account is
  // built while that scope is in place and destroyed before it.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  FakeAccount fake;

  // For calls that are expected to fail: the task runs on the virtual loop and its error comes
  // back as text to compare.
  template <class T>
  std::string failure(Task<T> task) {
    return failureOf(loop, std::move(task));
  }
  // The boundary named by the last request's content type.
  std::string boundary() {
    std::string type = fake.http->lastRequest().header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function. The message
    // prints the header that was really sent.
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    return type.substr(prefix.size());
  }
};

std::vector<std::string> numberedWords(int n) {
  std::vector<std::string> words;
  for (int i = 1; i <= n; ++i) words.push_back("w" + std::to_string(i));
  return words;
}

TEST_F(VoiceTest, TranscribeUploadsTheExactMultipartBytes) {
  fake.http->enqueue(FakeHttpAnswer::json(200, {{"text", " hello \n"}}));
  // The explicit length of 11 keeps the NUL byte; built from the literal alone, the string would
  // end after RIFF. The CR LF and two dashes imitate the start of a boundary line, and 0xff is not
  // valid UTF-8, so any text handling of the audio would show up.
  const std::string wav("RIFF\0\r\n--x\xff", 11);
  // The answer's text is " hello \n", so this also checks that a transcript is trimmed at both
  // ends.
  EXPECT_EQ(runTask(loop, fake->transcribe(wav, "en", {"Quorvane", "Anna"})), "hello");
  const HttpRequest& r = fake.http->lastRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://quorvane.com/desktop-api/voice/transcribe");
  EXPECT_EQ(r.timeout, 90);
  EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
  const std::string b = boundary();
  // The boundary has a random part in the form of an upper-case UUID, so only its shape can be
  // checked. The body below is then built from the boundary actually sent.
  EXPECT_TRUE(std::regex_match(
      b, std::regex("quorvane-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << b;
  // The order of the parts is fixed: language, words joined by line feeds, then the file. CR LF
  // ends each part, and the last boundary carries two extra dashes.
  const std::string expected =
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n"
      "--" +
      b +
      "\r\nContent-Disposition: form-data; name=\"words\"\r\n\r\nQuorvane\nAnna\r\n"
      "--" +
      b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, expected);
}

TEST_F(VoiceTest, TranscribeWithoutLanguageOrWordsSendsTheFileAlone) {
  fake.http->setHandler([](const HttpRequest&) { return FakeHttpAnswer::json(200, {{"text", ""}}); });
  EXPECT_EQ(runTask(loop, fake->transcribe("WAV", "", {})), "") << "an empty transcript is no failure";
  // Kept as a copy, since boundary() reads the latest request and the second upload below replaces
  // it.
  const std::string first = boundary();
  EXPECT_EQ(fake.http->lastRequest().body,
            "--" + first +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                "Content-Type: audio/wav\r\n\r\nWAV\r\n--" +
                first + "--\r\n");
  runTask(loop, fake->transcribe("WAV", "", {}));
  EXPECT_NE(boundary(), first) << "a fresh boundary for every request";
}

TEST_F(VoiceTest, OnlyTheFirstFiftyWordsAreSent) {
  fake.http->setHandler([](const HttpRequest&) { return FakeHttpAnswer::json(200, {{"text", "ok"}}); });
  // Ten more than the limit, numbered from 1, so w50 is the last word to be sent and w51 the first
  // to be dropped.
  const auto words = numberedWords(60);
  runTask(loop, fake->transcribe("WAV", "", words));
  std::string joined;
  for (int i = 1; i <= 50; ++i) joined += (i > 1 ? "\n" : "") + words[i - 1];
  // The closing CR LF is part of the search, which proves that the field ends right after w50.
  EXPECT_NE(fake.http->lastRequest().body.find("name=\"words\"\r\n\r\n" + joined + "\r\n"),
            std::string::npos);
  EXPECT_EQ(fake.http->lastRequest().body.find("w51"), std::string::npos);

  // The same limit holds for the JSON request, where the words travel as an array instead of
  // joined text.
  runTask(loop, fake->voiceClean("x", "clean", "chat", words));
  Json sent = Json::parse(fake.http->lastRequest().body);
  // ASSERT, because back() on an empty array is undefined.
  ASSERT_EQ(sent["words"].size(), 50u);
  EXPECT_EQ(sent["words"].back(), "w50");
}

TEST_F(VoiceTest, TranscribeWithoutTextFails) {
  // A missing text is a failure, unlike the empty text accepted above. A body that is not JSON at
  // all gets the same sentence, even with status 200.
  fake.http->enqueue(FakeHttpAnswer::json(200, {{"words", "x"}}));
  EXPECT_EQ(failure(fake->transcribe("WAV", "", {})), "quorVane sent back no words.");
  fake.http->enqueue(FakeHttpAnswer::text(200, "hello"));
  EXPECT_EQ(failure(fake->transcribe("WAV", "", {})), "quorVane sent back no words.");
}

TEST_F(VoiceTest, CleanReadsTheCorrectionsPreferenceWhenCalled) {
  fake.http->setHandler([](const HttpRequest&) { return FakeHttpAnswer::json(200, {{"text", " Done. "}}); });
  // Changed after the account was built, so the false in the request shows that the preference is
  // read at the call and not remembered from construction.
  fake.settings->corrections.set(false);
  // Unlike a transcript, cleaned text keeps its outer spaces.
  EXPECT_EQ(runTask(loop, fake->voiceClean("done", "finished", "document", {})), " Done. ") << "unchanged";
  EXPECT_EQ(Json::parse(fake.http->lastRequest().body)["corrections"], false);
  // With no instruction given, the key is left out instead of being sent as null.
  EXPECT_FALSE(Json::parse(fake.http->lastRequest().body).contains("instruction"));
}

TEST_F(VoiceTest, CleanWithoutTextGivesNothingRatherThanFailing) {
  fake.http->enqueue(FakeHttpAnswer::json(200, Json::object()));
  EXPECT_EQ(runTask(loop, fake->voiceClean("x", "command", "chat", {}, std::string("shorter"))), "");
}

TEST_F(VoiceTest, VoiceTokenNeedsAToken) {
  // Empty, of the wrong type, and absent: all three count as no token and end in the same
  // sentence.
  for (Json answer : {Json{{"token", ""}}, Json{{"token", 5}}, Json::object()}) {
    fake.http->enqueue(FakeHttpAnswer::json(200, answer));
    EXPECT_EQ(failure(fake->voiceToken()), "Voice typing isn't available right now.") << answer.dump();
  }
  fake.http->enqueue(FakeHttpAnswer::json(200, {{"token", "dg-123"}}));
  EXPECT_EQ(runTask(loop, fake->voiceToken()), "dg-123");
}

// --- Asking the assistant.

class AskTest : public VoiceTest {
 protected:
  std::vector<Progress> progress;
  // The handler captures the fixture and appends to its list, so the order of the reports is kept
  // for comparison.
  QuorvaneAccount::ProgressHandler recorder() {
    return [this](const Progress& p) { progress.push_back(p); };
  }
  // Queues the answer before the question starts and runs it to its end. The outcome holds a value
  // or an error, so failures can be inspected without being thrown into the test.
  std::shared_ptr<TaskOutcome<Done>> ask(FakeHttpAnswer answer, ChatHistory history = {}) {
    fake.http->enqueue(std::move(answer));
    return runToEnd(loop, fake->handle("Hi?", std::move(history), recorder()));
  }
  // Gives an empty string when there was no error. An exception_ptr can only be read by rethrowing
  // it, and just UserError is caught here: any other exception escapes and fails the test.
  static std::string message(const std::shared_ptr<TaskOutcome<Done>>& out) {
    if (!out->error) return "";
    try {
      std::rethrow_exception(out->error);
    } catch (const UserError& e) {
      return e.description();
    }
  }
};

TEST_F(AskTest, AStreamReportsProgressInOrderAndEndsWithItsDone) {
  // Each pair is a delay in seconds and one line of the stream. The line that is not JSON and the
  // empty delta leave no trace in the progress, and neither stops the reading.
  auto out = ask(FakeHttpAnswer::stream({{0.5, R"({"status": "Thinking"})"},
                                         {0.5, R"({"delta": "Hel"})"},
                                         {0.5, "not json"},
                                         {0.5, R"({"delta": ""})"},
                                         {0.5, R"({"delta": "lo"})"},
                                         {0.5, R"({"done": true, "reply": "Hello", "kind": "note"})"},
                                         {0.5, R"({"delta": "never read"})"}}));
  ASSERT_FALSE(out->error) << message(out);
  EXPECT_EQ(*out->value, (Done{Done::Kind::note, "Hello"}));
  EXPECT_EQ(progress, (std::vector<Progress>{Progress::status("Thinking"), Progress::piece("Hel"),
                                             Progress::piece("lo")}));
  EXPECT_EQ(fake.http->aborted(), 1) << "the rest of the stream is not read";
}

TEST_F(AskTest, ProgressArrivesWhileTheAnswerIsStillComing) {
  fake.http->enqueue(FakeHttpAnswer::stream(
      {{1, R"({"status": "Looking", "delta": "A"})"}, {10, R"({"done": true, "reply": "AB"})"}}));
  auto handle = spawn(loop, fake->handle("q", {}, recorder()));
  // Starts the request first, so that its timers exist before the clock moves. Advancing by 2 then
  // passes the line due after 1 second but not the one that ends the answer.
  loop.runUntilIdle();
  loop.advance(2);
  EXPECT_EQ(progress, (std::vector<Progress>{Progress::status("Looking"), Progress::piece("A")}))
      << "status first, then the piece of the same line";
  EXPECT_TRUE(handle.running());
  loop.runAll();
  EXPECT_FALSE(handle.running());
}

// One row of the table. Either done is set and message is empty, or done is missing and message
// holds the expected sentence. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct StreamCase {
  std::string name;
  FakeHttpAnswer answer;
  std::optional<Done> done;
  std::string message;
};

class StreamEndings : public AskTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamEndings, AreReadByTheirRules) {
  auto out = ask(GetParam().answer);
  // Checked for successes too: their expected message is empty, which means no error.
  EXPECT_EQ(message(out), GetParam().message);
  if (GetParam().done) {
    // Stops here if there is no value, since the next line dereferences it.
    ASSERT_TRUE(out->value);
    EXPECT_EQ(*out->value, *GetParam().done);
  }
}

// A stream whose connection breaks after the given lines. The content type decides how the break
// is told: a broken line stream has its own sentence or keeps its partial text, while a broken
// plain JSON body reads as no connection.
FakeHttpAnswer broken(std::vector<std::pair<double, std::string>> lines,
                      const char* type = "application/x-ndjson") {
  auto a = FakeHttpAnswer::stream(std::move(lines));
  a.response.headers = {HttpHeader{"Content-Type", type}};
  a.breaksAfterLines = true;
  return a;
}

// The rules in short: text that arrived is kept when the stream stops without a done line, so
// "Hel" and "lo" become "Hello …" with the kind answer. An error line discards that text and
// fails. With no text at all, a break and a quiet end have different sentences. An error wholly in
// capitals is put in sentence case, "QUOTA USED UP" to "Quota used up", while "Busy" stays as it
// is.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamEndings,
    ::testing::Values(
        StreamCase{"unknownKindIsAnAnswer",
                   FakeHttpAnswer::stream({{0, R"({"done": true, "reply": "x", "kind": "poem"})"}}),
                   Done{Done::Kind::answer, "x"}, ""},
        StreamCase{"calendar",
                   FakeHttpAnswer::stream({{0, R"({"done": true, "reply": "x", "kind": "calendar"})"}}),
                   Done{Done::Kind::calendar, "x"}, ""},
        StreamCase{"endsWithoutDone",
                   FakeHttpAnswer::stream({{0, R"({"delta": "Hel"})"}, {0, R"({"delta": "lo"})"}}),
                   Done{Done::Kind::answer, "Hello \u2026"}, ""},
        StreamCase{"breaksAfterText", broken({{0, R"({"delta": "Hel"})"}}),
                   Done{Done::Kind::answer, "Hel \u2026"}, ""},
        StreamCase{"breaksBeforeText", broken({{0, R"({"status": "Thinking"})"}}), std::nullopt,
                   "The connection was lost before the answer came. Try asking again."},
        StreamCase{"endsEmpty", FakeHttpAnswer::stream({{0, R"({"status": "Thinking"})"}}), std::nullopt,
                   "quorVane sent back nothing."},
        StreamCase{"errorAfterText",
                   FakeHttpAnswer::stream({{0, R"({"delta": "Hel"})"}, {0, R"({"error": "QUOTA USED UP"})"}}),
                   std::nullopt, "Quota used up"},
        // No text is no message: the same fixed sentence as for a whole answer without one.
        StreamCase{"emptyError",
                   FakeHttpAnswer::stream({{0, R"({"delta": "Hel"})"}, {0, R"({"error": ""})"}}),
                   std::nullopt, "quorVane couldn't do that (error 200)."},
        StreamCase{"plainJsonEmptyError", FakeHttpAnswer::json(500, {{"error", ""}}), std::nullopt,
                   "quorVane couldn't do that (error 500)."},
        StreamCase{"doneWithoutReply", FakeHttpAnswer::stream({{0, R"({"done": true, "reply": ""})"}}),
                   std::nullopt, "quorVane sent back nothing."},
        StreamCase{"plainJsonAnswer",
                   FakeHttpAnswer::json(200, {{"reply", "Hi there"}, {"kind", "reminder"}}),
                   Done{Done::Kind::reminder, "Hi there"}, ""},
        StreamCase{"plainJsonError", FakeHttpAnswer::json(500, {{"error", "Busy"}}), std::nullopt, "Busy"},
        StreamCase{"plainServerError", FakeHttpAnswer::text(500, "oops"), std::nullopt,
                   "quorVane couldn't do that (error 500)."},
        StreamCase{"errorStatusIsNotStreamed", FakeHttpAnswer::stream({{0, R"({"error": "No"})"}}, 503),
                   std::nullopt, "No"},
        StreamCase{"noConnection", FakeHttpAnswer::failing(HttpError::Kind::connection), std::nullopt,
                   "Couldn't reach quorVane - check your internet connection."},
        StreamCase{"plainBodyBreaks", broken({{0, "{"}}, "application/json"), std::nullopt,
                   "Couldn't reach quorVane - check your internet connection."}),
    [](const auto& info) { return info.param.name; });

TEST_F(AskTest, ANonStreamed401SignsOut) {
  auto out = ask(FakeHttpAnswer::json(401, Json::object()));
  EXPECT_EQ(message(out), "You've been signed out of quorVane. Sign in again in Settings.");
  // The status has an effect beyond the message: the account's own state changes to signed out.
  EXPECT_FALSE(fake->signedIn.get());
}

TEST_F(AskTest, AStreamThatNeverEndsStopsAtTheTimeout) {
  const double start = loop.now();
  auto out = ask(FakeHttpAnswer::stream({{1, R"({"delta": "Hel"})"}, {1000, R"({"delta": "lo"})"}}));
  // Virtual seconds, so the test does not really wait. The second line comes far too late, and at
  // 90 the text received so far becomes the answer, marked with an ellipsis.
  EXPECT_EQ(loop.now() - start, 90);
  ASSERT_TRUE(out->value) << message(out);
  EXPECT_EQ(out->value->reply, "Hel \u2026");
}

TEST_F(AskTest, CancellingTheQuestionEndsTheStream) {
  fake.http->enqueue(
      FakeHttpAnswer::stream({{1, R"({"delta": "A"})"}, {100, R"({"done": true, "reply": "A"})"}}));
  // No progress handler is given although a delta arrives before the cancellation, so a null
  // handler has to be accepted.
  auto handle = spawn(loop, fake->handle("q", {}, nullptr));
  loop.runUntilIdle();
  loop.advance(2);
  handle.cancel();
  // Lets the loop finish whatever the cancellation set off before the state is checked.
  loop.runUntilIdle();
  EXPECT_FALSE(handle.running());
  EXPECT_EQ(fake.http->aborted(), 1);
  EXPECT_EQ(loop.pendingTimers(), 0u) << "nothing is left waiting";
}

TEST_F(AskTest, TheHistoryIsCutToTheLastTwentyEntriesOfFourThousandCharacters) {
  ChatHistory history;
  for (int i = 1; i <= 25; ++i)
    history.emplace_back(i % 2 ? "user" : "assistant", "entry " + std::to_string(i));
  // 3,999 letters, then a flag of two code points: the cut keeps the flag whole.
  history.back().second = std::string(3999, 'a') + "\U0001F1F8\U0001F1EA" + std::string(1000, 'b');
  ask(FakeHttpAnswer::json(200, {{"reply", "ok"}}), history);
  Json sent = Json::parse(fake.http->lastRequest().body)["history"];
  ASSERT_EQ(sent.size(), 20u);
  // Of 25 entries the last 20 remain, 6 to 25. Even numbers were given to the assistant, hence the
  // role.
  EXPECT_EQ(sent.front(), (Json{{"role", "assistant"}, {"content", "entry 6"}}));
  // The limit counts visible characters: 3,999 letters and one flag make 4,000, though that is
  // 4,001 code points. None of the b's remain.
  EXPECT_EQ(sent.back()["content"], std::string(3999, 'a') + "\U0001F1F8\U0001F1EA");
}

TEST_F(AskTest, NotesAreSavedWithTheirDescription) {
  fake.http->enqueue(FakeHttpAnswer::json(200, {{"message", ""}}));
  // An empty message from the server is replaced by a fixed "Saved."; a message with text, as
  // below, is passed on as it came.
  EXPECT_EQ(runTask(loop, fake->saveNote("milk")), "Saved.");
  // Compares the whole body, so a description key sent without a description would fail here.
  EXPECT_EQ(Json::parse(fake.http->lastRequest().body), (Json{{"text", "milk"}}));
  fake.http->enqueue(FakeHttpAnswer::json(200, {{"message", "Saved to Notes."}}));
  EXPECT_EQ(runTask(loop, fake->saveNote("milk", std::string("Shopping"))), "Saved to Notes.");
  fake.http->enqueue(FakeHttpAnswer::json(404, Json::object()));
  EXPECT_EQ(failure(fake->saveNote("milk")),
            "quorvane.com doesn't have this yet - the website needs updating.");
}

}  // namespace
}  // namespace qv
