#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The desktop's general clipboard, seen as a list of items, each offering its content under one or
// more types. Types are identifier strings; the implementation maps them onto the desktop's own
// formats. Main thread only.
class Pasteboard {
 public:
  // One item: its types, each with the raw bytes stored for it, in the order they were written.
  using Item = std::vector<std::pair<std::string, std::string>>;

  // The type of plain UTF-8 text, the one every text field can paste.
  static constexpr std::string_view plainText = "text/plain;charset=utf-8";

  virtual ~Pasteboard() = default;

  // Grows whenever anyone (this program or another) changes the contents, so a reader can tell whether
  // what it wrote is still there.
  virtual int64_t changeCount() const = 0;

  // The items now on the pasteboard, in order.
  virtual size_t itemCount() const = 0;
  // The types the item declares, in order; empty for an index out of range.
  virtual std::vector<std::string> types(size_t item) const = 0;
  // The bytes of one type of one item; nothing when they cannot be read.
  virtual std::optional<std::string> data(size_t item, std::string_view type) const = 0;

  // Empties the pasteboard and takes ownership of it.
  virtual void clearContents() = 0;
  // Put `text` / `bytes` under `type` on the pasteboard itself: what is written this way after a
  // clear joins one single item. False when the write was refused.
  virtual bool setString(std::string_view text, std::string_view type) = 0;
  virtual bool setData(std::string_view bytes, std::string_view type) = 0;
  // Adds whole items in one go, after whatever is there.
  virtual bool writeItems(const std::vector<Item>& items) = 0;
};

}  // namespace qv
