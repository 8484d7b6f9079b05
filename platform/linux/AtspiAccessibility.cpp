#include "platform/linux/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/Text.h"

namespace qv {

namespace {

// Most nodes a search for the focused element visits: a window full of list rows must not turn a
// caret poll into thousands of calls.
constexpr int maxVisited = 2000;
// The longest the session bus may take to say where the accessibility bus is.
constexpr int busCheckMs = 2000;
// Until the core sets its own: short enough that a hung application is not felt.
constexpr double defaultTimeout = 0.3;

// A held reference to a GObject.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using Clock = std::chrono::steady_clock;
// When the last call to an application was made, and how long a call may take before the
// application counts as not answering (libatspi then hands back empty answers, not always errors).
Clock::time_point lastCall;
Clock::duration stallAfter = std::chrono::milliseconds(240);

// Starts one call of the port: from here on, one call that runs into the timeout ends it.
void beginCall() { lastCall = Clock::now(); }

// Whether the call just made was answered in time and without an error.
bool ok(GError*& error) {
  bool answered = true;
  if (error) {
    g_error_free(error);
    error = nullptr;
    answered = false;
  }
  const auto now = Clock::now();
  if (now - lastCall >= stallAfter) answered = false;
  lastCall = now;
  return answered;
}

std::optional<bool> hasState(AtspiAccessible* object, AtspiStateType state) {
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(object));
  GError* none = nullptr;
  if (!ok(none) || !set) return std::nullopt;
  return atspi_state_set_contains(set.get(), state) != FALSE;
}

std::optional<std::string> takeString(gchar* s, GError*& error) {
  if (!ok(error) || !s) {
    g_free(s);
    return std::nullopt;
  }
  std::string out(s);
  g_free(s);
  return out;
}

bool hasSurrogates(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; });
}

bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The session bus's answer to where the accessibility bus is; whether it answered.
bool busAnswers() {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, busCheckMs, nullptr, &error);
  g_object_unref(session);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  const bool answered = address && *address;
  g_variant_unref(reply);
  return answered;
}

}  // namespace

// One focused element and the interfaces it offers. Offsets are converted on every call: the text
// may have changed since the last one.
class AtspiAccessibility::AtspiElement final : public Accessibility::Element {
 public:
  AtspiElement(Ref<AtspiAccessible> object, int32_t pid, bool qtUnits)
      : object_(std::move(object)),
        text_(atspi_accessible_get_text_iface(object_.get())),
        pid_(pid),
        codePoints_(!qtUnits) {}

  AtspiAccessible* object() const { return object_.get(); }
  int32_t pid() const { return pid_; }

  std::optional<std::u16string> value() override {
    beginCall();
    const auto utf8 = text();
    if (!utf8) return std::nullopt;
    return text::toUtf16(*utf8);
  }

  std::optional<TextRange> selectedTextRange() override {
    beginCall();
    const auto units = unitsText();
    if (!units) return std::nullopt;
    GError* error = nullptr;
    const int selections = atspi_text_get_n_selections(text_.get(), &error);
    if (!ok(error) || selections < 0) return std::nullopt;
    int64_t start = 0, end = 0;
    if (selections > 0) {
      AtspiRange* range = atspi_text_get_selection(text_.get(), 0, &error);
      if (!ok(error) || !range) return std::nullopt;
      start = std::min(range->start_offset, range->end_offset);
      end = std::max(range->start_offset, range->end_offset);
      g_free(range);
    } else {
      start = end = atspi_text_get_caret_offset(text_.get(), &error);
      if (!ok(error) || start < 0) return std::nullopt;
    }
    const int64_t location = fromElementUnits(*units, start, codePoints_);
    return TextRange{location, fromElementUnits(*units, end, codePoints_) - location};
  }

  bool setSelectedTextRange(TextRange range) override {
    beginCall();
    const auto units = unitsText();
    if (!units || range.location < 0 || range.length < 0) return false;
    const int64_t start = toElementUnits(*units, range.location, codePoints_, false);
    const int64_t end =
        range.length == 0 ? start : toElementUnits(*units, range.location + range.length, codePoints_, true);
    GError* error = nullptr;
    const int selections = atspi_text_get_n_selections(text_.get(), &error);
    if (!ok(error) || selections < 0) return false;
    if (end == start) {
      if (selections > 0) {
        (void)atspi_text_remove_selection(text_.get(), 0, &error);
        if (!ok(error)) return false;
      }
      const bool placed = atspi_text_set_caret_offset(text_.get(), static_cast<gint>(start), &error);
      return ok(error) && placed;
    }
    // GTK refuses to change a selection that is not there yet; adding one works in every toolkit.
    const bool selected = selections > 0 ? atspi_text_set_selection(text_.get(), 0, static_cast<gint>(start),
                                                                    static_cast<gint>(end), &error)
                                         : atspi_text_add_selection(text_.get(), static_cast<gint>(start),
                                                                    static_cast<gint>(end), &error);
    return ok(error) && selected;
  }

  bool setSelectedText(std::u16string_view replacement) override {
    beginCall();
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object_.get()));
    if (!editable || !unitsText()) return false;
    GError* error = nullptr;
    const int selections = atspi_text_get_n_selections(text_.get(), &error);
    if (!ok(error) || selections < 0) return false;
    gint start = 0;
    if (selections > 0) {
      AtspiRange* range = atspi_text_get_selection(text_.get(), 0, &error);
      if (!ok(error) || !range) return false;
      start = std::min(range->start_offset, range->end_offset);
      const gint end = std::max(range->start_offset, range->end_offset);
      g_free(range);
      if (end > start) {
        const bool deleted = atspi_editable_text_delete_text(editable.get(), start, end, &error);
        if (!ok(error) || !deleted) return false;
      }
    } else {
      start = atspi_text_get_caret_offset(text_.get(), &error);
      if (!ok(error) || start < 0) return false;
    }
    if (replacement.empty()) return true;
    const std::string utf8 = text::fromUtf16(replacement);
    // The length is in bytes for GTK and in UTF-16 units for Qt (which inserts nothing for -1).
    const auto length = static_cast<gint>(codePoints_ ? utf8.size() : replacement.size());
    const bool inserted =
        atspi_editable_text_insert_text(editable.get(), start, utf8.c_str(), length, &error);
    return ok(error) && inserted;
  }

  std::optional<Rect> boundsForRange(TextRange range) override {
    beginCall();
    const auto units = unitsText();
    if (!units || range.location < 0 || range.length < 0) return std::nullopt;
    const auto start = static_cast<gint>(toElementUnits(*units, range.location, codePoints_, false));
    const auto end =
        range.length == 0
            ? start
            : static_cast<gint>(toElementUnits(*units, range.location + range.length, codePoints_, true));
    if (end > start) {
      const bool onePoint =
          end == start + 1 || (!codePoints_ && end == start + 2 && isLow((*units)[end - 1]));
      if (!onePoint) return rangeExtents(start, end);
      auto r = characterExtents(start);
      if (!r) return std::nullopt;
      // Qt's box for a character outside the BMP is wider than what it draws: the right edge is taken
      // from the next character's left edge.
      if (end < static_cast<gint>(codePoints_ ? toElementUnits(*units, int64_t(units->size()), true, false)
                                              : int64_t(units->size()))) {
        const auto next = characterExtents(end);
        if (next && next->y == r->y && next->x > r->x) r->width = next->x - r->x;
      }
      return r;
    }
    // A bare caret: the left edge of the character at it, or at the end of the text (where Qt
    // answers with nothing) the right edge of the one before.
    auto at = characterExtents(start);
    if (at && at->height > 0) return Rect{at->x, at->y, 0, at->height};
    if (start > 0) {
      // The character before may be two units long in Qt.
      const gint before = static_cast<gint>(toElementUnits(*units, range.location - 1, codePoints_, false));
      auto prev = characterExtents(before);
      if (prev && prev->height > 0) return Rect{prev->maxX(), prev->y, 0, prev->height};
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> text() {
    if (!text_) return std::nullopt;
    GError* error = nullptr;
    return takeString(atspi_text_get_text(text_.get(), 0, -1, &error), error);
  }

  // The text in UTF-16 units, for converting offsets; learns the element's unit the first time the
  // text holds a character outside the BMP (the only case where the two counts differ).
  std::optional<std::u16string> unitsText() {
    const auto utf8 = text();
    if (!utf8) return std::nullopt;
    std::u16string units = text::toUtf16(*utf8);
    if (!unitKnown_ && hasSurrogates(units)) {
      GError* error = nullptr;
      const int count = atspi_text_get_character_count(text_.get(), &error);
      if (!ok(error) || count < 0) return std::nullopt;
      if (static_cast<size_t>(count) == units.size()) {
        codePoints_ = false;
        unitKnown_ = true;
      } else if (count == toElementUnits(units, static_cast<int64_t>(units.size()), true, false)) {
        codePoints_ = true;
        unitKnown_ = true;
      }
    }
    return units;
  }

  std::optional<Rect> characterExtents(gint offset) {
    GError* error = nullptr;
    AtspiRect* r = atspi_text_get_character_extents(text_.get(), offset, ATSPI_COORD_TYPE_SCREEN, &error);
    return take(r, error);
  }
  std::optional<Rect> rangeExtents(gint start, gint end) {
    GError* error = nullptr;
    AtspiRect* r = atspi_text_get_range_extents(text_.get(), start, end, ATSPI_COORD_TYPE_SCREEN, &error);
    return take(r, error);
  }
  static std::optional<Rect> take(AtspiRect* r, GError*& error) {
    if (!ok(error) || !r) {
      g_free(r);
      return std::nullopt;
    }
    Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    // -1s and zeros are how the toolkits say they do not know.
    if (out.width < 0 || out.height <= 0) return std::nullopt;
    return out;
  }

  Ref<AtspiAccessible> object_;
  Ref<AtspiText> text_;
  int32_t pid_;
  bool codePoints_;
  bool unitKnown_ = false;
};

int64_t AtspiAccessibility::toElementUnits(std::u16string_view text, int64_t offset, bool codePoints,
                                           bool roundUp) {
  const auto size = static_cast<int64_t>(text.size());
  offset = std::clamp<int64_t>(offset, 0, size);
  // Inside a surrogate pair: to the pair's start, or past its end.
  if (offset > 0 && offset < size && isLow(text[offset])) offset += roundUp ? 1 : -1;
  if (!codePoints) return offset;
  int64_t points = 0;
  for (int64_t i = 0; i < offset; ++i)
    if (!isLow(text[i])) ++points;
  return points;
}

int64_t AtspiAccessibility::fromElementUnits(std::u16string_view text, int64_t offset, bool codePoints) {
  const auto size = static_cast<int64_t>(text.size());
  if (!codePoints) return std::clamp<int64_t>(offset, 0, size);
  int64_t i = 0;
  for (int64_t points = 0; points < offset && i < size; ++points)
    i += (i + 1 < size && isLow(text[i + 1])) ? 2 : 1;
  return i;
}

std::shared_ptr<AtspiAccessibility> AtspiAccessibility::open(FrontPid frontPid) {
  if (!busAnswers()) return nullptr;
  if (!atspi_is_initialized() && atspi_init() != 0) return nullptr;
  return std::shared_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(frontPid)));
}

AtspiAccessibility::AtspiAccessibility(FrontPid frontPid) : frontPid_(std::move(frontPid)) {
  setMessagingTimeout(defaultTimeout);
}

AtspiAccessibility::~AtspiAccessibility() = default;

void AtspiAccessibility::setMessagingTimeout(double seconds) {
  // Zero makes every call fail at once: at least a millisecond.
  const int ms = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
  // libatspi's timeout is one for the whole process.
  static int current = 0;
  timeoutMs_ = ms;
  if (ms == current) return;
  current = ms;
  // libatspi waits out its timeout twice for one call to a hung GTK application, so it gets half;
  // answering applications need a few ms.
  const int half = std::max(1, ms / 2);
  stallAfter = std::chrono::milliseconds(std::max(1, half * 4 / 5));
  // The second value replaces libatspi's grace for applications it has just met (13 s by default).
  atspi_set_timeout(half, half);
}

std::optional<int32_t> AtspiAccessibility::focusedApplication() {
  if (frontPid_) return frontPid_();
  const auto element = focusedElement();
  if (!element) return std::nullopt;
  return static_cast<AtspiElement&>(*element).pid();
}

bool AtspiAccessibility::setManualAccessibility(int32_t, bool on) {
  if (!on) return false;
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    g_clear_error(&error);
    return false;
  }
  const auto call = [&](const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus",
                                       "org.freedesktop.DBus.Properties", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, timeoutMs_, nullptr, &error);
  };
  bool enabled = false;
  if (GVariant* reply = call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"))) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } else {
    ok(error);
  }
  if (!enabled) {
    GVariant* reply =
        call("Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)));
    enabled = reply != nullptr;
    if (reply) g_variant_unref(reply);
    ok(error);
  }
  g_object_unref(session);
  return enabled;
}

std::shared_ptr<Accessibility::Element> AtspiAccessibility::focusedElement() {
  std::optional<int32_t> asked = frontPid_ ? frontPid_() : std::nullopt;
  if (frontPid_ && !asked) return nullptr;
  // The pid in front, or -1 when any application may have the focus.
  const bool front = asked.has_value();
  const int32_t frontPid = asked.value_or(-1);
  beginCall();

  // The element found last, if it still has the focus. An application that does not answer is not
  // asked a second time in the same call.
  if (last_ && (!front || last_->pid() == frontPid)) {
    const auto focused = hasState(last_->object(), ATSPI_STATE_FOCUSED);
    if (!focused) {
      last_.reset();
      return nullptr;
    }
    if (*focused) return last_;
  }
  last_.reset();

  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop.get(), &error);
  if (!ok(error)) return nullptr;
  for (int i = 0; i < apps; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    if (!ok(error) || !app) continue;
    const auto pid = static_cast<int32_t>(atspi_accessible_get_process_id(app.get(), &error));
    if (!ok(error)) continue;
    if (front && pid != frontPid) continue;

    // Its active window, then the focused element below it.
    const int windows = atspi_accessible_get_child_count(app.get(), &error);
    if (!ok(error) || windows < 0) {
      if (front) return nullptr;
      continue;
    }
    Ref<AtspiAccessible> found;
    bool answered = true;
    for (int w = 0; w < windows && !found && answered; ++w) {
      Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, &error));
      if (!ok(error) || !window) {
        answered = false;
        break;
      }
      const auto active = hasState(window.get(), ATSPI_STATE_ACTIVE);
      if (!active) {
        answered = false;
        break;
      }
      if (!*active) continue;
      std::vector<Ref<AtspiAccessible>> stack{window};
      int visited = 0;
      while (!stack.empty() && visited++ < maxVisited) {
        Ref<AtspiAccessible> node = stack.back();
        stack.pop_back();
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
        GError* none = nullptr;
        if (!ok(none) || !states) {
          answered = false;
          break;
        }
        if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
          found = node;
          break;
        }
        // What is not on screen holds no focus worth a caret.
        if (node.get() != window.get() && !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING))
          continue;
        const int children = atspi_accessible_get_child_count(node.get(), &error);
        if (!ok(error) || children < 0) {
          answered = false;
          break;
        }
        for (int c = children - 1; c >= 0; --c) {
          Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node.get(), c, &error));
          if (!ok(error) || !child) {
            answered = false;
            break;
          }
          stack.push_back(child);
        }
        if (!answered) break;
      }
    }
    if (found) {
      gchar* toolkit = atspi_accessible_get_toolkit_name(app.get(), &error);
      const auto name = takeString(toolkit, error);
      const bool qt = name && text::lowercased(*name).rfind("qt", 0) == 0;
      last_ = std::make_shared<AtspiElement>(found, pid, qt);
      return last_;
    }
    // The application in front was asked and had nothing, or did not answer: no one else has it.
    if (front) return nullptr;
  }
  return nullptr;
}

}  // namespace qv
