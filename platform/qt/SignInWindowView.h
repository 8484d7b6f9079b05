#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/Observable.h"
#include "ui/SignInModel.h"

namespace qv {

// The sign-in window's view: the heading with the small wing, then the email and password, or the
// emailed code, or the signed-in confirmation with "done >". Light or dark with the desktop.
class SignInWindowView final : public QWidget {
  Q_OBJECT
 public:
  // `dark` picks the palette; without it the desktop's window colour decides.
  explicit SignInWindowView(std::shared_ptr<SignInModel> model, std::optional<bool> dark = std::nullopt,
                            QWidget* parent = nullptr);

  bool dark() const { return dark_; }
  QLabel* heading() const { return heading_; }
  QLabel* lead() const { return lead_; }
  QLineEdit* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* codeField() const { return code_; }
  QLabel* errorLine() const { return error_; }
  QPushButton* mainButton() const { return main_; }
  // The links shown now, top to bottom.
  std::vector<QLabel*> links() const;

  // Brings the view in line with the model now.
  void sync();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QColor color(const SchemeColor& c) const;
  QWidget* field(const QString& title, QLineEdit*& input, QWidget* parent);
  QLabel* link(const QString& text, std::function<void()> action, QWidget* parent);

  std::shared_ptr<SignInModel> model_;
  bool dark_;
  Subscription watch_;
  QWidget* content_;
  QLabel* heading_;
  QLabel* lead_;
  QWidget* emailBox_;
  QWidget* passwordBox_;
  QWidget* codeBox_;
  QLineEdit* email_;
  QLineEdit* password_;
  QLineEdit* code_;
  QLabel* error_;
  QPushButton* main_;
  QLabel* forgot_;
  QLabel* signUp_;
  QLabel* different_;
};

}  // namespace qv
