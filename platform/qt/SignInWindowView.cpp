/*
 * Builds the sign-in form once, then only changes its texts, visibility and enabled state as the
 * model moves between steps. Data runs both ways: the user's edits go from the fields into the
 * model, and a change the model reports runs sync, which copies the model's state back into the
 * widgets. The button, the links and Return all end in calls on the model, so the view decides no
 * step itself. The light or dark choice comes first in the constructor, because the colours set
 * after it depend on it.
 */
#include "platform/qt/SignInWindowView.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>
#include <functional>

#include "platform/qt/QtStyle.h"
#include "platform/qt/WingWidget.h"

namespace qv {

namespace {

using Weight = TextMeasurer::Weight;

QString qstring(const std::string& s) { return QString::fromStdString(s); }
// A string_view need not end in a zero byte, so its length is passed along. Both overloads read
// the bytes as UTF-8.
QString qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QColor qcolor(Rgb c) { return {c.red, c.green, c.blue}; }

// Gives "#rrggbb" without alpha, the form the style attributes in sync's rich text take.
QString css(const QColor& c) { return c.name(QColor::HexRgb); }

// For text that goes into a rich-text label: a "<" or "&" in it shows as typed instead of being
// read as markup.
QString escaped(const std::string& s) { return qstring(s).toHtmlEscaped(); }

// The field's rounded strip, drawn behind the input.
class Strip final : public QWidget {
 public:
  Strip(QColor fill, QColor border, QWidget* parent) : QWidget(parent), fill_(fill), border_(border) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border_, 1));
    p.setBrush(fill_);
    // The 1-pixel pen is centred on the outline, so the rectangle is drawn half a pixel in. A
    // strip 100 wide gets edges at 0.5 and 99.5, and the border fills the outermost pixels instead
    // of being cut in half.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
  }

 private:
  QColor fill_;
  QColor border_;
};

// The main button: the title on the fixed purple, the whole area clickable.
class MainButton final : public QPushButton {
 public:
  MainButton(QColor edge, QWidget* parent) : QPushButton(parent), edge_(edge) {
    setFont(QtStyle::monoFont(15, Weight::semibold));
    setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus in the field being typed in.
    setFocusPolicy(Qt::NoFocus);
  }
  QSize sizeHint() const override {
    // Text height plus 22, rounded up: a font 17.6 high gives 39.6, so 40. The width is only a
    // hint, as the column stretches the button.
    return {100, static_cast<int>(std::ceil(QFontMetricsF(font()).height() + 22))};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    p.setPen(QPen(edge_, 1));
    p.setBrush(qcolor(QuorvanePalette::buttonFill));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  QColor edge_;
};

// A link: underlined text that acts on a click.
class Link final : public QLabel {
 public:
  Link(const QString& text, std::function<void()> action, QWidget* parent)
      : QLabel(text, parent), action_(std::move(action)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release, and only with the pointer still inside, so dragging off the link before
    // letting go cancels the click. The action must not be empty, since calling an empty
    // std::function throws.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) action_();
  }

 private:
  std::function<void()> action_;
};

}  // namespace

SignInWindowView::SignInWindowView(std::shared_ptr<SignInModel> model, std::optional<bool> dark,
                                   QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  // Read before the palette is changed below: once the window colour is the form's own ground, it
  // no longer tells what the desktop uses.
  dark_ = dark.value_or(palette().color(QPalette::Window).lightness() < 128);
  QPalette background = palette();
  background.setColor(QPalette::Window, color(QuorvanePalette::ground));
  setPalette(background);
  setAutoFillBackground(true);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The widgets sit in a container of their own so that sync can fade them together while the
  // window's background stays at full strength.
  content_ = new QWidget(this);
  outer->addWidget(content_);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(32, 28, 32, 28);
  column->setSpacing(18);

  auto* headingRow = new QHBoxLayout;
  headingRow->setSpacing(10);
  auto* wing = new WingWidget(3.4, true, content_);
  headingRow->addWidget(wing, 0, Qt::AlignVCenter);
  heading_ = new QLabel(content_);
  heading_->setFont(QtStyle::monoFont(22, Weight::semibold));
  heading_->setTextFormat(Qt::RichText);
  headingRow->addWidget(heading_, 1);
  column->addLayout(headingRow);

  lead_ = new QLabel(content_);
  lead_->setFont(QtStyle::monoFont(13));
  lead_->setTextFormat(Qt::RichText);
  lead_->setWordWrap(true);
  column->addWidget(lead_);

  // Each call creates the input and stores it in the member passed by reference, so the pointers
  // may be used only after these three lines.
  emailBox_ = field(qstring(SignInModel::emailLabel), email_, content_);
  passwordBox_ = field(qstring(SignInModel::passwordLabel), password_, content_);
  codeBox_ = field(qstring(SignInModel::codeLabel), code_, content_);
  password_->setEchoMode(QLineEdit::Password);
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  column->addWidget(emailBox_);
  column->addWidget(passwordBox_);
  column->addWidget(codeBox_);

  error_ = new QLabel(content_);
  error_->setFont(QtStyle::monoFont(13));
  error_->setWordWrap(true);
  // Plain text keeps a message that contains markup characters from being rendered as HTML.
  error_->setTextFormat(Qt::PlainText);
  QPalette errorPalette = error_->palette();
  errorPalette.setColor(QPalette::WindowText, color(QuorvanePalette::error));
  error_->setPalette(errorPalette);
  column->addWidget(error_);

  main_ = new MainButton(color(QuorvanePalette::pickEdge), content_);
  column->addWidget(main_);

  auto* links = new QVBoxLayout;
  links->setSpacing(8);
  // The handlers hold the model weakly and do nothing once it is gone. The view's own model_ is
  // the reference that keeps it alive, so no handler prolongs its life.
  std::weak_ptr<SignInModel> weak = model_;
  forgot_ = link(
      qstring(SignInModel::forgotPasswordLink),
      [weak] {
        if (auto m = weak.lock()) m->open(SignInModel::forgotPasswordPage);
      },
      content_);
  signUp_ = link(
      qstring(SignInModel::signUpLink),
      [weak] {
        if (auto m = weak.lock()) m->open(SignInModel::signUpPage);
      },
      content_);
  different_ = link(
      qstring(SignInModel::differentEmailLink),
      [weak] {
        if (auto m = weak.lock()) m->useDifferentEmail();
      },
      content_);
  links->addWidget(forgot_);
  links->addWidget(signUp_);
  links->addWidget(different_);
  column->addLayout(links);
  // Takes up spare height, so the rows stay together at the top when a step shows fewer of them.
  column->addStretch(1);

  connect(main_, &QPushButton::clicked, this, [weak] {
    if (auto m = weak.lock()) m->submit();
  });
  // textEdited reports the user's edits but not setText, so what sync puts into a field does not
  // come back to the model as new input.
  connect(email_, &QLineEdit::textEdited, this, [weak](const QString& t) {
    if (auto m = weak.lock()) m->email = t.toStdString();
  });
  connect(password_, &QLineEdit::textEdited, this, [weak](const QString& t) {
    if (auto m = weak.lock()) m->password = t.toStdString();
  });
  connect(code_, &QLineEdit::textEdited, this, [weak](const QString& t) {
    if (auto m = weak.lock()) m->code = t.toStdString();
  });

  // Comes last because sync uses the widgets made above. The direct call fills the form from the
  // model's present state without waiting for a first change.
  watch_ = model_->onChange([this] { sync(); });
  sync();
}

QColor SignInWindowView::color(const SchemeColor& c) const { return qcolor(c.in(dark_)); }

// The main button is the form's default: Return in any field (the fields leave it to their window)
// presses it, unless it is disabled.
void SignInWindowView::keyPressEvent(QKeyEvent* event) {
  // Key_Enter is the keypad's key. click() emits clicked, so the keyboard takes the same path to
  // submit() as the mouse; with the button disabled the key goes on to the base class.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && main_->isEnabled()) {
    main_->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Makes a label over an input on a Strip. The input comes back through the reference and the
// enclosing box as the result, so that sync can hide label, strip and input with one call.
QWidget* SignInWindowView::field(const QString& title, QLineEdit*& input, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* label = new QLabel(title, box);
  label->setFont(QtStyle::monoFont(14));
  QPalette lp = label->palette();
  lp.setColor(QPalette::WindowText, color(QuorvanePalette::prompt));
  label->setPalette(lp);
  column->addWidget(label);
  auto* strip = new Strip(color(QuorvanePalette::strip), color(QuorvanePalette::sep), box);
  auto* inside = new QHBoxLayout(strip);
  inside->setContentsMargins(12, 10, 12, 10);
  input = new QLineEdit(strip);
  input->setFrame(false);
  input->setFont(QtStyle::monoFont(15));
  QPalette ip = input->palette();
  ip.setColor(QPalette::Text, color(QuorvanePalette::ink));
  // The input paints no background of its own, or it would cover the Strip's fill with a
  // square-cornered block.
  ip.setColor(QPalette::Base, Qt::transparent);
  input->setPalette(ip);
  input->setAttribute(Qt::WA_MacShowFocusRect, false);
  inside->addWidget(input);
  column->addWidget(strip);
  return box;
}

QLabel* SignInWindowView::link(const QString& text, std::function<void()> action, QWidget* parent) {
  auto* l = new Link(text, std::move(action), parent);
  QFont f = QtStyle::monoFont(13);
  f.setUnderline(true);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color(QuorvanePalette::dim));
  l->setPalette(p);
  return l;
}

std::vector<QLabel*> SignInWindowView::links() const {
  std::vector<QLabel*> out;
  // isHidden tells whether the link itself was hidden. isVisible would also be false while the
  // window is not yet shown, and the list would then come out empty.
  for (QLabel* l : {forgot_, signUp_, different_})
    if (!l->isHidden()) out.push_back(l);
  return out;
}

// Reapplies the whole state on each call instead of tracking what changed, so it can be run at any
// time and any number of times.
void SignInWindowView::sync() {
  using Step = SignInModel::Step;
  const Step step = model_->step();
  // The four values go into one arg call, which replaces the markers in a single pass; a "%1"
  // inside a value is therefore left as it is. The texts are escaped because the label renders
  // HTML.
  heading_->setText(
      QStringLiteral("<span style=\"color:%1\">%2</span><span style=\"color:%3\">%4</span>")
          .arg(css(color(QuorvanePalette::ink)), qstring(SignInModel::headingStart).toHtmlEscaped(),
               css(color(QuorvanePalette::prompt)), qstring(model_->headingState()).toHtmlEscaped()));
  const auto lead = model_->lead();
  lead_->setVisible(lead.has_value());
  if (lead) {
    lead_->setText(QStringLiteral("<div style=\"line-height:130%\"><span style=\"color:%1\">%2</span>"
                                  "<b style=\"color:%3\">%4</b></div>")
                       .arg(css(color(QuorvanePalette::dim)), escaped(lead->text),
                            css(color(QuorvanePalette::ink)), escaped(lead->email)));
  }
  emailBox_->setVisible(step == Step::credentials);
  passwordBox_->setVisible(step == Step::credentials);
  codeBox_->setVisible(step == Step::code);
  forgot_->setVisible(step == Step::credentials);
  signUp_->setVisible(step == Step::credentials);
  different_->setVisible(step == Step::code);
  // Only text that differs is put back, so typing keeps its cursor.
  auto put = [](QLineEdit* field, const std::string& value) {
    const QString text = qstring(value);
    if (field->text() != text) field->setText(text);
  };
  put(email_, model_->email.get());
  put(password_, model_->password.get());
  put(code_, model_->code.get());
  const auto& message = model_->message.get();
  // Once signed in, the line stays hidden even if the model still holds a message.
  error_->setVisible(message.has_value() && step != Step::signedIn);
  error_->setText(message ? qstring(*message) : QString());
  main_->setText(qstring(model_->mainButtonTitle()));
  main_->setEnabled(model_->mainButtonEnabled());
  if (model_->working.get()) {
    // setGraphicsEffect takes ownership and deletes the effect set before, so a repeated sync
    // during the same work replaces the effect and leaves none behind.
    auto* effect = new QGraphicsOpacityEffect(content_);
    effect->setOpacity(0.6);
    content_->setGraphicsEffect(effect);
  } else if (content_->graphicsEffect()) {
    // Deletes the effect, which brings the form back to full opacity.
    content_->setGraphicsEffect(nullptr);
  }
}

}  // namespace qv
