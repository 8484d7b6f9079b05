#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/WingCommand.h"
#include "service/QuorvaneAccount.h"
#include "support/Task.h"

namespace qv {

// The local rules around the service's clean-up: whether a transcript is worth sending, the writing
// style that suits the target application, and how the service's answer is judged. Lengths count
// user-perceived characters; a word is a run of characters that are not white space.
namespace Cleanup {

// "chat", "email", "code", "document" or "general", from the target application's id.
std::string style(const std::optional<std::string>& bundleID);

// More than three words: short texts come back from a model no better than they went in.
bool needsModel(std::string_view text);
// Filler words, spoken corrections, stutters, or a long text without any punctuation.
bool worthIt(std::string_view text);
// A spoken self-correction ("no wait", "make that", "five no six"). Callers test `needsModel` first.
bool hasCorrectionWords(std::string_view text);

// The service's answer without its markers and outer white space, unless it is empty or so much
// longer than `raw` that the model must have answered instead of cleaning; then `raw`.
std::string accept(std::string_view raw, std::string_view cleaned);

// Polishes punctuation and grammar, while the user speaks ("live") or at the end ("finished"). Never
// fails: a failure is logged and gives nothing, and the caller keeps its text.
Task<std::optional<std::string>> polish(std::string text, std::vector<std::string> words, bool finished,
                                        QuorvaneAccount& account = QuorvaneAccount::shared());

// Rewrites the text in the style of the target application. The service's failure passes through; an
// empty or runaway answer gives the text back.
Task<std::string> polishForApp(std::string text, std::optional<std::string> bundleID,
                               std::vector<std::string> words,
                               QuorvaneAccount& account = QuorvaneAccount::shared());

// Carries out the spoken instruction on the words before the wing key. The service's failure passes
// through; an empty answer fails with a sentence for the user.
Task<std::string> command(WingCommand cmd, std::optional<std::string> bundleID,
                          std::vector<std::string> words,
                          QuorvaneAccount& account = QuorvaneAccount::shared());

}  // namespace Cleanup
}  // namespace qv
