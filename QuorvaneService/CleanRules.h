#pragma once

#include <string>
#include <string_view>

namespace qv::service {

// The service's clean-up without a language model: fillers and stutters out, spoken punctuation
// ("comma", "period", "question mark", "new line", "new paragraph", ...) in, the spoken
// self-corrections applied when asked, "I" and sentence case, and the end of the text as the
// style wants it ("chat" and "code" without a final period; "live" text is still being spoken, so
// it gets none either).
namespace CleanRules {

std::string apply(std::string_view text, std::string_view mode, std::string_view style, bool corrections);

}  // namespace CleanRules

}  // namespace qv::service
