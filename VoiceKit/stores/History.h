#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Paths.h"
#include "support/Date.h"
#include "support/Observable.h"
#include "support/Uuid.h"

namespace qv {

// The most recent dictations, newest first, kept in a small JSON file on this
// computer only. Main thread only.
class History {
 public:
  struct Entry {
    Uuid id;
    Date date;
    std::string text;  // what was inserted, after clean-up or command
    std::string raw;   // the transcript as recognised
    double seconds = 0;
    std::optional<std::string> app;  // the receiving application's name

    // A new entry with a fresh identity.
    static Entry make(Date date, std::string text, std::string raw, double seconds,
                      std::optional<std::string> app = std::nullopt);
    bool operator==(const Entry&) const = default;
  };

  static constexpr size_t limit = 50;

  // Loads `file` at once; without one, the default location of this build.
  explicit History(std::optional<std::filesystem::path> file = std::nullopt);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // The one store of the process, at the default location.
  static History& shared();
  // "<Application Support>/Quorvane Voice/history.json", or the test copy's own folder.
  static std::filesystem::path defaultFile(const Paths& paths, bool testCopy);

  // Newest first. Assigning the empty list and then calling `save` clears the
  // history; `clear` does both.
  Observable<std::vector<Entry>> entries;

  // Puts the entry first, keeps the newest 50, saves.
  void add(Entry entry);
  // Empties the list (observers hear of it once) and saves.
  void clear();
  // Writes the whole list. Failures are silent; the list in memory stays.
  void save();
  // Words of the entries made on the calendar day of `now`, in the local time zone.
  size_t wordsToday(Date now) const;

  const std::filesystem::path& file() const { return file_; }

  // The file format: a JSON array of entry objects. Decoding is strict: any
  // entry that lacks a required key or has a wrong type rejects the whole file.
  static std::string encode(const std::vector<Entry>& entries);
  static std::optional<std::vector<Entry>> decode(std::string_view bytes);

 private:
  std::filesystem::path file_;
  // The file on disk could not be understood: keep it aside before replacing it.
  bool damaged_ = false;
};

}  // namespace qv
