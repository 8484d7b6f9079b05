/*
 * Shows the settings model as a scrolling form of four sections and keeps the two in step. Clicks
 * go to the model; its change notice schedules a sync, which reads the model afresh and updates
 * the widgets. Rows are made the first time the model lists them, stored under a key and reused,
 * so sync mostly changes texts, states and order. Each button runs the action stored beside it at
 * the last sync, which is why sync must refresh that action along with the button's text.
 */
#include "platform/qt/SettingsWindowView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/qt/Symbols.h"

namespace qv {

namespace {

using TalkingItem = SettingsModel::TalkingItem;

QString qstring(const std::string& s) { return QString::fromStdString(s); }

// Derived from the widget's own text colour, so it suits light and dark palettes alike.
QColor secondary(const QWidget* w) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(0.6f);
  return c;
}

QLabel* caption(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setWordWrap(true);
  // Plain text keeps characters such as "<" in a model's text from being read as markup.
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, secondary(parent));
  l->setPalette(p);
  return l;
}

template <class Widget>
void setText(Widget* w, const QString& text) {
  // Skipping equal text spares the widget a needless layout and repaint, since sync passes through
  // here for unchanged rows too.
  if (w->text() != text) w->setText(text);
}

// Puts `shown` first in `rows`, in that order and visible, and hides the rest: rows the model no
// longer lists are kept for when it lists them again.
void place(QVBoxLayout* rows, const std::vector<QWidget*>& shown) {
  int at = 0;
  bool moved = false;
  for (QWidget* w : shown) {
    // indexOf gives -1 for a widget not yet in the layout, so that one is inserted as well. With
    // rows A, B, C and C, A to show, C moves to 0, A is then already at 1, and B is left at 2 to
    // be hidden below.
    if (rows->indexOf(w) != at) {
      rows->removeWidget(w);
      rows->insertWidget(at, w);
      moved = true;
    }
    // A row made before the form is on screen comes up with it; one hidden before, or made while the
    // form is shown, is shown here.
    if (w->isHidden() &&
        (w->testAttribute(Qt::WA_WState_ExplicitShowHide) || w->parentWidget()->isVisible())) {
      w->show();
      moved = true;
    }
    ++at;
  }
  for (int i = at; i < rows->count(); ++i) {
    // Items that are nested layouts or spacers have no widget and are passed over.
    QWidget* w = rows->itemAt(i)->widget();
    if (w && !w->isHidden()) {
      w->hide();
      moved = true;
    }
  }
  if (moved) rows->invalidate();
}

// The texts a widget shows, and those of the widgets and layouts inside it, in layout order.
void collectTexts(const QLayout* layout, QStringList& out);
void collectTexts(const QWidget* w, QStringList& out) {
  // isHidden, unlike isVisible, is false for a child whose window is not on screen yet, so texts
  // can be read before the form is shown.
  if (w->isHidden()) return;
  if (auto* l = qobject_cast<const QLabel*>(w)) out << l->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) out << b->text();
  if (auto* c = qobject_cast<const QComboBox*>(w)) out << c->currentText();
  if (w->layout()) collectTexts(w->layout(), out);
}
void collectTexts(const QLayout* layout, QStringList& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget())
      collectTexts(item->widget(), out);
    else if (item->layout())
      collectTexts(item->layout(), out);
  }
}

// Talking items keep their identity across changes: the picker, each switch, and each caption by
// the item it follows (a caption's text changes with the settings).
std::string keyOf(const TalkingItem& item, const std::string& previous, int captionsInARow) {
  // For the picker, two captions, switch 2 and a caption, the keys are "picker", "caption 0 after
  // picker", "caption 1 after picker", "switch 2" and "caption 0 after switch 2". A toggle item
  // must carry its toggle value, which is read here without a check.
  switch (item.kind) {
    case TalkingItem::Kind::triggerPicker:
      return "picker";
    case TalkingItem::Kind::toggle:
      return "switch " + std::to_string(static_cast<int>(*item.toggle));
    case TalkingItem::Kind::caption:
      return "caption " + std::to_string(captionsInARow) + " after " + previous;
  }
  return {};
}

}  // namespace

// The status mark of a row: a green check when done, an empty circle otherwise.
class SettingsWindowView::StatusMark final : public QWidget {
 public:
  explicit StatusMark(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }
  void setDone(bool done) {
    // sync sets the mark on each pass, so only a real change causes a repaint.
    if (done_ == done) return;
    done_ = done;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (done_)
      drawSymbol(p, Symbol::checkmarkCircleFill, QRectF(rect()), QColor(52, 199, 89));
    else
      drawSymbol(p, Symbol::circle, QRectF(rect()), secondary(this));
  }

 private:
  bool done_ = false;
};

SettingsWindowView::SettingsWindowView(std::shared_ptr<SettingsModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setMinimumSize(formWidth, minimumHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The form takes the width of the viewport, so long captions wrap instead of running out of
  // sight; there is no horizontal scroll bar to reach them.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(scroll_);

  form_ = new QWidget;
  auto* column = new QVBoxLayout(form_);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(8);
  setUp_ = section(QStringLiteral("Set up"), column);
  talking_ = section(QStringLiteral("Talking"), column);
  // The address of the member goes along with the call because the button's handler reads the
  // action from it later; the Section built inside the call is only copied into the member.
  account_ = makeSection(QStringLiteral("quorVane account"), false, column, &account_);
  history_ = makeSection(QStringLiteral("History"), true, column, &history_);
  column->addStretch(1);
  // From here on the scroll area owns the form, which was made without a parent.
  scroll_->setWidget(form_);

  watch_ = model_->onChange([this] { scheduleSync(); });
  // Called directly rather than scheduled, so the form is filled when the constructor returns.
  sync();
}

// A switch flipped in the form changes the model while its own click is being handled: the form is
// brought in line afterwards, once for a run of changes.
void SettingsWindowView::scheduleSync() {
  if (pending_) return;
  pending_ = true;
  // The view is the timer's context, so a timer still waiting when the view is destroyed does not
  // fire into it. If sync has run in the meantime, pending_ is false and there is nothing left to
  // do.
  QTimer::singleShot(0, this, [this] {
    if (pending_) sync();
  });
}

void SettingsWindowView::perform(SettingsModel::Action action) const { model_->perform(action); }

// Adds a bold heading and a framed box to the column and returns the layout inside the box.
// Callers get the box back through that layout's parentWidget and use it as the parent of their
// rows.
QVBoxLayout* SettingsWindowView::section(const QString& title, QVBoxLayout* into) {
  auto* heading = new QLabel(title, form_);
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  into->addWidget(heading);
  auto* box = new QFrame(form_);
  box->setFrameShape(QFrame::StyledPanel);
  box->setAutoFillBackground(true);
  QPalette p = box->palette();
  // The box fills itself with its Window colour, which is replaced here by the Base colour so that
  // it stands out from the form.
  p.setColor(QPalette::Window, p.color(QPalette::Base));
  box->setPalette(p);
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(12, 10, 12, 10);
  rows->setSpacing(10);
  into->addWidget(box);
  return rows;
}

// Makes a section with one text and one button beside it. `self` must be the lasting member that
// receives the returned value, since the click handler keeps the pointer.
SettingsWindowView::Section SettingsWindowView::makeSection(const QString& title, bool small,
                                                            QVBoxLayout* into, Section* self) {
  QVBoxLayout* rows = section(title, into);
  QWidget* box = rows->parentWidget();
  Section s;
  auto* line = new QHBoxLayout;
  s.text = small ? caption(box) : new QLabel(box);
  s.text->setWordWrap(true);
  line->addWidget(s.text, 1);
  s.button = new QPushButton(box);
  // The section's button does what the model says now: signing in and out share it.
  QObject::connect(s.button, &QPushButton::clicked, this, [this, self] { perform(self->action); });
  line->addWidget(s.button, 0, Qt::AlignTop);
  rows->addLayout(line);
  return s;
}

SettingsWindowView::Check& SettingsWindowView::check(const std::string& title) {
  // The title is the row's identity: the same title finds the same row again, and a changed title
  // makes a new row while place hides the old one. That is why the title label is written only
  // once, below.
  auto found = checks_.find(title);
  if (found != checks_.end()) return found->second;
  Check& c = checks_[title];
  QWidget* box = setUp_->parentWidget();
  c.row = new QWidget(box);
  auto* line = new QHBoxLayout(c.row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(10);
  c.mark = new StatusMark(c.row);
  line->addWidget(c.mark, 0, Qt::AlignTop);
  auto* words = new QVBoxLayout;
  words->setSpacing(2);
  c.title = new QLabel(qstring(title), c.row);
  c.title->setObjectName(QStringLiteral("rowTitle"));
  words->addWidget(c.title);
  c.detail = caption(c.row);
  words->addWidget(c.detail);
  line->addLayout(words, 1);
  c.button = new QPushButton(c.row);
  Check* self = &c;  // map nodes stay where they are
  QObject::connect(c.button, &QPushButton::clicked, this, [this, self] { perform(self->action); });
  line->addWidget(c.button, 0, Qt::AlignTop);
  // Appended at the end for now; place moves the row to its position later in the same sync.
  setUp_->addWidget(c.row);
  return c;
}

// Finds the widget stored under `key` or makes one of the item's kind. Whatever can change later,
// such as a switch's text and state or a caption's text, is filled in by sync.
QWidget* SettingsWindowView::talkingItem(const std::string& key, const TalkingItem& item) {
  auto found = talkingItems_.find(key);
  if (found != talkingItems_.end()) return found->second;
  QWidget* box = talking_->parentWidget();
  // The handlers hold the model weakly, so a connection does not keep it alive, and a signal after
  // its end does nothing.
  std::weak_ptr<SettingsModel> weak = model_;
  QWidget* made = nullptr;
  switch (item.kind) {
    case TalkingItem::Kind::triggerPicker: {
      made = new QWidget(box);
      auto* line = new QHBoxLayout(made);
      line->setContentsMargins(0, 0, 0, 0);
      line->addWidget(new QLabel(qstring(item.text), made));
      line->addStretch(1);
      picker_ = new QComboBox(made);
      const auto options = SettingsModel::triggerOptions();
      for (const auto& option : options) picker_->addItem(qstring(option.label));
      // activated reports choices by the user only, so sync can set the index without writing the
      // trigger back to the model. The index counts in the copied options, the same list the
      // entries were added from.
      QObject::connect(picker_, qOverload<int>(&QComboBox::activated), this, [weak, options](int index) {
        if (auto m = weak.lock()) m->setTrigger(options.at(static_cast<size_t>(index)).key);
      });
      line->addWidget(picker_);
      break;
    }
    case TalkingItem::Kind::toggle: {
      auto* toggle = new QCheckBox(box);
      const auto which = *item.toggle;
      // toggled also fires when code changes the state, which is why sync blocks the switch's
      // signals while it sets it.
      QObject::connect(toggle, &QCheckBox::toggled, this, [this, weak, which](bool on) {
        if (auto m = weak.lock()) m->setOn(which, on);
        // The setting may refuse (the login item): the switch then shows what really holds.
        scheduleSync();
      });
      made = toggle;
      break;
    }
    case TalkingItem::Kind::caption:
      made = caption(box);
      break;
  }
  talking_->addWidget(made);
  talkingItems_.emplace(key, made);
  return made;
}

void SettingsWindowView::sync() {
  // Cleared first, so that a change announced while the form is being updated schedules another
  // pass instead of being lost.
  pending_ = false;

  // "Set up"
  std::vector<QWidget*> shown;
  for (const SettingsModel::Row& row : model_->setUpRows()) {
    Check& c = check(row.title);
    c.mark->setDone(row.done);
    setText(c.detail, qstring(row.detail));
    c.action = row.action;
    if (row.button) setText(c.button, qstring(*row.button));
    // A row without a button keeps the widget with its old text, hidden until the model offers a
    // button again.
    c.button->setVisible(row.button.has_value());
    shown.push_back(c.row);
  }
  place(setUp_, shown);

  // "Talking"
  shown.clear();
  std::string previous;
  int captions = 0;
  for (const TalkingItem& item : model_->talkingItems()) {
    const std::string key = keyOf(item, previous, captions);
    // The key was built from the values before this step: a caption raises the count for the next
    // one, while a picker or switch becomes the new anchor and restarts the count at 0.
    if (item.kind == TalkingItem::Kind::caption) {
      ++captions;
    } else {
      previous = key;
      captions = 0;
    }
    QWidget* w = talkingItem(key, item);
    switch (item.kind) {
      case TalkingItem::Kind::triggerPicker: {
        const auto options = SettingsModel::triggerOptions();
        for (size_t i = 0; i < options.size(); ++i) {
          // The index is touched only when it differs; if the model's trigger is not among the
          // options, the picker keeps what it shows.
          if (options[i].key == model_->trigger() && picker_->currentIndex() != static_cast<int>(i))
            picker_->setCurrentIndex(static_cast<int>(i));
        }
        break;
      }
      case TalkingItem::Kind::toggle: {
        // The cast holds because a "switch" key is given only to toggle items, for which
        // talkingItem makes a QCheckBox; captions and their labels are tied together in the same
        // way.
        auto* toggle = static_cast<QCheckBox*>(w);
        setText(toggle, qstring(item.text));
        toggle->setToolTip(qstring(item.help));
        const bool on = model_->isOn(*item.toggle);
        if (toggle->isChecked() != on) {
          // Without the blocker, setChecked would emit toggled, write the value back to the model
          // and schedule another sync.
          const QSignalBlocker quiet(toggle);
          toggle->setChecked(on);
        }
        break;
      }
      case TalkingItem::Kind::caption:
        setText(static_cast<QLabel*>(w), qstring(item.text));
        break;
    }
    shown.push_back(w);
  }
  place(talking_, shown);

  // "quorVane account" and "History"
  for (const auto& [section, content] :
       {std::pair{&account_, model_->accountSection()}, std::pair{&history_, model_->historySection()}}) {
    setText(section->text, qstring(content.text));
    // Stored anew on each pass, so a click does what the button's current text says.
    section->action = content.action;
    if (content.button) setText(section->button, qstring(*content.button));
    section->button->setVisible(content.button.has_value());
  }
}

// Lists the texts in layout order, from the form's headings down, leaving out hidden rows and
// buttons.
QStringList SettingsWindowView::texts() const {
  QStringList out;
  collectTexts(form_->layout(), out);
  return out;
}

}  // namespace qv
