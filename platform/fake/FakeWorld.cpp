/*
 * Wires a set of fakes into one dictation controller and drives it on the virtual clock. The
 * constructor installs the fakes as the platform, and `services` hands the same instances to the
 * controller, so both routes reach the objects a test inspects. The controller is built on first
 * use; key input then goes to the fake monitor or taps, and the loop is drained before the call
 * returns. Requests made through the account's HTTP fake are answered by
 * `ScriptedService::answer`, after its scripted delay.
 */
#include "platform/fake/FakeWorld.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/fake/MemorySecretStore.h"
#include "ports/Platform.h"

namespace qv {

namespace {

constexpr uint16_t rightOptionCode = 61;
constexpr uint64_t rightOptionFlags = 0x80000 | 0x40;
constexpr uint16_t rightCommandCode = 54;
constexpr uint64_t rightCommandFlags = 0x100000 | 0x10;
constexpr double blockSeconds = 0.064;

bool endsWith(const std::string& url, std::string_view path) { return url.ends_with(path); }

std::filesystem::path makeFolder() {
  // `mkdtemp` overwrites the X's in this buffer with the unique name it picked, so the string
  // returned afterwards is the real folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-world-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  return pattern;
}

}  // namespace

FakeHttpAnswer ScriptedService::answer(const HttpRequest& request) const {
  auto fails = [&](const std::string& name) {
    return std::find(failing.begin(), failing.end(), name) != failing.end();
  };
  FakeHttpAnswer out;
  double extra = 0;
  if (endsWith(request.url, "desktop-api/voice/token")) {
    out = fails("token") ? FakeHttpAnswer::json(500, {{"error", "The token service is down."}})
                         : FakeHttpAnswer::json(200, {{"token", token}});
  } else if (endsWith(request.url, "desktop-api/voice/transcribe")) {
    out = fails("transcribe") ? FakeHttpAnswer::json(500, {{"error", "quorVane could not hear that."}})
                              : FakeHttpAnswer::json(200, {{"text", transcript}});
  } else if (endsWith(request.url, "desktop-api/voice/clean")) {
    Json body = Json::parse(request.body, nullptr, false);
    std::string mode = body.value("mode", "");
    std::string text = body.value("text", "");
    // The extra time is looked up before the failure check, so a failing clean-up is slowed too:
    // `delay` 0.5 with 1 for this mode gives 1.5 seconds.
    if (auto it = delays.find(mode); it != delays.end()) extra = it->second;
    if (fails("clean")) {
      // A scripted failure wins over a replacement in `answers` for the same mode.
      out = FakeHttpAnswer::json(500, {{"error", "Clean-up is down."}});
    } else if (auto it = answers.find(mode); it != answers.end()) {
      out = FakeHttpAnswer::json(200, {{"text", it->second(body)}});
    } else if (mode == "command") {
      out = FakeHttpAnswer::json(200, {{"text", "[" + body.value("instruction", "") + "] " + text}});
    } else {
      // Only "polish" gets another tag; other modes use their own name, so "live" with the text
      // "hi" answers "[live] hi".
      std::string tag = mode == "polish" ? "rewrite" : mode;
      out = FakeHttpAnswer::json(200, {{"text", "[" + tag + "] " + text}});
    }
  } else {
    out = FakeHttpAnswer::json(404, {{"error", "Not here."}});
  }
  out.delay = delay + extra;
  return out;
}

// Members initialize in declaration order: the loop and logger are installed before the account is
// built, and `settings` can bind to the account because it is declared after it.
FakeWorld::FakeWorld(bool signedIn)
    : folder(makeFolder()), account(nullptr, signedIn), settings(*account.settings) {
  // The script is read at each request, so a test may change `service` between two steps of a
  // scenario.
  account.http->setHandler([this](const HttpRequest& request) { return service.answer(request); });
  audio->format = {16000, 1};
  paths = std::make_shared<FolderPaths>(folder);
  std::filesystem::create_directories(paths->temporary());
  history = std::make_unique<History>(folder / "history.json");
  panels->workspace = desktop.workspace;

  Platform p;
  p.defaults = account.defaults;
  p.paths = paths;
  p.bundle = std::make_shared<FixedBundle>("com.quorvane.voice");
  p.loginItems = std::make_shared<FakeLoginItems>();
  p.http = account.http;
  p.secrets = account.secrets;
  p.documents = documents;
  p.panels = panels;
  p.textMeasurer = measurer;
  p.workspace = desktop.workspace;
  p.sounds = sounds;
  p.voiceLink = link;
  p.keyMonitor = keyMonitor;
  p.eventTaps = taps;
  p.audio = audio;
  p.speech = speech;
  p.webSockets = sockets;
  p.keyPoster = desktop.keys;
  p.accessibility = desktop.accessibility;
  p.pasteboard = desktop.pasteboard;
  p.dragWatch = drags;
  installPlatform(std::move(p));
}

// The order matters: the phase subscription ends first, then this hold on the controller is
// dropped, and draining the loop runs work already posted while the fakes still exist. The folder
// goes last, with an error code so that a failed removal does not throw from the destructor.
FakeWorld::~FakeWorld() {
  phaseWatch_.reset();
  dictation_.reset();
  loop.runUntilIdle();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

Dictation::Services FakeWorld::services() {
  Dictation::Services s;
  // Settings and history are passed as plain pointers and stay owned by the world, unlike the
  // shared fakes below.
  s.settings = &settings;
  s.history = history.get();
  s.account = account.account;
  s.testCopy = false;
  s.showSignIn = [this] { ++signInWindowShown; };
  s.audio = audio;
  s.speech = speech;
  s.webSockets = sockets;
  s.streamEndpoint = "ws://127.0.0.1:9/v1/listen";
  s.keyPoster = desktop.keys;
  s.accessibility = desktop.accessibility;
  s.pasteboard = desktop.pasteboard;
  s.workspace = desktop.workspace;
  s.sounds = sounds;
  s.paths = paths;
  s.keyMonitor = keyMonitor;
  s.eventTaps = taps;
  s.panels = panels;
  s.textMeasurer = measurer;
  s.dragWatch = drags;
  s.documents = documents;
  return s;
}

const std::shared_ptr<Dictation>& FakeWorld::controller() {
  if (!dictation_) {
    dictation_ = Dictation::create(services());
    // Subscribed before listening starts, so a message shown during start-up is recorded as well.
    phaseWatch_.emplace(dictation_->overlay->model->phase.subscribe([this](const OverlayModel::Phase& phase) {
      if (phase.isMessage()) messages.push_back(phase.text());
    }));
    dictation_->startListeningForKey();
  }
  return dictation_;
}

Dictation& FakeWorld::dictation() { return *controller(); }

void FakeWorld::pressTalkKey() {
  // Makes sure a controller is listening before the event is sent; the other key methods do the
  // same.
  controller();
  keyMonitor->flagsChanged(rightOptionCode, rightOptionFlags, loop.now());
  loop.runUntilIdle();
}

void FakeWorld::releaseTalkKey() {
  controller();
  keyMonitor->flagsChanged(rightOptionCode, 0, loop.now());
  loop.runUntilIdle();
}

void FakeWorld::pressAskChord() {
  controller();
  keyMonitor->flagsChanged(rightCommandCode, rightCommandFlags, loop.now());
  // Each event carries the flags of all keys held at that moment: Command alone is 0x100010, and
  // with Option added 0x180050.
  keyMonitor->flagsChanged(rightOptionCode, rightCommandFlags | rightOptionFlags, loop.now());
  loop.runUntilIdle();
}

void FakeWorld::releaseAskChord() {
  controller();
  // Released in reverse order: Option goes up while Command's flags remain, then Command leaves
  // none.
  keyMonitor->flagsChanged(rightOptionCode, rightCommandFlags, loop.now());
  keyMonitor->flagsChanged(rightCommandCode, 0, loop.now());
  loop.runUntilIdle();
}

void FakeWorld::typeKey(uint16_t keyCode, uint64_t flags) {
  controller();
  // As on the desktop: the taps come first, and the key monitor never hears of a key they swallowed.
  if (!taps->keyDown(keyCode, flags)) keyMonitor->keyDown(keyCode, flags, loop.now());
  // The taps hear the release even when they swallowed the press.
  taps->keyUp(keyCode, flags);
  loop.runUntilIdle();
}

void FakeWorld::speak(std::span<const float> samples) {
  // This comes to 1024 samples. An input of 2500 plays as 1024, 1024 and 452, and the clock moves
  // 0.15625 seconds in total.
  const size_t block = static_cast<size_t>(blockSeconds * 16000);
  for (size_t at = 0; at < samples.size(); at += block) {
    size_t n = std::min(block, samples.size() - at);
    audio->play(samples.subspan(at, n), n);
    advance(static_cast<double>(n) / 16000);
  }
}

void FakeWorld::advance(double seconds) {
  loop.runUntilIdle();
  loop.advance(seconds);
  loop.runUntilIdle();
}

// A timer due after the limit stays pending, and the clock rests at the last timer that ran
// instead of moving on to the limit.
void FakeWorld::settle(double limit) {
  loop.runUntilIdle();
  loop.runAll(limit);
  loop.runUntilIdle();
}

std::string FakeWorld::streamResult(const std::string& transcript, bool isFinal, bool fromFinalize) {
  Json message = {{"type", "Results"},
                  {"is_final", isFinal},
                  {"channel", {{"alternatives", Json::array({{{"transcript", transcript}}})}}}};
  // The key is left out entirely when false, not sent as false.
  if (fromFinalize) message["from_finalize"] = true;
  return message.dump();
}

std::string FakeWorld::pill() const {
  // Asking for the state does not create the controller, so a test can check it before its setup
  // is complete.
  if (!dictation_) return "hidden";
  const auto& phase = dictation_->overlay->model->phase.get();
  using Kind = OverlayModel::Phase::Kind;
  switch (phase.kind()) {
    case Kind::message:
      return "message: " + phase.text();
    case Kind::hidden:
      return "hidden";
    case Kind::listening:
      return "listening";
    case Kind::handsFree:
      return "handsFree";
    case Kind::working:
      return "working";
    case Kind::polishing:
      return "polishing";
  }
  return "?";
}

std::vector<std::string> FakeWorld::speedLines() const { return log->messages("speed"); }

}  // namespace qv
