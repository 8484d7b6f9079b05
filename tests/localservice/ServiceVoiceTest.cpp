// Transcription and the streaming recognizer of the local service, with speech made by flite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "audio/Audio.h"
#include "localservice/LocalService.h"
#include "platform/linux/BeastWebSocket.h"
#include "recognizers/DeepgramStream.h"
#include "support/SpokenAudio.h"
#include "support/Text.h"

namespace qv::test {
namespace {

// Sends synthesized speech through the running service, as whole uploads and as live streams, and
// looks for telling words in the text that comes back instead of comparing sentences. The upload
// test and the first stream test use the program's own clients on the test's loop. The last test
// speaks the wire protocol through a bare web socket, whose callbacks hand over to the test thread
// by a mutex and a condition variable. Each test signs in first, as the streams need a voice token
// from the account.
void expectWords(const std::string& heard, const std::vector<std::string>& keys) {
  // Only the heard text is lowercased, so the keys must be given in lower case; they match whole
  // words.
  const auto words = text::words(text::lowercased(heard));
  for (const auto& k : keys)
    EXPECT_NE(std::find(words.begin(), words.end(), k), words.end()) << k << " not in: " << heard;
}

std::string wavOf(const std::vector<float>& samples) {
  const auto bytes = Audio::wav(samples, 16000);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(LocalServiceTest, TranscribesTheProgramsUploadWithTheVocabulary) {
  signIn();
  const auto spoken = speak("Please call Zelenka tomorrow morning.");
  ASSERT_FALSE(spoken.samples.empty());
  const std::string heard = run((*client)->transcribe(wavOf(spoken.samples), "en", {"Zelenka"}));
  expectWords(heard, {"zelenka", "tomorrow", "morning"});

  // Language and vocabulary are both empty here, so ordinary words must be recognized without
  // either.
  const auto report = speak("Please send the quarterly report to the whole team before Friday.");
  expectWords(run((*client)->transcribe(wavOf(report.samples), "", {})), {"quarterly", "report", "friday"});
  // Silence is no words, not a failure.
  EXPECT_EQ(run((*client)->transcribe(wavOf(std::vector<float>(16000, 0.0f)), "", {})), "");
}

// Runs the loop until `out` has finished, moving the virtual clock one wait step at a time.
bool drive(VirtualLoop& loop, const TaskOutcome<std::string>& out) {
  // 4000 steps of 0.025 move the clock by 100 at most, so a task that never finishes gives false
  // instead of a hang.
  for (int i = 0; i < 4000 && !out.finished; ++i) {
    loop.runUntil([&] { return out.finished; }, 0.01);
    if (!out.finished) loop.advance(0.025);
  }
  return out.finished;
}

TEST_F(LocalServiceTest, StreamsLiveWordsToTheProgramsStreamingClient) {
  signIn();
  const auto spoken = speak("Please send the quarterly report to the whole team before Friday.");
  ASSERT_FALSE(spoken.samples.empty());
  const std::string endpoint = usersockets::unixUrl("ws", options.socket) + "/v1/listen";
  auto stream = std::make_shared<DeepgramStream>(std::make_shared<BeastWebSocketClient>(), endpoint);
  std::vector<std::string> texts;
  // Set before the start, so that no early text is missed.
  stream->onText = [&](const std::string& t) { texts.push_back(t); };
  auto account = client->account;
  stream->start([account] { return account->voiceToken(); }, "nova-3", "en", {"quarterly"});
  loop.runUntilIdle();
  // Real-time pacing, as the microphone gives it: the decoder keeps up and live words come while
  // speaking.
  std::atomic<bool> sent{false};
  // A thread of its own, because the loop has to keep running here while the audio goes out.
  std::thread capture([&] {
    std::span<const float> all(spoken.samples);
    // 1600 samples are a tenth of a second at 16 kHz, which matches the sleep below. The last
    // piece may be shorter: 4000 samples go out as 1600, 1600 and 800.
    for (size_t at = 0; at < all.size(); at += 1600) {
      stream->send(all.subspan(at, std::min<size_t>(1600, all.size() - at)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Set before the post, so that the loop finds it true when it wakes.
    sent = true;
    loop.post([] {});  // wakes the loop's wait
  });
  loop.runUntil([&] { return sent.load(); }, 60);
  // No send may still be under way when the stream is finished below.
  capture.join();
  // A slow build (the thread sanitizer's) decodes well behind the audio: the words come, later.
  loop.runUntil([&] { return !texts.empty(); }, 60);
  EXPECT_GE(texts.size(), 1u) << "live words came while the audio streamed";

  // Shared with the spawned task, so the outcome outlives this test's scope if the wait below
  // gives up first.
  auto out = std::make_shared<TaskOutcome<std::string>>();
  spawn(loop, detail::captureOutcome(stream->finish(), out));
  ASSERT_TRUE(drive(loop, *out));
  ASSERT_FALSE(out->error);
  expectWords(*out->value, {"quarterly", "report", "team", "friday"});
}

// The wire protocol itself: refused openings, interim results, Finalize answered with from_finalize.
TEST_F(LocalServiceTest, TheStreamAnswersFinalizeAndRefusesABadOpening) {
  signIn();
  const std::string voiceToken = run((*client)->voiceToken());
  ASSERT_EQ(voiceToken.size(), 64u);
  const std::string base = usersockets::unixUrl("ws", options.socket);
  BeastWebSocketClient sockets;

  struct Refusal {
    std::string url, token;
    int status;
  };
  // The first two bring the client's own token and an empty one, neither of them a voice token.
  // The other two bring a valid voice token, so only the encoding or the path can be the reason
  // for the refusal.
  for (const auto& c : std::vector<Refusal>{
           {DeepgramStream::url("nova-3", "en", {}, base + "/v1/listen"), client->token(), 401},
           {DeepgramStream::url("nova-3", "en", {}, base + "/v1/listen"), "", 401},
           {base + "/v1/listen?encoding=opus&sample_rate=48000&channels=1", voiceToken, 400},
           {DeepgramStream::url("nova-3", "en", {}, base + "/v2/listen"), voiceToken, 404},
       }) {
    SCOPED_TRACE(c.url);
    auto socket = sockets.socket({c.url, {{"Authorization", "Bearer " + c.token}}, 10});
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    // Whatever arrives counts as the end, a failure included; the status is read from the response
    // afterwards.
    socket->receive([&](WebSocket::Received) {
      std::lock_guard lock(m);
      ended = true;
      cv.notify_all();
    });
    socket->start();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended; }));
    ASSERT_TRUE(socket->response());
    EXPECT_EQ(socket->response()->status, c.status);
  }

  const auto spoken = speak("Remind me to buy milk and bread on the way home.");
  auto socket = sockets.socket({DeepgramStream::url("nova-3", "en", {"milk"}, base + "/v1/listen"),
                                {{"Authorization", "Bearer " + voiceToken}},
                                10});
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> messages;
  bool closed = false;
  // One receive delivers one result, so the handler asks for the next itself, and needs a name to
  // do so. A result without a message means the connection has ended, and nothing more is asked
  // for.
  std::function<void(WebSocket::Received)> next = [&](WebSocket::Received r) {
    std::lock_guard lock(m);
    if (!r.message) {
      closed = true;
    } else {
      // Parsing without exceptions turns a malformed message into a discarded value, which the
      // object check below passes over.
      messages.push_back(Json::parse(r.message->data, nullptr, false));
      socket->receive(next);
    }
    cv.notify_all();
  };
  socket->receive(next);
  socket->start();
  std::span<const float> all(spoken.samples);
  for (size_t at = 0; at < all.size(); at += 1600) {
    socket->send({WebSocket::Kind::binary,
                  DeepgramStream::pcm(all.subspan(at, std::min<size_t>(1600, all.size() - at)))});
    // Real time, as the microphone gives it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Three bytes are one 16-bit sample and half of another; the messages after them must still be
  // answered.
  socket->send({WebSocket::Kind::binary, std::string(3, '\0')});  // an odd byte is carried, not misread
  socket->send({WebSocket::Kind::text, R"({"type":"KeepAlive"})"});
  socket->send({WebSocket::Kind::text, R"({"type":"Finalize"})"});
  // The object check comes first because value() throws on anything else.
  auto isFinalizeAnswer = [](const Json& j) { return j.is_object() && j.value("from_finalize", false); };
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return std::any_of(messages.begin(), messages.end(), isFinalizeAnswer); }));
  }
  // Sent only after the answer has been seen, so that it was Finalize that brought it and not the
  // closing.
  socket->send({WebSocket::Kind::text, R"({"type":"CloseStream"})"});
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return closed; }));
  }
  // The handler stops once the connection has closed, so the messages can be read without the
  // lock.
  ASSERT_GE(messages.size(), 2u);
  const auto final = std::find_if(messages.begin(), messages.end(), isFinalizeAnswer);
  EXPECT_EQ((*final)["type"], "Results");
  EXPECT_TRUE((*final)["is_final"].get<bool>());
  expectWords((*final)["channel"]["alternatives"][0]["transcript"].get<std::string>(),
              {"milk", "bread", "home"});
  // Interim results came before it, and the metadata after it.
  EXPECT_FALSE(messages.front()["is_final"].get<bool>());
  EXPECT_EQ(messages.back()["type"], "Metadata");
}

}  // namespace
}  // namespace qv::test
