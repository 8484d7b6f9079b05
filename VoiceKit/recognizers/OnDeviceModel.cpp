/*
 * Keeps count of running recognitions to decide when the speech model may leave memory.
 * `recognizer` wraps what the inner recognizer returns in a `Kept`, and each recognition begun
 * through that comes back as a `Use`, which calls `began` when made and posts `ended` when
 * dropped. Changes of the watched settings arrive at `settingsChanged`. These paths meet in
 * `running_`, `kept_` and the `idle_` timer, all main-thread state without a lock.
 */
#include "recognizers/OnDeviceModel.h"

#include "stores/Settings.h"

namespace qv {

// Marks the model in use for as long as a recognition lives.
class OnDeviceModel::Use final : public SpeechRecognizer::Recognition {
 public:
  Use(std::weak_ptr<OnDeviceModel> owner, std::shared_ptr<Recognition> inner)
      : owner_(std::move(owner)), inner_(std::move(inner)) {
    // Runs after the inner recognition was created, as that is an argument of this constructor,
    // and counts it before the caller gets it back.
    if (auto o = owner_.lock()) o->began();
  }
  ~Use() override {
    // Recognitions are dropped on the main thread; the post keeps that true whatever drops one.
    if (!hasMainLoop()) return;
    // Captures a copy of the weak owner, not `this`, because this object is gone by the time the
    // posted work runs.
    mainLoop().post([owner = owner_] {
      if (auto o = owner.lock()) o->ended();
    });
  }
  void cancel() override { inner_->cancel(); }

 private:
  std::weak_ptr<OnDeviceModel> owner_;
  std::shared_ptr<Recognition> inner_;
};

class OnDeviceModel::Kept final : public SpeechRecognizer::Recognizer {
 public:
  Kept(std::weak_ptr<OnDeviceModel> owner, std::shared_ptr<Recognizer> inner)
      : owner_(std::move(owner)), inner_(std::move(inner)) {}

  std::string locale() const override { return inner_->locale(); }
  bool isAvailable() const override { return inner_->isAvailable(); }
  bool supportsOnDeviceRecognition() const override { return inner_->supportsOnDeviceRecognition(); }
  std::shared_ptr<LiveRequest> liveRequest(Options options) override {
    return inner_->liveRequest(std::move(options));
  }
  std::shared_ptr<Recognition> recognize(std::shared_ptr<LiveRequest> request, Handler handler) override {
    return std::make_shared<Use>(owner_, inner_->recognize(std::move(request), std::move(handler)));
  }
  std::shared_ptr<Recognition> recognizeFile(std::filesystem::path file, Options options,
                                             Handler handler) override {
    return std::make_shared<Use>(
        owner_, inner_->recognizeFile(std::move(file), std::move(options), std::move(handler)));
  }

 private:
  std::weak_ptr<OnDeviceModel> owner_;
  std::shared_ptr<Recognizer> inner_;
};

std::shared_ptr<OnDeviceModel> OnDeviceModel::create(std::shared_ptr<SpeechRecognizer> speech,
                                                     const Settings& settings) {
  // The constructor is private, which rules out `std::make_shared`. Setup waits until the shared
  // pointer exists, since `weak_from_this` yields nothing inside a constructor.
  std::shared_ptr<OnDeviceModel> model(new OnDeviceModel(std::move(speech), settings));
  std::weak_ptr<OnDeviceModel> weak = model;
  auto changed = [weak](const auto&) {
    if (auto self = weak.lock()) self->settingsChanged();
  };
  model->watch_.push_back(settings.engine.subscribe(changed));
  model->watch_.push_back(settings.liveWords.subscribe(changed));
  model->watch_.push_back(settings.liveTyping.subscribe(changed));
  // `wasChosen_` starts false, so settings that already choose the model load it here, without
  // waiting for a change.
  model->settingsChanged();
  return model;
}

OnDeviceModel::OnDeviceModel(std::shared_ptr<SpeechRecognizer> speech, const Settings& settings)
    : speech_(std::move(speech)), settings_(settings) {}

OnDeviceModel::~OnDeviceModel() = default;

bool OnDeviceModel::chosen(const Settings& settings) {
  switch (settings.engine.get()) {
    case Settings::Engine::apple:
      return true;
    case Settings::Engine::openAI:
      return settings.liveWords.get() || settings.liveTyping.get();
    case Settings::Engine::deepgram:
      return false;
  }
  return false;
}

std::shared_ptr<SpeechRecognizer::Recognizer> OnDeviceModel::recognizer(std::optional<std::string> locale) {
  auto inner = speech_->recognizer(std::move(locale));
  // Null is passed on unwrapped, because callers such as `Transcriber::recognizer` test for it to
  // fall back to another locale.
  if (!inner) return nullptr;
  return std::make_shared<Kept>(weak_from_this(), std::move(inner));
}

void OnDeviceModel::load(std::vector<std::string> words) {
  kept_ = true;
  speech_->load(std::move(words));
  // The countdown starts with the load itself, so a model that no recognition ever uses also goes
  // after `idleSeconds`.
  idleFromNow();
}

void OnDeviceModel::unload() {
  idle_.cancel();
  // Makes a repeated call harmless: the wrapped recognizer is told to unload once for each time
  // the model was kept.
  if (!kept_) return;
  kept_ = false;
  speech_->unload();
}

// Every change of the three settings comes here, changed or not; only a change of the choice acts.
void OnDeviceModel::settingsChanged() {
  const bool now = chosen(settings_);
  // With the `openAI` engine and live words on, switching live typing on leaves the choice true,
  // so nothing is loaded again.
  if (now == wasChosen_) return;
  wasChosen_ = now;
  if (now) {
    load(Settings::words(settings_.vocabulary.get()));
  } else if (running_ == 0) {
    unload();
  }
  // Otherwise it goes when the running recognitions end.
}

void OnDeviceModel::began() {
  ++running_;
  // The recognition loads the model itself when it was let go.
  kept_ = true;
  idle_.cancel();
}

void OnDeviceModel::ended() {
  if (running_ > 0) --running_;
  if (running_ > 0) return;
  // Asks the settings afresh: still chosen means the model stays for another idle period.
  if (chosen(settings_)) {
    idleFromNow();
  } else {
    // A recognition the settings did not choose (a fallback): nothing more is expected.
    unload();
  }
}

void OnDeviceModel::idleFromNow() {
  std::weak_ptr<OnDeviceModel> weak = weak_from_this();
  idle_ = mainLoop().after(idleSeconds, [weak] {
    auto self = weak.lock();
    // The count is checked again because `load` can start a countdown while a recognition runs.
    // `ended` then decides instead.
    if (self && self->running_ == 0) self->unload();
  });
}

}  // namespace qv
