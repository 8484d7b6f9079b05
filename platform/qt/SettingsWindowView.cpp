#include "platform/qt/SettingsWindowView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/qt/Symbols.h"

namespace qv {

namespace {

QString qstring(const std::string& s) { return QString::fromStdString(s); }

QColor secondary(const QWidget* w) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(0.6f);
  return c;
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, secondary(parent));
  l->setPalette(p);
  return l;
}

// The status mark of a row: a green check when done, an empty circle otherwise.
class StatusMark final : public QWidget {
 public:
  StatusMark(bool done, QWidget* parent) : QWidget(parent), done_(done) { setFixedSize(18, 18); }
  bool done() const { return done_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (done_)
      drawSymbol(p, Symbol::checkmarkCircleFill, QRectF(rect()), QColor(52, 199, 89));
    else
      drawSymbol(p, Symbol::circle, QRectF(rect()), secondary(this));
  }

 private:
  bool done_;
};

}  // namespace

SettingsWindowView::SettingsWindowView(std::shared_ptr<SettingsModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setMinimumSize(formWidth, minimumHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(scroll_);
  watch_ = model_->onChange([this] { scheduleRebuild(); });
  rebuild();
}

// A switch flipped in the form changes the model while its own click is being handled: the form is
// rebuilt afterwards, never under the widget that was clicked.
void SettingsWindowView::scheduleRebuild() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, this, [this] {
    if (pending_) rebuild();
  });
}

QWidget* SettingsWindowView::section(const QString& title, QVBoxLayout* into) {
  auto* heading = new QLabel(title, form_);
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  into->addWidget(heading);
  auto* box = new QFrame(form_);
  box->setFrameShape(QFrame::StyledPanel);
  box->setAutoFillBackground(true);
  QPalette p = box->palette();
  p.setColor(QPalette::Window, p.color(QPalette::Base));
  box->setPalette(p);
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(12, 10, 12, 10);
  rows->setSpacing(10);
  into->addWidget(box);
  return box;
}

void SettingsWindowView::rebuild() {
  pending_ = false;
  const int scrolled = form_ ? scroll_->verticalScrollBar()->value() : 0;
  form_ = new QWidget;
  auto* column = new QVBoxLayout(form_);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(8);
  std::weak_ptr<SettingsModel> weak = model_;
  auto perform = [weak](SettingsModel::Action action) {
    return [weak, action] {
      if (auto m = weak.lock()) m->perform(action);
    };
  };

  // "Set up"
  QWidget* setUp = section(QStringLiteral("Set up"), column);
  for (const SettingsModel::Row& row : model_->setUpRows()) {
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    auto* mark = new StatusMark(row.done, setUp);
    line->addWidget(mark, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* title = new QLabel(qstring(row.title), setUp);
    title->setObjectName(QStringLiteral("rowTitle"));
    words->addWidget(title);
    words->addWidget(caption(qstring(row.detail), setUp));
    line->addLayout(words, 1);
    if (row.button) {
      auto* button = new QPushButton(qstring(*row.button), setUp);
      QObject::connect(button, &QPushButton::clicked, form_, perform(row.action));
      line->addWidget(button, 0, Qt::AlignTop);
    }
    static_cast<QVBoxLayout*>(setUp->layout())->addLayout(line);
  }

  // "Talking"
  QWidget* talking = section(QStringLiteral("Talking"), column);
  for (const SettingsModel::TalkingItem& item : model_->talkingItems()) {
    using Kind = SettingsModel::TalkingItem::Kind;
    switch (item.kind) {
      case Kind::triggerPicker: {
        auto* line = new QHBoxLayout;
        line->addWidget(new QLabel(qstring(item.text), talking));
        line->addStretch(1);
        auto* picker = new QComboBox(talking);
        const auto options = SettingsModel::triggerOptions();
        for (const auto& option : options) picker->addItem(qstring(option.label));
        for (size_t i = 0; i < options.size(); ++i)
          if (options[i].key == model_->trigger()) picker->setCurrentIndex(static_cast<int>(i));
        QObject::connect(picker, qOverload<int>(&QComboBox::activated), form_, [weak, options](int index) {
          if (auto m = weak.lock()) m->setTrigger(options.at(static_cast<size_t>(index)).key);
        });
        line->addWidget(picker);
        static_cast<QVBoxLayout*>(talking->layout())->addLayout(line);
        break;
      }
      case Kind::toggle: {
        auto* box = new QCheckBox(qstring(item.text), talking);
        const auto which = *item.toggle;
        box->setChecked(model_->isOn(which));
        if (!item.help.empty()) box->setToolTip(qstring(item.help));
        QObject::connect(box, &QCheckBox::toggled, form_, [weak, which](bool on) {
          if (auto m = weak.lock()) m->setOn(which, on);
        });
        talking->layout()->addWidget(box);
        break;
      }
      case Kind::caption:
        talking->layout()->addWidget(caption(qstring(item.text), talking));
        break;
    }
  }

  // "quorVane account" and "History"
  const auto addSection = [&](const QString& title, const SettingsModel::Section& s, bool small) {
    QWidget* box = section(title, column);
    auto* line = new QHBoxLayout;
    QLabel* text = small ? caption(qstring(s.text), box) : new QLabel(qstring(s.text), box);
    text->setWordWrap(true);
    line->addWidget(text, 1);
    if (s.button) {
      auto* button = new QPushButton(qstring(*s.button), box);
      QObject::connect(button, &QPushButton::clicked, form_, perform(s.action));
      line->addWidget(button, 0, Qt::AlignTop);
    }
    static_cast<QVBoxLayout*>(box->layout())->addLayout(line);
  };
  addSection(QStringLiteral("quorVane account"), model_->accountSection(), false);
  addSection(QStringLiteral("History"), model_->historySection(), true);
  column->addStretch(1);

  QWidget* old = scroll_->takeWidget();
  scroll_->setWidget(form_);
  if (old) old->deleteLater();
  scroll_->verticalScrollBar()->setValue(scrolled);
}

QStringList SettingsWindowView::texts() const {
  QStringList out;
  if (!form_) return out;
  for (QWidget* w : form_->findChildren<QWidget*>()) {
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) out << c->currentText();
  }
  return out;
}

}  // namespace qv
