// The streaming client's work for one captured block, and how fast and how well PocketSphinx
// recognizes speech.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/VirtualLoop.h"
#include "platform/linux/BeastWebSocket.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "recognizers/DeepgramStream.h"
#include "support/Files.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// A block as the recorder hands it over: about 21 ms of 16 kHz audio.
constexpr size_t blockSamples = 341;

std::vector<float> speechLike(size_t samples) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000;
    out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                                0.1 * std::sin(2 * std::numbers::pi * 900 * t));
  }
  return out;
}

// A WebSocket server on loopback that reads and forgets everything, so the sending side is measured.
class SinkServer {
 public:
  SinkServer() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      beast::websocket::stream<tcp::socket> ws(std::move(socket));
      beast::error_code ec;
      ws.accept(ec);
      beast::flat_buffer buffer;
      while (!ec) {
        ws.read(buffer, ec);
        buffer.consume(buffer.size());
      }
    });
  }
  ~SinkServer() { thread_.join(); }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/listen";
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

qv::Task<std::string> immediateToken() { co_return "bench-token"; }

// `send` for one block on an open socket: conversion to 16-bit, the lock, and handing the frame to
// the network thread. It must never wait for the network.
void BM_DeepgramStreamSend(benchmark::State& state) {
  qv::VirtualLoop loop;
  qv::ScopedMainLoop scoped(loop);
  SinkServer server;
  auto stream =
      std::make_shared<qv::DeepgramStream>(std::make_shared<qv::BeastWebSocketClient>(), server.url());
  stream->start([] { return immediateToken(); }, "nova-3", "en", {});
  loop.runUntilIdle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the socket open
  const auto audio = speechLike(16000);
  const std::span<const float> all(audio);
  size_t at = 0;
  for (auto _ : state) {
    stream->send(all.subspan(at, blockSamples));
    at = (at + blockSamples) % (audio.size() - blockSamples);
  }
  stream->cancel();
}
BENCHMARK(BM_DeepgramStreamSend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `send` while the token is still on its way: the frame is held (up to the limit, then dropped).
void BM_DeepgramStreamSendWhileConnecting(benchmark::State& state) {
  qv::VirtualLoop loop;
  qv::ScopedMainLoop scoped(loop);
  const auto audio = speechLike(blockSamples);
  std::shared_ptr<qv::DeepgramStream> stream;
  size_t sent = 0;
  for (auto _ : state) {
    if (sent % 900 == 0) {
      // A fresh stream every 900 blocks keeps the measurement below the held-audio limit.
      state.PauseTiming();
      stream = std::make_shared<qv::DeepgramStream>(std::make_shared<qv::BeastWebSocketClient>());
      stream->start([] { return immediateToken(); }, "nova-3", "en", {});  // never run: the loop is not
      state.ResumeTiming();
    }
    stream->send(audio);
    ++sent;
  }
}
BENCHMARK(BM_DeepgramStreamSendWhileConnecting)->Unit(benchmark::kMicrosecond);

struct Spoken {
  std::filesystem::path wav;
  std::vector<float> samples;
};

// A sentence spoken by flite, as a 16 kHz mono WAV file and as samples.
const Spoken& spoken() {
  static const Spoken speech = [] {
    Spoken s;
    s.wav = std::filesystem::temp_directory_path() / "qv-recognizer-bench.wav";
    const std::string command =
        "flite -voice awb -t 'Please send the quarterly report to the whole team before Friday, and remind "
        "everyone that the meeting moves to Thursday afternoon.' -o " +
        s.wav.string();
    if (std::system(command.c_str()) != 0) return s;
    auto bytes = qv::files::read(s.wav);
    if (!bytes) return s;
    const size_t data = bytes->find("data");
    for (size_t i = data + 8; i + 1 < bytes->size(); i += 2) {
      const auto v = static_cast<int16_t>(static_cast<uint8_t>((*bytes)[i]) |
                                          static_cast<uint8_t>((*bytes)[i + 1]) << 8);
      s.samples.push_back(static_cast<float>(v) / 32767.0f);
    }
    return s;
  }();
  return speech;
}

// Asks for a decoder and waits until it is loaded, as it is long before the first dictation.
void waitUntilWarm(qv::PocketSphinxRecognizer& recognizers) {
  recognizers.load({});
  while (recognizers.decodersLoaded() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Recognizing a finished recording with the warm decoder. "rtf" is seconds of work per second of
// speech.
void BM_PocketSphinxFile(benchmark::State& state) {
  const auto& speech = spoken();
  if (speech.samples.empty()) return state.SkipWithError("flite made no speech");
  qv::PocketSphinxRecognizer recognizers;
  auto recognizer = recognizers.recognizer(std::string("en-US"));
  waitUntilWarm(recognizers);
  for (auto _ : state) {
    std::promise<std::string> final;
    auto recognition = recognizer->recognizeFile(speech.wav, {}, [&](const qv::SpeechRecognizer::Report& r) {
      if (r.error || (r.result && r.result->isFinal)) final.set_value(r.result ? r.result->text : *r.error);
    });
    benchmark::DoNotOptimize(final.get_future().get());
  }
  const double audioSeconds = static_cast<double>(speech.samples.size()) / 16000;
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PocketSphinxFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Loading one decoder (acoustic model, dictionary, language model): what every recognition paid
// before decoders were kept warm.
void BM_PocketSphinxDecoderLoad(benchmark::State& state) {
  for (auto _ : state) {
    qv::PocketSphinxRecognizer recognizers;
    waitUntilWarm(recognizers);
  }
}
BENCHMARK(BM_PocketSphinxDecoderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Live recognition fed at the pace of speech, partial results on: if the decoder keeps up, the final
// result follows the end of the audio closely. "lag" is the seconds from the end of the audio to the
// final result, "start" the seconds from asking for a recognition to its first block of audio
// accepted; the iteration time is the audio's length plus the lag.
void BM_PocketSphinxLiveAtSpeechPace(benchmark::State& state) {
  const auto& speech = spoken();
  if (speech.samples.empty()) return state.SkipWithError("flite made no speech");
  qv::PocketSphinxRecognizer recognizers;
  auto recognizer = recognizers.recognizer(std::string("en-US"));
  waitUntilWarm(recognizers);
  double lag = 0;
  double start = 0;
  for (auto _ : state) {
    const auto asked = std::chrono::steady_clock::now();
    qv::SpeechRecognizer::Options options;
    options.partialResults = true;
    auto request = recognizer->liveRequest(options);
    std::promise<std::chrono::steady_clock::time_point> final;
    auto recognition = recognizer->recognize(request, [&](const qv::SpeechRecognizer::Report& r) {
      if (r.error || (r.result && r.result->isFinal)) final.set_value(std::chrono::steady_clock::now());
    });
    const auto begin = std::chrono::steady_clock::now();
    for (size_t at = 0; at < speech.samples.size(); at += blockSamples) {
      request->append(speech.samples.data() + at, std::min(blockSamples, speech.samples.size() - at));
      if (at == 0) start += std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      std::this_thread::sleep_until(begin +
                                    std::chrono::microseconds((at + blockSamples) * 1'000'000 / 16000));
    }
    const auto ended = std::chrono::steady_clock::now();
    request->endAudio();
    lag += std::chrono::duration<double>(final.get_future().get() - ended).count();
  }
  state.counters["lag"] = lag / static_cast<double>(state.iterations());
  state.counters["start"] = start / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PocketSphinxLiveAtSpeechPace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// --- Accuracy

// Lower-case words without punctuation (apostrophes stay: "o'clock", "let's").
std::vector<std::string> scoringWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (std::isspace(static_cast<unsigned char>(c)) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

// Word-level edit distance: substitutions, insertions and deletions.
size_t wordErrors(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
  std::vector<size_t> row(heard.size() + 1);
  for (size_t j = 0; j <= heard.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= said.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= heard.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[heard.size()];
}

struct Utterance {
  std::string text;
  std::filesystem::path wav;
};

// Every sentence of the committed set in every 16 kHz voice flite has.
const std::vector<Utterance>& utterances() {
  static const std::vector<Utterance> all = [] {
    std::vector<Utterance> out;
    std::ifstream in(std::string(QV_BENCH_DATA) + "/dictation-phrases.txt");
    const auto folder = std::filesystem::temp_directory_path() / "qv-recognizer-wer";
    std::filesystem::create_directories(folder);
    std::string line;
    for (size_t i = 0; std::getline(in, line);) {
      if (line.empty()) continue;
      const auto textFile = folder / (std::to_string(i) + ".txt");
      std::ofstream(textFile) << line << "\n";
      for (const char* voice : {"awb", "slt", "rms", "kal16"}) {
        const auto wav = folder / (std::to_string(i) + "-" + voice + ".wav");
        const std::string command =
            std::string("flite -voice ") + voice + " -f " + textFile.string() + " -o " + wav.string();
        if (std::system(command.c_str()) == 0) out.push_back({line, wav});
      }
      ++i;
    }
    return out;
  }();
  return all;
}

// The word error rate of file recognition over the sentence set, in percent: 0 with the library's
// own search settings, 1 with the ones the program uses, 2 without the flat-lexicon second pass
// (faster to finalise, less accurate).
void BM_PocketSphinxWordErrorRate(benchmark::State& state) {
  const auto& set = utterances();
  if (set.empty()) return state.SkipWithError("flite made no speech");
  qv::PocketSphinxRecognizer::Search search;
  if (state.range(0) == 0) {
    search.languageWeight = 6.5;
    search.latticeLanguageWeight = 9.5;
    search.flatPass = true;
    search.latticePass = true;
  } else if (state.range(0) == 2) {
    search.latticeLanguageWeight = 8.0;
    search.flatPass = false;
  }
  qv::PocketSphinxRecognizer recognizers(qv::PocketSphinxRecognizer::Model{}, search);
  auto recognizer = recognizers.recognizer(std::string("en-US"));
  waitUntilWarm(recognizers);
  size_t errors = 0;
  size_t words = 0;
  for (auto _ : state) {
    errors = 0;
    words = 0;
    for (const auto& utterance : set) {
      std::promise<std::string> final;
      auto recognition =
          recognizer->recognizeFile(utterance.wav, {}, [&](const qv::SpeechRecognizer::Report& r) {
            if (r.error || (r.result && r.result->isFinal)) final.set_value(r.result ? r.result->text : "");
          });
      const auto said = scoringWords(utterance.text);
      errors += wordErrors(said, scoringWords(final.get_future().get()));
      words += said.size();
    }
  }
  state.counters["wer"] = 100.0 * static_cast<double>(errors) / static_cast<double>(words);
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_PocketSphinxWordErrorRate)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
