// The second half of finishing a dictation: what text finally goes in (a spoken command's result,
// the service's clean-up, a polish, or the words as heard), putting it where the user was working,
// the history entry, the timing line and the closing message.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "cleanup/Cleanup.h"
#include "cleanup/WingCommand.h"
#include "dictation/Dictation.h"
#include "dictation/DictationSupport.h"
#include "insertion/Inserter.h"
#include "keys/KeyNames.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

using Phase = OverlayModel::Phase;

namespace {

constexpr std::string_view commandFailedAlone = "quorVane couldn't do that - try again";
constexpr std::string_view commandFailedWords = "quorVane couldn't do that - your words went in as said";

std::string noInstruction() { return "Say what quorVane should do after " + KeyNames::wingKey(); }
// Names the chord the application in front pastes with: that is what the user has to press. Only
// a desktop that takes no synthetic keys is a matter of permission; when the words could not go where
// they were meant to (the window closed, the focus left it), pasting them is simply up to the user.
std::string copiedMessage(KeyPoster& keys) {
  std::string message = "Copied - press " + KeyNames::chord(keys.pasteChord()) + ".";
  if (!keys.canPost()) message += " (Allow Accessibility in Settings to paste for you.)";
  return message;
}

long milliseconds(double seconds) { return static_cast<long>(seconds * 1000); }

}  // namespace

Task<> Dictation::shapeAndDeliver(std::weak_ptr<Dictation> weak, Shaping in) {
  auto self = weak.lock();
  if (!self) co_return;
  // The account and the settings live for the process; holding them across the waits is harmless.
  const std::shared_ptr<QuorvaneAccount> account = self->services_.account;
  Settings& settings = self->settings();
  auto vocabulary = [&settings] { return Settings::words(settings.vocabulary.get()); };

  std::string text = in.text;
  std::optional<std::string> final;
  bool commandFailed = false;
  bool rewriteStyle = false;

  // A spoken command after the wing key.
  if (self->wingOpenAt) {
    WingCommand command = WingCommand::marked(text, *self->wingOpenAt, self->wingClosed);
    if (!command.instruction.empty()) {
      self->overlay->show(Phase::working());
      std::exception_ptr failure;
      Task<std::string> commanded = Cleanup::command(command, in.bundleID, vocabulary(), *account);
      self.reset();
      try {
        std::string result = co_await commanded;
        final = std::move(result);
      } catch (...) {
        failure = std::current_exception();
      }
      self = weak.lock();
      if (!self) co_return;
      if (!failure) {
        rewriteStyle = true;
        text = command.text;
      } else {
        speedLog("slash wing failed: %{public}s", dictation::describe(failure));
        if (command.text.empty()) {
          self->undoLiveTyping();
          self->showMessage(std::string(commandFailedAlone));
          self->endQuietly();
          co_return;
        }
        text = command.text;
        commandFailed = true;
      }
    } else if (command.text.empty()) {
      self->undoLiveTyping();
      self->showMessage(noInstruction());
      self->endQuietly();
      co_return;
    } else {
      text = command.text;
    }
  }
  const size_t wordCount = text::wordCount(text);

  // The polish key asked for a rewrite for the receiving application.
  if (!final && self->rewriteRequested && account->signedIn.get() && wordCount > 3) {
    self->overlay->show(Phase::polishing());
    Task<std::string> rewriting = Cleanup::polishForApp(text, in.bundleID, vocabulary(), *account);
    self.reset();
    std::exception_ptr failure;
    try {
      std::string result = co_await rewriting;
      final = std::move(result);
    } catch (...) {
      failure = std::current_exception();
    }
    self = weak.lock();
    if (!self) co_return;
    if (failure) {
      speedLog("polish failed, used the usual clean-up");
    } else {
      rewriteStyle = true;
    }
  }

  // Clean-up by the service.
  if (!final && settings.cleanup.get() && (Cleanup::worthIt(text) || settings.livePolish.get())) {
    Task<std::string> cleaning =
        account->voiceClean(text, "clean", Cleanup::style(in.bundleID), vocabulary(), std::nullopt);
    self.reset();
    try {
      std::string answer = co_await cleaning;
      final = Cleanup::accept(text, answer);
    } catch (...) {
      speedLog("cleanup failed, used the words as heard");
      final = text;
    }
    self = weak.lock();
    if (!self) co_return;
  }

  // A polish of self-corrections, or of everything when live polishing is on.
  if (!final && wordCount > 3 &&
      (settings.livePolish.get() || (settings.corrections.get() && Cleanup::hasCorrectionWords(text)))) {
    if (self->typingLive) self->overlay->show(Phase::polishing());
    Task<std::optional<std::string>> polishing = Cleanup::polish(text, vocabulary(), true, *account);
    self.reset();
    std::optional<std::string> result = co_await polishing;
    self = weak.lock();
    if (!self) co_return;
    final = result ? *result : in.polish.shown(text);
  }
  if (!final) final = text;

  // Delivery.
  const double cleanedTime = mainLoop().now();
  const std::optional<RunningApplication> frontApp = self->frontApp;
  // When the application the words were meant for cannot be brought back (its window was closed, or
  // the desktop refused), keys would land in whatever has the focus now, and a live correction's
  // Backspace presses would erase that window's text. The words go on the clipboard instead.
  bool targetLost = false;
  if (frontApp && self->services_.workspace) {
    std::optional<RunningApplication> now = self->services_.workspace->frontmostApplication();
    const bool moved = !now || (frontApp->window ? now->window != frontApp->window : now->pid != frontApp->pid);
    if (moved) targetLost = !self->services_.workspace->activate(*frontApp);
  }
  std::optional<bool> pasted;
  bool delivered = false;
  if (targetLost) {
    self->typer->forget();
    Inserter::copy(*final, *self->services_.pasteboard);
    speedLog("the words were copied: the application they were for could not be brought back");
    delivered = true;
  } else if (self->typingLive) {
    if (self->keyedSinceStop) {
      self->typer->forget();
      speedLog("polished words not typed: a key was pressed after letting go");
      delivered = true;
    } else if (!self->typer->typed.empty() &&
               (!self->services_.keyPoster->canPost() || !self->services_.keyPoster->onTarget())) {
      // The desktop stopped taking keys during the dictation (the focus left the field it began in):
      // the final text goes the way of any text that cannot be typed.
      self->typer->forget();
    } else if (!self->typer->typed.empty()) {
      std::shared_ptr<LiveTyper> typer = self->typer;
      Task<> typing = rewriteStyle ? typer->rewrite(*final) : typer->replace(*final);
      self.reset();
      co_await typing;
      self = weak.lock();
      if (!self) co_return;
      delivered = true;
    }
  }
  if (!delivered) {
    pasted = Inserter::insert(*final, self->services_.pasteboard, *self->services_.keyPoster);
  }

  // Closing.
  self->typingLive = false;
  const double seconds = static_cast<double>(in.samples) / Recorder::sampleRate;
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.1f", seconds);
  speedLog(
      "dictation %{public}ss of speech: %{public}ld ms from letting go to the words (transcribe %{public}ld, "
      "clean "
      "%{public}ld)",
      std::string(secondsText), milliseconds(mainLoop().now() - in.stopTime),
      milliseconds(in.transcriptTime - in.waitStart), milliseconds(cleanedTime - in.transcriptTime));
  std::optional<std::string> appName;
  if (frontApp && !frontApp->name.empty()) appName = frontApp->name;
  self->services_.history->add(History::Entry::make(mainLoop().wallNow(), *final, text, seconds, appName));
  if (commandFailed) {
    self->showMessage(std::string(commandFailedWords));
  } else if (targetLost || (pasted && !*pasted)) {
    self->showMessage(copiedMessage(*self->services_.keyPoster));
  } else {
    self->overlay->hide();
  }
  self->endQuietly();
}

}  // namespace qv
