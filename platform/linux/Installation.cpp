/*
 * Finds the running executable and, from its folder, the reader program and the sounds. reader()
 * and sounds() share the search in shipped(). File checks report through error codes, so a failed
 * one leads to a fallback path.
 */
#include "platform/linux/Installation.h"

#include <string>
#include <string_view>
#include <system_error>

// The prefix's folders as seen from its bin folder; the build sets them from its install folders.
#ifndef QV_LIBEXEC_FROM_BIN
#define QV_LIBEXEC_FROM_BIN "../libexec/quorvane-voice"
#endif
#ifndef QV_DATA_FROM_BIN
#define QV_DATA_FROM_BIN "../share/quorvane-voice"
#endif

namespace qv::Installation {

namespace fs = std::filesystem;

fs::path executable(const fs::path& procLink) {
  std::error_code ec;
  fs::path self = fs::read_symlink(procLink, ec);
  // This name has no folder, so shipped() then looks from the working directory.
  if (ec) return "quorvane-voice";
  return withoutDeletedMark(self);
}

fs::path withoutDeletedMark(const fs::path& link) {
  static constexpr std::string_view mark = " (deleted)";
  const std::string s = link.string();
  std::error_code ec;
  // A failed check counts as absent, so the mark is still cut.
  if (!s.ends_with(mark) || fs::exists(link, ec)) return link;
  return s.substr(0, s.size() - mark.size());
}

fs::path shipped(const fs::path& exe, const fs::path& name, const fs::path& installedFolder) {
  const fs::path beside = exe.parent_path() / name;
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  // With the default folder, sounds for /opt/q/bin resolve to /opt/q/share/quorvane-voice/sounds;
  // ".." is folded as text, without following links.
  fs::path installed = (exe.parent_path() / installedFolder / name).lexically_normal();
  if (fs::exists(installed, ec)) return installed;
  return beside;
}

fs::path reader(const fs::path& exe) { return shipped(exe, "quorvane-voice-reader", QV_LIBEXEC_FROM_BIN); }

fs::path sounds(const fs::path& exe) { return shipped(exe, "sounds", QV_DATA_FROM_BIN); }

}  // namespace qv::Installation
