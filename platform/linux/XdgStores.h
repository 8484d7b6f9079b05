#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ports/Bundle.h"
#include "ports/LoginItems.h"
#include "ports/Paths.h"
#include "ports/UserDefaults.h"

namespace qv {

// The XDG base folders, read from the environment of the process.
namespace xdg {
std::filesystem::path home();
std::filesystem::path configHome();  // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path dataHome();    // $XDG_DATA_HOME, else ~/.local/share
}  // namespace xdg

class XdgPaths final : public Paths {
 public:
  std::filesystem::path applicationSupport() const override { return xdg::dataHome(); }
  std::filesystem::path temporary() const override;
};

// The application id compiled into this executable.
class CompiledBundle final : public Bundle {
 public:
  explicit CompiledBundle(std::string id) : id_(std::move(id)) {}
  std::string identifier() const override { return id_; }

 private:
  std::string id_;
};

// Preferences as one typed JSON object in a file, written whole and atomically
// after every change. A file that cannot be understood is kept beside the new
// one ("<name>.damaged") before the first write, so nothing the user had is lost.
class JsonFileDefaults final : public UserDefaults {
 public:
  explicit JsonFileDefaults(std::filesystem::path file);
  // $XDG_CONFIG_HOME/quorvane-voice/<application id>.json
  static std::filesystem::path defaultFile(const std::string& applicationId);

  std::optional<Json> object(std::string_view key) const override;
  void set(std::string_view key, Json value) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }
  // The stored object of a file's bytes; nothing when they are not one.
  static std::optional<Json> parse(std::string_view bytes);

 private:
  void save();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json values_ = Json::object();
  bool damaged_ = false;
};

// The argument domain in front of the stored preferences: "-key value" on the command line
// overrides the stored value of `key` for this run only. Such values are strings (the readers
// turn "YES"/"true" into Booleans as they do for stored strings); writes and removals go to the
// stored preferences and never touch the arguments, so nothing given this way is ever written.
class ArgumentDefaults final : public UserDefaults {
 public:
  ArgumentDefaults(std::shared_ptr<UserDefaults> stored, const std::vector<std::string>& arguments);
  ArgumentDefaults(std::shared_ptr<UserDefaults> stored, int argc, const char* const* argv);

  std::optional<Json> object(std::string_view key) const override;
  void set(std::string_view key, Json value) override;
  void remove(std::string_view key) override;

  // The "-key value" pairs of a command line ("--option" and lone words are not pairs).
  static std::map<std::string, std::string, std::less<>> parse(const std::vector<std::string>& arguments);

 private:
  std::shared_ptr<UserDefaults> stored_;
  std::map<std::string, std::string, std::less<>> arguments_;
};

// The login item as an XDG autostart entry: ~/.config/autostart/<id>.desktop.
class XdgAutostart final : public LoginItems {
 public:
  XdgAutostart(std::string applicationId, std::filesystem::path executable,
               std::filesystem::path folder = xdg::configHome() / "autostart");
  bool enabled() const override;
  void setEnabled(bool on) override;

  const std::filesystem::path& file() const { return file_; }
  // The Exec value for a program path, quoted and escaped as desktop entries require.
  static std::string execValue(const std::string& program);

 private:
  std::string id_;
  std::filesystem::path executable_;
  std::filesystem::path file_;
};

}  // namespace qv
