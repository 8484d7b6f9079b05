#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ports/TextMeasurer.h"
#include "support/Observable.h"

namespace qv {

// What the pill and the caret wing draw. The dictation controller writes it (through `Overlay::show`
// for the phase, directly for the rest); the views watch it. Main thread only.
class OverlayModel {
 public:
  // What the pill shows.
  class Phase {
   public:
    enum class Kind { message, hidden, listening, handsFree, working, polishing };

    // A short message; it hides itself after a while when shown through the overlay.
    static Phase message(std::string text) { return Phase(Kind::message, std::move(text)); }
    // Nothing: the pill is ordered out.
    static Phase hidden() { return Phase(Kind::hidden); }
    // The wing and the live words (or the ask hint) while the key is held.
    static Phase listening() { return Phase(Kind::listening); }
    // The same, while listening goes on without the key.
    static Phase handsFree() { return Phase(Kind::handsFree); }
    // A spinner with "Writing…" while the words are being worked on.
    static Phase working() { return Phase(Kind::working); }
    // A spinner with "Polishing…".
    static Phase polishing() { return Phase(Kind::polishing); }

    Kind kind() const { return kind_; }
    // The message's text; empty for the other phases.
    const std::string& text() const { return text_; }
    bool isMessage() const { return kind_ == Kind::message; }

    bool operator==(const Phase& other) const {
      return kind_ == other.kind_ && (kind_ != Kind::message || text_ == other.text_);
    }

   private:
    explicit Phase(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
  };

  static constexpr size_t bandCount = 7;
  // How far a band moves toward a new level in one step: quickly up, slowly down.
  static constexpr float rise = 0.3f;
  static constexpr float fall = 0.12f;

  Observable<Phase> phase{Phase::hidden()};
  // Smoothed level bands, each 0 to 1, lowest first.
  Observable<std::vector<float>> bands{std::vector<float>(bandCount, 0.0f)};
  // The words heard so far, as the controller wants them shown.
  Observable<std::string> liveText;
  // The dictation is a question to the assistant: the pill shows the ask hint until words arrive.
  Observable<bool> asking{false};

  // Smooths a new set of levels into `bands`. Only the bands both lists have are kept, so a shorter
  // list of levels also shortens the bands until the next fresh dictation resets them.
  void push(const std::vector<float>& levels);
};

// The live words' font size in the pill, and the widest their frame gets; beyond it the oldest words
// are cut off at the left.
inline constexpr double liveTextPointSize = 13;
inline constexpr double maxLiveTextWidth = 400;

// The width of the frame the pill gives the live words: exactly as wide as they measure (rounded up to
// a whole point, plus 2 so the last letter is never clipped), at most `maxLiveTextWidth`.
double liveTextWidth(const TextMeasurer& measurer, std::string_view text);

}  // namespace qv
