#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "audio/Audio.h"
#include "audio/Recorder.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/linux/PulseAudioInput.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    if (microphone) {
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

    log_ = dir_.path() / "server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start pulseaudio (scripts/install-deps installs it): " << std::strerror(error);
      return;
    }
    server_.emplace("PULSE_SERVER", "unix:" + socket_.string());
    cookie_.emplace("PULSE_COOKIE", (dir_.path() / "cookie").string());
  }

  ~PrivateSoundServer() {
    server_.reset();
    cookie_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Waits until the server listens and its microphone pipe, if any, exists. False, with the reason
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
      if (fs::exists(socket_) && (!microphone_ || fs::exists(fifo_))) return true;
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

class PulseAudioCapture : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Records what is written into the pipe through the recorder; returns the samples and counts the
  // band deliveries.
  std::vector<float> record(PrivateSoundServer& server, const std::vector<char>& audio) {
    VirtualLoop loop;
    ScopedMainLoop scoped(loop);
    auto input = std::make_shared<PulseAudioInput>();
    EXPECT_EQ(input->inputFormat(), (AudioInput::Format{pipeRate, 2})) << server.log();
    Recorder recorder(input);
    recorder.onBands = [this](const std::vector<float>& levels) {
      ++bandDeliveries;
      for (float l : levels) loudestBand = std::max(loudestBand, l);
    };
    try {
      recorder.start();
    } catch (const Recorder::Failure& f) {
      ADD_FAILURE() << f.description() << "\n" << server.log();
      return {};
    }
    EXPECT_TRUE(recorder.recording());

    std::thread writer([&] {
      // Without a reader (the server died) a blocking open would wait forever.
      const int fd = ::open(server.fifo().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      for (size_t at = 0; at < audio.size();) {
        const ssize_t n = ::write(fd, audio.data() + at, audio.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    });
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

TEST(PulseAudioInput, ServerWithoutSourceMeansNoMicrophone) {
  PrivateSoundServer server(false);
  ASSERT_TRUE(server.waitReady());
  VirtualLoop loop;
  ScopedMainLoop scoped(loop);
  ScopedCapturingLogger log;
  auto input = std::make_shared<PulseAudioInput>();
  EXPECT_EQ(input->inputFormat().sampleRate, 0);
  Recorder recorder(input);
  try {
    recorder.start();
    FAIL() << "start did not fail";
  } catch (const Recorder::Failure& failure) {
    EXPECT_EQ(failure.kind(), Recorder::Failure::Kind::audio);
  }
  EXPECT_FALSE(recorder.recording());
}

TEST(PulseAudioInput, NoServerMeansNoMicrophone) {
  test::TempDir dir;
  ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nobody-listens").string());
  VirtualLoop loop;
  ScopedMainLoop scoped(loop);
  ScopedCapturingLogger log;
  auto input = std::make_shared<PulseAudioInput>();
  EXPECT_EQ(input->inputFormat().sampleRate, 0);
  EXPECT_THROW(input->start({48000, 1}, [](const float*, size_t) {}), AudioInput::Error);
  Recorder recorder(input);
  EXPECT_THROW(recorder.start(), Recorder::Failure);
  EXPECT_FALSE(recorder.recording());
}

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
