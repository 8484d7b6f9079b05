#pragma once

#include <QWidget>
#include <memory>

#include "support/Observable.h"
#include "ui/SettingsModel.h"

class QScrollArea;
class QVBoxLayout;

namespace qv {

// The settings window's form: "Set up" with the permissions and the account, "Talking" with the
// talk key and the switches, "quorVane account" and "History", each a grouped box. It is rebuilt from
// the model whenever anything it shows changes.
class SettingsWindowView final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int formWidth = 520;
  static constexpr int minimumHeight = 560;

  explicit SettingsWindowView(std::shared_ptr<SettingsModel> model, QWidget* parent = nullptr);

  // Builds the form again from the model now (changes are otherwise gathered and applied once the
  // event loop runs).
  void rebuild();
  // Every text the form shows, top to bottom.
  QStringList texts() const;

 private:
  void scheduleRebuild();
  QWidget* section(const QString& title, QVBoxLayout* into);

  std::shared_ptr<SettingsModel> model_;
  Subscription watch_;
  QScrollArea* scroll_;
  QWidget* form_ = nullptr;
  bool pending_ = false;
};

}  // namespace qv
