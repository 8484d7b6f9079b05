#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Observable.h"
#include "ui/SettingsModel.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qv {

// The settings window's form: "Set up" with the permissions and the account, "Talking" with the
// talk key and the switches, "quorVane account" and "History", each a grouped box. Each row is made
// once, the first time the model lists it; a change only updates the rows' texts and states and shows
// or hides them, so the keyboard focus and an open list survive it.
class SettingsWindowView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int formWidth = 520;
  static constexpr int minimumHeight = 560;

  explicit SettingsWindowView(std::shared_ptr<SettingsModel> model, QWidget* parent = nullptr);

  // Brings the form in line with the model now (changes are otherwise gathered and applied once the
  // event loop runs).
  void sync();
  // Every text the form shows, top to bottom.
  QStringList texts() const;

 private:
  class StatusMark;
  // A row of "Set up": status mark, title over detail, and a button while it is not done.
  struct Check {
    QWidget* row = nullptr;
    StatusMark* mark = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
    QPushButton* button = nullptr;
    SettingsModel::Action action{};
  };
  // "quorVane account" and "History": a text and at most one button.
  struct Section {
    QLabel* text = nullptr;
    QPushButton* button = nullptr;
    SettingsModel::Action action{};
  };

  void scheduleSync();
  QVBoxLayout* section(const QString& title, QVBoxLayout* into);
  Section makeSection(const QString& title, bool small, QVBoxLayout* into, Section* self);
  Check& check(const std::string& title);
  QWidget* talkingItem(const std::string& key, const SettingsModel::TalkingItem& item);
  void perform(SettingsModel::Action action) const;

  std::shared_ptr<SettingsModel> model_;
  Subscription watch_;
  QScrollArea* scroll_;
  QWidget* form_;
  QVBoxLayout* setUp_;
  QVBoxLayout* talking_;
  std::map<std::string, Check> checks_;
  std::map<std::string, QWidget*> talkingItems_;
  QComboBox* picker_ = nullptr;
  Section account_;
  Section history_;
  bool pending_ = false;
};

}  // namespace qv
