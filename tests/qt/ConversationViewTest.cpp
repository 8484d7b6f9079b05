/*
 * Drives the conversation card as a user would and checks what it shows. Tests change the
 * observable fields of a shared Conversation, let the widgets settle, then read the rows, labels
 * and geometry; clicks and keys go the other way and are read back from the conversation and the
 * fakes. Delayed work runs on a virtual loop that moves only when a test advances it, and
 * animations are set to chosen times by hand, so the expected values do not depend on real time.
 * The shadow tests put the view in a real panel, and one of them needs an X server. The last tests
 * check the typing, thinking and wave calculations without a card.
 */
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QProcess>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QVariantAnimation>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Screenshots.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/qt/ConversationView.h"
#include "platform/qt/DroppedChip.h"
#include "platform/qt/DroppedLine.h"
#include "platform/qt/QtGeometry.h"
#include "platform/qt/QtPanels.h"
#include "platform/qt/QtStyle.h"
#include "platform/qt/QtTextMeasurer.h"
#include "platform/qt/QuestionField.h"
#include "platform/qt/ThinkingLabel.h"
#include "platform/qt/TurnRow.h"
#include "platform/qt/TypingText.h"
#include "platform/qt/WingPainter.h"
#include "platform/qt/WingWidget.h"
#include "platform/qt/WrappedText.h"

namespace qv {
namespace {

using Turn = Conversation::Turn;
using Done = Conversation::Done;
using Kind = Conversation::Done::Kind;

// Mixes headings, both kinds of list, bold, italics, code and a link, so one screenshot covers the
// Markdown the card draws.
const char* const kLongAnswer =
    "Here is what happened while you were away:\n\n"
    "## Monday\n"
    "- The **design review** moved to *Thursday* at 10:00.\n"
    "- Anna shared the `quarterly-plan.pdf` and asked for comments by Friday.\n\n"
    "## Tuesday\n"
    "1. Billing page: shipped to 20% of users.\n"
    "2. Reports: still waiting on the data team.\n\n"
    "Nothing needs you today, but the **review on Thursday** does.\n"
    "Keep an eye on [the plan](https://example.com/plan) too.";

// Takes the addresses the desktop services would open.
class LinkCatcher : public QObject {
  Q_OBJECT
 public:
  // Includes schemes that must never be opened, so that a link slipping through is recorded here
  // and not acted on by the desktop.
  static inline const QStringList schemes = {"http", "https", "mailto", "file", "javascript", "data"};
  // The slot is found by its name as a string, so "open" must stay a slot with this spelling; a
  // rename would still compile.
  LinkCatcher() {
    for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  // The handlers are registered for the whole process, so they are taken back before the next test
  // runs.
  ~LinkCatcher() override {
    for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
  }
  std::vector<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url); }
};

// Clicks the first link in `text` where it is drawn, between its second and third character.
void clickFirstLink(TypingText* text) {
  // A text block is split into fragments of equal formatting, and a link is a fragment whose
  // format is an anchor. The first one found gives a document position, which the widget turns
  // into a place to click.
  QTextDocument* document = text->document();
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (!it.fragment().charFormat().isAnchor()) continue;
      QTextCursor cursor(document);
      // Two characters in, so the click is inside the link and not on its edge. The link text must
      // therefore have at least two characters.
      cursor.setPosition(it.fragment().position() + 2);
      // cursorRect answers in the viewport's coordinates, which is why the click is sent to the
      // viewport and not to the widget itself.
      const QRect caret = text->cursorRect(cursor);
      QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, QPoint(caret.x(), caret.center().y()));
      QCoreApplication::processEvents();
      return;
    }
  }
  ADD_FAILURE() << "no link in " << text->toPlainText().toStdString();
}

// How opaque `w` is drawn.
double opacity(const QWidget* w) {
  // A widget without an effect has a null pointer here, the cast keeps it null, and the widget
  // counts as fully opaque.
  const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(w->graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

// Takes every running animation of `view` to its end, as if its time had passed.
void finishAnimations(QWidget& view) {
  // The search goes through all descendants, so animations owned by child widgets are finished
  // too. Jumping to the total duration applies the end value and stops the animation.
  for (auto* animation : view.findChildren<QAbstractAnimation*>()) {
    if (animation->state() == QAbstractAnimation::Running)
      animation->setCurrentTime(animation->totalDuration());
  }
  test::settleWidgets();
}

Turn makeTurn(std::string question, std::optional<std::string> answer, Kind kind = Kind::answer) {
  Turn t;
  // Each call makes a new id, while copies of a turn keep theirs. Tests that expect a row to
  // survive a change reuse the same turn and do not call this again.
  t.id = Uuid::random();
  t.question = std::move(question);
  t.answer = std::move(answer);
  t.kind = kind;
  return t;
}

// A conversation card of 520 points wide, as the window gives it, over a conversation whose answers
// come back at once.
class ConversationViewTest : public ::testing::Test {
 protected:
  VirtualLoop loop;
  // Refers to the loop above, so it must be declared after it and is destroyed before it.
  ScopedMainLoop scope{loop};
  std::shared_ptr<Conversation> conversation = Conversation::create();
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  // The view is given the workspace to open links with.
  bool withWorkspace = true;
  int closes = 0;
  int escapes = 0;
  std::vector<std::string> asked;
  // Declared last, so it is destroyed first, while the conversation, the fakes and the loop it
  // uses still exist.
  std::unique_ptr<ConversationView> view;

  // Both handlers record the question and return a finished answer, so a test can read from
  // `asked` what was sent. The answer still arrives through the loop: tests call runUntilIdle
  // before looking at the turns.
  void SetUp() override {
    conversation->answerer = [this](std::string question, ChatHistory, Conversation::ProgressHandler) {
      asked.push_back(question);
      return answer();
    };
    conversation->dropHandler = [this](Dropped, std::string question, ChatHistory,
                                       Conversation::ProgressHandler) {
      asked.push_back(question);
      return answer();
    };
  }
  // The handlers are ordinary lambdas that call this coroutine. Its frame therefore holds no
  // reference to a lambda or to the fixture.
  static Task<Done> answer() { co_return Done{Kind::answer, "Done."}; }

  ConversationWindow::Content content(bool still) {
    ConversationWindow::Content content;
    content.conversation = conversation;
    content.pasteboard = pasteboard;
    // Read when the content is built, so a test must change withWorkspace before calling make().
    if (withWorkspace) content.workspace = workspace;
    content.onClose = [this] { ++closes; };
    content.onEscape = [this] { ++escapes; };
    content.onDrag = content.onResize = [](bool) {};
    content.still = still;
    return content;
  }

  // Builds and shows the view at the card's width. By default it is still, so answers appear whole
  // and new turns do not scroll; a test of that movement passes false. The returned reference is
  // valid until the next call, which replaces the view.
  ConversationView& make(bool still = true, int height = 44) {
    view = std::make_unique<ConversationView>(content(still), std::make_shared<QtTextMeasurer>());
    view->resize(520, height);
    view->show();
    test::settleWidgets();
    return *view;
  }
};

TEST_F(ConversationViewTest, WithoutTurnsTheCardIsJustTheQuestionBoxWithItsCloseButton) {
  auto& v = make();
  test::screenshot(&v, QStringLiteral("conversation-empty"));
  EXPECT_FALSE(v.header()->isVisible());
  EXPECT_TRUE(v.boxClose()->isVisible());
  EXPECT_FALSE(v.grip()->isVisible());
  EXPECT_FALSE(v.cancelButton()->isVisible());
  EXPECT_EQ(v.placeholder(),
            QStringLiteral("Ask, save a note, or change your calendar\u2026 (or hold Super+Alt)"));
  EXPECT_EQ(v.boxClose()->toolTip(), QStringLiteral("Close (Esc)"));
  EXPECT_EQ(v.sendButton()->toolTip(), QStringLiteral("Send (Return)"));
  // The window sizes itself from the reported box height: 44 at rest without turns.
  EXPECT_DOUBLE_EQ(conversation->boxHeight(), 44);
  QTest::mouseClick(v.boxClose(), Qt::LeftButton);
  EXPECT_EQ(closes, 1);
}

TEST_F(ConversationViewTest, WithTurnsTheCloseButtonMovesToTheHeaderAndTheBoxIsFramed) {
  // Assigned as a whole new vector before the view exists, so this also checks that a view picks
  // up turns that were already there.
  conversation->turns = std::vector<Turn>{makeTurn("What did I miss?", kLongAnswer)};
  auto& v = make(true, 480);
  test::screenshot(&v, QStringLiteral("conversation-long-markdown"));
  EXPECT_TRUE(v.header()->isVisible());
  EXPECT_EQ(v.header()->height(), 32);
  EXPECT_FALSE(v.boxClose()->isVisible());
  EXPECT_TRUE(v.grip()->isVisible());
  EXPECT_EQ(v.grip()->toolTip(), QStringLiteral("Drag to resize"));
  EXPECT_DOUBLE_EQ(conversation->boxHeight(), 54) << "36 at least, padded 6 above and 12 below";
  // Stops the test here if the count is wrong, since the next line indexes the rows.
  ASSERT_EQ(v.rows().size(), 1u);
  TurnRow* row = v.rows()[0];
  EXPECT_EQ(row->question()->text(), QStringLiteral("What did I miss?"));
  // Markdown is drawn, not shown: no markers are left in the text.
  const QString shown = row->answer()->toPlainText();
  EXPECT_TRUE(shown.contains(QStringLiteral("The design review moved to Thursday"))) << shown.toStdString();
  EXPECT_FALSE(shown.contains(QStringLiteral("**")));
  EXPECT_FALSE(shown.contains(QStringLiteral("##")));
  EXPECT_TRUE(row->copyButton()->isVisible());
  EXPECT_FALSE(row->badge()->isVisible());
  EXPECT_FALSE(row->thinking()->isVisible());
  EXPECT_EQ(row->answer()->count(), row->answer()->total()) << "still: all at once";
}

struct TurnCase {
  const char* name;
  Kind kind;
  bool failed;
  bool streaming;
  bool stopped;
  QString badge;  // empty: none
  bool copy;
};

// One turn per outcome, all shown together. A badge needs a finished note, calendar or reminder
// turn: the same reminder shows none while it streams. The copy button is left to the plain
// answer, and goes away when that answer failed or was stopped.
TEST_F(ConversationViewTest, BadgesAndTheCopyButtonFollowTheTurnsOutcome) {
  std::vector<TurnCase> cases{
      {"answer", Kind::answer, false, false, false, "", true},
      {"note", Kind::note, false, false, false, "Saved to your notes", false},
      {"calendar", Kind::calendar, false, false, false, "Calendar updated", false},
      {"reminder", Kind::reminder, false, false, false, "Reminder set", false},
      {"reminder-streaming", Kind::reminder, false, true, false, "", false},
      {"failed", Kind::answer, true, false, false, "", false},
      {"stopped", Kind::answer, false, false, true, "", false},
  };
  std::vector<Turn> turns;
  for (const auto& c : cases) {
    Turn t = makeTurn(c.name, std::string("Reply for ") + c.name, c.kind);
    t.failed = c.failed;
    t.streaming = c.streaming;
    t.stopped = c.stopped;
    turns.push_back(t);
  }
  conversation->turns = turns;
  auto& v = make(true, 900);
  test::screenshot(&v, QStringLiteral("conversation-outcomes"));
  // Rows are matched to cases by index below, so they must be equal in number and in the order of
  // the turns.
  ASSERT_EQ(v.rows().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    TurnRow* row = v.rows()[i];
    EXPECT_EQ(row->badge()->isVisible(), !cases[i].badge.isEmpty());
    if (!cases[i].badge.isEmpty()) {
      EXPECT_EQ(row->badge()->text(), cases[i].badge);
    }
    EXPECT_EQ(row->copyButton()->isVisible(), cases[i].copy);
    const QColor ink = row->answer()->palette().color(QPalette::Text);
    // Compares two truths, so it fails both when a failed turn is not red and when any other turn
    // is.
    EXPECT_EQ(ink == QtStyle::errorRed(), cases[i].failed);
  }
}

TEST_F(ConversationViewTest, AFailedTurnShowsItsErrorInRed) {
  Turn t = makeTurn("Add lunch with Sam", "quorVane couldn't reach your calendar. Try again in a moment.");
  t.failed = true;
  conversation->turns = std::vector<Turn>{t};
  auto& v = make(true, 200);
  test::screenshot(&v, QStringLiteral("conversation-failed"));
  TurnRow* row = v.rows().at(0);
  EXPECT_EQ(row->answer()->palette().color(QPalette::Text), QtStyle::errorRed());
  EXPECT_FALSE(row->badge()->isVisible());
  EXPECT_FALSE(row->copyButton()->isVisible());
}

TEST_F(ConversationViewTest, ATurnWithoutAnswerThinksWithItsStatus) {
  Turn t = makeTurn("Summarize my week", std::nullopt);
  t.status = "Reading your calendar";
  // Not streaming either: the missing answer alone is what makes the row think.
  t.streaming = false;
  conversation->turns = std::vector<Turn>{t};
  auto& v = make(true, 200);
  test::screenshot(&v, QStringLiteral("conversation-thinking"));
  TurnRow* row = v.rows().at(0);
  EXPECT_TRUE(row->thinking()->isVisible());
  EXPECT_FALSE(row->answer()->isVisible());
  // Only the start is compared, because dots may follow the status.
  EXPECT_TRUE(row->thinking()->shown().startsWith(QStringLiteral("Reading your calendar")));
}

TEST_F(ConversationViewTest, CopyPutsTheAnswerWithoutBoldMarkersOnThePasteboard) {
  conversation->turns = std::vector<Turn>{makeTurn("Draft a reply", "Sure, **Friday** works for me.")};
  auto& v = make(true, 200);
  // Puts foreign content on the pasteboard first, so the exact comparison below shows that copying
  // replaces it and does not add to it.
  pasteboard->copyFromElsewhere({{{std::string(Pasteboard::plainText), "from another program"}}});
  // The system clipboard gets a marker of its own; if the button wrote there directly as well, the
  // marker would be gone.
  QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
  TurnRow* row = v.rows().at(0);
  QTest::mouseClick(row->copyButton(), Qt::LeftButton);
  // Through the pasteboard port, as the menu copies: one plain-text item replaces what was there.
  const std::vector<Pasteboard::Item> copied = {
      {{std::string(Pasteboard::plainText), "Sure, Friday works for me."}}};
  EXPECT_EQ(pasteboard->items, copied);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "untouched")
      << "no second way around the port";
  EXPECT_EQ(row->copyButton()->text(), QStringLiteral("Copied"));
  // A later change of the turn keeps the row, and the row remembers.
  auto turns = conversation->turns.get();
  // `turns` is a copy, so this edit reaches the view only with the assignment that follows. The
  // turn keeps its id, and `row` is used again afterwards, so the row must be updated in place and
  // not rebuilt.
  turns[0].status = "x";
  conversation->turns = turns;
  EXPECT_EQ(row->copyButton()->text(), QStringLiteral("Copied"));
}

TEST_F(ConversationViewTest, ALongDroppedFileNameIsCutSoTheRowStaysInsideTheCard) {
  const std::string name =
      "Quarterly-planning-minutes-with-every-decision-owner-and-deadline-for-the-whole-team-2026-final-"
      "reviewed-copy.pdf";
  Turn t = makeTurn("Summarize this",
                    "The team agreed to ship the billing page first, then reports. Anna owns the plan and "
                    "would like comments by Friday.");
  t.dropped = Dropped{"Minutes", name, false};
  conversation->turns = std::vector<Turn>{t};
  auto& v = make(true, 240);
  test::screenshot(&v, QStringLiteral("conversation-long-file-name"));
  TurnRow* row = v.rows().at(0);
  // The turns are padded 20 points on either side of the card.
  const int inside = v.width() - 20;
  // Converts a widget's right edge to the view's coordinates, so widgets at different depths can
  // be held against the same limit: 520 wide less 20 of padding is 500.
  auto rightEdge = [&](QWidget* w) { return w->mapTo(&v, QPoint(w->width(), 0)).x(); };
  EXPECT_LE(rightEdge(row), inside);
  EXPECT_LE(rightEdge(row->answer()), inside) << "the answer is not cut off at the right";
  EXPECT_LE(rightEdge(row->droppedLine()), inside);
  // The file name is far wider than the row, so something has to give: the name is shortened, and
  // the size after the dot must remain readable.
  const QString line = row->droppedLine()->shown();
  EXPECT_TRUE(line.startsWith(QStringLiteral("Quarterly-planning"))) << line.toStdString();
  EXPECT_TRUE(line.contains(QStringLiteral("\u2026"))) << "the title is cut at the end";
  EXPECT_TRUE(line.endsWith(QStringLiteral(" \u00B7 ") + QString::fromStdString(t.dropped->size())))
      << "the size stays whole";

  // A short name is drawn whole.
  t.dropped = Dropped{"Minutes", std::string("minutes.pdf"), false};
  // The same turn id as before, so `row` is still the row on show.
  conversation->turns = std::vector<Turn>{t};
  test::settleWidgets();
  EXPECT_EQ(row->droppedLine()->shown(),
            QStringLiteral("minutes.pdf \u00B7 ") + QString::fromStdString(t.dropped->size()));
}

TEST_F(ConversationViewTest, AQuestionOfOneLongWordWrapsInsideTheWordAndTheRowStaysInsideTheCard) {
  // The run of 160 letters has no place to break between words, so it fits only if the wrapping
  // may split inside it.
  const std::string link = "https://example.com/reports/" + std::string(160, 'x') + "/summary";
  conversation->turns = std::vector<Turn>{makeTurn(link, "That page lists the quarter's reports.")};
  auto& v = make(true, 240);
  test::screenshot(&v, QStringLiteral("conversation-long-question"));
  TurnRow* row = v.rows().at(0);
  const int inside = v.width() - 20;
  auto rightEdge = [&](QWidget* w) { return w->mapTo(&v, QPoint(w->width(), 0)).x(); };
  EXPECT_LE(rightEdge(row), inside);
  EXPECT_LE(rightEdge(row->answer()), inside);
  EXPECT_EQ(row->question()->text().toStdString(), link);
  // The height of one line in the question's own font, so the check for two lines holds whatever
  // font the machine has.
  const double line = QFontMetricsF(row->question()->font()).height();
  EXPECT_GE(row->question()->height(), 2 * line) << "the link is wrapped over several lines";
  EXPECT_GE(row->answer()->mapTo(row, QPoint(0, 0)).y(), row->question()->geometry().bottom())
      << "and the answer comes below all of it";
}

// Clicks one link per case and checks three ways out: the workspace, the desktop services and the
// text widget itself, which could follow a link by loading it in place of the answer.
TEST_F(ConversationViewTest, OnlyWebAndMailLinksOpenOnTheDesktopAndNoLinkLoadsIntoTheAnswer) {
  LinkCatcher desktop;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // A real, readable file, so that a path that did get loaded would visibly change the answer's
  // text.
  const QString secret = folder.filePath(QStringLiteral("secret.txt"));
  {
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("the contents of a local file");
  }
  struct LinkCase {
    const char* name;
    std::string href;
    // The address expected at the workspace, or none when the link must be refused. It can differ
    // from the href: the scheme comes out in lower case, and a mailto link loses its Attach
    // parameter but keeps its subject.
    std::optional<std::string> opened;
  };
  const std::vector<LinkCase> cases = {
      {"https", "https://example.com/plan", "https://example.com/plan"},
      {"http", "http://example.com/a?b=c", "http://example.com/a?b=c"},
      {"upper-case scheme", "HTTPS://example.com/", "https://example.com/"},
      {"mailto", "mailto:sam@example.com?subject=Lunch%20on%20Friday",
       "mailto:sam@example.com?subject=Lunch%20on%20Friday"},
      {"mailto asking for an attachment", "mailto:sam@example.com?subject=Hi&Attach=/home/me/.ssh/id_rsa",
       "mailto:sam@example.com?subject=Hi"},
      {"relative path", "notes/secret.txt", std::nullopt},
      {"absolute path", secret.toStdString(), std::nullopt},
      {"file", QUrl::fromLocalFile(secret).toString().toStdString(), std::nullopt},
      {"javascript", "javascript:alert", std::nullopt},
      {"data", "data:text/plain,hello", std::nullopt},
      {"web address without a host", "https:nowhere", std::nullopt},
  };
  auto& v = make(true, 200);
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for every case, so the comparison below also fails when one click opens an address
    // twice.
    workspace->openedURLs.clear();
    conversation->turns =
        std::vector<Turn>{makeTurn("Where is it?", "See [the notes](" + c.href + ") for more.")};
    test::settleWidgets();
    // Fetched again in each round, because every case makes a turn with a new id.
    TypingText* answer = v.rows().at(0)->answer();
    clickFirstLink(answer);
    EXPECT_EQ(workspace->openedURLs,
              c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{});
    // This list is never cleared, so a leak in any earlier case would show here too.
    EXPECT_TRUE(desktop.opened.empty()) << "links go through the workspace";
    EXPECT_EQ(answer->toPlainText().toStdString(), "See the notes for more.")
        << "nothing loads into the answer";
    // The source would be set if the widget had navigated, even to something that leaves the text
    // looking the same.
    EXPECT_TRUE(answer->source().isEmpty());
  }
}

TEST_F(ConversationViewTest, WithoutAWorkspaceWebLinksGoToTheDesktopServices) {
  LinkCatcher desktop;
  // Must come before make(), which decides whether the content gets a workspace.
  withWorkspace = false;
  auto& v = make(true, 200);
  for (const char* href : {"https://example.com/plan", "file:///etc/passwd"}) {
    conversation->turns = std::vector<Turn>{makeTurn("Where?", std::string("See [the plan](") + href + ").")};
    test::settleWidgets();
    clickFirstLink(v.rows().at(0)->answer());
  }
  // Two links were clicked and one arrived, so the file address is refused on this path as well,
  // and not only when a workspace is there.
  ASSERT_EQ(desktop.opened.size(), 1u);
  EXPECT_EQ(desktop.opened[0], QUrl(QStringLiteral("https://example.com/plan")));
}

TEST_F(ConversationViewTest, DroppedContentShowsTheChipAndItsQuickActionsAsk) {
  auto& v = make(true, 120);
  conversation->dropped = Dropped{"Minutes of the weekly meeting, with every decision and owner",
                                  std::string("minutes.pdf"), false};
  test::settleWidgets();
  test::screenshot(&v, QStringLiteral("conversation-chip"));
  EXPECT_TRUE(v.chip()->isVisible());
  EXPECT_EQ(v.placeholder(), QStringLiteral("What should quorVane do with this?"));
  EXPECT_EQ(v.field()->placeholderText(), v.placeholder());
  // The file name wins over the longer title the drop also carries.
  EXPECT_EQ(v.chip()->title(), QStringLiteral("minutes.pdf"));
  EXPECT_EQ(v.chip()->removeButton()->toolTip(), QStringLiteral("Take it away"));
  std::vector<QString> actions;
  for (auto* b : v.chip()->actionButtons()) actions.push_back(b->text());
  EXPECT_EQ(actions, (std::vector<QString>{"Save to notes", "Summarize", "Add to my calendar"}));
  EXPECT_GT(conversation->boxHeight(), 44) << "the chip makes the box taller, and the window hears of it";

  // Index 1 is "Summarize", as the list above has just confirmed. The button's label becomes the
  // question, and the turn takes the dropped content with it.
  QTest::mouseClick(v.chip()->actionButtons()[1], Qt::LeftButton);
  loop.runUntilIdle();
  ASSERT_EQ(conversation->turns->size(), 1u);
  EXPECT_EQ(conversation->turns->front().question, "Summarize");
  EXPECT_TRUE(conversation->turns->front().dropped.has_value());
}

TEST_F(ConversationViewTest, TheChipsRemoveButtonTakesTheDropAway) {
  auto& v = make(true, 120);
  // No file name this time: dropped text is removed in the same way as a dropped file.
  conversation->dropped = Dropped{"some text", std::nullopt, false};
  test::settleWidgets();
  QTest::mouseClick(v.chip()->removeButton(), Qt::LeftButton);
  EXPECT_EQ(conversation->dropped.get(), std::nullopt);
  EXPECT_FALSE(v.chip()->isVisible());
}

TEST_F(ConversationViewTest, ReturnSendsTheDraftButBlankDraftsStayUnsentAndGrey) {
  auto& v = make();
  // Spaces and a tab only. The draft is not empty, so the check must look past whitespace before
  // lighting or sending.
  conversation->draft = "   \t ";
  EXPECT_FALSE(v.sendLit());
  QTest::mouseClick(v.sendButton(), Qt::LeftButton);
  loop.runUntilIdle();
  EXPECT_TRUE(conversation->turns->empty());

  // Removes the blanks first, since typing would otherwise add to them and the draft would not
  // match exactly.
  v.field()->clear();
  QTest::keyClicks(v.field(), QStringLiteral("When is lunch?"));
  EXPECT_EQ(conversation->draft.get(), "When is lunch?") << "typing writes the draft";
  EXPECT_TRUE(v.sendLit());
  QTest::keyClick(v.field(), Qt::Key_Return);
  loop.runUntilIdle();
  EXPECT_EQ(asked, (std::vector<std::string>{"When is lunch?"}));
  // Sending empties the draft, and the field and the send button must follow it.
  EXPECT_EQ(conversation->draft.get(), "");
  EXPECT_TRUE(v.field()->toPlainText().isEmpty());
  EXPECT_FALSE(v.sendLit());

  // With the field focused, Escape reports onEscape and leaves it to the window to decide what
  // happens.
  QTest::keyClick(v.field(), Qt::Key_Escape);
  EXPECT_EQ(escapes, 1);
}

TEST_F(ConversationViewTest, ListeningAndCatchingUpChangeTheBox) {
  auto& v = make();
  conversation->listening = true;
  conversation->bands = std::vector<float>{0.1f, 0.4f, 0.8f, 1.0f, 0.6f, 0.3f, 0.1f};
  // These transitions run even in a still view, so they must be finished before visibility is
  // checked and the picture taken.
  finishAnimations(v);
  test::screenshot(&v, QStringLiteral("conversation-listening"));
  EXPECT_EQ(v.placeholder(), QStringLiteral("Listening\u2026"));
  EXPECT_TRUE(v.liveWing()->isVisible());
  EXPECT_TRUE(v.field()->isVisible());

  conversation->listening = false;
  conversation->catchingUp = true;
  finishAnimations(v);
  test::screenshot(&v, QStringLiteral("conversation-catching-up"));
  EXPECT_TRUE(v.catchingUp()->isVisible());
  EXPECT_TRUE(v.catchingUp()->shown().startsWith(QStringLiteral("Thinking")));
  EXPECT_FALSE(v.field()->isVisible());
  EXPECT_FALSE(v.liveWing()->isVisible());
  // The label and a spacer take the room the field leaves: the buttons keep their size at the end.
  EXPECT_EQ(v.cancelButton()->width(), v.cancelButton()->sizeHint().width());
  // QRect's right() is the last pixel inside, so adding 1 gives the true edge and 8 more is the
  // gap. With a button 40 wide at x = 400, right() is 439 and the next button starts at 448.
  EXPECT_EQ(v.cancelButton()->geometry().right() + 1 + 8, v.sendButton()->geometry().left());
}

// Follows both transitions at chosen moments. Setting the time of a running animation applies its
// value at once, so no real waiting is needed, and the checks sit at the start, the half and the
// end.
TEST_F(ConversationViewTest, ListeningAndCatchingUpEaseOutOverAHundredFiftyMilliseconds) {
  auto& v = make();
  auto* listening = v.findChild<QVariantAnimation*>(QStringLiteral("listening"));
  auto* catching = v.findChild<QVariantAnimation*>(QStringLiteral("catchingUp"));
  ASSERT_TRUE(listening && catching);
  for (QVariantAnimation* animation : {listening, catching}) {
    EXPECT_EQ(animation->duration(), 150);
    EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::OutCubic);
    EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped) << "the first state is shown at once";
  }
  // The middle of the top edge, where only the card's border is drawn, is kept to compare with the
  // lit border later.
  const QColor resting = v.grab().toImage().pixelColor(v.width() / 2, 0);

  conversation->listening = true;
  ASSERT_EQ(listening->state(), QAbstractAnimation::Running);
  listening->setCurrentTime(0);
  EXPECT_DOUBLE_EQ(v.listenLevel(), 0);
  EXPECT_NEAR(opacity(v.liveWing()), 0, 1e-9) << "the wing fades in";
  listening->setCurrentTime(75);
  // An ease-out cubic at half its time has covered 1 - 0.5 * 0.5 * 0.5 = 0.875 of the way, inside
  // the bounds checked here; a straight line would give 0.5 and fail.
  EXPECT_GT(listening->currentValue().toDouble(), 0.75) << "easing out: most of the way at half the time";
  EXPECT_LT(listening->currentValue().toDouble(), 1);
  listening->setCurrentTime(150);
  EXPECT_EQ(listening->state(), QAbstractAnimation::Stopped);
  EXPECT_DOUBLE_EQ(v.listenLevel(), 1);
  EXPECT_DOUBLE_EQ(opacity(v.liveWing()), 1);
  const QColor lit = v.grab().toImage().pixelColor(v.width() / 2, 0);
  // Alpha and blue are added, so the border may brighten by becoming more opaque, bluer or both.
  EXPECT_GT(lit.alpha() + lit.blue(), resting.alpha() + resting.blue()) << "the card's border brightens";

  // Letting go: the thinking label fades in where the text field was, and listening eases back.
  conversation->listening = false;
  conversation->catchingUp = true;
  ASSERT_EQ(catching->state(), QAbstractAnimation::Running);
  EXPECT_EQ(listening->state(), QAbstractAnimation::Running);
  catching->setCurrentTime(0);
  EXPECT_NEAR(opacity(v.catchingUp()), 0, 1e-9);
  catching->setCurrentTime(150);
  listening->setCurrentTime(150);
  EXPECT_DOUBLE_EQ(v.catchLevel(), 1);
  EXPECT_DOUBLE_EQ(v.listenLevel(), 0);
  EXPECT_DOUBLE_EQ(opacity(v.catchingUp()), 1);

  // A change back midway turns around from where it is, not from the far end.
  conversation->catchingUp = false;
  catching->setCurrentTime(75);
  const double midway = v.catchLevel();
  conversation->catchingUp = true;
  // Going from 1 towards 0, the curve has covered 0.875 of the way at 75 ms, so the level is near
  // 0.125. The new run must start there; starting from 0 would make the label jump.
  EXPECT_DOUBLE_EQ(catching->startValue().toDouble(), midway);
  catching->setCurrentTime(150);
  EXPECT_DOUBLE_EQ(v.catchLevel(), 1);
}

TEST_F(ConversationViewTest, NewTurnsScrollIntoViewWithAnAnimationAndTypingIsFollowedTenTimesASecond) {
  // Not still, since a still view does not scroll, and low enough that eight turns do not fit.
  auto& v = make(false, 300);
  auto* scroll = v.findChild<QPropertyAnimation*>(QStringLiteral("scroll"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->duration(), 350);
  EXPECT_EQ(scroll->easingCurve().type(), QEasingCurve::OutCubic);
  QScrollArea* area = v.findChild<QScrollArea*>();
  QScrollBar* bar = area->verticalScrollBar();
  EXPECT_EQ(scroll->targetObject(), bar);
  EXPECT_EQ(scroll->propertyName(), QByteArray("value"));

  // Turns still thinking keep their height, so the end of the scroll is known.
  std::vector<Turn> turns;
  for (int i = 0; i < 8; ++i) turns.push_back(makeTurn("Question " + std::to_string(i), std::nullopt));
  conversation->turns = turns;
  test::settleWidgets();
  // Without an overflow there would be nothing to scroll, and the checks that follow would say
  // nothing.
  ASSERT_GT(bar->maximum(), 0);
  ASSERT_EQ(scroll->state(), QAbstractAnimation::Running);
  EXPECT_EQ(scroll->startValue().toInt(), 0);
  const int end = scroll->endValue().toInt();
  scroll->setCurrentTime(scroll->duration());
  EXPECT_EQ(bar->value(), end);
  TurnRow* newest = v.rows().back();
  EXPECT_EQ(newest->mapTo(area->viewport(), QPoint(0, newest->height())).y() + 12, area->viewport()->height())
      << "the newest turn's bottom, and the turns' padding below it, at the bottom of the view";

  // While an answer types itself out: no animation, at most one scroll per 100 ms.
  bar->setValue(0);
  const Uuid id = turns.back().id;
  // Two reports in the same tenth of a second lead to a single scroll when it ends. Nothing moves
  // at 99 ms, and the bar reaches the end at 100 ms.
  conversation->showing(id, 1);
  conversation->showing(id, 2);
  loop.advance(0.099);
  EXPECT_EQ(bar->value(), 0);
  loop.advance(0.001);
  EXPECT_EQ(bar->value(), end);
  EXPECT_NE(scroll->state(), QAbstractAnimation::Running);
  // Moved away again, so the next report has to cause a scroll of its own to bring the bar back.
  bar->setValue(0);
  conversation->showing(id, 3);
  loop.advance(0.1);
  EXPECT_EQ(bar->value(), end);
  // The timer is set for a report and does not repeat, so an idle conversation leaves the loop
  // with nothing to do.
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ConversationViewTest, AStillViewDoesNotScroll) {
  auto& v = make(true, 300);
  std::vector<Turn> turns;
  for (int i = 0; i < 8; ++i) turns.push_back(makeTurn("Question " + std::to_string(i), std::nullopt));
  conversation->turns = turns;
  test::settleWidgets();
  // Both triggers of the test above are used, a new turn and a typing report, with far more than a
  // tenth of a second allowed.
  conversation->showing(turns.back().id, 1);
  loop.advance(1);
  EXPECT_EQ(v.findChild<QScrollArea*>()->verticalScrollBar()->value(), 0);
  EXPECT_NE(v.findChild<QPropertyAnimation*>(QStringLiteral("scroll"))->state(), QAbstractAnimation::Running);
}

// --- The shadow

// The largest difference in opacity, outside the card, between the shadow in `shot` and a blur of
// the whole card.
int shadowError(const QImage& shot, const QRectF& card) {
  QPainterPath shape;
  // The shape is built at the origin. WingPainter gives back in `at` where its blurred image
  // belongs relative to that shape, and the card's position and the drop are added when it is
  // drawn.
  shape.addRoundedRect(QRectF(QPointF(0, 0), card.size()), ConversationView::radius,
                       ConversationView::radius);
  QPointF at;
  const QImage blurred = WingPainter::shadow(
      shape, QColor::fromRgbF(0, 0, 0, static_cast<float>(ConversationView::shadowOpacity)),
      ConversationView::shadowBlur, &at);
  QImage expected(shot.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it has to be cleared before anything is drawn or
  // compared.
  expected.fill(Qt::transparent);
  {
    // The painter ends with this block, so the drawing is complete before pixels are read.
    QPainter p(&expected);
    p.drawImage(card.topLeft() + at + QPointF(0, ConversationView::shadowDrop), blurred);
  }
  int worst = 0;
  // One pixel wider on each side, so the softened edge of the card is not counted as shadow.
  // Pixels are tested at their centres, hence the added halves below.
  const QRectF covered = card.adjusted(-1, -1, 1, 1);
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (covered.contains(QPointF(x + 0.5, y + 0.5))) continue;
      worst = std::max(worst, std::abs(shot.pixelColor(x, y).alpha() - expected.pixelColor(x, y).alpha()));
    }
  }
  return worst;
}

TEST_F(ConversationViewTest, OverACompositedDesktopThePanelGrowsAroundTheCardForItsShadow) {
  conversation->turns = std::vector<Turn>{makeTurn("What did I miss?", "Nothing that needs you today.")};
  // The last argument says that a compositor is there, so this runs on any platform. The panel's
  // window is then larger than the card, while the frame that callers set and read stays the
  // card's own 520 by 240.
  QtPanel panel(PanelKind::conversationWindow, {520, 240},
                new ConversationView(content(true), std::make_shared<QtTextMeasurer>()), true);
  panel.setFrame({300, 200, 520, 240});
  panel.orderFrontRegardless();
  test::settleWidgets();
  EXPECT_EQ(panel.frame(), (Rect{300, 200, 520, 240})) << "the frame stays the card's";
  const QRect window = panel.window()->geometry();
  ASSERT_GT(window.width(), 520);
  ASSERT_GT(window.height(), 240);
  const QImage shot = panel.window()->grab().toImage();
  test::screenshot(panel.window(), QStringLiteral("conversation-shadow"));

  // Where the card is in the window: the view says, and its grip and header sit inside it.
  auto* v = static_cast<ConversationView*>(panel.view());
  // From here on, positions are taken from the card's rectangle inside the window. The window's
  // own corners belong to the shadow margin.
  const QRectF card = v->card();
  EXPECT_EQ(card.size(), QSizeF(520, 240));
  EXPECT_EQ(v->header()->mapTo(v, QPoint(0, 0)), card.topLeft().toPoint());
  EXPECT_TRUE(card.contains(QRectF(v->grip()->geometry())));
  EXPECT_EQ(v->outline().boundingRect(), card);
  // Below the card the shadow darkens the desktop, fading out towards the window's edge.
  const int below = static_cast<int>(card.bottom()) + 3;
  const QColor shade = shot.pixelColor(window.width() / 2, below);
  EXPECT_GT(shade.alpha(), 40);
  EXPECT_LT(shade.lightness(), 30);
  // Compared with the window's last row: had the shadow been cut off by too small a margin, it
  // would not have faded by then.
  EXPECT_LT(shot.pixelColor(window.width() / 2, window.height() - 1).alpha(), shade.alpha());
  EXPECT_LT(shot.pixelColor(0, 0).alpha(), 8) << "the window's corner is clear";
  // The card itself is as it was.
  EXPECT_GT(shot.pixelColor(card.center().toPoint()).alpha(), 240);

  // Around the card, the shadow is the one a blur of the whole card gives, also for a card lower than
  // the blurred corners together (just the question box).
  EXPECT_LE(shadowError(shot, card), 2);
  conversation->turns = std::vector<Turn>{};
  test::settleWidgets();
  // Set after the turns are gone, because only the question box is as low as 44.
  panel.setFrame({300, 200, 400, 44});
  test::settleWidgets();
  EXPECT_EQ(v->card().size(), QSizeF(400, 44));
  test::screenshot(panel.window(), QStringLiteral("conversation-shadow-question-box"));
  EXPECT_LE(shadowError(panel.window()->grab().toImage(), v->card()), 2);
}

// Counts the mouse presses a window gets.
class PressCounter : public QObject {
 public:
  int presses = 0;

 protected:
  // Returning false lets the event carry on, so the window still handles the press. A press on a
  // child widget is seen only if the child passes it on, which is why the test clicks on bare
  // background.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) ++presses;
    return false;
  }
};

// On a real X server whose compositor selection is owned (as if a compositor ran), a click on the
// shadow reaches the window under it, and a click on the card reaches the card.
TEST_F(ConversationViewTest, OnX11ClicksOnTheShadowGoThroughToTheWindowBelow) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection() || QGuiApplication::platformName() != QStringLiteral("xcb"))
    GTEST_SKIP() << "needs an X11 display (QT_QPA_PLATFORM=xcb)";
  xcb_connection_t* c = x11->connection();
  const xcb_window_t owner = xcb_generate_id(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // A selection needs a window as its owner. This one is input-only, one pixel in size and never
  // mapped, so it cannot catch the clicks.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // The owner of _NET_WM_CM_S0 is taken to be the compositor of screen 0. The 13 is the length of
  // the name and must change with it; the 0 before it has the atom created if it does not exist
  // yet.
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
  ASSERT_TRUE(reply);
  xcb_set_selection_owner(c, owner, reply->atom, XCB_CURRENT_TIME);
  free(reply);
  // xcb keeps requests in a buffer, so the claim is sent before the next line asks for it.
  xcb_flush(c);
  ASSERT_TRUE(QtPanels::compositorRunning());

  QWidget below;
  below.setWindowFlags(Qt::FramelessWindowHint);
  // Larger than the panel and its shadow on every side, so any click that passes through lands in
  // this window.
  below.setGeometry(100, 100, 700, 400);
  PressCounter belowPresses;
  below.installEventFilter(&belowPresses);
  below.show();
  conversation->turns = std::vector<Turn>{makeTurn("What did I miss?", "Nothing that needs you today.")};
  QtPanel panel(PanelKind::conversationWindow, {520, 240},
                new ConversationView(content(true), std::make_shared<QtTextMeasurer>()),
                QtPanels::compositorRunning());
  panel.setOrigin(QtGeometry::fromQt(QPointF(150, 150 + 240)));
  panel.orderFrontRegardless();
  PressCounter cardPresses;
  panel.view()->installEventFilter(&cardPresses);
  QElapsedTimer clock;
  clock.start();
  // Real pointer events reach only windows that are on screen, so both must be exposed first. The
  // five seconds keep a stuck server from hanging the test.
  while (!(below.windowHandle()->isExposed() && panel.window()->windowHandle()->isExposed()) &&
         clock.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  auto* v = static_cast<ConversationView*>(panel.view());
  ASSERT_TRUE(v->shadowed());

  auto click = [&](QPoint at, const PressCounter& expected) {
    const int before = expected.presses;
    // The click comes from another process through the X server, so the server decides which
    // window gets it. An event sent by QTest would go straight to a widget and prove nothing about
    // the shadow.
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                       QStringLiteral("click"), QStringLiteral("1")});
    QElapsedTimer wait;
    wait.start();
    // Waits for the counter that should move. If the click went elsewhere the loop gives up after
    // five seconds, and the counts below say where it landed.
    while (expected.presses == before && wait.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  const QRectF card = v->card();
  // On the shadow, just below the card's bottom edge.
  click(v->mapToGlobal(QPointF(card.center().x(), card.bottom() + 6)).toPoint(), belowPresses);
  EXPECT_EQ(belowPresses.presses, 1);
  EXPECT_EQ(cardPresses.presses, 0);
  // On the card's empty background, between the turns and the question box.
  click(v->mapToGlobal(QPointF(card.center().x(), card.top() + 10)).toPoint(), cardPresses);
  EXPECT_EQ(cardPresses.presses, 1);
  // Still 1 from the first click: the card kept the second one to itself.
  EXPECT_EQ(belowPresses.presses, 1);

  panel.orderOut();
  // Destroying the owner gives the selection up, so later tests do not find a compositor that is
  // not there.
  xcb_destroy_window(c, owner);
  xcb_flush(c);
}

// Without a compositor a window cannot be partly transparent, and a shadow margin would show as a
// solid frame. The window must therefore be exactly as large as the card.
TEST_F(ConversationViewTest, WithoutACompositorThePanelIsTheCardAndCastsNoShadow) {
  QtPanel panel(PanelKind::conversationWindow, {520, 240},
                new ConversationView(content(true), std::make_shared<QtTextMeasurer>()), false);
  panel.setFrame({300, 200, 520, 240});
  test::settleWidgets();
  EXPECT_EQ(panel.window()->geometry().size(), QSize(520, 240));
  EXPECT_FALSE(panel.view()->shadowed());
  auto* v = static_cast<ConversationView*>(panel.view());
  EXPECT_EQ(v->card(), QRectF(0, 0, 520, 240));
  EXPECT_EQ(v->outline().boundingRect(), QRectF(0, 0, 520, 240));
}

// --- Typing out

TEST(TypingTextTest, StepsFourCharactersOrAHundredFiftiethOfLongAnswers) {
  struct Case {
    int total;
    int step;
  };
  for (const Case& c : std::vector<Case>{{1, 4}, {100, 4}, {599, 4}, {600, 4}, {3000, 20}, {15000, 100}})
    EXPECT_EQ(TypingText::step(c.total), c.step) << c.total;
}

TEST(TypingTextTest, AHundredCharactersTypeOutInTwentyFiveTicksAndPiecesContinue) {
  TypingText text;
  text.resize(480, 20);
  std::vector<int> reported;
  text.onShown = [&](int count) { reported.push_back(count); };
  const std::string hundred(100, 'a');
  text.setContent(hundred, false, true);
  EXPECT_TRUE(text.typing());
  EXPECT_EQ(text.count(), 0);
  EXPECT_EQ(text.total(), 100);
  int ticks = 0;
  // The limit of 1000 turns typing that never ends into a failed count and not a hanging test.
  while (text.typing() && ticks < 1000) {
    text.tick();
    ++ticks;
  }
  EXPECT_EQ(ticks, 25);
  EXPECT_EQ(reported.back(), 100);
  EXPECT_EQ(text.toPlainText().size(), 100);

  // More arrives: typing goes on from 100, not from the start.
  text.setContent(hundred + std::string(20, 'b'), false, true);
  EXPECT_EQ(text.count(), 100);
  text.tick();
  // 120 characters still step by 4, so one tick after 100 shows 104. Appended text must keep the
  // count already shown.
  EXPECT_EQ(text.count(), 104);
  EXPECT_EQ(text.toPlainText(), QString::fromStdString(hundred + "bbbb"));
}

TEST(TypingTextTest, WithoutAnimationEverythingShowsAtOnce) {
  TypingText text;
  std::vector<int> reported;
  text.onShown = [&](int count) { reported.push_back(count); };
  text.setContent("Sure, **Friday**.", false, false);
  EXPECT_FALSE(text.typing());
  EXPECT_EQ(text.toPlainText(), QStringLiteral("Sure, Friday."));
  // Counts characters as drawn: "Sure, Friday." has 13, and the four asterisks are not among them.
  // It is reported once, with the full count.
  EXPECT_EQ(reported, (std::vector<int>{13}));
}

// --- Thinking

TEST(ThinkingLabelTest, SaysTheStatusThenStillWorkingThenAlmostThereWithCyclingDots) {
  struct Case {
    double elapsed;
    const char* text;
    int dots;
  };
  for (const Case& c : std::vector<Case>{{0, "Thinking", 0},
                                         {0.39, "Thinking", 0},
                                         {0.4, "Thinking", 1},
                                         {1.3, "Thinking", 3},
                                         {1.7, "Thinking", 0},
                                         {5.99, "Thinking", 2},
                                         {6.1, "Still working on it", 3},
                                         {14.9, "Still working on it", 1},
                                         {15, "Almost there", 1},
                                         {120.1, "Almost there", 0}}) {
    EXPECT_EQ(ThinkingLabel::textAt(QStringLiteral("Thinking"), c.elapsed), QString::fromUtf8(c.text))
        << c.elapsed;
    EXPECT_EQ(ThinkingLabel::dotsAt(c.elapsed), c.dots) << c.elapsed;
  }
}

// The wave swings 0.3 around 0.3, so it stays between 0 and 0.6. At time 0 the first feather is in
// the middle, while the third is already 1.5 radians behind, which puts it close to 0.
TEST(WingWidgetTest, TheThinkingWaveRunsAcrossTheFeathers) {
  const auto at0 = WingWidget::wave(0);
  ASSERT_EQ(at0.size(), 7u);
  EXPECT_NEAR(at0[0], 0.3, 1e-6);
  EXPECT_NEAR(at0[2], 0.3 + 0.3 * std::sin(-1.5), 1e-6);
  for (float band : WingWidget::wave(1.234)) {
    EXPECT_GE(band, 0.0f);
    EXPECT_LE(band, 0.6f);
  }
}

}  // namespace
}  // namespace qv

#include "ConversationViewTest.moc"
