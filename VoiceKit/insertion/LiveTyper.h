#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Accessibility.h"
#include "ports/KeyPoster.h"
#include "ports/Pasteboard.h"
#include "support/Task.h"

namespace qv {

// Types live words into the focused application while the user speaks and keeps them in step with
// the recognizer's revisions, disturbing nothing else in the field: only the new tail is typed when the
// old text is a prefix of the new; listed applications get the changed words swapped through the
// accessibility interface or fixed with arrow keys; elsewhere the typer backspaces to the first
// difference and retypes. Lengths and offsets count user-perceived characters.
//
// One typer per dictation controller, on the main thread. Create it with std::make_shared: its
// background work holds it weakly.
class LiveTyper : public std::enable_shared_from_this<LiveTyper> {
 public:
  // One replacement in the old text.
  struct Hunk {
    size_t start = 0;   // where the replaced stretch begins in the old text
    size_t length = 0;  // old characters replaced; 0 for a pure insertion
    std::string text;   // what takes their place; empty for a pure deletion
    bool operator==(const Hunk&) const = default;
  };

  // Erase `deleteCount` characters before the caret, then type `type`.
  struct Edit {
    size_t deleteCount = 0;
    std::string type;
    bool operator==(const Edit&) const = default;
  };

  // Press Left `left` times, Backspace `deleteCount` times, then type `type`.
  struct Move {
    size_t left = 0;
    size_t deleteCount = 0;
    std::string type;
    bool operator==(const Move&) const = default;
  };
  // The moves, then `right` presses of Right that bring the caret back to the end.
  struct Steps {
    std::vector<Move> moves;
    size_t right = 0;
    bool operator==(const Steps&) const = default;
  };

  // Limits beyond which a correction is cheaper done some other way.
  static constexpr size_t maxTokens = 400;
  static constexpr size_t maxHunks = 12;
  // At most this many Backspace presses before `replace` erases everything and pastes instead.
  static constexpr size_t maxBackspaces = 40;
  // From this many characters on, `rewrite` swaps or pastes a wide change instead of typing it.
  static constexpr size_t rewriteSwapLength = 40;
  // How often the final operations look whether a correction is still under way.
  static constexpr double fixPollInterval = 0.02;
  // Lets the last live keystrokes reach an application before the final text replaces them.
  static constexpr double settleDelay = 0.18;

  LiveTyper(std::shared_ptr<KeyPoster> keys, std::shared_ptr<Accessibility> accessibility,
            std::shared_ptr<Pasteboard> pasteboard);

  // What this typer believes it has typed into the target field during this dictation.
  std::string typed;
  // The target application's id, set by the controller at the start of each dictation.
  std::optional<std::string> appID;
  // True while an arrow-key correction is under way; live texts must then go to `waiting`.
  bool fixing = false;
  // The newest live text that arrived while `fixing`; applied when the correction ends.
  std::optional<std::string> waiting;

  // Makes the field show `next` (line breaks already turned into spaces) instead of `typed`. May start
  // an arrow-key correction as a separate main-loop task and return at once.
  void apply(const std::string& next);

  // Forgets what was typed and what waits to be typed, leaving the field as it is.
  void forget() {
    typed.clear();
    waiting.reset();
  }

  // End live typing with the final text; both leave `typed` empty. `rewrite` is for a text that may
  // differ widely from what was typed (a rewrite or a command's result).
  Task<> replace(std::string final);
  Task<> rewrite(std::string final);

  // Words carrying their trailing spaces; only U+0020 counts as a space. Concatenated, they give the
  // text back.
  static std::vector<std::string> tokens(std::string_view text);
  // The word-level changes that turn `old` into `now`, trimmed to the characters that differ; empty
  // for equal texts; nothing when the change is too large to be worth fixing in place.
  static std::optional<std::vector<Hunk>> hunks(std::string_view old, std::string_view now);
  // Backspace to the first difference, then type the rest.
  static Edit edit(std::string_view old, std::string_view now);
  // The key presses that carry out `hunks` (as `hunks` gives them: in order, not overlapping, inside
  // `old`) with the caret at the end of `old`. The last hunk comes first so earlier offsets hold.
  static Steps steps(std::string_view old, const std::vector<Hunk>& hunks);

 private:
  static Task<> runSteps(std::weak_ptr<LiveTyper> weak, Steps steps);
  static Task<> finish(std::weak_ptr<LiveTyper> weak, std::string final, bool rewriting);
  void retype(const std::string& next);
  void eraseTypedAndPaste(const std::string& final);

  std::shared_ptr<KeyPoster> keys_;
  std::shared_ptr<Accessibility> accessibility_;
  std::shared_ptr<Pasteboard> pasteboard_;
};

// How much of the heard text the service has polished so far, so the live words can show the polished
// words followed by those heard since.
struct LivePolish {
  // Words of the heard text that `polished` stands for; 0 when nothing is polished.
  size_t covered = 0;
  std::string polished;

  std::string shown(std::string_view heard) const;
  void update(std::string_view polishedText, size_t covering);
};

}  // namespace qv
