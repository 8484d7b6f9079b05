#pragma once

#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

namespace qv {

// An answer that types itself out: parsed as Markdown, shown up to the characters revealed so far,
// 4 more every sixtieth of a second (or a 150th of the whole for long answers, so any answer takes
// about 2.5 seconds). Streamed pieces continue from where the typing is.
class TypingText final : public QTextBrowser {
  Q_OBJECT
 public:
  static constexpr double tickSeconds = 1.0 / 60;

  explicit TypingText(QWidget* parent = nullptr);

  // Called with the number of characters revealed, after each step.
  std::function<void(int)> onShown = [](int) {};
  // Called with a clicked link that may be opened (see `openable`). The text itself never follows a
  // link.
  std::function<void(const QUrl&)> onOpenLink = [](const QUrl&) {};

  // The address a clicked link opens: web addresses and mail addresses (a mail address keeps only
  // its recipients, subject and body, never an attachment); nothing for any other link (relative
  // paths, files, scripts, inline data).
  static std::optional<QUrl> openable(const QUrl& link);

  void setContent(const std::string& text, bool failed, bool animate);
  // Characters revealed so far, and in the whole answer.
  int count() const { return count_; }
  int total() const { return total_; }
  // How many characters one tick reveals for an answer of `total` characters.
  static int step(int total);
  bool typing() const { return timer_.isActive(); }
  // One tick of the animation, as the timer runs it.
  void tick();

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void type();
  void render();
  void fitHeight();

  std::string text_;
  bool failed_ = false;
  bool animate_ = false;
  bool started_ = false;
  int count_ = 0;
  int total_ = 0;
  QTimer timer_;
};

}  // namespace qv
