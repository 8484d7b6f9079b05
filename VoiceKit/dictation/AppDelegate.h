#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/Dictation.h"
#include "ports/StatusItem.h"
#include "support/MainLoop.h"
#include "support/Observable.h"

namespace qv {

namespace Wing {

// The menu-bar icon for a set of level bands: the feathers filled in a 22 × 18 image, y down. With no
// bands every feather is at rest.
MenuIcon menuIcon(std::span<const float> bands);

}  // namespace Wing

// The application's delegate: it makes the one dictation controller, starts everything once launching
// has finished, keeps the menu-bar icon moving with the voice, fills the menu each time it opens and
// carries out its commands. Lives for the whole process, on the main thread. Create it with `create`:
// its timer, watches and tasks hold it weakly.
class AppDelegate : public MenuDelegate, public std::enable_shared_from_this<AppDelegate> {
 public:
  // What the delegate reaches the desktop through. `fromPlatform` gives the program's own; tests fill
  // it with fakes.
  struct Services {
    // The controller's own services; the settings, history, account, test-copy flag and desktop ports
    // are the delegate's too.
    Dictation::Services dictation;
    std::shared_ptr<StatusBar> statusBar;
    // Shows the settings window (made on first use, kept afterwards), activating the program and
    // bringing the window to the front with the keyboard focus.
    std::function<void()> showSettings;
    // Shows the sign-in window. Also the controller's, unless it was given one of its own.
    std::function<void()> showSignIn;
    // Ends the program; the host then calls `applicationWillTerminate`.
    std::function<void()> quit;

    // The program's own: the installed platform's ports, the shared stores and account, and the
    // settings and sign-in windows over the platform's windows.
    static Services fromPlatform(std::shared_ptr<StatusBar> statusBar, std::function<void()> quit);
  };

  static constexpr double iconInterval = 0.08;
  static constexpr std::string_view title = "Quorvane Voice";
  static constexpr size_t previewLength = 40;
  static constexpr size_t recentLimit = 15;

  // Makes the dictation controller; nothing starts before `applicationDidFinishLaunching`.
  static std::shared_ptr<AppDelegate> create(Services services);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Start-up, once: the status item and its menu, the keys and the drop wing, and (not in the test
  // copy) the icon timer, the window the user needs first, the account checks and the sign-out watch.
  void applicationDidFinishLaunching();
  // Tells other processes that nothing is being recorded any more (not in the test copy).
  void applicationWillTerminate();

  void menuNeedsUpdate(Menu& menu) override;
  void perform(const MenuItem& item) override;

  // The menu's commands.
  void pasteLast();
  // Puts the item's represented text on the pasteboard as plain text; nothing without one.
  void copyEntry(const MenuItem& item);
  void clearHistory();
  void openSettings();
  void openSignIn();
  void quit();

  // One tick of the icon timer: redraws the icon when the bands to show differ from those shown. The
  // timer runs while listening and for one tick after, so an idle program never wakes for it.
  void updateIcon();

  // A history text as the menu shows it: newlines as spaces, at most 40 user-perceived characters,
  // then "…".
  static std::string preview(std::string_view text);

  // --- State, in the order the delegate keeps it.
  std::shared_ptr<StatusItem> statusItem;
  const std::shared_ptr<Dictation> dictation;
  std::optional<Timer> iconTimer;
  std::vector<float> shownBands;
  std::optional<Subscription> signedInWatch;
  std::optional<Subscription> wakeWatch;
  // Restarts the icon timer when a recording starts.
  std::optional<Subscription> listeningWatch;
  // What the menu shows: the history, the sign-in, the settings it reads, and the day's words at
  // midnight.
  std::vector<Subscription> menuWatches;
  std::optional<Timer> midnightTimer;

  const Services& services() const { return services_; }

 private:
  explicit AppDelegate(Services services);
  void armIconTimer();
  void checkAccount();
  void watchMenuContent();
  void armMidnightTimer();
  void menuContentChanged();

  Services services_;
};

}  // namespace qv
