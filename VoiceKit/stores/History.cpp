/*
 * Keeps the list of dictations in memory and mirrors it to one JSON file. The constructor reads
 * and decodes that file once; from then on memory leads, and add and clear change the list and
 * rewrite the file through save. A file that exists but cannot be read or decoded leaves the list
 * empty and sets a flag, which makes the next save put the old file aside first. encode and decode
 * have to agree on keys and types, since one bad entry rejects everything.
 */
#include "stores/History.h"

#include <time.h>

#include <cmath>
#include <system_error>

#include "ports/Platform.h"
#include "stores/Settings.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

namespace fs = std::filesystem;

History::Entry History::Entry::make(Date date, std::string text, std::string raw, double seconds,
                                    std::optional<std::string> app) {
  return Entry{Uuid::random(), date, std::move(text), std::move(raw), seconds, std::move(app)};
}

History::History(std::optional<fs::path> file) {
  // The platform is consulted only when no path is given, so a store with its own file does not
  // need the default location.
  file_ = file ? *file : defaultFile(*platform().paths, TestCopy::isOn());
  auto bytes = files::read(file_);
  if (!bytes) {
    // Missing is the first start. Present but unreadable (too large, no
    // permission) must not be silently replaced by the next save.
    std::error_code ec;
    damaged_ = fs::exists(file_, ec) && fs::is_regular_file(file_, ec);
    return;
  }
  // An empty array decodes to an empty list and is not damage; an empty file is not valid JSON and
  // is.
  if (auto decoded = decode(*bytes)) {
    entries.set(std::move(*decoded));  // a file with more than 50 is taken whole
  } else {
    damaged_ = true;
  }
}

History& History::shared() {
  static History* store = new History();  // lives for the process
  return *store;
}

fs::path History::defaultFile(const Paths& paths, bool testCopy) {
  // Separate folders keep the test copy and the regular build from overwriting each other's
  // history.
  return paths.applicationSupport() / (testCopy ? "Quorvane Voice Next" : "Quorvane Voice") / "history.json";
}

void History::add(Entry entry) {
  entries.modify([&](std::vector<Entry>& list) {
    list.insert(list.begin(), std::move(entry));
    // With 50 entries present the insert makes 51 and the resize drops the last, which is the
    // oldest. A longer loaded list is cut here too.
    if (list.size() > limit) list.resize(limit);
  });
  save();
}

void History::clear() {
  entries.set({});
  save();
}

void History::save() {
  try {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);  // a failure here shows in the write
    // Has to happen before the write below, which replaces the file at this same path.
    if (damaged_) {
      if (auto kept = files::keepDamaged(file_))
        errorLog("kept an unreadable history file as " + kept->string());
      damaged_ = false;
    }
    // Mode 0600 gives access to the owner alone. The whole list is written each time, so a later
    // save also covers entries that an earlier failed one missed.
    files::writeAtomically(file_, encode(entries.get()), 0600);
  } catch (const std::exception& e) {
    errorLog(std::string("could not save the history: ") + e.what());
  }
}

namespace {

// The local calendar day of a date, or nothing when it is beyond what the C
// library can represent.
std::optional<std::pair<int, int>> localDay(Date date) {
  // Rounds down, not towards zero: half a second before the epoch becomes -1 and stays on the
  // earlier day.
  double unix = std::floor(date.sinceUnix());
  // The bound is about 1.9 billion years either way, which still fits the int in tm_year and keeps
  // the cast to a 64-bit time_t in range.
  if (!std::isfinite(unix) || unix < -6.0e16 || unix > 6.0e16) return std::nullopt;
  time_t t = static_cast<time_t>(unix);
  struct tm parts {};
  if (::localtime_r(&t, &parts) == nullptr) return std::nullopt;
  // The year is needed beside the day of the year, or the same day a year ago would count as
  // today.
  return std::make_pair(parts.tm_year, parts.tm_yday);
}

}  // namespace

size_t History::wordsToday(Date now) const {
  ::tzset();  // follow a time zone change of the running session
  auto today = localDay(now);
  if (!today) return 0;
  size_t words = 0;
  for (const auto& e : entries.get()) {
    // A date without a local day gives nothing, which cannot equal today because today is known to
    // hold a value here.
    if (localDay(e.date) == today) words += text::wordCount(e.text);
  }
  return words;
}

std::string History::encode(const std::vector<Entry>& list) {
  Json array = Json::array();
  for (const auto& e : list) {
    Json o = Json::object();
    o["id"] = e.id.string();
    // A number JSON cannot hold would make the whole file unreadable later.
    o["date"] = std::isfinite(e.date.sinceReference) ? e.date.sinceReference : 0.0;
    o["text"] = e.text;
    o["raw"] = e.raw;
    // NaN would be written as null, which decode refuses as a non-number, so it is stored as 0.
    o["seconds"] = std::isfinite(e.seconds) ? e.seconds : 0.0;
    if (e.app) o["app"] = *e.app;
    array.push_back(std::move(o));
  }
  return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<History::Entry>> History::decode(std::string_view bytes) {
  Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // Malformed input does not throw; it yields a discarded value, which is not an array and ends
  // here as well.
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Entry> out;
  out.reserve(parsed.size());
  for (const Json& o : parsed) {
    if (!o.is_object()) return std::nullopt;
    auto id = o.find("id");
    auto date = o.find("date");
    auto text = o.find("text");
    auto raw = o.find("raw");
    auto seconds = o.find("seconds");
    if (id == o.end() || !id->is_string() || date == o.end() || !date->is_number() || text == o.end() ||
        !text->is_string() || raw == o.end() || !raw->is_string() || seconds == o.end() ||
        !seconds->is_number()) {
      return std::nullopt;
    }
    auto uuid = Uuid::parse(id->get_ref<const std::string&>());
    if (!uuid) return std::nullopt;
    Entry e;
    e.id = *uuid;
    e.date = Date::fromReference(date->get<double>());
    e.text = text->get<std::string>();
    e.raw = raw->get<std::string>();
    e.seconds = seconds->get<double>();
    // The one optional key: absent and null both mean no application, but another type still
    // rejects the file.
    if (auto app = o.find("app"); app != o.end() && !app->is_null()) {
      if (!app->is_string()) return std::nullopt;
      e.app = app->get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qv
