#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ports/Sounds.h"

namespace qv {

// The program's two sounds through libcanberra: each name is played as an event of the desktop's
// sound theme (the freedesktop theme where the user chose none), or from a small bundled file when
// the theme lacks the event. Opening the sound server and playing happen on a thread of their own,
// so the main thread never waits for the sound system.
class CanberraSounds final : public Sounds {
 public:
  // What one of the program's sounds is played as.
  struct Mapping {
    const char* event;     // the theme's event id
    const char* fallback;  // the bundled file's name in the sounds folder
  };
  static std::optional<Mapping> mapping(std::string_view name);

  // `soundsFolder` holds the bundled files; `application` names the program to the sound server.
  CanberraSounds(std::filesystem::path soundsFolder, std::string application);
  ~CanberraSounds() override;
  CanberraSounds(const CanberraSounds&) = delete;
  CanberraSounds& operator=(const CanberraSounds&) = delete;

  // Unknown names are skipped.
  void play(std::string_view name) override;

  // The bundled sounds of the running program: beside its executable, or in the installed tree's share
  // folder.
  static std::filesystem::path bundledFolder();

  // What the player thread did with each sound, for tests: the event id, or the file it fell back
  // to, or "skipped" when neither could be played (the latest 16). Blocks until the queue is empty.
  std::deque<std::string> drainReport();

 private:
  void run();

  std::filesystem::path folder_;
  std::string application_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Mapping> queue_;
  std::deque<std::string> report_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv
