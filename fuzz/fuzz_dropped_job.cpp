// A request about dropped text is classified by regular expressions, and the dropped text itself is
// trimmed, cut and split into messages: any text must give a well-formed result, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assistant/Dropped.h"
#include "support/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::Dropped;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Dropped::Job job = Dropped::job(input);
  if (Dropped::job(input) != job) std::abort();
  if (job.kind == Dropped::Job::Kind::note) {
    if (!job.request.empty()) std::abort();
  } else {
    if (job.about) std::abort();
    if (!qv::text::isValidUtf8(job.request)) std::abort();
  }

  try {
    const Dropped dropped = Dropped::read(Dropped::Payload::ofText(std::string(input)));
    if (dropped.text.empty() || dropped.text.find('\0') != std::string::npos) std::abort();
    if (qv::text::graphemeCount(dropped.text) > Dropped::maxCharacters) std::abort();
    if (qv::text::trimmed(dropped.text) != dropped.text) std::abort();
    const auto line = dropped.line(input);
    if (qv::text::graphemeCount(line.text) > Dropped::maxMessageCharacters) std::abort();
    for (const auto& [role, piece] : line.before)
      if (role != "user" || qv::text::graphemeCount(piece) > Dropped::maxMessageCharacters) std::abort();
    if (qv::text::graphemeCount(dropped.title()) > 71) std::abort();
    if (dropped.size().empty()) std::abort();
  } catch (const Dropped::Failure& failure) {
    if (failure.kind != Dropped::Failure::Kind::nothing) std::abort();
  }
  return 0;
}
