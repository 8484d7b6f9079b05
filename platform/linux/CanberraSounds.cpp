/*
 * Plays the program's named sounds from a queue that one player thread empties, so a caller pays
 * only for a lock and a wake-up. A name becomes an event id and a fallback file; the player tries
 * them in that order and records the outcome. One mutex guards the queue, the report and the two
 * flags, while the libcanberra context belongs to the player thread alone.
 */
#include "platform/linux/CanberraSounds.h"

#include <canberra.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/Installation.h"
#include "support/Log.h"

namespace qv {

std::optional<CanberraSounds::Mapping> CanberraSounds::mapping(std::string_view name) {
  // "Pop" opens listening: a short, bright notification. "Tink" confirms quietly: the theme's
  // smallest tick.
  if (name == "Pop") return Mapping{"message-new-instant", "pop.wav"};
  if (name == "Tink") return Mapping{"audio-volume-change", "tink.wav"};
  return std::nullopt;
}

std::filesystem::path CanberraSounds::bundledFolder() {
  return Installation::sounds(Installation::executable());
}

CanberraSounds::CanberraSounds(std::filesystem::path soundsFolder, std::string application)
    : folder_(std::move(soundsFolder)), application_(std::move(application)) {
  // Started last, because the thread uses the folder, the queue and the other members at once.
  thread_ = std::thread([this] { run(); });
}

CanberraSounds::~CanberraSounds() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the player cannot check the flag, miss the change and then sleep
    // through the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CanberraSounds::play(std::string_view name) {
  std::optional<Mapping> m = mapping(name);
  if (!m) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(*m);
  }
  wake_.notify_one();
}

std::deque<std::string> CanberraSounds::drainReport() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  // Takes the report and leaves it empty, so the next call tells only of later sounds.
  return std::exchange(report_, {});
}

void CanberraSounds::run() {
  ca_context* context = nullptr;
  bool opened = false;
  for (;;) {
    Mapping next{};
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over waiting sounds: those still queued at destruction are dropped.
      if (stopping_) break;
      next = queue_.front();
      queue_.pop_front();
      // Set under the same lock as the pop, or drainReport could see an empty queue while this
      // sound is still being handled.
      busy_ = true;
    }
    if (!opened) {
      // Opened on the first sound only: a program that never plays one never talks to the server.
      opened = true;
      if (ca_context_create(&context) == CA_SUCCESS) {
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Quorvane Voice", CA_PROP_APPLICATION_ID,
                                application_.c_str(), nullptr);
        if (const int opened = ca_context_open(context); opened != CA_SUCCESS) {
          errorLog(std::string("sounds: no sound server (") + ca_strerror(opened) + "), sounds are off for this run");
          ca_context_destroy(context);
          // The attempt is not repeated: with a null context, later sounds are reported as
          // skipped.
          context = nullptr;
        }
      } else {
        context = nullptr;
      }
    }
    std::string outcome = "skipped";
    if (context) {
      const int themed = ca_context_play(context, 0, CA_PROP_EVENT_ID, next.event, CA_PROP_CANBERRA_CACHE_CONTROL,
                                         "permanent", nullptr);
      if (themed == CA_SUCCESS) {
        outcome = next.event;
      } else {
        const std::string file = (folder_ / next.fallback).string();
        // A missing or unreadable file leaves the outcome at "skipped" and logs nothing.
        if (::access(file.c_str(), R_OK) == 0) {
          const int bundled = ca_context_play(context, 0, CA_PROP_MEDIA_FILENAME, file.c_str(),
                                              CA_PROP_CANBERRA_CACHE_CONTROL, "never", nullptr);
          if (bundled == CA_SUCCESS) {
            outcome = file;
          } else {
            errorLog("sounds: " + std::string(next.event) + " did not play (" + ca_strerror(themed) +
                     "), nor did " + file + " (" + ca_strerror(bundled) + ")");
          }
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      report_.push_back(std::move(outcome));
      if (report_.size() > 16) report_.pop_front();  // only the latest matter
      busy_ = false;
    }
    idle_.notify_all();
  }
  if (context) ca_context_destroy(context);
}

}  // namespace qv
