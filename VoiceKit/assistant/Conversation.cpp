/*
 * Turns a typed question, with content dropped beside it, into a turn in a list and runs the
 * answering call as a separate task. ask() appends the turn and spawns turnTask(), which holds the
 * conversation weakly and reports back through progress(), answer() and restore(). These find
 * their turn by id, because the list may have changed since the call began. A stopped turn is
 * final: what its call still delivers is ignored. Answers that completed normally are replayed by
 * history() as context for the next question.
 */
#include "assistant/Conversation.h"

#include <cmath>
#include <exception>
#include <utility>

#include "support/Failure.h"
#include "support/Log.h"
#include "support/MainLoop.h"
#include "support/Text.h"

namespace qv {

namespace {

constexpr const char* ellipsis = " \u2026";
constexpr const char* readingStatus = "Reading what you dropped";
constexpr const char* somethingWentWrong = "Something went wrong. Try again.";
constexpr const char* cancelledShort = "Cancelled.";
constexpr const char* cancelledLong =
    "Cancelled. If it was saving or changing something, that may already have gone through.";

// A turn cancelled while still thinking: the short text only when the service was just reading, so
// nothing can have been changed yet.
std::string cancelledText(const std::string& status) {
  // The match ignores case and looks anywhere in the status, so "Searching your notes" gives the
  // short text. A turn with no status yet gets the long one, since nothing shows that it was just
  // reading.
  if (text::lowercased(status).find("your notes") != std::string::npos || status == readingStatus)
    return cancelledShort;
  return cancelledLong;
}

}  // namespace

std::shared_ptr<Conversation> Conversation::create() {
  return std::shared_ptr<Conversation>(new Conversation());
}

Conversation::Conversation() {
  // Looked up when a question is asked, so the account is made only once it is needed.
  answerer = [](std::string question, ChatHistory history, ProgressHandler onProgress) {
    return QuorvaneAccount::shared().handle(std::move(question), std::move(history), std::move(onProgress));
  };
  dropHandler = [](Dropped content, std::string question, ChatHistory history, ProgressHandler onProgress) {
    return QuorvaneAccount::shared().handle(std::move(content), std::move(question), std::move(history),
                                            std::move(onProgress));
  };
}

void Conversation::setBoxHeight(double height) {
  // Compared with the last accepted height, so small steps add up: from 100, a change to 100.4 is
  // ignored, but 100.8 then counts.
  if (std::abs(height - boxHeight_) <= 0.5) return;
  boxHeight_ = height;
  boxChanged.fire();
}

void Conversation::ask(std::string_view text) {
  std::string question = text::trimmed(text);
  if (question.empty()) return;
  // Only what was answered before this question goes with it.
  ChatHistory sent = history();
  std::optional<Dropped> content = dropped.get();
  // Content belongs to one question. A blank question returned earlier, so it leaves the content
  // in place.
  dropped = std::nullopt;

  Turn turn;
  turn.id = Uuid::random();
  turn.question = question;
  turn.dropped = content;
  // Copied before the turn is moved into the list; the task needs it to find the turn again.
  const Uuid id = turn.id;
  turns.modify([&turn](std::vector<Turn>& list) { list.push_back(std::move(turn)); });
  running_[id] =
      spawn(turnTask(weak_from_this(), id, std::move(content), std::move(question), std::move(sent)));
}

Task<> Conversation::turnTask(std::weak_ptr<Conversation> weak, Uuid id, std::optional<Dropped> content,
                              std::string question, ChatHistory history) {
  // Copies: the call must stay valid while it runs, even if a handler is replaced meanwhile.
  Answerer answerer;
  DropHandler dropHandler;
  {
    // The strong reference ends with this block, so a long call does not keep the conversation
    // alive.
    auto self = weak.lock();
    if (!self) co_return;
    answerer = self->answerer;
    dropHandler = self->dropHandler;
  }
  const double start = mainLoop().now();
  ProgressHandler onProgress = [weak, id](const Progress& value) {
    if (auto self = weak.lock()) self->progress(id, value);
  };

  std::optional<Done> done;
  std::string failure;
  try {
    // The content is passed as a copy because restore() may need it after a failure.
    Task<Done> call = content ? dropHandler(*content, question, std::move(history), onProgress)
                              : answerer(question, std::move(history), onProgress);
    done = co_await call;
  } catch (const UserError& e) {
    failure = e.description();
  } catch (const std::exception& e) {
    // A technical text (a parser's, a library's) means nothing to the user; it goes to the log.
    errorLog(std::string("ask failed: ") + e.what());
    failure = somethingWentWrong;
  } catch (...) {
    errorLog("ask failed");
    failure = somethingWentWrong;
  }

  // The conversation may have gone while the call ran; then there is nobody to tell.
  auto self = weak.lock();
  if (!self) co_return;
  if (done) {
    self->answer(id, std::move(done->reply), false, done->kind);
  } else {
    self->answer(id, std::move(failure), true, Done::Kind::answer);
    self->restore(id, content);
  }
  const long milliseconds = std::lround((mainLoop().now() - start) * 1000);
  speedLog("ask: %{public}ld ms for quorVane to answer", milliseconds);
  self->running_.erase(id);
}

// Gives the content of a failed question back for another try, unless the user has dropped
// something new, asked again since, or cancelled the turn, where cancel() has already dealt with
// it.
void Conversation::restore(const Uuid& id, const std::optional<Dropped>& content) {
  if (dropped.get() || turns->empty()) return;
  const Turn& newest = turns->back();
  if (newest.stopped || newest.id != id) return;
  if (content) dropped = content;
}

void Conversation::progress(const Uuid& id, const Progress& value) {
  auto& list = turns.get();
  size_t index = 0;
  while (index < list.size() && list[index].id != id) ++index;
  if (index == list.size() || list[index].stopped) return;
  turns.modify([&](std::vector<Turn>& all) {
    Turn& turn = all[index];
    if (value.kind == Progress::Kind::piece) {
      // The first piece creates the answer and later ones extend it: "Hel", then "lo", reads
      // "Hello".
      turn.answer = turn.answer.value_or("") + value.text;
      turn.streaming = true;
    } else {
      turn.status = value.text;
    }
  });
}

void Conversation::answer(const Uuid& id, std::string text, bool failed, Done::Kind kind) {
  auto& list = turns.get();
  size_t index = 0;
  while (index < list.size() && list[index].id != id) ++index;
  if (index == list.size() || list[index].stopped) return;
  turns.modify([&](std::vector<Turn>& all) {
    Turn& turn = all[index];
    // The final text replaces whatever streamed in before it.
    turn.answer = std::move(text);
    turn.failed = failed;
    turn.kind = kind;
    turn.streaming = false;
  });
}

void Conversation::cancel() {
  if (listening.get() || catchingUp.get()) {
    // The voice question goes first; turns in flight keep going.
    if (cancelTalking) cancelTalking();
    return;
  }
  const size_t count = turns->size();
  // The size is checked again in every round because cancelling a task may shorten the list.
  for (size_t index = 0; index < count && index < turns->size(); ++index) {
    const Turn& turn = turns->at(index);
    if (turn.answer && !turn.streaming) continue;
    // Copied, since the reference to the turn may not survive the cancelling below.
    const Uuid id = turn.id;
    if (auto it = running_.find(id); it != running_.end()) {
      TaskHandle task = it->second;
      // Taken out before cancelling, so the map is already settled if the task's code runs during
      // cancel().
      running_.erase(it);
      task.cancel();
    }
    // Cancelling may have run code of the task: find the turn again.
    if (index >= turns->size() || turns->at(index).id != id) continue;
    std::optional<Dropped> content;
    turns.modify([&](std::vector<Turn>& all) {
      Turn& stopping = all[index];
      if (stopping.streaming)
        stopping.answer = stopping.answer.value_or("") + ellipsis;
      else
        stopping.answer = cancelledText(stopping.status);
      stopping.streaming = false;
      stopping.stopped = true;
      content = stopping.dropped;
    });
    // The user can try again with the same content.
    if (!dropped.get() && content) dropped = std::move(content);
  }
}

void Conversation::clear() {
  // Calls still running are not cancelled; they no longer find their turn, so their results go
  // nowhere.
  turns = std::vector<Turn>();
  draft = "";
  if (!shown_.empty()) {
    shown_.clear();
    shownChanged.fire();
  }
  dropped = std::nullopt;
}

void Conversation::showing(const Uuid& id, int count) {
  auto it = shown_.find(id);
  if (it != shown_.end() && it->second == count) return;
  shown_[id] = count;
  shownChanged.fire();
}

ChatHistory Conversation::history() const {
  ChatHistory out;
  for (const Turn& turn : turns.get()) {
    // Skipping the whole turn keeps user and assistant messages in pairs.
    if (!turn.answer || turn.failed || turn.streaming || turn.stopped) continue;
    std::string user = turn.question;
    if (turn.dropped) user += "\n\n" + turn.dropped->labelled();
    out.emplace_back("user", std::move(user));
    out.emplace_back("assistant", *turn.answer);
  }
  return out;
}

bool Conversation::thinking() const {
  // Failed and stopped turns hold a text and no longer stream, so they do not count.
  for (const Turn& turn : turns.get())
    if (!turn.answer || turn.streaming) return true;
  return false;
}

bool Conversation::cancellable() const { return listening.get() || catchingUp.get() || thinking(); }

}  // namespace qv
