/*
 * A widget that shows one dropped item and reports clicks through two callbacks its owner
 * replaces. It does not keep the item, only its title, its size text and whether it had a name.
 */
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "assistant/Dropped.h"
#include "platform/qt/Symbols.h"

namespace qv {

// The dropped content waiting for the next question, with a remove button, and the three quick
// actions below it.
class DroppedChip final : public QWidget {
  Q_OBJECT
 public:
  static const std::vector<std::string>& actions();

  explicit DroppedChip(QWidget* parent = nullptr);

  // Both callbacks start as functions that do nothing, so a click before the owner sets them is
  // harmless.
  std::function<void(const std::string&)> onAsk = [](const std::string&) {};
  std::function<void()> onRemove = [] {};

  void setDropped(const Dropped& dropped);
  QString title() const { return title_; }
  QLabel* sizeLabel() const { return size_; }
  SymbolButton* removeButton() const { return remove_; }
  const std::vector<SymbolButton*>& actionButtons() const { return actionButtons_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void elide();

  QWidget* chip_;
  QLabel* icon_;
  bool named_ = false;
  // The full title; titleLabel_ holds it cut to the label's width.
  QString title_;
  QLabel* titleLabel_;
  QLabel* size_;
  SymbolButton* remove_;
  std::vector<SymbolButton*> actionButtons_;
};

}  // namespace qv
