/*
 * Drives DeepgramStream on a virtual clock, with a fake account handing out the token and a fake
 * socket on which the test plays the server. A fixture test starts the stream, runs the loop so
 * that the token arrives and the socket opens, feeds in audio or results, then runs finish() as a
 * task and moves the clock to see when it ends. Text callbacks wait in the loop until it is run,
 * so checks before and after a run tell queued work from done work. The tests without a fixture
 * check the static helpers that build the address and encode samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeWebSocket.h"
#include "platform/fake/VirtualLoop.h"
#include "recognizers/DeepgramStream.h"
#include "recognizers/VoiceError.h"
#include "support/Json.h"

namespace qv {
namespace {

using Kind = WebSocket::Kind;

constexpr const char* endpoint = "ws://127.0.0.1:9/v1/listen";

// Leaves from_finalize out unless asked for, because that mark is the answer to a Finalize request
// and ends the wait in finish().
std::string result(const std::string& transcript, bool isFinal, bool fromFinalize = false) {
  Json message = {{"type", "Results"},
                  {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.9}}}}}},
                  {"is_final", isFinal},
                  {"speech_final", isFinal}};
  if (fromFinalize) message["from_finalize"] = true;
  return message.dump();
}

// A block of samples whose 16-bit values are all `value`.
std::vector<float> block(int value, size_t samples = 320) {
  // The half step puts the sample in the middle of the range that truncates to the value: block(7)
  // holds 7.5 / 32767, which pcm() scales back to about 7.5 and cuts to 7. Without it float
  // rounding could give 6.
  return std::vector<float>(samples, (static_cast<float>(value) + 0.5f) / 32767.0f);
}

// A token that takes its time, longer than the account's own request would be allowed.
Task<std::string> tokenAfter(double seconds, std::string token) {
  co_await sleep(seconds);
  co_return token;
}

// The stream with its socket played by the test, and the account's voice token on a fake service.
class DeepgramStreamTest : public testing::Test {
 protected:
  DeepgramStreamTest() {
    // The token is ready at once unless a test says otherwise.
    answerToken(0, "dg-token");
    stream->onText = [this](const std::string& text) { texts.push_back(text); };
  }

  // Replaces the handler, so a test can override the constructor's answer before it starts the
  // stream. An empty token gives a 200 answer without a token, not a failed request.
  void answerToken(double delay, std::string token) {
    account.http->setHandler([delay, token](const HttpRequest&) {
      FakeHttpAnswer answer = token.empty() ? FakeHttpAnswer::json(200, Json::object())
                                            : FakeHttpAnswer::json(200, {{"token", token}});
      answer.delay = delay;
      return answer;
    });
  }

  void start(std::string language = "en", std::vector<std::string> words = {}) {
    stream->start([account = account.account] { return account->voiceToken(); }, "nova-3",
                  std::move(language), std::move(words));
  }

  // Starts and lets the token arrive: the socket is open from here on.
  std::shared_ptr<FakeWebSocket> open() {
    start();
    loop.runUntilIdle();
    auto socket = sockets->last();
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // one.
    EXPECT_TRUE(socket && socket->started());
    return socket;
  }

  // Runs finish() up to the point where it waits for the clock. The outcome is shared with the
  // task, so it can be read while finish() is pending; finished is already true if there was
  // nothing to wait for.
  std::shared_ptr<TaskOutcome<std::string>> beginFinish() {
    auto out = std::make_shared<TaskOutcome<std::string>>();
    spawn(loop, detail::captureOutcome(stream->finish(), out));
    loop.runUntilIdle();
    return out;
  }

  static std::string messageOf(const TaskOutcome<std::string>& out) {
    if (!out.error) return "(no failure)";
    try {
      std::rethrow_exception(out.error);
    } catch (const UserError& e) {
      return e.description();
    }
  }

  // Members are destroyed from last to first, so the stream and the sockets go while the loop
  // still exists.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  FakeAccount account;
  std::shared_ptr<FakeWebSocketClient> sockets = std::make_shared<FakeWebSocketClient>();
  std::shared_ptr<DeepgramStream> stream = std::make_shared<DeepgramStream>(sockets, endpoint);
  std::vector<std::string> texts;
};

TEST(DeepgramStreamUrl, HasTheFixedQueryInOrderWithEscapedKeyTerms) {
  EXPECT_EQ(DeepgramStream::url("nova-3", "en-US", {"Quorvane Voice", "a&b=c+d#e", "Zoë"}),
            "wss://api.deepgram.com/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1"
            "&smart_format=true&punctuate=true&dictation=true&interim_results=true&language=en-US"
            "&keyterm=Quorvane%20Voice&keyterm=a%26b%3Dc%2Bd%23e&keyterm=Zo%C3%AB");
}

TEST(DeepgramStreamUrl, ChoosesTheLanguageAndSendsKeyTermsOnlyForEnglish) {
  struct Case {
    std::string language, system, expected;
    bool keyTerms;
  };
  // A chosen language goes out as it is; without one, an English system gives en and the others
  // here give multi. Key terms follow the resulting language, not the system: en-GB on a German
  // system has them.
  const std::vector<Case> cases = {
      {"", "en", "en", true},         {"", "de", "multi", false}, {"", "", "multi", false},
      {"en-GB", "de", "en-GB", true}, {"fr", "en", "fr", false},  {"multi", "en", "multi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("language '" + c.language + "' on a system in '" + c.system + "'");
    const std::string url = DeepgramStream::url("nova-3", c.language, {"Anna"}, endpoint, c.system);
    const std::string param = "&language=" + c.expected;
    // The parameter must be closed by & or by the end, as a plain search for &language=en would
    // also find &language=en-GB.
    EXPECT_TRUE(url.find(param + "&") != std::string::npos || url.ends_with(param)) << url;
    EXPECT_EQ(url.find("keyterm=") != std::string::npos, c.keyTerms) << url;
  }
}

TEST(DeepgramStreamUrl, KeepsTheFirstFiftyOfSixtyWords) {
  std::vector<std::string> words;
  for (int i = 0; i < 60; ++i) words.push_back("word" + std::to_string(i));
  const std::string url = DeepgramStream::url("nova-3", "en", words, endpoint);
  const std::string query = url.substr(url.find('?') + 1);
  std::vector<std::string> pieces;
  for (size_t at = 0; at <= query.size();) {
    size_t next = query.find('&', at);
    if (next == std::string::npos) next = query.size();
    pieces.push_back(query.substr(at, next - at));
    at = next + 1;
  }
  // Eight fixed parameters and the language come first, so the language is piece 8 and word i is
  // piece 9 + i. The last ten words are dropped.
  ASSERT_EQ(pieces.size(), 9u + 50u);
  EXPECT_EQ(pieces[8], "language=en");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(pieces[9 + i], "keyterm=word" + std::to_string(i));
}

TEST(DeepgramStreamPcm, ClipsScalesAndTruncatesTowardZeroLittleEndian) {
  // The scale is 32767 on both sides, so -1.0 gives -32767. 0.5 gives 16383.5 and is cut to 16383;
  // -0.00005 gives about -1.64 and is cut to -1, where rounding down would give -2. 2.0 and -3.0
  // must be clipped before the conversion, as they don't fit in 16 bits.
  const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -3.0f, 0.00002f, -0.00005f};
  const std::vector<int16_t> expected = {0, 32767, -32767, 16383, -16383, 32767, -32767, 0, -1};
  const std::string bytes = DeepgramStream::pcm(samples);
  ASSERT_EQ(bytes.size(), 2 * samples.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Goes through uint8_t because char may be signed: a low byte of 0xFF would otherwise become
    // -1 and swamp the high byte.
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    EXPECT_EQ(static_cast<int16_t>(lo | (hi << 8)), expected[i]) << "sample " << i;
  }
}

TEST_F(DeepgramStreamTest, ConnectsWithTheTokenAndReportsTheRunningText) {
  start("en", {"Anna"});
  loop.runUntilIdle();
  auto socket = sockets->last();
  ASSERT_TRUE(socket);
  EXPECT_TRUE(socket->started());
  EXPECT_EQ(socket->request.url, DeepgramStream::url("nova-3", "en", {"Anna"}, endpoint));
  ASSERT_EQ(socket->request.headers.size(), 1u);
  EXPECT_EQ(socket->request.headers[0].first, "Authorization");
  EXPECT_EQ(socket->request.headers[0].second, "Bearer dg-token");
  EXPECT_EQ(socket->request.timeout, 60);

  // Each interim text replaces the one before it, while a final one is kept: hello world stays and
  // the interim how is added behind it with a space.
  for (const auto& message : {result("hello", false), result("hello wor", false), result("hello world", true),
                              result("how", false)})
    socket->deliverText(message);
  EXPECT_TRUE(texts.empty()) << "onText runs on the main thread, not the network's";
  loop.runUntilIdle();
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello wor", "hello world", "hello world how"}));

  auto out = beginFinish();
  EXPECT_EQ(socket->sentTexts(), std::vector<std::string>{"{\"type\":\"Finalize\"}"});
  socket->deliverText(result("how are you", true, true));
  loop.advance(0.03);
  ASSERT_TRUE(out->finished) << "the finalize answer ends the wait";
  EXPECT_EQ(out->value, "hello world how are you");
  EXPECT_EQ(socket->sentTexts(),
            (std::vector<std::string>{"{\"type\":\"Finalize\"}", "{\"type\":\"CloseStream\"}"}));
  EXPECT_EQ(socket->cancelledWith(), 1000);
}

TEST_F(DeepgramStreamTest, EveryResultIsDeliveredAndOnlyResultsCount) {
  auto socket = open();
  // The cases share one stream, so their order matters: once one is final, the results after it
  // give one again, as empty transcripts add nothing. An empty list means that onText isn't called
  // at all, unlike a list holding an empty text.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {result("  hello\t", false), {"hello"}},
      {result("hello", false), {"hello"}},  // unchanged, still delivered
      {result("", true), {""}},             // an empty final clears the interim and adds nothing
      {result("one", true), {"one"}},
      {result("", false), {"one"}},
      {"not json", {}},
      {"[1, 2]", {}},
      {R"({"type":"Metadata","channel":{"alternatives":[{"transcript":"no"}]}})", {}},
      {R"({"type":"Results","is_final":true})", {"one"}},  // no transcript: an empty final
      {R"({"type":"Results","channel":{"alternatives":[{"transcript":7}]},"is_final":"yes"})", {"one"}},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(message);
    texts.clear();
    socket->deliverText(message);
    loop.runUntilIdle();
    EXPECT_EQ(texts, expected);
  }
  texts.clear();
  // As a text message this payload would count as a final result, so only the kind of the message
  // can keep it out.
  socket->deliver({Kind::binary, result("binary", true)});
  loop.runUntilIdle();
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(socket->receiving()) << "the loop goes on after every message";

  auto out = beginFinish();
  loop.advance(1.1);
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(out->value, "one");
}

TEST_F(DeepgramStreamTest, FinishKeepsTheWordsWhenTheSocketFailsLater) {
  auto socket = open();
  socket->deliverText(result("hello world", true));
  // The 101 says that the handshake had succeeded, and words were heard, so finish() returns them
  // instead of the failure.
  socket->fail("connection reset", WebSocket::Response{101, {}});
  auto out = beginFinish();
  ASSERT_TRUE(out->finished) << "a failed socket is final: nothing to wait for";
  EXPECT_EQ(out->value, "hello world");
}

TEST_F(DeepgramStreamTest, FinishWaitsOneSecondForTheLastWordsThenReturnsWhatItHas) {
  auto socket = open();
  auto out = beginFinish();
  loop.advance(0.96);
  EXPECT_FALSE(out->finished);
  loop.advance(0.06);
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(out->value, "");
  EXPECT_FALSE(out->error);
}

TEST_F(DeepgramStreamTest, RefusedHandshakeWithoutWordsFailsWithTheMatchingSentence) {
  // The handshake's status picks the sentence. A socket that broke after a 101 and one without any
  // answer share the general sentence with 500.
  const std::vector<std::pair<std::optional<int>, std::string>> cases = {
      {401, "The voice service didn't accept the sign-in - try again."},
      {403, "The voice service didn't accept the sign-in - try again."},
      {402, "Voice typing is out of credit on quorVane right now."},
      {429, "Deepgram is busy - try again in a moment."},
      {500, "Couldn't reach the voice service."},
      {101, "Couldn't reach the voice service."},
      {std::nullopt, "Couldn't reach the voice service."},
  };
  for (const auto& [status, message] : cases) {
    SCOPED_TRACE(status ? std::to_string(*status) : "no answer");
    stream = std::make_shared<DeepgramStream>(sockets, endpoint);
    auto socket = open();
    std::optional<WebSocket::Response> response;
    if (status) response = WebSocket::Response{*status, {{"dg-error", "refused"}}};
    socket->fail("declined", response);
    auto out = beginFinish();
    ASSERT_TRUE(out->finished);
    try {
      std::rethrow_exception(out->error);
    } catch (const VoiceError& e) {
      EXPECT_EQ(e.message(), message);
    } catch (...) {
      ADD_FAILURE() << "not a VoiceError";
    }
  }
}

TEST_F(DeepgramStreamTest, TokenFailureIsWhatFinishFailsWithAtOnce) {
  answerToken(0, "");  // the service answers without a token
  start();
  stream->send(block(1));
  loop.runUntilIdle();
  EXPECT_FALSE(sockets->last()) << "no socket without a token";
  auto out = beginFinish();
  ASSERT_TRUE(out->finished) << "finished without the clock moving";
  try {
    std::rethrow_exception(out->error);
  } catch (const QuorvaneAccount::Failure& e) {
    EXPECT_EQ(e.message(), "Voice typing isn't available right now.");
  } catch (...) {
    ADD_FAILURE() << "the token's own error must come through unchanged";
  }
}

TEST_F(DeepgramStreamTest, HoldsTwentySecondsOfAudioDuringALongConnectAndSendsThemFirst) {
  stream->start([] { return tokenAfter(25, "late-token"); }, "nova-3", "en", {});
  loop.runUntilIdle();
  // 25 s of blocks of 320 samples (640 bytes): 1250 blocks, of which 1000 fit in 640,000 bytes.
  for (int i = 0; i < 1250; ++i) {
    stream->send(block(i));
    // Spreads the blocks over 25 steps of 0.99 s, 24.75 s in all, so that even the last one is
    // sent before the token arrives at 25 s.
    if (i % 50 == 49) loop.advance(0.99);
  }
  loop.runAll();
  auto socket = sockets->last();
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->request.headers[0].second, "Bearer late-token");
  stream->send(block(20000));

  // The oldest 1000 blocks are kept and the 250 after them dropped, so block 999 is followed
  // directly by the live one, whose value no held block uses.
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += DeepgramStream::pcm(block(i));
  expected += DeepgramStream::pcm(block(20000));
  const std::string audio = socket->sentAudio();
  EXPECT_EQ(audio.size(), 640'000u + 640u);
  // Compared as a bool so that a failure doesn't print two strings of 640 KB.
  EXPECT_TRUE(audio == expected) << "held frames first, in order, then the live one";
  const auto sent = socket->sent();
  EXPECT_EQ(sent.size(), 1001u) << "one message per block";
}

// Stands for the capture thread: runs one job at a time on a thread of its own, each to its end
// before `run` returns, so a test decides exactly where the capture meets the connecting code.
class CaptureThread {
 public:
  CaptureThread() : thread_([this] { serve(); }) {}
  ~CaptureThread() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so that serve() can't check the flag, miss the notify and sleep for
      // good. A job already handed over is still run before the thread ends.
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Waits until serve() clears job_, the sign that the job has ended. Takes one caller at a time,
  // as a second would overwrite job_, and must not be called from within a job, because the thread
  // would wait for itself.
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || job_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  // Declared last, so that the mutex, the condition variable and the flag exist before serve()
  // starts to use them.
  std::thread thread_;
};

TEST_F(DeepgramStreamTest, FramesCapturedWhileTheSocketOpensKeepTheirOrder) {
  CaptureThread capture;
  int next = 0;
  // Each block is 16 samples, 32 bytes, with its number as the value. next needs no lock although
  // the capture thread counts it up, because run() returns only after the job. If the stream held
  // a lock that send() needs while it calls the socket, this would hang.
  auto captureOne = [&] { capture.run([&] { stream->send(block(next++, 16)); }); };

  answerToken(1, "dg-token");
  start();
  loop.runUntilIdle();
  for (int i = 0; i < 3; ++i) captureOne();  // held while the token is fetched

  // While the socket opens, blocks come at every step of the hand-over: as the socket is made, as it
  // starts, and after each of the first frames sent on it.
  int duringHandOver = 0;
  sockets->onSocket = [&](FakeWebSocket& socket) {
    captureOne();
    socket.afterStart = [&] { captureOne(); };
    socket.afterSend = [&](const WebSocket::Message&) {
      // Skips sends made by the capture thread itself, which would wait for itself in run().
      // Without the limit, each block captured here could be sent by the hand-over in turn and
      // bring on another one.
      if (!capture.isCurrent() && duringHandOver < 6) {
        ++duringHandOver;
        captureOne();
      }
    };
  };
  loop.advance(1.0);
  auto socket = sockets->last();
  ASSERT_TRUE(socket && socket->started());
  EXPECT_EQ(duringHandOver, 6);
  for (int i = 0; i < 3; ++i) captureOne();  // open: straight to the socket

  const std::string audio = socket->sentAudio();
  ASSERT_EQ(audio.size() % 32, 0u);
  std::vector<int> order;
  for (size_t at = 0; at < audio.size(); at += 32)
    order.push_back(static_cast<uint8_t>(audio[at]) | (static_cast<uint8_t>(audio[at + 1]) << 8));
  std::vector<int> expected(static_cast<size_t>(next));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected) << "every block, in the order captured";
}

TEST_F(DeepgramStreamTest, CancelDuringTheTokenFetchNeverStartsTheSocket) {
  answerToken(5, "dg-token");
  start();
  loop.runUntilIdle();
  stream->send(block(1));
  stream->cancel();
  stream->send(block(2));
  // Lets the token arrive after all, to show that it starts nothing. A socket may have been made,
  // as long as it was neither started nor sent to.
  loop.advance(5);
  loop.runUntilIdle();
  if (auto socket = sockets->last()) {
    EXPECT_FALSE(socket->started());
    EXPECT_TRUE(socket->sent().empty());
  }
}

TEST_F(DeepgramStreamTest, CancelClosesTheSocketAndDropsLaterAudio) {
  auto socket = open();
  stream->send(block(1));
  stream->cancel();
  stream->send(block(2));
  EXPECT_EQ(socket->cancelledWith(), 1000);
  EXPECT_EQ(socket->sentAudio(), DeepgramStream::pcm(block(1)));
}

TEST_F(DeepgramStreamTest, FinishGivesUpOnASocketThatTakesLongerThanTwoSeconds) {
  answerToken(3, "dg-token");
  start();
  loop.runUntilIdle();
  stream->send(block(1));
  auto out = beginFinish();
  // 1.96 s is within the two seconds that finish() allows for connecting, 2.02 s is past them. The
  // token is due at 3 s, so the advance to 4.02 s further down takes it past its arrival.
  loop.advance(1.96);
  EXPECT_FALSE(out->finished);
  loop.advance(0.06);
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(messageOf(*out), "Couldn't reach the voice service.");
  loop.advance(2);
  if (auto socket = sockets->last()) {
    EXPECT_FALSE(socket->started()) << "finished streams stay closed";
  }
}

TEST_F(DeepgramStreamTest, FinishWaitsForASocketThatOpensInTime) {
  answerToken(1, "dg-token");
  start();
  loop.runUntilIdle();
  stream->send(block(7));
  auto out = beginFinish();
  // The token comes after 1 s, within the two seconds, so the held block and the Finalize request
  // still go out.
  loop.advance(1.0);
  auto socket = sockets->last();
  ASSERT_TRUE(socket);
  loop.advance(0.03);
  EXPECT_EQ(socket->sentAudio(), DeepgramStream::pcm(block(7)));
  EXPECT_EQ(socket->sentTexts(), std::vector<std::string>{"{\"type\":\"Finalize\"}"});
  socket->deliverText(result("seven", true, true));
  loop.advance(0.03);
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(out->value, "seven");
}

TEST_F(DeepgramStreamTest, StartingAgainBeginsAfreshAndIgnoresTheEarlierConnection) {
  auto first = open();
  first->deliverText(result("old words", true));
  // Started again while a token of the first kind is still on its way elsewhere.
  stream->start([] { return tokenAfter(5, "slow-token"); }, "nova-3", "en", {});
  EXPECT_EQ(first->cancelledWith(), 1000);
  start();
  loop.runUntilIdle();
  auto second = sockets->last();
  ASSERT_NE(second, first);
  // Moves past the time when the abandoned start's token arrives, so a socket opened for it would
  // be counted below.
  loop.advance(5);
  EXPECT_EQ(sockets->sockets().size(), 2u) << "the slow token of the abandoned start opens nothing";
  stream->send(block(3));
  EXPECT_EQ(second->sentAudio(), DeepgramStream::pcm(block(3)));
  // This result already carries from_finalize, so the finish() that follows ends without the clock
  // moving.
  second->deliverText(result("new words", true, true));
  auto out = beginFinish();
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(out->value, "new words");
}

TEST_F(DeepgramStreamTest, EmptyBlocksAreNotSent) {
  auto socket = open();
  stream->send(std::vector<float>{});
  EXPECT_TRUE(socket->sent().empty());
}

}  // namespace
}  // namespace qv
