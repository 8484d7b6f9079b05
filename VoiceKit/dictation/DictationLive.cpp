// Live words while the user speaks: the pill, the words typed into the application, the question
// box of the conversation window, polishing in the background, and the wing following the caret.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/Cleanup.h"
#include "cleanup/WingCommand.h"
#include "dictation/Dictation.h"
#include "insertion/Caret.h"
#include "insertion/InPlace.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

using Phase = OverlayModel::Phase;

namespace {

constexpr double polishSpacing = 1.0;
constexpr double polishQuiet = 0.7;
constexpr std::string_view commandPrefix = "quorVane: ";
constexpr std::string_view emptyCommand = "…";

bool endsSentence(std::string_view word) {
  if (word.empty()) return false;
  char last = word.back();
  return last == '.' || last == '?' || last == '!';
}

// LiveTyper::finish flattens the final text the same way, so a line break alone never counts as a
// difference from what was typed.
std::string spaced(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

// While a correction's key steps are going out, the text is parked in `waiting`, where a newer one
// overwrites it; LiveTyper::runSteps applies it when done.
void Dictation::handToTyper(std::string text) {
  text = spaced(std::move(text));
  if (typer->fixing) {
    typer->waiting = std::move(text);
  } else {
    typer->apply(text);
  }
}

// heardSoFar feeds polishing and leaves out a spoken command, while liveRaw keeps the incoming
// text whole. polishRequest calls this again with the words already heard, to bring a new polish
// on screen.
void Dictation::showLive(const std::string& incoming) {
  if (!recording()) return;  // late recognizer output
  std::string text = incoming;
  heardSoFar = text;
  liveRaw = text;
  if (intoWindow) {
    conversation->conversation->draft = joined(draftBefore, text);
    return;
  }
  std::optional<WingCommand> command;
  if (!asking && wingOpenAt) {
    command = WingCommand::marked(text, *wingOpenAt, wingClosed);
    text = command->text;
    heardSoFar = text;
  }
  std::string shown = polish.shown(text);
  if (!command) {
    if ((settings().liveWords.get() || asking) && !typingLive) overlay->model->liveText = shown;
    if (typingLive) handToTyper(shown);
    schedulePolish();
    return;
  }
  if (follow) stopFollowing();  // the pill comes back while the command is spoken
  Phase::Kind kind = overlay->model->phase.get().kind();
  if (kind != Phase::Kind::listening && kind != Phase::Kind::handsFree) overlay->show(Phase::listening());
  overlay->model->liveText =
      std::string(commandPrefix) + (command->instruction.empty() ? std::string(emptyCommand) : command->instruction);
  if (typingLive) handToTyper(shown);
}

// Each new wait replaces the one before, so polishing starts once the words pause for polishQuiet
// and polishSpacing has passed since the last answer. An answer 0.2 s ago gives max(1.0 - 0.2,
// 0.7) = 0.8 s; one 0.5 s ago gives 0.7 s.
void Dictation::schedulePolish() {
  if (!settings().livePolish.get() || asking || !account().signedIn.get() || polishTask.running()) return;
  size_t n = text::wordCount(heardSoFar);
  if (n <= 3 || polishedThrough >= n) return;
  polishWait.cancel();
  double delay = std::max(polishSpacing - (mainLoop().now() - lastPolished), polishQuiet);
  polishWait = spawn(polishAfter(weak_from_this(), delay, dictationID));
}

Task<> Dictation::polishAfter(std::weak_ptr<Dictation> weak, double delay, uint64_t id) {
  co_await sleep(delay);
  auto self = weak.lock();
  if (!self || cancelled()) co_return;
  self->startPolish(id);
}

void Dictation::startPolish(uint64_t id) {
  // Checked again because the dictation may have ended, or another begun, during the wait.
  if (!recording() || dictationID != id || polishTask.running()) return;
  std::vector<std::string> words = text::words(heardSoFar);
  bool correcting = settings().corrections.get() && words.size() >= 4 && Cleanup::hasCorrectionWords(heardSoFar);
  size_t s = settled(words, correcting);
  if (s <= 2 || polish.covered >= s) return;

  size_t from = 0;
  std::string previous;
  std::optional<std::string> app = typer->appID;
  if (app && InPlace::listed(text::lowercased(*app))) {
    from = 0;  // these applications take a whole replacement in place
  } else if (typingLive) {
    // Here a change is made by backspacing to the first differing character, so the earlier polish
    // stays as an unchanged prefix and only later words are sent: with 6 covered and 9 settled,
    // words 7 to 9.
    if (s - polish.covered < 2) return;  // too little new
    from = polish.covered;
    previous = polish.polished;
  }
  std::string chunk;
  for (size_t i = from; i < s; ++i) {
    if (!chunk.empty()) chunk += ' ';
    chunk += words[i];
  }
  // Counts all words heard, not just the settled ones, so a request that brings nothing back is
  // not repeated until another word arrives.
  polishedThrough = words.size();
  polishTask = spawn(polishRequest(weak_from_this(), std::move(chunk), Settings::words(settings().vocabulary.get()),
                                   id, std::move(previous), s));
}

Task<> Dictation::polishRequest(std::weak_ptr<Dictation> weak, std::string chunk, std::vector<std::string> words,
                                uint64_t id, std::string previous, size_t covering) {
  std::shared_ptr<QuorvaneAccount> account;
  {
    // Only the account is held across the request, so a slow answer does not keep the Dictation
    // alive.
    auto self = weak.lock();
    if (!self) co_return;
    account = self->services_.account;
  }
  const double startedAt = mainLoop().now();
  Task<std::optional<std::string>> request = Cleanup::polish(std::move(chunk), std::move(words), false, *account);
  std::optional<std::string> result = co_await request;
  auto self = weak.lock();
  if (!self) co_return;
  // Cleared before showLive below, whose schedulePolish call would otherwise find this very task
  // still running and return.
  self->polishTask = TaskHandle();
  if (self->dictationID != id || !self->recording() || !result) co_return;
  self->lastPolished = mainLoop().now();
  std::string polished = previous.empty() ? *result : previous + " " + *result;
  // `covering` counts heard words, not polished ones: if 6 heard words became 4, shown() still
  // goes on from the seventh heard word.
  self->polish.update(polished, covering);
  speedLog("live polish: %{public}ld words in %{public}ld ms", static_cast<long>(covering),
           static_cast<long>((mainLoop().now() - startedAt) * 1000));
  std::string heard = self->heardSoFar;
  self->showLive(heard);
}

size_t Dictation::settled(const std::vector<std::string>& words, bool correcting) {
  size_t n = words.size();
  if (n < 2) return 0;
  if (correcting) return n - 1;
  // The last word may still be growing, so it is never looked at.
  for (size_t j = n - 1; j-- > 0;) {
    if (endsSentence(words[j])) return j + 1;
  }
  return n >= 4 ? n - 4 : 0;
}

void Dictation::stopPolishing() {
  // A request or wait already under way carries the old number and drops its outcome when it
  // compares.
  dictationID += 1;
  polishWait.cancel();
  polishTask.cancel();
  polishWait = TaskHandle();
  polishTask = TaskHandle();
  polish = LivePolish();
  heardSoFar.clear();
  polishedThrough = 0;
  lastPolished = -1e9;
}

void Dictation::startFollowing() {
  // A time far in the past makes moveWing show the pill at once if the first search finds no
  // caret.
  lastCaret = -1e9;
  moveWing();
  armFollow();
}

// The timer fires once and is set again only after moveWing returns, so slow caret searches cannot
// pile up. Resetting `follow` ends the chain.
void Dictation::armFollow() {
  std::weak_ptr<Dictation> weak = weak_from_this();
  follow = mainLoop().after(followInterval, [weak] {
    auto self = weak.lock();
    if (!self || !self->follow) return;
    self->moveWing();
    if (self->follow) self->armFollow();
  });
}

void Dictation::moveWing() {
  if (!recording()) return;
  std::optional<Rect> rect;
  if (services_.accessibility && services_.workspace) rect = Caret::rect(*services_.accessibility, *services_.workspace);
  if (rect) {
    lastCaret = mainLoop().now();
    if (overlay->model->phase.get().kind() != Phase::Kind::hidden) overlay->hide();
    overlay->showWing(*rect);
    return;
  }
  // A short gap in the caret's answers leaves the wing where it was instead of flickering to the
  // pill.
  if (mainLoop().now() - lastCaret > caretLostAfter) {
    if (overlay->wingPanel()) overlay->wingPanel()->orderOut();
    if (overlay->model->phase.get().kind() != Phase::Kind::listening) overlay->show(Phase::listening());
  }
}

void Dictation::stopFollowing() {
  follow.reset();
  if (overlay->wingPanel()) overlay->wingPanel()->orderOut();
}

}  // namespace qv
