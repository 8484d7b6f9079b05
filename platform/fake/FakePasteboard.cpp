/*
 * Holds items as ordered lists of type and bytes, and moves the change count once per changing
 * call, so clearing and then setting a string moves it by 2. Reads leave the count alone.
 */
#include "platform/fake/FakePasteboard.h"

#include <algorithm>

namespace qv {

std::vector<std::string> FakePasteboard::types(size_t item) const {
  std::vector<std::string> out;
  if (item >= items.size()) return out;
  for (const auto& [type, bytes] : items[item]) out.push_back(type);
  return out;
}

std::optional<std::string> FakePasteboard::data(size_t item, std::string_view type) const {
  // An unreadable type is still listed by `types`, but yields no bytes here.
  if (item >= items.size() || unreadable.contains(type)) return std::nullopt;
  for (const auto& [t, bytes] : items[item])
    if (t == type) return bytes;
  return std::nullopt;
}

void FakePasteboard::clearContents() {
  items.clear();
  ++count;
}

bool FakePasteboard::setString(std::string_view text, std::string_view type) { return setData(text, type); }

bool FakePasteboard::setData(std::string_view bytes, std::string_view type) {
  if (items.empty()) items.emplace_back();
  Item& first = items.front();
  auto it = std::find_if(first.begin(), first.end(), [&](const auto& entry) { return entry.first == type; });
  // A type already present keeps its place in the order and gets new bytes, so no type is doubled
  // by this call.
  if (it != first.end()) {
    it->second = std::string(bytes);
  } else {
    first.emplace_back(std::string(type), std::string(bytes));
  }
  ++count;
  return true;
}

bool FakePasteboard::writeItems(const std::vector<Item>& newItems) {
  // Appends to what is there; replacing the contents takes a `clearContents` first.
  items.insert(items.end(), newItems.begin(), newItems.end());
  ++count;
  return true;
}

void FakePasteboard::copyFromElsewhere(std::vector<Item> newItems) {
  items = std::move(newItems);
  ++count;
}

std::optional<std::string> FakePasteboard::plainString() const {
  for (size_t i = 0; i < items.size(); ++i)
    if (auto text = data(i, plainText)) return text;
  return std::nullopt;
}

}  // namespace qv
