#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/Dropped.h"
#include "service/QuorvaneAccount.h"
#include "support/Observable.h"
#include "support/Task.h"
#include "support/Uuid.h"

namespace qv {

// One conversation with the quorVane assistant: the questions asked, their answers as they stream
// in, the text in the question box and the dropped content waiting for the next question. Each
// question becomes a `Turn` worked on by a task of its own, so several can be in flight at once.
// Main thread only. Create it with `create()`: its tasks hold it weakly and end without effect once
// it is gone.
class Conversation : public std::enable_shared_from_this<Conversation> {
 public:
  using Done = QuorvaneAccount::Done;
  using Progress = QuorvaneAccount::Progress;
  using ProgressHandler = QuorvaneAccount::ProgressHandler;
  // The service call for a plain question. `onProgress` must be called on the main thread.
  using Answerer =
      std::function<Task<Done>(std::string question, ChatHistory history, ProgressHandler onProgress)>;
  // The service call for a question that goes with dropped content.
  using DropHandler = std::function<Task<Done>(Dropped dropped, std::string question, ChatHistory history,
                                               ProgressHandler onProgress)>;

  // One question and what became of it.
  struct Turn {
    Uuid id;
    // As asked, without white space around it; never changes.
    std::string question;
    // None while thinking; may hold "**" bold markers.
    std::optional<std::string> answer;
    // The answer is an error message.
    bool failed = false;
    Done::Kind kind = Done::Kind::answer;
    // What the service says it is doing now.
    std::string status = "Thinking";
    // Answer pieces are arriving and the answer is not final yet.
    bool streaming = false;
    // The user cancelled the turn; whatever arrives for it later is ignored.
    bool stopped = false;
    std::optional<Dropped> dropped;

    bool operator==(const Turn&) const = default;
  };

  // A notification without a value.
  class Signal {
   public:
    Subscription subscribe(std::function<void()> observer) const {
      return Subscription(signal_.connect(std::move(observer)));
    }

   private:
    friend class Conversation;
    void fire() const { signal_(); }
    mutable boost::signals2::signal<void()> signal_;
  };

  static std::shared_ptr<Conversation> create();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // --- Watched by the views.
  Observable<std::vector<Turn>> turns;
  // The question box's text: typed, or the words heard so far while the ask chord is held.
  Observable<std::string> draft;
  // Dropped content that goes with the next question.
  Observable<std::optional<Dropped>> dropped;
  // The ask chord is held and speech is going into the window.
  Observable<bool> listening{false};
  // The live level bands drawn in the question box while listening.
  Observable<std::vector<float>> bands;
  // The ask chord was let go and the spoken question is still being transcribed.
  Observable<bool> catchingUp{false};

  // --- Replaceable: the test copy answers without the service. The defaults forward to
  // `QuorvaneAccount::shared()`.
  Answerer answerer;
  DropHandler dropHandler;
  // Stops a voice question that is still being recorded or transcribed.
  std::function<void()> cancelTalking = [] {};

  // How many characters of each turn's answer the typing animation has revealed.
  const std::map<Uuid, int>& shown() const { return shown_; }
  Signal shownChanged;
  // The measured height of the question box, in points.
  double boxHeight() const { return boxHeight_; }
  // Stores a new height only when it differs by more than half a point, then fires `boxChanged`.
  void setBoxHeight(double height);
  Signal boxChanged;

  // The tasks of the turns still in flight.
  const std::map<Uuid, TaskHandle>& running() const { return running_; }

  // Starts a turn for the question, taking the pending dropped content along. A blank question
  // changes nothing.
  void ask(std::string_view text);
  // Stops the voice question being taken, if there is one; otherwise every turn in flight.
  void cancel();
  // Forgets the whole conversation. Turns in flight are not cancelled: what they deliver later
  // finds no turn.
  void clear();
  // The typing animation of a turn's answer has revealed `count` characters.
  void showing(const Uuid& id, int count);

  // The exchanges to send with the next question: every answered turn, oldest first.
  ChatHistory history() const;
  // Some turn has no answer yet or is still streaming.
  bool thinking() const;
  // Escape has something to stop.
  bool cancellable() const;

 private:
  Conversation();

  // Main thread; both ignore a turn that is gone or stopped.
  void progress(const Uuid& id, const Progress& value);
  void answer(const Uuid& id, std::string text, bool failed, Done::Kind kind);

  static Task<> turnTask(std::weak_ptr<Conversation> weak, Uuid id, std::optional<Dropped> dropped,
                         std::string question, ChatHistory history);
  // After a failed turn: its dropped content goes back to the question box, unless something newer
  // was dropped or asked, or the newest turn was stopped.
  void restore(const Uuid& id, const std::optional<Dropped>& content);

  std::map<Uuid, int> shown_;
  double boxHeight_ = 0;
  std::map<Uuid, TaskHandle> running_;
};

}  // namespace qv
