#pragma once

#include <QClipboard>
#include <QMetaObject>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/Pasteboard.h"

namespace qv {

// The desktop's clipboard (or its PRIMARY selection) through QClipboard. Everything the owner offers
// reads as one item, one type per format it lists; what is written goes back as one set of formats,
// byte for byte, served by this program for as long as it owns the selection. Plain text is
// `Pasteboard::plainText` here and text/plain to the desktop. Main thread only.
class QtPasteboard final : public Pasteboard {
 public:
  // What clipboard managers read to leave a text out of their history.
  static constexpr std::string_view passwordManagerHint = "x-kde-passwordManagerHint";

  explicit QtPasteboard(QClipboard::Mode mode = QClipboard::Clipboard);
  ~QtPasteboard() override;
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  // The clipboard, with plain text written to it mirrored into PRIMARY and PRIMARY put back with the
  // clipboard's restore: terminals that paste with Shift+Insert read PRIMARY.
  static std::shared_ptr<QtPasteboard> clipboardWithPrimary();

  // Plain text written here also goes to `mirror`, whose own contents are kept and written back when
  // whole items are next written here (the restore after a paste).
  void mirrorTextInto(std::shared_ptr<Pasteboard> mirror);

  int64_t changeCount() const override { return changes_; }
  size_t itemCount() const override;
  std::vector<std::string> types(size_t item) const override;
  std::optional<std::string> data(size_t item, std::string_view type) const override;
  void clearContents() override;
  bool setString(std::string_view text, std::string_view type) override;
  bool setData(std::string_view bytes, std::string_view type) override;
  bool writeItems(const std::vector<Item>& items) override;

 private:
  using Formats = std::vector<std::pair<std::string, std::string>>;

  bool owned() const;
  // Sets one format; plain text also sets Qt's text/plain unless `fillQtText` is false.
  void put(std::string_view bytes, std::string_view type, bool fillQtText = true);
  bool publish();

  QClipboard::Mode mode_;
  int64_t changes_ = 0;
  QMetaObject::Connection changed_;
  // What this program has written since the last clear, in the desktop's format names.
  Formats written_;

  std::shared_ptr<Pasteboard> mirror_;
  // The mirror's contents from before our text went there, and its count right after that write.
  std::optional<std::vector<Item>> mirrorSaved_;
  int64_t mirrorWritten_ = -1;
};

}  // namespace qv
