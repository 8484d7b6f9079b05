/*
 * Carries one recording at a time from key press to its end, tying the key logic to the recorder,
 * the recognizers, the overlay and the conversation window. `create` builds and wires the parts,
 * and `startListeningForKey` lets input in. A press reaches `begin`, which refuses or picks a
 * recognizer, fixes where the words go and starts the recorder; recognized text then comes back
 * through `showLive` and levels through `bandsArrived`. A recording ends either in `runFinish` or
 * in `cancel`, which takes back what was typed. Asking uses the same path, but its words go to the
 * window instead of another application.
 */
#include "dictation/Dictation.h"

#include <utility>

#include "dictation/VoiceLink.h"
#include "insertion/OwnEvent.h"
#include "ports/Platform.h"
#include "recognizers/OnDeviceModel.h"
#include "support/Text.h"

namespace qv {

using Phase = OverlayModel::Phase;

Dictation::Services Dictation::Services::fromPlatform(std::function<void()> showSignIn) {
  const Platform& p = platform();
  Services s;
  s.settings = &Settings::shared();
  s.history = &History::shared();
  // Taken as a shared pointer so that stream and token callbacks can hold the account weakly.
  s.account = QuorvaneAccount::shared().shared_from_this();
  s.testCopy = TestCopy::isOn();
  s.showSignIn = std::move(showSignIn);
  s.audio = p.audio;
  s.speech = p.speech;
  s.webSockets = p.webSockets;
  s.streamEndpoint = DeepgramStream::endpoint(*p.defaults);
  s.keyPoster = p.keyPoster;
  s.accessibility = p.accessibility;
  s.pasteboard = p.pasteboard;
  s.workspace = p.workspace;
  s.sounds = p.sounds;
  s.paths = p.paths;
  s.keyMonitor = p.keyMonitor;
  s.eventTaps = p.eventTaps;
  s.panels = p.panels;
  s.textMeasurer = p.textMeasurer;
  s.dragWatch = p.dragWatch;
  s.documents = p.documents;
  return s;
}

Dictation::Dictation(Services services)
    : overlay(std::make_shared<Overlay>(services.panels, services.workspace)),
      recorder(std::make_unique<Recorder>(services.audio)),
      keys(std::make_shared<PushToTalk>(
          services.keyMonitor,
          [settings = services.settings] {
            // Read on each call, so a changed trigger or tap setting applies without rebuilding
            // the key machine. The settings are held by plain pointer and must outlive it.
            return PushToTalk::Preferences{settings->trigger.get(), settings->tapToToggle.get()};
          })),
      live(std::make_shared<LiveTranscriber>(services.speech)),
      typer(std::make_shared<LiveTyper>(services.keyPoster, services.accessibility, services.pasteboard)),
      returnCatcher(std::make_shared<ReturnCatcher>(services.eventTaps, services.keyPoster)),
      polishCatcher(std::make_shared<PolishKeyCatcher>(services.eventTaps, services.keyPoster,
                                                       PolishKeyCatcher::polishKey)),
      conversation(ConversationWindow::create(Conversation::create(), services.panels, services.workspace,
                                              services.textMeasurer, services.pasteboard)),
      dropWing(DropWing::create(services.panels, services.workspace, services.dragWatch, services.documents)),
      wingKeyCatcher(std::make_shared<PolishKeyCatcher>(services.eventTaps, services.keyPoster,
                                                        PolishKeyCatcher::wingKey)),
      services_(std::move(services)) {
  started = mainLoop().now();
}

Dictation::~Dictation() = default;

std::shared_ptr<Dictation> Dictation::create(Services services) {
  // The on-device model is kept in memory only while it is of use.
  if (services.speech && services.settings)
    services.speech = OnDeviceModel::create(std::move(services.speech), *services.settings);
  // The transcriber takes its recognizer in the constructor, so the wrapper has to be in place
  // before this line.
  std::shared_ptr<Dictation> d(new Dictation(std::move(services)));
  // Separate from the constructor because the callbacks need a weak pointer to this object, which
  // exists only once a shared pointer owns it.
  d->wire();
  return d;
}

// The parts belong to this object and keep these callbacks. A strong capture would form a cycle
// and neither side would ever be freed.
void Dictation::wire() {
  std::weak_ptr<Dictation> weak = weak_from_this();
  recorder->onBands = [weak](const std::vector<float>& bands) {
    if (auto self = weak.lock()) self->bandsArrived(bands);
  };
  // A microphone that does not start ends the recording as Escape would, then says why.
  recorder->onFailure = [weak](const Recorder::Failure& failure) {
    auto self = weak.lock();
    if (!self) return;
    self->cancel(true);
    // A microphone that never started leaves nothing recording to cancel, nor anything to deliver.
    if (!self->finishing && !self->busy.get()) self->typingTarget.reset();
    // Shown after `cancel`, which hides the overlay when it ends a recording and would take the
    // message with it.
    self->showMessage(failure.description());
  };
  conversation->conversation->cancelTalking = [weak] {
    if (auto self = weak.lock()) self->cancelTalking();
  };
  if (!services_.testCopy) {
    toggleWatch.emplace(VoiceLink::onToggle([weak] {
      if (auto self = weak.lock()) self->toggleFromWing();
    }));
  }
  keys->onAction = [weak](TriggerLogic::Action action) {
    if (auto self = weak.lock()) self->handle(action);
  };
  keys->onAsk = [weak](TriggerLogic::Action action) {
    auto self = weak.lock();
    if (!self) return;
    // Only a start may come from the ask key at any time. Its other actions count only while
    // asking, so letting it go cannot stop or cancel an ordinary dictation.
    if (action == TriggerLogic::Action::start) {
      self->begin(true);
    } else if (self->asking) {
      self->handle(action);
    }
  };
  polishCatcher->onPolish = [weak] {
    auto self = weak.lock();
    if (!self || self->asking || !self->recording()) return;
    // Set before `runFinish` so the finishing step finds it; `begin` clears it for the next
    // recording.
    self->rewriteRequested = true;
    // The trigger may still be held down. Resetting its machine keeps the later release from
    // asking for a second stop.
    self->keys->reset();
    self->runFinish(false);
  };
  wingKeyCatcher->onPolish = [weak] {
    if (auto self = weak.lock()) self->wingKey();
  };
  returnCatcher->onReturn = [weak] {
    auto self = weak.lock();
    // Return ends a recording here only while asking; in a dictation typed live, `otherKey` deals
    // with it.
    if (!self || !self->asking || !self->recording()) return;
    self->keys->reset();
    self->runFinish(false);
  };
  keys->onEscape = [weak] {
    if (auto self = weak.lock()) self->cancel();
  };
  keys->onOtherKey = [weak](uint16_t keyCode) {
    if (auto self = weak.lock()) self->otherKey(keyCode);
  };
  live->onText = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->showLive(text);
  };
}

// Both drop callbacks are set before the wing starts. The test copy leaves the keys alone and
// offers only the drop wing, with sample answers.
void Dictation::startListeningForKey() {
  if (!services_.testCopy) keys->start();
  std::weak_ptr<Dictation> weak = weak_from_this();
  dropWing->enabled = [weak] {
    auto self = weak.lock();
    // Evaluated whenever the wing asks, so switching the setting or starting a recording takes
    // effect at once.
    return self && self->settings().dropWing.get() && !self->recording();
  };
  dropWing->onDrop = [weak](DropResult result) {
    if (auto self = weak.lock()) self->dropped(std::move(result));
  };
  dropWing->start();
  if (services_.testCopy) useSampleAnswers();
}

void Dictation::handle(TriggerLogic::Action action) {
  switch (action) {
    case TriggerLogic::Action::start:
      begin(false);
      break;
    case TriggerLogic::Action::stop:
      runFinish(false);
      break;
    case TriggerLogic::Action::cancel:
      cancel(false);
      break;
    case TriggerLogic::Action::lock:
      // A tap whose press started nothing locks nothing: no pill, no sound, and no hands-free mode
      // left behind to swallow the next press.
      if (!recording()) {
        keys->reset();
        break;
      }
      // Stops the delayed `showStep`, which would otherwise replace the hands-free pill with the
      // listening one and play a second sound.
      showTask.cancel();
      // When the wing follows the cursor or the window is in use, that display stays and only the
      // sound confirms the lock.
      if (!follow && !intoWindow) overlay->show(Phase::handsFree());
      play("Tink");
      break;
  }
}

void Dictation::runFinish(bool sent) { spawn(finish(sent)); }

void Dictation::play(std::string_view sound) {
  if (settings().sounds.get() && services_.sounds) services_.sounds->play(sound);
}

void Dictation::showMessage(std::string text) { overlay->show(Phase::message(std::move(text))); }

Task<> Dictation::askMicrophone(std::shared_ptr<AudioInput> input) {
  // The answer only matters for the next press.
  (void)co_await Recorder::microphoneAllowed(std::move(input));
}

Task<> Dictation::askSpeech(std::shared_ptr<SpeechRecognizer> speech) {
  (void)co_await LiveTranscriber::ask(std::move(speech));
}

Task<std::string> Dictation::streamToken(std::weak_ptr<QuorvaneAccount> weak) {
  // The strong pointer lives in the coroutine frame, so the account stays alive until its token
  // has arrived, even if its other owners let go.
  auto account = weak.lock();
  if (!account) throw QuorvaneAccount::Failure("Sign in to quorVane to use Quorvane Voice.");
  Task<std::string> token = account->voiceToken();
  co_return co_await token;
}

// Works in two parts: first the reasons to refuse, each of which resets a key machine and returns,
// then the start itself. Keep new refusals in the first part, before anything is opened that
// `cancel` would have to close.
void Dictation::begin(bool ask) {
  // A press that starts nothing leaves its machine idle, so its release neither stops nor locks
  // anything. While the last dictation finishes nothing records, so both machines go back; while
  // something records, only the refused one does, and the running recording keeps its own.
  if (busy.get()) {
    keys->reset();
    return;
  }
  if (recording()) {
    (ask ? keys->askLogic : keys->logic).reset();
    return;
  }
  if (!account().signedIn.get()) {
    keys->reset();
    showMessage(std::string(signInMessage));
    if (services_.showSignIn) services_.showSignIn();
    return;
  }
  frontApp = services_.workspace ? services_.workspace->frontmostApplication() : std::nullopt;
  started = mainLoop().now();
  rewriteRequested = false;
  wingClosed = false;
  wingOpenAt.reset();
  // What follows from here belongs to one recording; words left from the last one must not show up
  // in this one.
  liveRaw.clear();
  asking = ask;
  overlay->model->asking = ask;
  overlay->model->liveText = std::string();

  switch (services_.audio->access()) {
    case AudioInput::Access::denied:
      keys->reset();
      showMessage(Recorder::Failure(Recorder::Failure::Kind::microphone).description());
      return;
    case AudioInput::Access::notDetermined:
      keys->reset();
      // This press only brings up the permission question. The user has to press again once it is
      // answered, as the key has usually been let go by then.
      spawn(askMicrophone(services_.audio));
      return;
    case AudioInput::Access::authorized:
      break;
  }

  Settings& s = settings();
  std::vector<std::string> words = Settings::words(s.vocabulary.get());
  std::shared_ptr<AudioFeed> feed;
  Recorder::SamplesHandler onSamples;
  if (s.engine.get() == Settings::Engine::deepgram) {
    auto newStream = std::make_shared<DeepgramStream>(services_.webSockets, services_.streamEndpoint);
    std::weak_ptr<Dictation> weak = weak_from_this();
    newStream->onText = [weak](const std::string& text) {
      if (auto self = weak.lock()) self->showLive(text);
    };
    std::weak_ptr<QuorvaneAccount> weakAccount = services_.account;
    // Hands over a function instead of a token, since this method cannot wait for one: the
    // recording starts while the token is still being fetched.
    newStream->start([weakAccount] { return streamToken(weakAccount); }, s.deepgramModel.get(),
                     s.language.get(), words);
    stream = newStream;
    // Holds the stream strongly, so blocks that arrive after `stream` was reset still reach a
    // living object.
    onSamples = [newStream](const std::vector<float>& samples) { newStream->send(samples); };
  } else if (s.liveWords.get() || s.liveTyping.get() || ask) {
    if (services_.speech &&
        services_.speech->authorizationStatus() == SpeechRecognizer::Authorization::notDetermined) {
      // Does not hold up the start; the transcriber is started below without waiting for the
      // answer.
      spawn(askSpeech(services_.speech));
    }
    feed = live->start(words, s.language.get());
  }
  // Without live words the on-device engine's recognizer is needed only after letting go: a model
  // that was let go loads again while the user speaks.
  if (!feed && !stream && s.engine.get() == Settings::Engine::apple && services_.speech)
    services_.speech->load(words);

  // Where the words go is fixed now, at the start, never at the key press that stops a hands-free
  // dictation: by then the user may be in another window.
  typingTarget.reset();
  // A question keeps no target, because its words go into the conversation window.
  if (!ask && services_.keyPoster) typingTarget = services_.keyPoster->holdTarget();
  // Clears the record of typed text. `undoLiveTyping` deletes as many characters as it holds, so
  // leftovers would eat into the user's own text.
  typer->forget();
  typer->appID =
      frontApp && !frontApp->bundleID.empty() ? std::optional<std::string>(frontApp->bundleID) : std::nullopt;
  stopPolishing();
  // Typing live needs synthetic keys only; the accessibility bus just makes corrections smoother.
  typingLive =
      !ask && s.liveTyping.get() && (feed || stream) && services_.keyPoster && services_.keyPoster->canPost();

  // Returns at once; a microphone that cannot start comes back through `recorder->onFailure`.
  recorder->start(feed, onSamples);
  // Observers hear of the recording here; the menu-bar icon starts its timer on it.
  listening = true;
  if (!ask) {
    wingKeyCatcher->start();
    // The polish key rewrites a dictation for the receiving application.
    polishCatcher->start();
  } else {
    // Must be read before `show`, after which the window is visible in any case and nobody could
    // tell whether this press opened it.
    openedWindow = !(conversation->panel() && conversation->panel()->isVisible());
    conversation->show();
    intoWindow = true;
    // Kept so that `cancelTalking` can put back what the draft held before the spoken words.
    draftBefore = conversation->conversation->draft.get();
    conversation->conversation->listening = true;
    returnCatcher->start();
  }
  // The task is kept so that a lock or a cancel within the delay can stop it.
  showTask = spawn(showStep(weak_from_this()));
}

Task<> Dictation::showStep(std::weak_ptr<Dictation> weak) {
  co_await sleep(showDelay);
  // Only a weak pointer crosses the wait. Afterwards the controller may be gone, the task
  // cancelled or the recording over; then nothing is shown or played, so a very short press stays
  // silent.
  auto self = weak.lock();
  if (!self || cancelled() || !self->recording()) co_return;
  // The conversation window is its own display and gets only the sound. Otherwise the wing follows
  // the cursor if words are typed live and the setting asks for it, and the overlay serves the
  // rest.
  if (!self->intoWindow) {
    if (self->typingLive && self->settings().wingByCursor.get()) {
      self->startFollowing();
    } else {
      self->overlay->show(Phase::listening());
    }
  }
  self->play("Pop");
}

// `resetKeys` is false when the key machine itself reported the cancel. The delayed display and
// both catchers are stopped even if nothing records; the rest applies to a running recording only.
void Dictation::cancel(bool resetKeys) {
  showTask.cancel();
  polishCatcher->stop();
  wingKeyCatcher->stop();
  if (!recording()) return;
  (void)recorder->stop();
  // Tells other processes at once that recording has ended, with no levels.
  VoiceLink::send(false, {});
  live->cancel();
  if (stream) {
    stream->cancel();
    stream.reset();
  }
  stopPolishing();
  listening = false;
  asking = false;
  overlay->model->asking = false;
  returnCatcher->stop();
  endWindowListening(false);
  if (resetKeys) keys->reset();
  undoLiveTyping();
  typingTarget.reset();
  stopFollowing();
  overlay->hide();
}

void Dictation::undoLiveTyping() {
  if (services_.keyPoster) {
    // Counts user-perceived characters, not bytes: "née" is four bytes long but takes three
    // presses of delete.
    size_t count = text::graphemeCount(typer->typed);
    for (size_t i = 0; i < count; ++i) {
      KeyPoster::Event down;
      down.keyCode = deleteKey;
      down.down = true;
      // Set before `up` is copied from `down`, so both halves of the press carry the marker.
      down.userData = ownEventMarker;
      KeyPoster::Event up = down;
      up.down = false;
      services_.keyPoster->post(down);
      services_.keyPoster->post(up);
    }
  }
  // Comes after the deletes, which need the count. A second call then finds nothing typed and
  // posts no keys.
  typer->forget();
  typingLive = false;
}

// The order of the tests decides: Escape for an idle, visible window is used up first, then any
// key during finishing is merely noted, and only then can Return end a dictation.
void Dictation::otherKey(uint16_t keyCode) {
  if (keyCode == escapeKey) {
    if (conversation->panel() && conversation->panel()->isVisible() && !recording()) {
      conversation->escape();
      return;
    }
  }
  if (finishing) {
    keyedSinceStop = true;
    return;
  }
  if (keyCode == returnKey || keyCode == enterKey) {
    // Needs text already typed live; with nothing typed yet, Return leaves the recording running.
    if (recording() && typingLive && !typer->typed.empty()) {
      keys->reset();
      runFinish(true);
    }
  }
}

void Dictation::bandsArrived(const std::vector<float>& bands) {
  // Blocks captured just before the recorder stopped arrive after the last "not listening" state.
  if (!recording()) return;
  overlay->model->push(bands);
  // Read back from the overlay's model after the push, so window and overlay show the same levels.
  if (intoWindow) conversation->conversation->bands = overlay->model->bands.get();
  double now = mainLoop().now();
  // The displays get each block, but other processes hear at most once per `bandsInterval`. The
  // time is noted only on sending, so skipped blocks do not push the next message back.
  if (now - lastBandsSent > bandsInterval) {
    lastBandsSent = now;
    VoiceLink::send(true, overlay->model->bands.get());
  }
}

// Covers two moments: while recording it is an ordinary cancel, and afterwards, while the words
// are still being worked out, it drops them and restores the draft.
void Dictation::cancelTalking() {
  if (recording()) {
    keys->reset();
    cancel();
    return;
  }
  auto& talk = *conversation->conversation;
  if (talk.catchingUp.get()) {
    askCancelled = true;
    onDeviceTask.cancel();  // its words would be dropped: stop it now
    talk.catchingUp = false;
    talk.draft = draftBefore;
    closeWindowIfUnused();
  }
}

std::string Dictation::joined(std::string_view a, std::string_view b) {
  // Only spaces and tabs go, so a line break at the end of the first part survives: "Hi\n" and
  // "there" give "Hi\n there". "Dear Anna, " and "thanks" give "Dear Anna, thanks", with one
  // space. The second part is never trimmed.
  std::string head = text::trimmedSpacesAndTabs(a);
  if (head.empty()) return std::string(b);
  if (b.empty()) return head;
  return head + " " + std::string(b);
}

}  // namespace qv
