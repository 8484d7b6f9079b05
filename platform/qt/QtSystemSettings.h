#pragma once

#include <QStringList>
#include <optional>
#include <string>
#include <string_view>

#include "ports/SystemSettings.h"

namespace qv {

// The desktop's own settings: GNOME's settings application or KDE's System Settings, at the page
// that matches the pane asked for. Other desktops have no page to open.
class QtSystemSettings final : public SystemSettings {
 public:
  // A program and its arguments.
  struct Command {
    QString program;
    QStringList arguments;
    bool operator==(const Command&) const = default;
  };

  // `desktop` is the session's XDG_CURRENT_DESKTOP (a colon-separated list).
  explicit QtSystemSettings(std::string desktop);
  // The session's own desktop.
  QtSystemSettings();

  // What opens `pane` on `desktop`; none where the desktop has no such page.
  static std::optional<Command> commandFor(std::string_view desktop, std::string_view pane);

  bool open(std::string_view pane) override;
  // Turns the session's accessibility bus on, which is what lets the program read and edit text in
  // other applications; applications started afterwards join it.
  void requestTrust() override;

 private:
  std::string desktop_;
};

}  // namespace qv
