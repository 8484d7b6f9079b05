/*
 * Finds the folders a Linux process keeps its files in and builds preferences and the login item
 * on plain files there. ArgumentDefaults answers a read from the command line before asking the
 * store it wraps, and hands writes straight to that store. JsonFileDefaults reads its file once,
 * in the constructor, then serves reads from memory and rewrites the whole file on every change,
 * all under one mutex. XdgAutostart caches nothing: the desktop entry on disk is its state, read
 * again on each query.
 */
#include "platform/linux/XdgStores.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "support/Files.h"
#include "support/Log.h"

namespace qv {

namespace fs = std::filesystem;

namespace xdg {

namespace {
// XDG variables count only when they hold an absolute path.
std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}
}  // namespace

fs::path home() {
  if (auto h = absoluteEnv("HOME")) return *h;
  // The passwd record belongs to the C library and a later lookup may overwrite it; returning a
  // path copies the folder name out first.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

fs::path configHome() { return absoluteEnv("XDG_CONFIG_HOME").value_or(home() / ".config"); }
fs::path dataHome() { return absoluteEnv("XDG_DATA_HOME").value_or(home() / ".local" / "share"); }

}  // namespace xdg

fs::path XdgPaths::temporary() const {
  const char* v = std::getenv("TMPDIR");
  // A relative or empty value falls through to /tmp, the same absolute-only rule the XDG variables
  // follow.
  if (v != nullptr && *v == '/') return v;
  return "/tmp";
}

// --- ArgumentDefaults ---

ArgumentDefaults::ArgumentDefaults(std::shared_ptr<UserDefaults> stored,
                                   const std::vector<std::string>& arguments)
    : stored_(std::move(stored)), arguments_(parse(arguments)) {}

// Skips argv[0], the program name. With argc 0 both ends of the range are argv, so the list is
// empty.
ArgumentDefaults::ArgumentDefaults(std::shared_ptr<UserDefaults> stored, int argc, const char* const* argv)
    : ArgumentDefaults(std::move(stored), std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)) {}

std::map<std::string, std::string, std::less<>> ArgumentDefaults::parse(
    const std::vector<std::string>& arguments) {
  std::map<std::string, std::string, std::less<>> out;
  // Stops one short of the end because a key needs a value after it: a trailing "-key" is dropped.
  // For -a 1 --b -c 2 the result is a=1 and c=2. A repeated key keeps its last value.
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // The size test comes first: it rejects a lone "-" and makes a[1] valid to read.
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    out[a.substr(1)] = arguments[i + 1];
    // Steps over the value so that it is not taken for a key itself; "-x -5" gives x the value
    // "-5".
    ++i;
  }
  return out;
}

std::optional<Json> ArgumentDefaults::object(std::string_view key) const {
  if (auto it = arguments_.find(key); it != arguments_.end()) return Json(it->second);
  return stored_->object(key);
}

void ArgumentDefaults::set(std::string_view key, Json value) { stored_->set(key, std::move(value)); }

void ArgumentDefaults::remove(std::string_view key) { stored_->remove(key); }

// --- JsonFileDefaults ---

JsonFileDefaults::JsonFileDefaults(fs::path file) : file_(std::move(file)) {
  auto bytes = files::read(file_);
  if (!bytes) return;  // first start, or unreadable: begin empty
  if (auto parsed = parse(*bytes)) {
    values_ = std::move(*parsed);
  } else {
    // The damaged file stays where it is until the first save, so merely starting the program
    // changes nothing on disk.
    damaged_ = true;
  }
}

std::optional<Json> JsonFileDefaults::parse(std::string_view bytes) {
  // Without exceptions a syntax error yields a discarded value, which is not an object either, so
  // the one test below rejects both broken text and valid JSON such as a list.
  Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

fs::path JsonFileDefaults::defaultFile(const std::string& applicationId) {
  return xdg::configHome() / "quorvane-voice" / (applicationId + ".json");
}

std::optional<Json> JsonFileDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void JsonFileDefaults::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  // Saved while the lock is still held, so files are written in the order of the changes. save()
  // must not lock the mutex itself, as it is not recursive.
  save();
}

void JsonFileDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  values_.erase(std::string(key));
  save();
}

void JsonFileDefaults::save() {
  try {
    files::createDirectories(file_.parent_path(), 0700);
    // The old file is put aside before the write replaces it. The flag is cleared only afterwards,
    // so if keeping the file throws, nothing is overwritten and the next save tries again.
    if (damaged_) {
      files::keepDamaged(file_);
      damaged_ = false;
    }
    // Replace invalid UTF-8 rather than fail: a preference is never lost to one bad byte.
    files::writeAtomically(file_, values_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0600);
  } catch (const std::exception& e) {
    // Preferences fail silently for the user; the in-memory value stays.
    errorLog(std::string("could not save preferences: ") + e.what());
  }
}

// --- XdgAutostart ---

XdgAutostart::XdgAutostart(std::string applicationId, fs::path executable, fs::path folder)
    : id_(std::move(applicationId)), executable_(std::move(executable)), file_(folder / (id_ + ".desktop")) {}

bool XdgAutostart::enabled() const {
  auto bytes = files::read(file_);
  if (!bytes) return false;
  // An entry switched off by the desktop's own settings does not count.
  for (const char* off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"}) {
    // The added newline lets a marker on the very first line match, while "X-Hidden=true" does
    // not, since the marker must start its line.
    if (("\n" + *bytes).find(off) != std::string::npos) return false;
  }
  return true;
}

// Escapes in two passes, whose order matters because the second also doubles the backslashes the
// first one added. The path /opt/a$b becomes "/opt/a\$b" with its quotes, then "/opt/a\\$b". An
// empty program is not plain and gives a pair of quotes.
std::string XdgAutostart::execValue(const std::string& program) {
  bool plain = !program.empty();
  for (char c : program) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._-+").find(c) != std::string_view::npos;
    plain = plain && ok;
  }
  std::string arg;
  if (plain) {
    arg = program;
  } else {
    // Quoted argument: ", `, $ and \ are escaped with a backslash inside the quotes.
    arg = "\"";
    for (char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += "\"";
  }
  // Then the rules of every string value: a backslash is written twice, and a
  // percent sign is doubled because Exec gives it a meaning of its own.
  std::string out;
  for (char c : arg) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void XdgAutostart::setEnabled(bool on) {
  if (!on) {
    std::error_code ec;
    // Removing a file that does not exist is no error here, so switching off twice is fine; real
    // failures are thrown to the caller.
    fs::remove(file_, ec);
    if (ec) throw std::system_error(ec, "remove " + file_.string());
    return;
  }
  files::createDirectories(file_.parent_path(), 0755);
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvane Voice\n"
      "Comment=Voice typing for every application\n"
      "Exec=" +
      execValue(executable_.string()) +
      "\n"
      "Icon=com.quorvane.voice\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  files::writeAtomically(file_, entry, 0644);
}

}  // namespace qv
