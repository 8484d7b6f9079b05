#include "audio/Recorder.h"

#include <soxr.h>

#include <cmath>
#include <optional>
#include <span>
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
      throw AudioInput::Error(std::string("resampler: ") + error);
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

  const AudioInput::Format format = input_->inputFormat();
  if (!(format.sampleRate > 0) || format.channels == 0) throw Failure(Failure::Kind::audio);

  std::shared_ptr<Converter> converter;
  try {
    converter = std::make_shared<Converter>(format);
  } catch (const std::exception& e) {
    errorLog(std::string("recorder: ") + e.what());
    throw Failure(Failure::Kind::audio);
  }

  MainLoop* loop = hasMainLoop() ? &mainLoop() : nullptr;
  auto block = [weak = std::weak_ptr<Life>(life_), loop, converter, feed = std::move(feed),
                onSamples = std::move(onSamples), store = store](const float* interleaved, size_t frames) {
    auto converted = converter->convert(interleaved, frames);
    if (!converted) return;
    if (feed) feed->append(converted->data(), converted->size());
    std::vector<float> samples(converted->begin(), converted->end());
    if (onSamples) onSamples(samples);
    auto levels = store->append(samples, sampleLimit);
    if (loop == nullptr) return;
    // One delivery a block; the dictation controller decides what it forwards and how often.
    loop->post([weak, levels = std::move(levels)] {
      auto life = weak.lock();
      if (life && life->recorder->onBands) life->recorder->onBands(levels);
    });
  };

  try {
    input_->start(format, std::move(block));
  } catch (const std::exception& e) {
    errorLog(std::string("recorder: ") + e.what());
    throw Failure(Failure::Kind::audio);
  }
  recording_ = true;
}

std::vector<float> Recorder::stop() {
  if (recording_) {
    input_->stop();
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
