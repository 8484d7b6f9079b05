#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "audio/Audio.h"
#include "audio/Recorder.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/linux/PulseAudioInput.h"
#include "support/SoundServerReady.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// A sound server of the test's own, on a socket in a temporary folder; the client side of the
// process is pointed at it while it lives. It needs no session, no D-Bus and no
// sound card, so it runs as root on a bare CI machine too.
class PrivateSoundServer {
 public:
  // With `microphone`, the default source is a pipe (`fifo()`) taking 16-bit stereo at 44.1 kHz, so
  // capture goes through mixing and resampling; without, the server has no source at all.
  explicit PrivateSoundServer(bool microphone) : microphone_(microphone) {
    socket_ = dir_.path() / "native";
    fifo_ = dir_.path() / "mic.fifo";
    log_ = dir_.path() / "server.log";
    spawn();
    server_.emplace("PULSE_SERVER", "unix:" + socket_.string());
    cookie_.emplace("PULSE_COOKIE", (dir_.path() / "cookie").string());
  }

  ~PrivateSoundServer() {
    server_.reset();
    cookie_.reset();
    kill();
  }

  // Ends the server, as a crash or a restart of the sound system does; the clients see it go.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::error_code ignored;
    fs::remove(socket_, ignored);
  }

  // Starts it again on the same socket, as the session's sound system comes back.
  void restart() {
    kill();
    spawn();
  }

  // Waits until the server answers and its microphone pipe, if any, exists and is its source. False, with the reason
  // recorded as a test failure, when the server died or never got there.
  bool waitReady() {
    if (pid_ <= 0) return false;
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "pulseaudio exited:\n" << log();
        return false;
      }
      if (fs::exists(socket_) && (!microphone_ || fs::exists(fifo_)) &&
          test::soundServerReady(socket_.string(), "sources", microphone_ ? "mic" : "", 0))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "pulseaudio did not come up:\n" << log();
    return false;
  }

  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  const fs::path& dir() const { return dir_.path(); }
  const fs::path& fifo() const { return fifo_; }

 private:
  void spawn() {
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "-L",
        "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1"};
    if (microphone_) {
      args.push_back("-L");
      args.push_back("module-pipe-source source_name=mic format=s16le rate=44100 channels=2 file=" +
                     fifo_.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Its home, runtime and state folders are the temporary folder, so it touches nothing else.
    std::vector<std::string> env = {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + dir_.path().string(),
                                    "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                    "XDG_STATE_HOME=" + (dir_.path() / "state").string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start pulseaudio (scripts/install-deps installs it): " << std::strerror(error);
    }
  }

  test::TempDir dir_;
  bool microphone_;
  fs::path socket_, fifo_, log_;
  pid_t pid_ = -1;
  std::optional<ScopedEnv> server_, cookie_;
};

std::vector<char> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr double pipeRate = 44100;
constexpr size_t pipeFrameBytes = 4;


// Writes `audio` into the server's microphone pipe on a thread of its own.
std::thread feedPipe(const PrivateSoundServer& server, const std::vector<char>& audio) {
  return std::thread([fifo = server.fifo(), &audio] {
    // Without a reader (the server died) a blocking open would wait forever.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    for (size_t at = 0; at < audio.size();) {
      const ssize_t n = ::write(fd, audio.data() + at, audio.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

class PulseAudioCapture : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Records what is written into the pipe through a recorder on `input`; returns the samples and
  // counts the band deliveries.
  std::vector<float> record(PrivateSoundServer& server, const std::shared_ptr<PulseAudioInput>& input,
                            const std::vector<char>& audio) {
    Recorder recorder(input);
    recorder.onBands = [this](const std::vector<float>& levels) {
      ++bandDeliveries;
      for (float l : levels) loudestBand = std::max(loudestBand, l);
    };
    std::optional<std::string> failure;
    recorder.onFailure = [&](const Recorder::Failure& f) { failure = f.description(); };
    recorder.start();
    // The server answers within the second the recorder gives it, on the virtual clock.
    const bool started = loop.runUntil([&] { return recorder.capturing() || failure; }, 5);
    if (!started || failure) {
      ADD_FAILURE() << "the capture did not start: " << failure.value_or("no answer") << "\n" << server.log();
      recorder.stop();
      return {};
    }

    std::thread writer = feedPipe(server, audio);
    // Everything written, less what the last partial block and the resampler still hold.
    const auto expected = static_cast<size_t>(audio.size() / pipeFrameBytes / pipeRate * 16000);
    const bool arrived = loop.runUntil(
        [&] {
          std::lock_guard lock(recorder.store->lock);
          return recorder.store->samples.size() + 2000 >= expected;
        },
        20);
    writer.join();
    auto samples = recorder.stop();
    loop.runUntilIdle();
    EXPECT_TRUE(arrived) << "recorded " << samples.size() << " of " << expected << " samples\n"
                         << server.log();
    return samples;
  }

  std::vector<float> record(PrivateSoundServer& server, const std::vector<char>& audio) {
    return record(server, std::make_shared<PulseAudioInput>(), audio);
  }

  VirtualLoop loop;
  ScopedMainLoop scoped{loop};
  int bandDeliveries = 0;
  float loudestBand = 0;
};

// Runs a shell command; fails the test when it does not succeed.
void run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0) << command;
}

TEST_F(PulseAudioCapture, RecordsSpeechFromTheDefaultSource) {
  PrivateSoundServer server(true);
  ASSERT_TRUE(server.waitReady());
  // A spoken sentence, as the pipe takes it, with a little silence after it.
  const auto wav = server.dir() / "speech.wav", raw = server.dir() / "speech.raw";
  run("flite -t 'Please send the quarterly report to the whole team before Friday.' -o " + wav.string());
  run("sox " + wav.string() + " -r 44100 -c 2 -t raw -e signed-integer -b 16 -L " + raw.string() +
      " pad 0 0.3");
  const auto audio = readFile(raw);
  ASSERT_GT(audio.size(), pipeRate * pipeFrameBytes) << "flite made less than a second of speech";

  const auto samples = record(server, audio);
  EXPECT_TRUE(Audio::hasSpeech(samples));
  EXPECT_GT(bandDeliveries, 0);
  EXPECT_GT(loudestBand, 0.0f);
}

TEST_F(PulseAudioCapture, SilentSourceHasNoSpeech) {
  PrivateSoundServer server(true);
  ASSERT_TRUE(server.waitReady());
  const std::vector<char> silence(static_cast<size_t>(pipeRate * 1.5) * pipeFrameBytes, 0);

  const auto samples = record(server, silence);
  EXPECT_FALSE(samples.empty());
  EXPECT_FALSE(Audio::hasSpeech(samples));
  EXPECT_EQ(loudestBand, 0.0f);
}

TEST_F(PulseAudioCapture, StartsInTheSourcesOwnFormat) {
  PrivateSoundServer server(true);
  ASSERT_TRUE(server.waitReady());
  PulseAudioInput input;
  std::mutex mutex;
  std::optional<AudioInput::Format> format;
  AudioInput::Handlers handlers;
  handlers.started = [&](AudioInput::Format f) {
    std::lock_guard lock(mutex);
    format = f;
  };
  handlers.block = [](const float*, size_t) {};
  handlers.failed = [&](const std::string& why) { ADD_FAILURE() << why; };
  input.start(std::move(handlers));
  ASSERT_TRUE(loop.runUntil([&] {
    std::lock_guard lock(mutex);
    return format.has_value();
  }));
  input.stop();
  EXPECT_EQ(format, (AudioInput::Format{pipeRate, 2})) << server.log();
}

// Starting fails at once, without waiting out the second, where the server says no or is not there.
struct RefusalCase {
  const char* name;
  bool server;  // a server without any source; otherwise nobody listens on the socket
};

class PulseAudioRefusal : public PulseAudioCapture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PulseAudioRefusal, MeansNoMicrophone) {
  std::optional<PrivateSoundServer> server;
  test::TempDir dir;
  std::optional<ScopedEnv> nobody;
  if (GetParam().server) {
    server.emplace(false);
    ASSERT_TRUE(server->waitReady());
  } else {
    nobody.emplace("PULSE_SERVER", "unix:" + (dir.path() / "nobody-listens").string());
  }
  ScopedCapturingLogger log;
  auto input = std::make_shared<PulseAudioInput>();
  Recorder recorder(input);
  std::vector<std::string> failures;
  recorder.onFailure = [&](const Recorder::Failure& f) { failures.push_back(f.description()); };
  recorder.start();
  EXPECT_TRUE(loop.runUntil([&] { return !failures.empty(); }, 5));
  EXPECT_EQ(failures, std::vector<std::string>{"Couldn't start the microphone."});
  EXPECT_FALSE(recorder.recording());
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, PulseAudioRefusal,
                         ::testing::Values(RefusalCase{"serverWithoutSource", true},
                                           RefusalCase{"noServer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that takes connections and never says a word (hung, or stopped in a debugger).
class SilentServer {
 public:
  SilentServer() {
    path_ = dir_.path() / "silent";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0)
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
    accepter_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
      }
    });
    env_.emplace("PULSE_SERVER", "unix:" + path_.string());
  }
  ~SilentServer() {
    env_.reset();
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    for (int c : clients_) ::close(c);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  size_t accepted() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  test::TempDir dir_;
  fs::path path_;
  int fd_ = -1;
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  std::optional<ScopedEnv> env_;
};

TEST_F(PulseAudioCapture, AServerThatNeverAnswersEndsThePressAfterOneSecond) {
  SilentServer silent;
  ScopedCapturingLogger log;
  auto input = std::make_shared<PulseAudioInput>();
  ASSERT_TRUE(test::eventually([&] { return silent.accepted() > 0; }, 5));
  Recorder recorder(input);
  std::vector<std::string> failures;
  recorder.onFailure = [&](const Recorder::Failure& f) { failures.push_back(f.description()); };

  // `start` returned; the recording waits while the main loop goes on with its work.
  recorder.start();
  EXPECT_TRUE(recorder.recording());
  EXPECT_FALSE(loop.runUntil([&] { return !failures.empty() || recorder.capturing(); }, 0.3));

  loop.advance(Recorder::startTimeout);
  EXPECT_EQ(failures, std::vector<std::string>{"Couldn't start the microphone."});
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(input->connected());
}

// The sound system restarts between two dictations (a crash, an update, a new session): the
// connection is made again, by itself after a pause or at once when the next press asks for it.
struct RestartCase {
  const char* name;
  // The input's first pause before reconnecting; a long one leaves it to the press.
  double firstPause;
};

class PulseAudioRestart : public PulseAudioCapture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(PulseAudioRestart, TheNextDictationRecords) {
  PrivateSoundServer server(true);
  ASSERT_TRUE(server.waitReady());
  auto input = std::make_shared<PulseAudioInput>(GetParam().firstPause);
  const std::vector<char> tone = [] {
    std::vector<char> out(static_cast<size_t>(pipeRate * 0.5) * pipeFrameBytes);
    for (size_t f = 0; f < out.size() / pipeFrameBytes; ++f) {
      const auto v =
          static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(f) / pipeRate));
      for (size_t c = 0; c < 2; ++c) std::memcpy(&out[f * pipeFrameBytes + c * 2], &v, 2);
    }
    return out;
  }();
  EXPECT_GT(record(server, input, tone).size(), 4000u);

  server.kill();
  ASSERT_TRUE(test::eventually([&] { return !input->connected(); }, 5));
  server.restart();
  ASSERT_TRUE(server.waitReady());
  if (GetParam().firstPause < 1) {
    EXPECT_TRUE(test::eventually([&] { return input->connected(); }, 5)) << "no reconnection after a pause";
  } else {
    EXPECT_FALSE(input->connected());
  }
  EXPECT_GT(record(server, input, tone).size(), 4000u);
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, PulseAudioRestart,
                         ::testing::Values(RestartCase{"reconnectedAfterAPause", PulseAudioInput::firstRetry},
                                           RestartCase{"reconnectedByThePress", 600}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseAudioInput, CaptureIsAlwaysAllowed) {
  VirtualLoop loop;
  ScopedMainLoop scoped(loop);
  PulseAudioInput input;
  EXPECT_EQ(input.access(), AudioInput::Access::authorized);
  std::optional<bool> granted;
  input.requestAccess([&](bool g) { granted = g; });
  loop.runUntilIdle();
  EXPECT_EQ(granted, true);
}

}  // namespace
}  // namespace qv
