#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ports/Pasteboard.h"

namespace qv {

// A pasteboard in memory. Every change, by the program or by `copyFromElsewhere`, moves the change
// count, as a real pasteboard does whenever its owner writes.
class FakePasteboard final : public Pasteboard {
 public:
  std::vector<Item> items;
  int64_t count = 0;
  // Types whose bytes cannot be read back (as with promised data that never arrives).
  std::set<std::string, std::less<>> unreadable;

  int64_t changeCount() const override { return count; }
  size_t itemCount() const override { return items.size(); }
  std::vector<std::string> types(size_t item) const override;
  std::optional<std::string> data(size_t item, std::string_view type) const override;
  void clearContents() override;
  bool setString(std::string_view text, std::string_view type) override;
  bool setData(std::string_view bytes, std::string_view type) override;
  bool writeItems(const std::vector<Item>& newItems) override;

  // Another application (or the user) copies something.
  void copyFromElsewhere(std::vector<Item> newItems);
  // The plain text of the first item that has some: what a paste into a text field gives.
  std::optional<std::string> plainString() const;
};

}  // namespace qv
