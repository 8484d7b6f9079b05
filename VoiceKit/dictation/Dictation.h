#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/Dropped.h"
#include "audio/Recorder.h"
#include "insertion/LiveTyper.h"
#include "keys/PolishKeyCatcher.h"
#include "keys/PushToTalk.h"
#include "keys/ReturnCatcher.h"
#include "ports/Accessibility.h"
#include "ports/AudioInput.h"
#include "ports/DocumentText.h"
#include "ports/EventTaps.h"
#include "ports/KeyMonitor.h"
#include "ports/KeyPoster.h"
#include "ports/Panels.h"
#include "ports/Pasteboard.h"
#include "ports/Paths.h"
#include "ports/Sounds.h"
#include "ports/SpeechRecognizer.h"
#include "ports/TextMeasurer.h"
#include "ports/WebSocket.h"
#include "ports/Workspace.h"
#include "recognizers/DeepgramStream.h"
#include "recognizers/LiveTranscriber.h"
#include "service/QuorvaneAccount.h"
#include "stores/History.h"
#include "stores/Settings.h"
#include "support/MainLoop.h"
#include "support/Observable.h"
#include "support/Task.h"
#include "ui/ConversationWindow.h"
#include "ui/DropWing.h"
#include "ui/Overlay.h"

namespace qv {

// Owns one recording from the moment the talk key (or the ask chord) goes down until the words have
// landed in the application, the question went to the assistant, or the recording was thrown away.
// The program makes exactly one, at start-up, and keeps it. Main thread only; every callback handed
// to a collaborator and every task holds it weakly.
//
// The member definitions follow the controller's seams: Dictation.cpp (construction, starting,
// cancelling, keys), DictationFinish.cpp (the finish pipeline), DictationLive.cpp (live words,
// polishing, caret following), DictationShaping.cpp (shaping and delivery), DictationAsking.cpp
// (voice questions, the wing key, drops).
class Dictation : public std::enable_shared_from_this<Dictation> {
 public:
  // What the controller reaches the desktop and the shared stores through. `fromPlatform` gives the
  // program's own; tests fill it with fakes.
  struct Services {
    Settings* settings = nullptr;
    History* history = nullptr;
    std::shared_ptr<QuorvaneAccount> account;
    bool testCopy = false;
    // Opens the sign-in window.
    std::function<void()> showSignIn;

    std::shared_ptr<AudioInput> audio;
    std::shared_ptr<SpeechRecognizer> speech;
    std::shared_ptr<WebSocketClient> webSockets;
    std::string streamEndpoint = std::string(DeepgramStream::defaultEndpoint);
    std::shared_ptr<KeyPoster> keyPoster;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Sounds> sounds;
    std::shared_ptr<Paths> paths;
    std::shared_ptr<KeyMonitor> keyMonitor;
    std::shared_ptr<EventTaps> eventTaps;
    std::shared_ptr<Panels> panels;
    std::shared_ptr<TextMeasurer> textMeasurer;
    std::shared_ptr<DragWatch> dragWatch;
    std::shared_ptr<DocumentText> documents;

    static Services fromPlatform(std::function<void()> showSignIn);
  };

  // The outcome of one drop on the drop wing.
  using DropResult = DropWing::Result;

  static constexpr double showDelay = 0.15;
  static constexpr double bandsInterval = 0.04;
  static constexpr double minimumSpeech = 0.3;
  static constexpr int lastWordsWaits = 15;
  static constexpr double lastWordsWait = 0.1;
  static constexpr double followInterval = 0.08;
  static constexpr double caretLostAfter = 0.5;
  static constexpr uint16_t escapeKey = 53;
  static constexpr uint16_t returnKey = 36;
  static constexpr uint16_t enterKey = 76;
  static constexpr uint16_t deleteKey = 51;
  static constexpr std::string_view signInMessage = "Sign in to quorVane to use Quorvane Voice";

  // Builds every collaborator and wires their callbacks.
  static std::shared_ptr<Dictation> create(Services services);
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // Starts the key monitors (not in the test copy) and the drop wing.
  void startListeningForKey();
  // Starts a dictation, or a voice question with `ask`.
  void begin(bool ask);
  // Throws the recording away, deleting words typed live, and resets the key machines.
  void cancel() { cancel(true); }
  // Runs when a recording ends normally. `sent`: the user pressed Return to send what was typed live.
  // Holds the controller weakly and ends quietly once it is gone.
  Task<> finish(bool sent) { return finishPipeline(weak_from_this(), sent); }
  // Deletes what was typed live, one Delete press per character.
  void undoLiveTyping();

  // Live words.
  void showLive(const std::string& text);
  void stopPolishing();
  // Words of `words` that will no longer change.
  static size_t settled(const std::vector<std::string>& words, bool correcting);
  void startFollowing();
  void moveWing();
  void stopFollowing();

  // Voice questions, the wing key and drops.
  void endWindowListening(bool keepDraft);
  void closeWindowIfUnused();
  void wingKey();
  void toggleFromWing();
  void dropped(DropResult result);
  void useSampleAnswers();
  // Pastes the newest history entry again.
  static void pasteLast(History& history, std::shared_ptr<Pasteboard> pasteboard,
                        std::shared_ptr<KeyPoster> keys);

  // `a` trimmed of spaces and tabs, then one space and `b`, leaving out whichever side is empty.
  static std::string joined(std::string_view a, std::string_view b);
  // A description of what the test copy would have done with dropped content.
  static std::string pretendDescription(const Dropped& dropped, std::string_view question);

  bool recording() const { return recorder->recording(); }

  // --- State, in the order the controller keeps it.
  Observable<bool> busy{false};
  Observable<bool> listening{false};
  const std::shared_ptr<Overlay> overlay;
  const std::unique_ptr<Recorder> recorder;
  const std::shared_ptr<PushToTalk> keys;
  const std::shared_ptr<LiveTranscriber> live;
  const std::shared_ptr<LiveTyper> typer;
  bool typingLive = false;
  std::shared_ptr<DeepgramStream> stream;
  std::optional<RunningApplication> frontApp;
  // Keeps the dictation's keys in the window it began in, from its start until its words are in.
  std::shared_ptr<void> typingTarget;
  double started = 0;
  TaskHandle showTask;
  std::optional<Timer> follow;
  double lastCaret = -1e9;
  LivePolish polish;
  std::string heardSoFar;
  TaskHandle polishTask;
  TaskHandle polishWait;
  size_t polishedThrough = 0;
  double lastPolished = -1e9;
  uint64_t dictationID = 0;
  double lastBandsSent = -1e9;
  std::optional<Subscription> toggleWatch;
  bool finishing = false;
  bool keyedSinceStop = false;
  bool asking = false;
  const std::shared_ptr<ReturnCatcher> returnCatcher;
  const std::shared_ptr<PolishKeyCatcher> polishCatcher;
  bool rewriteRequested = false;
  const std::shared_ptr<ConversationWindow> conversation;
  const std::shared_ptr<DropWing> dropWing;
  bool askCancelled = false;
  // The on-device recognition of a finished recording, while the finish pipeline waits for it.
  TaskHandle onDeviceTask;
  bool intoWindow = false;
  std::string draftBefore;
  bool openedWindow = false;
  bool wingClosed = false;
  const std::shared_ptr<PolishKeyCatcher> wingKeyCatcher;
  std::optional<size_t> wingOpenAt;
  std::string liveRaw;

  const Services& services() const { return services_; }

 private:
  explicit Dictation(Services services);
  void wire();

  void handle(TriggerLogic::Action action);
  // `resetKeys` false when the talk key's own machine asked for the cancel: it is already idle and
  // remembers the tap that a second tap turns into hands-free.
  void cancel(bool resetKeys);
  void otherKey(uint16_t keyCode);
  void bandsArrived(const std::vector<float>& bands);
  void cancelTalking();
  void play(std::string_view sound);
  void showMessage(std::string text);
  void runFinish(bool sent);
  // Hands live text to the typer, or to its waiting slot while it is fixing.
  void handToTyper(std::string text);
  void schedulePolish();

  static Task<> showStep(std::weak_ptr<Dictation> weak);
  static Task<> finishPipeline(std::weak_ptr<Dictation> weak, bool sent);
  static Task<> askMicrophone(std::shared_ptr<AudioInput> input);
  static Task<> askSpeech(std::shared_ptr<SpeechRecognizer> speech);
  static Task<> polishAfter(std::weak_ptr<Dictation> weak, double delay, uint64_t id);
  static Task<> polishRequest(std::weak_ptr<Dictation> weak, std::string chunk,
                              std::vector<std::string> words, uint64_t id, std::string previous,
                              size_t covering);
  void startPolish(uint64_t id);
  void armFollow();
  static Task<std::string> streamToken(std::weak_ptr<QuorvaneAccount> account);

  // What the finish pipeline hands to shaping and delivery.
  struct Shaping {
    std::string text;
    LivePolish polish;
    std::optional<std::string> bundleID;
    size_t samples = 0;
    double stopTime = 0;
    double waitStart = 0;
    double transcriptTime = 0;
  };
  static Task<> shapeAndDeliver(std::weak_ptr<Dictation> weak, Shaping shaping);
  // Ends a dictation that delivers nothing.
  void endQuietly();
  static Task<> pasteTask(std::string text, std::shared_ptr<Pasteboard> pasteboard,
                          std::shared_ptr<KeyPoster> keys);

  Services services_;
  Settings& settings() const { return *services_.settings; }
  QuorvaneAccount& account() const { return *services_.account; }
};

}  // namespace qv
