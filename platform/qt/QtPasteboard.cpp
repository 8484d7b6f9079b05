#include "platform/qt/QtPasteboard.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <algorithm>
#include <array>

namespace qv {

namespace {

// What Qt calls plain text: it offers and reads it as UTF8_STRING, STRING and TEXT as well.
constexpr std::string_view qtText = "text/plain";

// Formats that describe the selection rather than hold content, and the image Qt makes up from
// whichever image format the owner offers: none of them is written back.
bool isContent(const QString& format) {
  static const std::array<QString, 6> skipped = {
      QStringLiteral("TARGETS"),      QStringLiteral("MULTIPLE"), QStringLiteral("TIMESTAMP"),
      QStringLiteral("SAVE_TARGETS"), QStringLiteral("DELETE"),   QStringLiteral("application/x-qt-image")};
  return !format.isEmpty() && std::find(skipped.begin(), skipped.end(), format) == skipped.end();
}

QByteArray bytesOf(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

std::vector<Pasteboard::Item> snapshotOf(const Pasteboard& pasteboard) {
  std::vector<Pasteboard::Item> items;
  for (size_t i = 0; i < pasteboard.itemCount(); ++i) {
    Pasteboard::Item item;
    for (const std::string& type : pasteboard.types(i))
      if (auto bytes = pasteboard.data(i, type)) item.emplace_back(type, std::move(*bytes));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

QtPasteboard::QtPasteboard(QClipboard::Mode mode) : mode_(mode) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    // Emitted for every change of owner, this program's own writes and clears included.
    changed_ = QObject::connect(clipboard, &QClipboard::changed, clipboard, [this](QClipboard::Mode m) {
      if (m != mode_) return;
      ++changes_;
      if (!owned()) written_.clear();
    });
  }
}

QtPasteboard::~QtPasteboard() { QObject::disconnect(changed_); }

std::shared_ptr<QtPasteboard> QtPasteboard::clipboardWithPrimary() {
  auto clipboard = std::make_shared<QtPasteboard>(QClipboard::Clipboard);
  if (QGuiApplication::clipboard() && QGuiApplication::clipboard()->supportsSelection())
    clipboard->mirrorTextInto(std::make_shared<QtPasteboard>(QClipboard::Selection));
  return clipboard;
}

void QtPasteboard::mirrorTextInto(std::shared_ptr<Pasteboard> mirror) { mirror_ = std::move(mirror); }

bool QtPasteboard::owned() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  return mode_ == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
}

size_t QtPasteboard::itemCount() const { return types(0).empty() ? 0 : 1; }

std::vector<std::string> QtPasteboard::types(size_t item) const {
  std::vector<std::string> out;
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* mime = clipboard ? clipboard->mimeData(mode_) : nullptr;
  if (item != 0 || !mime) return out;
  const QStringList formats = mime->formats();
  const bool literalPlain = formats.contains(QString::fromUtf8(plainText.data(), plainText.size()));
  for (const QString& format : formats) {
    if (!isContent(format)) continue;
    std::string type = format.toStdString();
    // Qt's name for UTF8_STRING and its kin; the explicit UTF-8 format wins when both are there.
    if (type == qtText && !literalPlain) type = std::string(plainText);
    if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(std::move(type));
  }
  return out;
}

std::optional<std::string> QtPasteboard::data(size_t item, std::string_view type) const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* mime = clipboard ? clipboard->mimeData(mode_) : nullptr;
  if (item != 0 || !mime) return std::nullopt;
  QString format = QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size()));
  if (!mime->hasFormat(format)) {
    if (type != plainText || !mime->hasFormat(QString::fromUtf8(qtText.data(), qtText.size())))
      return std::nullopt;
    format = QString::fromUtf8(qtText.data(), qtText.size());
  }
  const QByteArray bytes = mime->data(format);
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void QtPasteboard::clearContents() {
  written_.clear();
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->clear(mode_);
}

bool QtPasteboard::setString(std::string_view text, std::string_view type) {
  if (type == plainText) {
    if (mirror_) {
      // While the mirror still holds our earlier text, what it held before that is what comes back.
      if (!mirrorSaved_ || mirror_->changeCount() != mirrorWritten_) mirrorSaved_ = snapshotOf(*mirror_);
      mirror_->clearContents();
      (void)mirror_->setString(text, type);
      mirrorWritten_ = mirror_->changeCount();
    }
    put(text, type);
    // The program's own text is transient: clipboard managers are asked not to keep it.
    put("secret", passwordManagerHint);
    return publish();
  }
  return setData(text, type);
}

bool QtPasteboard::setData(std::string_view bytes, std::string_view type) {
  put(bytes, type);
  return publish();
}

bool QtPasteboard::writeItems(const std::vector<Item>& items) {
  // The desktop's clipboard holds one set of formats: the items join, the first of a type wins.
  std::vector<std::string_view> seen;
  for (const Item& item : items)
    for (const auto& [type, bytes] : item) {
      if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
      seen.push_back(type);
      // Each type exactly as it was read, text/plain included when it was read on its own.
      put(bytes, type, std::find(seen.begin(), seen.end(), qtText) == seen.end());
    }
  if (mirror_ && mirrorSaved_) {
    // Only when the mirror still holds our text: a selection the user made since is theirs.
    if (mirror_->changeCount() == mirrorWritten_) {
      mirror_->clearContents();
      (void)mirror_->writeItems(*mirrorSaved_);
    }
    mirrorSaved_.reset();
  }
  return publish();
}

void QtPasteboard::put(std::string_view bytes, std::string_view type, bool fillQtText) {
  auto set = [&](std::string_view name) {
    auto it = std::find_if(written_.begin(), written_.end(), [&](const auto& f) { return f.first == name; });
    if (it != written_.end())
      it->second = std::string(bytes);
    else
      written_.emplace_back(std::string(name), std::string(bytes));
  };
  set(type);
  // Plain text goes out under both names, so toolkits that ask only for UTF8_STRING get it too.
  if (type == plainText && fillQtText) set(qtText);
}

bool QtPasteboard::publish() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  // Nothing to offer (an empty clipboard put back): it stays cleared rather than owned and empty.
  if (written_.empty()) return true;
  auto* mime = new QMimeData;
  for (const auto& [type, bytes] : written_)
    mime->setData(QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size())), bytesOf(bytes));
  // Keep what was written across the change signal this write sends.
  Formats written = written_;
  clipboard->setMimeData(mime, mode_);
  written_ = std::move(written);
  return owned();
}

}  // namespace qv
