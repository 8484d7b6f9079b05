// The local service on loopback: transcribing 5 s of speech, the stream's answer to Finalize, `me`
// and rule clean-up, and 20 clients at once.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuorvaneService/Service.h"
#include "QuorvaneService/ServiceRequests.h"
#include "audio/Audio.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "recognizers/DeepgramStream.h"
#include "support/Files.h"
#include "support/Json.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// One service for the whole program, signed in once.
struct Fixture {
  // The folder name carries the process id, so two runs at the same time do not share data.
  // Whatever an earlier process with the same id left there is removed before the service starts.
  std::filesystem::path data;
  std::shared_ptr<qv::PocketSphinxRecognizer> speech;
  std::unique_ptr<qv::service::Service> service;
  // Stays empty when signing in fails; the speech and streaming benchmarks check it and skip
  // themselves.
  std::string token;
  std::vector<float> fiveSeconds;  // flite's speech, repeated to 5 s

  Fixture() {
    data = std::filesystem::temp_directory_path() / ("qv-service-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    speech = std::make_shared<qv::PocketSphinxRecognizer>();
    // The constructor does not go on until at least one decoder is loaded, so the loading time
    // falls in no benchmark's figures.
    speech->load({});
    while (speech->decodersLoaded() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qv::service::Service::Options o;
    o.dataFolder = data;
    // Port 0 lets the system choose a free port; the clients ask the service for the real one with
    // port().
    o.port = 0;
    o.speech = speech;
    o.log = [](const std::string&) {};
    o.attemptsPerMinute = 1000;
    service = std::make_unique<qv::service::Service>(o);
    httplib::Client c("127.0.0.1", service->port());
    auto r = c.Post("/desktop-api/sign-in", R"({"email":"bench@example.com","password":"pw","name":"bench"})",
                    "application/json");
    if (r && r->status == 200) token = qv::Json::parse(r->body)["token"].get<std::string>();

    const auto wav = std::filesystem::temp_directory_path() / "qv-service-bench.wav";
    const std::string command =
        "flite -voice awb -t 'Please send the quarterly report to the whole team before Friday.' -o " +
        wav.string();
    // If flite is missing or the recording cannot be read, fiveSeconds stays empty and only the
    // benchmarks that need speech are skipped.
    if (std::system(command.c_str()) == 0) {
      if (auto bytes = qv::files::read(wav)) {
        try {
          std::vector<int16_t> pcm = qv::service::readRecording(*bytes);
          // The sentence is appended until there are 80,000 samples, and the inner check cuts the
          // last repeat short: a recording of 50,000 samples goes in once whole and then with its
          // first 30,000.
          while (!pcm.empty() && fiveSeconds.size() < 5 * 16000)
            for (int16_t v : pcm)
              if (fiveSeconds.size() < 5 * 16000) fiveSeconds.push_back(static_cast<float>(v) / 32767.0f);
        } catch (...) {
        }
      }
    }
  }
  ~Fixture() {
    // The service goes first, so it is no longer there to use the folder when the folder is
    // deleted.
    service.reset();
    std::filesystem::remove_all(data);
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }
};

// Built by the first benchmark that asks, before its timed loop, and destroyed at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string multipart(const std::vector<float>& samples) {
  const auto wav = qv::Audio::wav(samples, 16000);
  // Must stay the same as the boundary in the Content-Type header that BM_Transcribe5s sends, or
  // the body cannot be split into its parts.
  const std::string boundary = "quorvane-BENCH";
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\nContent-Type: "
         "audio/wav\r\n\r\n" +
         std::string(wav.begin(), wav.end()) + "\r\n--" + boundary + "--\r\n";
}

// Uploading 5 s of speech and getting its words back (the recognizer's decoder is warm).
void BM_Transcribe5s(benchmark::State& state) {
  auto& f = fixture();
  if (f.fiveSeconds.empty() || f.token.empty()) return state.SkipWithError("no speech or no sign-in");
  // Built once, outside the loop, so encoding the WAV is not timed.
  const std::string body = multipart(f.fiveSeconds);
  httplib::Client c("127.0.0.1", f.service->port());
  // A slow transcription is measured rather than cut off as a failed request, as long as the
  // service is not silent for 60 s.
  c.set_read_timeout(60, 0);
  for (auto _ : state) {
    auto r = c.Post("/desktop-api/voice/transcribe", f.auth(), body,
                    "multipart/form-data; boundary=quorvane-BENCH");
    if (!r || r->status != 200) return state.SkipWithError("transcribe failed");
    benchmark::DoNotOptimize(r->body);
  }
}
BENCHMARK(BM_Transcribe5s)->Unit(benchmark::kMillisecond)->Iterations(5);

// From Finalize, sent right after the last frame of speech streamed in real time, to the final
// result.
void BM_StreamFinalize(benchmark::State& state) {
  auto& f = fixture();
  if (f.fiveSeconds.empty() || f.token.empty()) return state.SkipWithError("no speech or no sign-in");
  httplib::Client c("127.0.0.1", f.service->port());
  for (auto _ : state) {
    // Each iteration gets its own voice token and its own connection; neither counts, since only
    // the time set by hand is reported.
    auto t = c.Post("/desktop-api/voice/token", f.auth(), "{}", "application/json");
    if (!t || t->status != 200) return state.SkipWithError("no voice token");
    const std::string voice = qv::Json::parse(t->body)["token"].get<std::string>();
    // Never run: the connect, reads and writes below all block. It is declared before the socket
    // because it must outlive it.
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), f.service->port()});
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    // Puts the voice token into the upgrade request, so it has to be set before the handshake.
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + voice);
    }));
    // The base is a bare path because the handshake takes a request target; the host is passed
    // separately.
    const std::string target = qv::DeepgramStream::url("nova-3", "en", {}, "/v1/listen");
    ws.handshake("127.0.0.1", target);
    ws.binary(true);
    // 2.5 s of speech at the microphone's pace.
    const size_t block = 341;
    // 40,000 samples at 16 kHz are 2.5 s. In blocks of 341 that makes 117 full ones and a last one
    // of 103.
    const size_t total = std::min<size_t>(f.fiveSeconds.size(), 40000);
    const auto start = Clock::now();
    for (size_t at = 0; at < total; at += block) {
      const size_t n = std::min(block, total - at);
      ws.write(net::buffer(qv::DeepgramStream::pcm(std::span<const float>(f.fiveSeconds.data() + at, n))));
      // Waits for a moment counted from the start rather than for a fixed pause, so the time spent
      // sending does not add up as delay. The first block ends at 341 samples, which is 21,312
      // microseconds.
      std::this_thread::sleep_until(start + std::chrono::microseconds((at + n) * 1000000 / 16000));
    }
    // The interim results of the last frames are read by a reader of their own below.
    ws.text(true);
    const auto sent = Clock::now();
    ws.write(net::buffer(std::string(R"({"type":"Finalize"})")));
    beast::flat_buffer buffer;
    double seconds = -1;
    while (true) {
      // A read appends to the buffer, so without this the next message would be parsed together
      // with the previous one.
      buffer.clear();
      ws.read(buffer);
      auto j = qv::Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // Results still arriving for earlier frames lack the from_finalize mark and are passed over.
      // Text that is not JSON gives a discarded value, which is not an object.
      if (j.is_object() && j.value("from_finalize", false)) {
        seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        break;
      }
    }
    state.SetIterationTime(seconds);
    // Sent after the time is set. The remaining messages are then read until the connection
    // reports its end as an error, which finishes the session before the next iteration.
    ws.write(net::buffer(std::string(R"({"type":"CloseStream"})")));
    beast::error_code ec;
    while (!ec) ws.read(buffer, ec);
  }
}
BENCHMARK(BM_StreamFinalize)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_Me(benchmark::State& state) {
  auto& f = fixture();
  httplib::Client c("127.0.0.1", f.service->port());
  // The connection is opened by the first request and reused, so the figure is the request itself
  // and not the connecting.
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // as libcurl does
  for (auto _ : state) {
    auto r = c.Get("/desktop-api/me", f.auth());
    if (!r || r->status != 200) return state.SkipWithError("me failed");
  }
}
BENCHMARK(BM_Me)->Unit(benchmark::kMicrosecond);

void BM_CleanRules(benchmark::State& state) {
  auto& f = fixture();
  httplib::Client c("127.0.0.1", f.service->port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // as libcurl does
  // The sample mixes fillers, doubled words, a correction ("five no wait six") and spoken
  // punctuation, so one request gives several kinds of clean-up work.
  const std::string body = qv::Json{
      {"text",
       "um so i think we we should meet at five no wait six comma and then "
       "uh go over the the quarterly report period new line thanks"},
      {"mode", "clean"},
      {"style", "email"},
      {"words", {"Quorvane"}},
      {"corrections", true}}.dump();
  for (auto _ : state) {
    auto r = c.Post("/desktop-api/voice/clean", f.auth(), body, "application/json");
    if (!r || r->status != 200) return state.SkipWithError("clean failed");
  }
}
BENCHMARK(BM_CleanRules)->Unit(benchmark::kMicrosecond);

// 20 clients at once, each with 50 requests (me and clean in turn), each on its own connection.
void BM_TwentyClients(benchmark::State& state) {
  auto& f = fixture();
  // Shared by all client threads, which only count; the benchmark's state is touched by the main
  // thread alone, after the joins.
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", f.service->port());
        c.set_tcp_nodelay(true);
        // Even turns post a clean-up and odd ones ask for `me`, 25 of each per client.
        for (int k = 0; k < 50; ++k) {
          auto r = k % 2 ? c.Get("/desktop-api/me", f.auth())
                         : c.Post("/desktop-api/voice/clean", f.auth(),
                                  R"({"text":"um hello there","mode":"clean"})", "application/json");
          if (!r || r->status != 200) ++failed;
        }
      });
    }
    // The threads must be joined before the vector goes: destroying a running std::thread ends the
    // program.
    for (auto& t : clients) t.join();
  }
  state.counters["failed"] = failed.load();
  // 20 clients with 50 requests make 1,000 per iteration. As a rate, 3 iterations in 2 s would
  // show 1,500 per second.
  state.counters["requests"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (failed) state.SkipWithError("some requests failed");
}
// Wall-clock time, because the benchmark's own thread mostly waits in join and its CPU time would
// say little.
BENCHMARK(BM_TwentyClients)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
