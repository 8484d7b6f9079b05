#include "audio/Recorder.h"

#include <soxr.h>

#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/Log.h"

namespace qv {

namespace {

std::string describe(Recorder::Failure::Kind kind) {
  switch (kind) {
    case Recorder::Failure::Kind::microphone:
      return "Turn on Quorvane Voice in the desktop's settings → Privacy & Security → Microphone.";
    case Recorder::Failure::Kind::audio:
      return "Couldn't start the microphone.";
  }
  return "Couldn't start the microphone.";
}

// Mixes the device's channels to mono and resamples them to 16 kHz with a band-limited streaming
// resampler. One converter lives as long as one capture, so the filter state carries over from block
// to block and block edges leave no clicks. Used on the capture thread only.
class Converter {
 public:
  explicit Converter(const AudioInput::Format& format)
      : channels_(format.channels), inputRate_(format.sampleRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Medium quality (16-bit precision) is more than speech recognition needs and costs a few
    // microseconds a block; higher ones only add delay and time.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_ = soxr_create(format.sampleRate, Recorder::sampleRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) {
      soxr_delete(soxr_);
      soxr_ = nullptr;
      throw std::runtime_error(std::string("resampler: ") + error);
    }
  }
  ~Converter() { soxr_delete(soxr_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The converted samples of one block, valid until the next call; nothing when conversion failed.
  std::optional<std::span<const float>> convert(const float* interleaved, size_t frames) {
    const float* mono = interleaved;
    if (channels_ > 1) {
      if (mono_.size() < frames) mono_.resize(frames);
      const float scale = 1.0f / static_cast<float>(channels_);
      for (size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (unsigned c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
        mono_[f] = sum * scale;
      }
      mono = mono_.data();
    }
    const size_t capacity = Recorder::convertedCapacity(frames, inputRate_);
    if (out_.size() < capacity) out_.resize(capacity);
    size_t used = 0, made = 0;
    // What does not fit now stays inside the resampler and comes out with the next block.
    if (soxr_process(soxr_, mono, frames, &used, out_.data(), capacity, &made) != nullptr)
      return std::nullopt;
    return std::span<const float>(out_.data(), made);
  }

 private:
  soxr_t soxr_ = nullptr;
  unsigned channels_;
  double inputRate_;
  std::vector<float> mono_;
  std::vector<float> out_;
};

}  // namespace

Recorder::Failure::Failure(Kind kind) : UserError(describe(kind)), kind_(kind) {}

// What one recording's capture handlers share. The converter is made and used on the capture thread
// only; the rest is fixed when the recording starts.
struct Recorder::Capture {
  std::weak_ptr<Life> life;
  uint64_t id = 0;
  MainLoop* loop = nullptr;
  std::shared_ptr<AudioFeed> feed;
  SamplesHandler onSamples;
  std::shared_ptr<SampleStore> store;
  std::unique_ptr<Converter> converter;

  // Runs `fn` on the main loop with the recorder, if it still exists.
  template <class Fn>
  void toRecorder(Fn fn) {
    loop->post([weak = life, fn = std::move(fn)] {
      if (auto alive = weak.lock()) fn(*alive->recorder);
    });
  }

  // Capture thread.
  void started(AudioInput::Format format) {
    std::string problem;
    if (!(format.sampleRate > 0) || format.channels == 0) {
      problem = "no usable input";
    } else {
      try {
        converter = std::make_unique<Converter>(format);
      } catch (const std::exception& e) {
        problem = e.what();
      }
    }
    toRecorder([id = id, problem](Recorder& recorder) {
      if (problem.empty()) {
        recorder.captureStarted(id);
      } else {
        recorder.captureFailed(id, problem);
      }
    });
  }

  // Capture thread.
  void block(const float* interleaved, size_t frames) {
    if (!converter) return;
    auto converted = converter->convert(interleaved, frames);
    if (!converted) return;
    if (feed) feed->append(converted->data(), converted->size());
    std::vector<float> samples(converted->begin(), converted->end());
    if (onSamples) onSamples(samples);
    auto levels = store->append(samples, sampleLimit);
    // One delivery a block; the dictation controller decides what it forwards and how often.
    loop->post([weak = life, levels = std::move(levels)] {
      auto alive = weak.lock();
      if (alive && alive->recorder->onBands) alive->recorder->onBands(levels);
    });
  }
};

Recorder::Recorder(std::shared_ptr<AudioInput> input)
    : store(std::make_shared<SampleStore>()),
      input_(std::move(input)),
      life_(std::make_shared<Life>(Life{this})) {}

Recorder::~Recorder() {
  if (recording_) input_->stop();
}

size_t Recorder::convertedCapacity(size_t frames, double inputRate) {
  return static_cast<size_t>(std::floor(static_cast<double>(frames) * (sampleRate / inputRate))) + 32;
}

void Recorder::start(std::shared_ptr<AudioFeed> feed, SamplesHandler onSamples) {
  if (recording_) return;
  store->reset();
  recording_ = true;
  started_ = false;
  const uint64_t id = ++generation_;

  auto capture = std::make_shared<Capture>();
  capture->life = life_;
  capture->id = id;
  capture->loop = &mainLoop();
  capture->feed = std::move(feed);
  capture->onSamples = std::move(onSamples);
  capture->store = store;

  // The press never waits for the server; a server that does not answer costs one second, then the
  // user hears why.
  std::weak_ptr<Life> weak = life_;
  startDeadline_ = mainLoop().after(startTimeout, [weak, id] {
    auto alive = weak.lock();
    if (alive && alive->recorder->generation_ == id && !alive->recorder->started_)
      alive->recorder->giveUp("the sound server did not start the capture in time");
  });

  AudioInput::Handlers handlers;
  handlers.started = [capture](AudioInput::Format format) { capture->started(format); };
  handlers.block = [capture](const float* interleaved, size_t frames) {
    capture->block(interleaved, frames);
  };
  handlers.failed = [capture](const std::string& why) {
    capture->toRecorder([id = capture->id, why](Recorder& recorder) { recorder.captureFailed(id, why); });
  };
  input_->start(std::move(handlers));
}

void Recorder::captureStarted(uint64_t id) {
  if (!recording_ || id != generation_) return;
  started_ = true;
  startDeadline_.cancel();
}

void Recorder::captureFailed(uint64_t id, const std::string& why) {
  if (!recording_ || id != generation_) return;
  if (started_) {
    // The recording keeps what it has; the owner ends it as usual.
    errorLog("recorder: capture broke off: " + why);
    input_->stop();
    return;
  }
  giveUp(why);
}

void Recorder::giveUp(const std::string& why) {
  errorLog("recorder: " + why);
  startDeadline_.cancel();
  input_->stop();
  const uint64_t id = generation_;
  if (onFailure) onFailure(Failure(Failure::Kind::audio));
  // Unless the handler already ended it (or started a new one).
  if (recording_ && generation_ == id) recording_ = false;
}

std::vector<float> Recorder::stop() {
  if (recording_) {
    input_->stop();
    startDeadline_.cancel();
    recording_ = false;
  }
  std::lock_guard guard(store->lock);
  return std::exchange(store->samples, {});
}

Task<bool> Recorder::microphoneAllowed(std::shared_ptr<AudioInput> input) {
  switch (input->access()) {
    case AudioInput::Access::authorized:
      co_return true;
    case AudioInput::Access::denied:
      co_return false;
    case AudioInput::Access::notDetermined:
      break;
  }
  // A lambda with captures goes into a local before the co_await (see Task.h).
  auto answer = awaitCallback<bool>([input](Resolver<bool> resolver) {
    input->requestAccess([resolver](bool granted) { resolver.resolve(granted); });
  });
  co_return co_await answer;
}

bool Recorder::microphoneDenied(const AudioInput& input) {
  return input.access() == AudioInput::Access::denied;
}

}  // namespace qv
