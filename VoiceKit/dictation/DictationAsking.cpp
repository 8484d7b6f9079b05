// Voice questions into the conversation window, the wing key during a dictation, the wing and the
// cross-process toggle, drops, the test copy's pretend answers, and pasting the last dictation again.

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "dictation/Dictation.h"
#include "dictation/DictationSupport.h"
#include "insertion/Inserter.h"
#include "support/Text.h"

namespace qv {

using Phase = OverlayModel::Phase;

namespace {

// Time the pretend drop stays in progress, so its status shows before the answer arrives.
constexpr double pretendDropDelay = 0.7;

std::string inQuotes(std::string_view text) { return "“" + std::string(text) + "”"; }

}  // namespace

// Does nothing unless the recording feeds the window, so a second call is harmless. The finish
// pipeline passes true and settles the draft itself once it knows the transcript.
void Dictation::endWindowListening(bool keepDraft) {
  if (!intoWindow) return;
  intoWindow = false;
  auto& talk = *conversation->conversation;
  talk.listening = false;
  talk.bands = std::vector<float>();
  if (!keepDraft) {
    talk.draft = draftBefore;
    closeWindowIfUnused();
  }
}

// Closes only a window that openedWindow marks, and only if it has no turns, draft or dropped
// content. Callers put draftBefore back first, or live words left in the draft would count as use.
void Dictation::closeWindowIfUnused() {
  if (!openedWindow) return;
  openedWindow = false;
  const auto& talk = *conversation->conversation;
  if (!talk.turns.get().empty() || !talk.draft.get().empty() || talk.dropped.get()) return;
  conversation->close();
}

void Dictation::wingKey() {
  // The Option key of the chord went down during hands-free mode: its release must not stop.
  if (keys->logic.state.kind == TriggerLogic::State::Kind::stopping) keys->logic.state = TriggerLogic::State::handsFree();
  // The first press stores how many words were heard so far: with "please fix this" in liveRaw,
  // wingOpenAt becomes 3. The second press closes the wing and ends the recording, and later
  // presses return here.
  if (asking || !recording() || wingClosed) return;
  if (!wingOpenAt) {
    wingOpenAt = text::wordCount(liveRaw);
    play("Tink");
    std::string heard = liveRaw;
    showLive(heard);
    return;
  }
  wingClosed = true;
  keys->reset();
  runFinish(false);
}

void Dictation::toggleFromWing() {
  if (recording()) {
    keys->reset();
    runFinish(false);
    return;
  }
  // An earlier recording is still being transcribed or delivered, so the toggle is ignored instead
  // of starting a second one.
  if (busy.get()) return;
  begin(false);
  // begin() can return without a recording running; the key state changes only when one really
  // started.
  if (recording()) {
    // Pressing and releasing the talk key then stops this dictation too.
    keys->logic.state = TriggerLogic::State::handsFree();
    // Forgets an earlier tap, so the next press cannot pair with it as a double tap.
    keys->logic.lastTap.reset();
  }
}

void Dictation::dropped(DropResult result) {
  // Checked before the result, so someone signed out gets the sign-in message even when the drop
  // itself failed.
  if (!account().signedIn.get() && !services_.testCopy) {
    showMessage(std::string(signInMessage));
    return;
  }
  if (auto* error = std::get_if<std::exception_ptr>(&result)) {
    showMessage(dictation::describe(*error));
    return;
  }
  // The error case has returned above, so std::get cannot throw here.
  conversation->conversation->dropped = std::get<Dropped>(std::move(result));
  conversation->show();
  if (conversation->panel()) conversation->panel()->makeKey();
}

std::string Dictation::pretendDescription(const Dropped& dropped, std::string_view question) {
  Dropped::Job job = Dropped::job(question);
  switch (job.kind) {
    case Dropped::Job::Kind::note: {
      std::string description = "save all " + dropped.size() + " to your notes";
      // A note about "budget" ends with (“budget”); without a subject the brackets are left out.
      if (job.about) description += " (" + inQuotes(*job.about) + ")";
      return description;
    }
    case Dropped::Job::Kind::write:
      return inQuotes(job.request) + " using just those " + dropped.size();
    case Dropped::Job::Kind::writeAndSave:
      return inQuotes(job.request) + ", then save the result to your notes";
    case Dropped::Job::Kind::assist:
      return inQuotes(job.request) + " with your calendar, reminders and notes";
  }
  return {};
}

namespace {

Task<QuorvaneAccount::Done> pretendAnswer(std::string question) {
  co_return QuorvaneAccount::Done{QuorvaneAccount::Done::Kind::answer,
                                  "Test copy: would ask quorVane " + inQuotes(question) + ". Nothing was sent."};
}

// Parameters are taken by value because the coroutine frame must own them across the sleep.
Task<QuorvaneAccount::Done> pretendDrop(Dropped dropped, std::string question,
                                        QuorvaneAccount::ProgressHandler onProgress) {
  if (onProgress) onProgress(QuorvaneAccount::Progress::status("Pretending"));
  co_await sleep(pretendDropDelay);
  co_return QuorvaneAccount::Done{
      QuorvaneAccount::Done::Kind::answer,
      "Test copy: would do " + Dictation::pretendDescription(dropped, question) + ". **Nothing was sent or saved.**"};
}

}  // namespace

// Replaces both handlers of the conversation, so questions and drops are answered by the pretend
// coroutines. The chat history is ignored.
void Dictation::useSampleAnswers() {
  auto& talk = *conversation->conversation;
  talk.answerer = [](std::string question, ChatHistory, QuorvaneAccount::ProgressHandler) {
    return pretendAnswer(std::move(question));
  };
  talk.dropHandler = [](Dropped dropped, std::string question, ChatHistory,
                        QuorvaneAccount::ProgressHandler onProgress) {
    return pretendDrop(std::move(dropped), std::move(question), std::move(onProgress));
  };
}

Task<> Dictation::pasteTask(std::string text, std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<KeyPoster> keys) {
  // The answer is not used: no message, no history entry.
  (void)Inserter::insert(text, pasteboard, *keys);
  co_return;
}

void Dictation::pasteLast(History& history, std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<KeyPoster> keys) {
  const auto& entries = history.entries.get();
  if (entries.empty()) return;
  // The front entry is the one pasted. Its text is copied into the task, so later changes to the
  // history cannot affect the paste.
  spawn(pasteTask(entries.front().text, std::move(pasteboard), std::move(keys)));
}

}  // namespace qv
