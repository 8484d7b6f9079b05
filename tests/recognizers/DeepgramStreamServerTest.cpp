// The streaming client against a real local WebSocket server that speaks the service's protocol.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakeAccount.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/linux/BeastWebSocket.h"
#include "recognizers/DeepgramStream.h"
#include "recognizers/VoiceError.h"
#include "support/Json.h"
#include "support/SpokenAudio.h"
#include "support/WebSocketTestServer.h"

namespace qv {
namespace {

using Connection = test::WebSocketTestServer::Connection;
using Kind = WebSocket::Kind;

// Runs the streaming speech client over real WebSocket connections and checks the texts it shows,
// the words it returns and the failures it reports. The client's tasks run on a virtual loop that
// the test thread turns, while a scripted local server notes what it receives and answers as audio
// adds up. What the server side records is shared under a mutex, so a test waits for the
// connection to end before it reads the record. The usual order is to start a stream, run the
// loop, send samples, then finish and compare both sides.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t q = target.find('?');
  if (q == std::string::npos) return out;
  const std::string query = target.substr(q + 1);
  for (size_t at = 0; at < query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

// Takes the half-open range from `from` up to but not including `to`, so equal bounds give an
// empty string. Both the service's transcripts and the expected texts are built with it.
std::string joined(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

// Plays the live speech-to-text service: checks the opening request as the service would, hears the
// audio, and "recognizes" a known script, one word for every so many bytes, as interim results that
// become final every fourth word. Finalize gets the rest, marked as its answer; CloseStream ends it.
class VoiceService {
 public:
  // The script needs at least two words, because its size less one is the divisor. With 11 words
  // and 100000 expected bytes a word costs 100000 / 10 + 1 = 10001 bytes: the ninth is due at
  // 90009, the tenth at 100010, which the audio never reaches. The added 1 is what holds back the
  // tenth word as well as the eleventh.
  VoiceService(std::string token, std::vector<std::string> script, size_t expectedBytes, int refuseWith = 0)
      : token_(std::move(token)),
        script_(std::move(script)),
        // The last two words are heard only once the client asks for them.
        bytesPerWord_(expectedBytes / (script_.size() - 1) + 1),
        refuseWith_(refuseWith),
        server_([this](Connection& c) { serve(c); }) {}

  std::string endpoint() const { return server_.url("/v1/listen"); }

  struct Seen {
    std::string target;
    std::string authorization;
    std::string audio;
    std::vector<std::string> controls;
    bool ended = false;
  };
  // Returns a copy made under the lock, so the caller can compare it at leisure while the
  // connection may still be adding to the record.
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits in real time for the connection to end.
  bool waitUntilEnded() {
    // The predicate is checked before sleeping, so a connection that ended before this call
    // returns at once. After 20 seconds without an end the result is false.
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(20), [this] { return seen_.ended; });
  }

 private:
  static std::string results(const std::string& transcript, bool isFinal, bool fromFinalize, double start) {
    Json words = Json::array();
    // Nested braces decide the JSON shape: a list of pairs that start with a string becomes an
    // object, and the extra layer around the alternative makes it an array of one object. `words`
    // is created as an array so that it is sent as [] and not null.
    Json message = {
        {"type", "Results"},
        {"channel_index", {0, 1}},
        {"duration", 0.5},
        {"start", start},
        {"is_final", isFinal},
        {"speech_final", isFinal},
        {"from_finalize", fromFinalize},
        {"channel",
         {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.97}, {"words", words}}}}}},
        {"metadata", {{"request_id", "7d9b-test"}, {"model_info", {{"name", "general-nova-3"}}}}},
    };
    return message.dump();
  }

  // The request is recorded before it is judged, so a refused connection still leaves its target
  // and authorization to inspect.
  void serve(Connection& c) {
    {
      std::lock_guard lock(mutex_);
      seen_.target = c.target();
      seen_.authorization = c.header("Authorization");
    }
    // Runs with the mutex released, because the conversation takes the same non-recursive mutex
    // for each message. Every way out of it, refusals included, comes back here to mark the end
    // and wake the waiter.
    converse(c);
    std::lock_guard lock(mutex_);
    seen_.ended = true;
    ended_.notify_all();
  }

  void converse(Connection& c) {
    // A forced refusal comes before the token check, so its status is the one sent whatever token
    // the client brought.
    if (refuseWith_ != 0) {
      c.refuse(refuseWith_, {{"dg-error", "refused by the test"}, {"Content-Type", "application/json"}},
               R"({"err_code":"REFUSED","err_msg":"refused by the test"})");
      return;
    }
    if (c.header("Authorization") != "Bearer " + token_) {
      c.refuse(401, {{"dg-error", "Invalid credentials."}});
      return;
    }
    const auto query = queryOf(c.target());
    // Gives the first value under a name, or an empty string when it is absent, so a missing
    // parameter fails the checks below just as a wrong one does.
    auto value = [&](const std::string& name) {
      for (const auto& [k, v] : query)
        if (k == name) return v;
      return std::string();
    };
    if (!c.target().starts_with("/v1/listen?") || value("encoding") != "linear16" ||
        value("sample_rate") != "16000" || value("channels") != "1") {
      c.refuse(400, {{"dg-error", "Bad request."}});
      return;
    }
    if (!c.accept()) return;
    // `revealed` counts the words shown so far and `finalized` those already sent as final, so
    // finalized <= revealed <= the script's size. The words between the two are the current
    // interim text.
    size_t bytes = 0, revealed = 0, finalized = 0;
    while (auto message = c.read()) {
      if (message->kind == Kind::binary) {
        if (bytes == 0) c.write({Kind::text, R"({"type":"SpeechStarted","channel":[0],"timestamp":0.0})"});
        bytes += message->data.size();
        {
          std::lock_guard lock(mutex_);
          seen_.audio += message->data;
        }
        // A loop and not a single test, since one message may cross several thresholds; each word
        // still gets its own result.
        while (revealed < script_.size() && bytes >= (revealed + 1) * bytesPerWord_) {
          ++revealed;
          // The fourth word sends words 1 to 4 as final, starting from finalized = 0. Only after
          // that write does `finalized` become 4, so the fifth word's interim result holds that
          // word alone.
          const bool isFinal = revealed % 4 == 0;
          c.write(
              {Kind::text, results(joined(script_, finalized, revealed), isFinal, false, 0.5 * finalized)});
          if (isFinal) finalized = revealed;
        }
        continue;
      }
      // Parsing is told not to throw: malformed text gives a value that is no object, hence an
      // empty type. It is still recorded below, so an unexpected message shows up in the test's
      // comparison.
      Json control = Json::parse(message->data, nullptr, false);
      const std::string type = control.is_object() ? control.value("type", "") : "";
      {
        std::lock_guard lock(mutex_);
        seen_.controls.push_back(message->data);
      }
      if (type == "Finalize") {
        // Sends everything not yet final, including words the audio never reached. For the 11-word
        // script with 9 revealed and 8 final, that is "team before Friday."
        c.write(
            {Kind::text, results(joined(script_, finalized, script_.size()), true, true, 0.5 * finalized)});
        // Moving both counters to the end keeps later audio from revealing a word twice.
        finalized = revealed = script_.size();
      } else if (type == "CloseStream") {
        c.write({Kind::text, R"({"type":"Metadata","request_id":"7d9b-test","duration":4.2,"channels":1})"});
        c.close(1000);
        return;
      }
    }
  }

  const std::string token_;
  const std::vector<std::string> script_;
  // Computed from `script_.size()`, so it must stay declared after `script_`; members are
  // initialized in declaration order.
  const size_t bytesPerWord_;
  const int refuseWith_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  Seen seen_;
  // Kept last so that all the state its handler uses through `this` is built before the server and
  // destroyed after it.
  test::WebSocketTestServer server_;
};

// Runs the loop until `out` has finished: work from the network is taken as it comes (in real time)
// and the virtual clock moves one wait step at a time in between.
bool drive(VirtualLoop& loop, const TaskOutcome<std::string>& out) {
  // The bound turns a stream that never finishes into a false result instead of a hang. Over 2000
  // rounds the virtual clock moves at most 2000 * 0.025 = 50.
  for (int i = 0; i < 2000 && !out.finished; ++i) {
    loop.runUntil([&] { return out.finished; }, 0.01);
    if (!out.finished) loop.advance(0.025);
  }
  return out.finished;
}

// Turns an outcome into text so that success and failure can be compared in one expectation. The
// stored exception has to be rethrown to find out its type.
std::string failureOf(const TaskOutcome<std::string>& out) {
  if (!out.error) return "(no failure)";
  try {
    std::rethrow_exception(out.error);
  } catch (const VoiceError& e) {
    return e.message();
  } catch (...) {
    return "(not a VoiceError)";
  }
}

class DeepgramStreamOverWebSocket : public testing::Test {
 protected:
  std::shared_ptr<DeepgramStream> makeStream(const VoiceService& service) {
    auto stream =
        std::make_shared<DeepgramStream>(std::make_shared<BeastWebSocketClient>(), service.endpoint());
    // The callback holds the fixture's `this`, and texts from every stream made in one test gather
    // in the same vector.
    stream->onText = [this](const std::string& text) { texts.push_back(text); };
    stream->start([a = account.account] { return a->voiceToken(); }, "nova-3", "en", {"quarterly", "Friday"});
    return stream;
  }

  std::shared_ptr<TaskOutcome<std::string>> finish(DeepgramStream& stream) {
    // The outcome is shared with the spawned task, so it stays valid for the task even if driving
    // gives up first.
    auto out = std::make_shared<TaskOutcome<std::string>>();
    spawn(loop, detail::captureOutcome(stream.finish(), out));
    EXPECT_TRUE(drive(loop, *out));
    return out;
  }

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  FakeAccount account{[](const HttpRequest&) {
    return FakeHttpAnswer::json(200, {{"token", "server-token"}}).response;
  }};
  std::vector<std::string> texts;
};

TEST_F(DeepgramStreamOverWebSocket, StreamsSpokenAudioAndCollectsTheWords) {
  const std::string sentence = "Please send the quarterly report to the whole team before Friday.";
  const auto speech = test::speak(sentence);
  ASSERT_FALSE(speech.samples.empty());
  const std::vector<std::string> script = {"Please", "send",  "the",  "quarterly", "report", "to",
                                           "the",    "whole", "team", "before",    "Friday."};
  // Two bytes per sample, as the audio travels as 16-bit linear PCM.
  VoiceService service("server-token", script, 2 * speech.samples.size());
  auto stream = makeStream(service);
  loop.runUntilIdle();

  // The capture thread's blocks, as the recorder hands them over.
  std::thread capture([&] {
    std::span<const float> all(speech.samples);
    // Blocks of 341 samples, with a shorter last one when the length is no multiple of 341. They
    // are sent from a second thread while the loop belongs to the test thread.
    for (size_t at = 0; at < all.size(); at += 341)
      stream->send(all.subspan(at, std::min<size_t>(341, all.size() - at)));
  });
  capture.join();
  // The service holds back two words until Finalize, so 11 words give 9 interim texts here. The
  // finish then adds a single text with both, which makes the 10 expected below.
  ASSERT_TRUE(loop.runUntil([&] { return texts.size() == script.size() - 2; }, 20))
      << "interim results heard: " << texts.size();

  auto out = finish(*stream);
  EXPECT_EQ(failureOf(*out), "(no failure)");
  EXPECT_EQ(out->value, sentence);
  ASSERT_TRUE(service.waitUntilEnded());
  loop.runUntilIdle();

  // Every text shown was the sentence so far, growing a word at a time, ending with all of it.
  ASSERT_EQ(texts.size(), script.size() - 1);
  for (size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i], joined(script, 0, i + 1));
  EXPECT_EQ(texts.back(), sentence);

  const auto seen = service.seen();
  EXPECT_EQ(seen.authorization, "Bearer server-token");
  const std::string url = DeepgramStream::url("nova-3", "en", {"quarterly", "Friday"}, service.endpoint());
  EXPECT_EQ(seen.target, url.substr(url.find("/v1/listen")));
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not the raw audio.
  EXPECT_TRUE(seen.audio == DeepgramStream::pcm(speech.samples)) << "the audio arrived whole and in order";
  EXPECT_EQ(seen.audio.size(), speech.pcm.size());
  EXPECT_EQ(seen.controls, (std::vector<std::string>{R"({"type":"Finalize"})", R"({"type":"CloseStream"})"}));
}

TEST_F(DeepgramStreamOverWebSocket, RefusedConnectionsFailWithTheirSentence) {
  struct Case {
    int refuseWith;
    std::string token;
    std::string message;
  };
  // In the first case the service expects "stale-token" while the account hands out
  // "server-token", so the 401 comes from the token check. The others match and are refused by the
  // forced status.
  const std::vector<Case> cases = {
      {0, "stale-token", "The voice service didn't accept the sign-in - try again."},
      {401, "server-token", "The voice service didn't accept the sign-in - try again."},
      {402, "server-token", "Voice typing is out of credit on quorVane right now."},
      {429, "server-token", "Deepgram is busy - try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuseWith);
    VoiceService service(c.token, {"unheard", "words"}, 1000, c.refuseWith);
    auto stream = makeStream(service);
    loop.runUntilIdle();
    // Audio is offered although the connection is refused; the record must stay empty, since the
    // server reads no message before accepting.
    stream->send(std::vector<float>(341, 0.1f));
    auto out = finish(*stream);
    EXPECT_EQ(failureOf(*out), c.message);
    EXPECT_TRUE(service.waitUntilEnded());
    EXPECT_TRUE(service.seen().audio.empty());
  }
}

TEST_F(DeepgramStreamOverWebSocket, AMessageOverTheLimitEndsTheStreamKeepingTheWordsHeard) {
  struct Case {
    bool wordsFirst;
    std::string words;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {true, "hello there", "(no failure)"},
      {false, "", "Couldn't reach the voice service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wordsFirst);
    std::mutex mutex;
    std::optional<int> closeCode;
    bool ended = false;
    std::condition_variable endedChanged;
    // The handler captures these locals by reference, so the server is declared after them and is
    // destroyed before them in each round.
    test::WebSocketTestServer server([&](Connection& connection) {
      if (!connection.accept()) return;
      if (c.wordsFirst)
        connection.write({Kind::text, R"({"type":"Results","is_final":true,)"
                                      R"("channel":{"alternatives":[{"transcript":"hello there"}]}})"});
      // A result whose transcript alone is past the limit.
      connection.write({Kind::text, R"({"type":"Results","is_final":true,"channel":{"alternatives":[)"
                                    R"({"transcript":")" +
                                        std::string(BeastWebSocketClient::maxMessage, 'a') + R"("}]}})"});
      // Discards what the client sends until the connection is over; the close code is read after
      // that.
      while (connection.read()) {
      }
      std::lock_guard lock(mutex);
      closeCode = connection.closeCode();
      ended = true;
      endedChanged.notify_all();
    });
    auto stream =
        std::make_shared<DeepgramStream>(std::make_shared<BeastWebSocketClient>(), server.url("/v1/listen"));
    stream->start([a = account.account] { return a->voiceToken(); }, "nova-3", "en", {});
    loop.runUntilIdle();
    stream->send(std::vector<float>(341, 0.1f));
    {
      std::unique_lock lock(mutex);
      // The test thread blocks here without running the loop or asking the stream to finish, so
      // the close must come from the client's own handling of the oversized message.
      ASSERT_TRUE(endedChanged.wait_for(lock, std::chrono::seconds(20), [&] { return ended; }))
          << "the client gives up the connection by itself";
      EXPECT_EQ(closeCode, 1009) << "closed as too big";
    }
    auto out = finish(*stream);
    EXPECT_EQ(failureOf(*out), c.failure);
    // A failed outcome may hold no value, which counts as no words. In the first case the words
    // finalized before the oversized message are returned and no failure is reported.
    EXPECT_EQ(out->value.value_or(""), c.words);
  }
}

}  // namespace
}  // namespace qv
