// The end of a recording: stopping, deciding whether anything was said, getting the transcript from
// the engine in use (with its fallbacks), catching up the words typed live, and routing the text to
// the assistant or to shaping and delivery.

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/Audio.h"
#include "cleanup/WingCommand.h"
#include "dictation/Dictation.h"
#include "dictation/DictationSupport.h"
#include "dictation/VoiceLink.h"
#include "recognizers/Transcriber.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

using Phase = OverlayModel::Phase;

namespace {

// A transcription started at once and awaited later, so it runs while the pipeline waits for the
// on-device recognizer.
struct Pending {
  // Once done is true, either value or error is set, never both.
  std::optional<std::string> value;
  std::exception_ptr error;
  bool done = false;
  // Room for one waiter: a second outcome() call on the same unfinished Pending would replace the
  // first, which would then never wake.
  std::optional<Resolver<bool>> waiter;
};

Task<> runInto(Task<std::string> task, std::shared_ptr<Pending> pending) {
  // Catches everything, so a failure is stored for outcome() to rethrow instead of escaping from
  // the spawned task.
  try {
    std::string value = co_await task;
    pending->value = std::move(value);
  } catch (...) {
    pending->error = std::current_exception();
  }
  // Set before the waiter is woken, because the waiter may run at once and read the result.
  pending->done = true;
  if (pending->waiter) {
    // Moved out and cleared before resolving, so the slot is already empty if the resumed
    // coroutine runs inside resolve().
    Resolver<bool> waiter = std::move(*pending->waiter);
    pending->waiter.reset();
    waiter.resolve(true);
  }
}

Task<std::string> outcome(std::shared_ptr<Pending> pending) {
  if (!pending->done) {
    auto wait = awaitCallback<bool>([pending](Resolver<bool> r) {
      // Checks again at registration: a result that is already there must resolve at once, since
      // runInto would have no later moment to wake this waiter.
      if (pending->done) {
        r.resolve(true);
      } else {
        pending->waiter.emplace(r);
      }
    });
    (void)co_await wait;
  }
  // Without an error the value is certain to be set, which makes the dereference below valid.
  if (pending->error) std::rethrow_exception(pending->error);
  co_return *pending->value;
}

}  // namespace

void Dictation::endQuietly() {
  busy = false;
  finishing = false;
  // Releases the hold that keeps the dictation's keys in the window where it began.
  typingTarget.reset();
  polishCatcher->stop();
}

Task<> Dictation::finishPipeline(std::weak_ptr<Dictation> weak, bool sent) {
  // The strong reference is dropped before every co_await and taken again afterwards, so a slow
  // transcription does not keep the controller alive. If it is gone by then, the pipeline ends.
  auto self = weak.lock();
  if (!self) co_return;

  // Stopping.
  self->showTask.cancel();
  if (!self->recording()) co_return;  // a second stop for the same recording
  self->finishing = true;
  self->askCancelled = false;
  // Pressing Return to send counts as a key since the stop, so the catch-up below will not type
  // into text that has already gone.
  self->keyedSinceStop = sent;
  self->wingKeyCatcher->stop();
  const double stopTime = mainLoop().now();
  // These flags are copied before they are cleared just below, because routing and failure
  // handling need them after the waits.
  const bool wasAsking = self->asking;
  const bool wasIntoWindow = self->intoWindow;
  self->endWindowListening(true);
  self->asking = false;
  self->overlay->model->asking = false;
  self->returnCatcher->stop();
  {
    std::string summary;
    {
      // The meter is read under the store's lock, which is released before the summary is logged.
      std::lock_guard lock(self->recorder->store->lock);
      summary = self->recorder->store->meter.summary();
    }
    speedLog("wing %{public}s", summary);
  }
  std::vector<float> samples = self->recorder->stop();
  VoiceLink::send(false, {});
  // Copied before polishing stops, so catch-up and shaping use the polish as it stood when the
  // recording ended.
  const LivePolish snapshot = self->polish;
  self->stopPolishing();
  self->listening = false;
  const bool wasFollowing = self->follow.has_value();
  self->stopFollowing();
  const std::shared_ptr<Conversation> talk = self->conversation->conversation;

  // Was anything said?
  if (static_cast<double>(samples.size()) / Recorder::sampleRate < minimumSpeech || !Audio::hasSpeech(samples)) {
    talk->catchingUp = false;
    if (wasIntoWindow) {
      talk->draft = self->draftBefore;
      self->closeWindowIfUnused();
    }
    self->live->cancel();
    if (self->stream) {
      self->stream->cancel();
      self->stream.reset();
    }
    self->undoLiveTyping();
    self->overlay->hide();
    self->finishing = false;
    self->polishCatcher->stop();
    co_return;
  }
  // Set only once there is something to transcribe. From here toggleFromWing refuses to start
  // another recording.
  self->busy = true;
  if (wasAsking) {
    talk->catchingUp = true;
    self->overlay->hide();
  } else if (wasFollowing || self->typingLive) {
    self->overlay->hide();  // the words are visible in the application
  } else {
    self->overlay->show(Phase::working());
  }
  // Read before the first wait, so the application belongs to this dictation even if the typer
  // changes later.
  const std::optional<std::string> bundleID = self->typer->appID;

  // Failures of the transcript end here: the words typed live stay where they are.
  auto failed = [&](const std::exception_ptr& error) {
    // A question the user cancelled ends without an error message. The lambda captures self by
    // reference, so self must be locked again before it is called.
    if (wasAsking && self->askCancelled) {
      self->overlay->hide();
      talk->catchingUp = false;
      self->busy = false;
      self->finishing = false;
    } else {
      talk->catchingUp = false;
      if (wasIntoWindow) {
        talk->draft = self->draftBefore;
        self->closeWindowIfUnused();
      }
      self->showMessage(dictation::describe(error));
      if (wasAsking) talk->catchingUp = false;
      self->busy = false;
      self->finishing = false;
    }
    self->polishCatcher->stop();
  };

  // Obtaining the transcript.
  std::string heard;
  bool streamAnswered = false;
  std::shared_ptr<Pending> service;
  if (self->stream) {
    // Taken out of the member, so the local pointer alone carries this stream through the wait.
    std::shared_ptr<DeepgramStream> stream = std::move(self->stream);
    self->stream.reset();
    self.reset();
    std::exception_ptr failure;
    std::string result;
    try {
      Task<std::string> finishing = stream->finish();
      result = co_await finishing;
    } catch (...) {
      failure = std::current_exception();
    }
    stream.reset();
    self = weak.lock();
    if (!self) co_return;
    if (!failure) {
      self->live->cancel();
      heard = text::trimmed(result);
      // Also set for an empty answer: the service is then skipped, and the empty text leads to
      // on-device recognition of the recording further down.
      streamAnswered = true;
    } else {
      std::string description = dictation::describe(failure);
      speedLog("deepgram failed: %{public}s", description);
      // Signed out, the pipeline stops here and removes the live words. Signed in, it falls
      // through to the other engines with the same samples.
      if (!self->account().signedIn.get()) {
        self->undoLiveTyping();
        self->showMessage(description);
        if (wasAsking) talk->catchingUp = false;
        self->endQuietly();
        co_return;
      }
    }
  }

  bool catchUp = true;
  if (!streamAnswered) {
    Settings& settings = self->settings();
    if (settings.engine.get() != Settings::Engine::apple) {
      service = std::make_shared<Pending>();
      std::string wav = dictation::wavString(samples);
      Task<std::string> transcription = self->account().transcribe(std::move(wav), settings.language.get(),
                                                                    Settings::words(settings.vocabulary.get()));
      // Started before the wait for the live recognizer's last words, so the two run side by side.
      spawn(runInto(std::move(transcription), service));
    }
    // Nothing was typed live, so there is nothing to catch up and the service's answer alone will
    // be used.
    if (service && !self->typingLive) {
      self->live->cancel();  // live words only fed the pill or the window
      heard.clear();
      catchUp = false;
    } else if (auto request = self->live->request()) {
      // The on-device recognizer's last words.
      request->endAudio();
      // Waits at most 15 times 0.1 seconds, 1.5 seconds in all. Testing done() first means a
      // recognizer that has already finished costs no wait.
      for (int i = 0; i < lastWordsWaits; ++i) {
        if (self->live->done()) break;
        self.reset();
        co_await sleep(lastWordsWait);
        self = weak.lock();
        if (!self) co_return;
      }
      heard = text::trimmed(self->live->text());
      self->live->cancel();
    } else {
      heard.clear();
      self->live->cancel();
    }
  }

  // Live typing catch-up: the typed words follow the last words heard.
  if (catchUp && self->typingLive && !self->keyedSinceStop) {
    std::string t = heard;
    if (self->wingOpenAt) t = WingCommand::marked(t, *self->wingOpenAt, self->wingClosed).text;
    self->handToTyper(snapshot.shown(t));
  }

  const double waitStart = mainLoop().now();
  std::string raw;
  {
    std::exception_ptr failure;
    // A running service request has priority over the words heard live, and its failure is
    // reported instead of falling back to them. On-device recognition of the whole recording runs
    // only when there is neither.
    if (service) {
      self.reset();
      try {
        Task<std::string> answer = outcome(service);
        raw = co_await answer;
      } catch (...) {
        failure = std::current_exception();
      }
    } else if (!heard.empty()) {
      raw = heard;
    } else {
      Settings& settings = self->settings();
      Task<std::string> batch =
          Transcriber::apple(samples, Settings::words(settings.vocabulary.get()), settings.language.get(),
                             self->services_.speech, self->services_.paths->temporary());
      // A task of its own, so cancelling the question can stop the recognizer and delete its file.
      auto recognized = std::make_shared<Pending>();
      self->onDeviceTask = spawn(runInto(std::move(batch), recognized));
      self.reset();
      try {
        Task<std::string> answer = outcome(recognized);
        raw = co_await answer;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Locked before the failure is handled, because failed() works through this same pointer.
    self = weak.lock();
    if (!self) co_return;
    if (failure) {
      failed(failure);
      co_return;
    }
  }
  const double transcriptTime = mainLoop().now();
  std::string text = text::trimmed(raw);

  // Routing the transcript.
  if (text.empty()) {
    // A cancelled question leaves the draft alone; otherwise the draft from before the recording
    // returns.
    if (!self->askCancelled) {
      talk->catchingUp = false;
      if (wasIntoWindow) {
        talk->draft = self->draftBefore;
        self->closeWindowIfUnused();
      }
    }
    self->undoLiveTyping();
    self->overlay->hide();
    if (wasAsking) talk->catchingUp = false;
    self->endQuietly();
    co_return;
  }
  if (wasAsking) {
    self->overlay->hide();
    if (self->askCancelled) {
      talk->catchingUp = false;
      self->busy = false;
      self->finishing = false;
    } else {
      // Empties the live words from the draft, since the question below is built from draftBefore
      // and the final transcript.
      if (wasIntoWindow) talk->draft = std::string();
      talk->catchingUp = false;
      // With "Compare these" already in the draft and "by price" spoken, the question becomes
      // "Compare these by price".
      std::string question = wasIntoWindow ? Dictation::joined(self->draftBefore, text) : text;
      talk->ask(question);
      self->conversation->show();
      talk->catchingUp = false;
      self->busy = false;
      self->finishing = false;
    }
    self->polishCatcher->stop();
    co_return;
  }
  self->polishCatcher->stop();
  Shaping shaping;
  shaping.text = std::move(text);
  shaping.polish = snapshot;
  shaping.bundleID = bundleID;
  shaping.samples = samples.size();
  shaping.stopTime = stopTime;
  shaping.waitStart = waitStart;
  shaping.transcriptTime = transcriptTime;
  // busy, finishing and typingTarget are still set here, so ending the dictation passes to
  // shapeAndDeliver, which gets only the weak pointer.
  self.reset();
  Task<> delivery = shapeAndDeliver(weak, std::move(shaping));
  co_await delivery;
}

}  // namespace qv
