/*
 * Checks how PillView sizes, draws and animates its capsule as an OverlayModel changes, and how
 * CaretWingView sizes its wing. A test writes to the shared model and reads the result straight
 * back from the view: layout() gives the resting geometry for the model's present state, drawn()
 * gives what is painted now, and the two differ while the width animation runs. Animations are
 * moved with setCurrentTime rather than waited for, so a check of the resting state has to finish
 * them first. Several tests also save a screenshot of what they checked.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Screenshots.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/qt/CaretWingView.h"
#include "platform/qt/PillView.h"
#include "platform/qt/QtStyle.h"
#include "platform/qt/QtTextMeasurer.h"
#include "ui/Overlay.h"

namespace qv {
namespace {

using Phase = OverlayModel::Phase;

// Members are built top to bottom and destroyed in reverse, so the view goes before the model, the
// measurer and the loop. Keep that order: scope takes a reference to loop, and view is built from
// model and measurer.
class PillViewTest : public ::testing::Test {
 protected:
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  std::shared_ptr<OverlayModel> model = std::make_shared<OverlayModel>();
  std::shared_ptr<QtTextMeasurer> measurer = std::make_shared<QtTextMeasurer>();
  PillView view{model, measurer};

  // The fixed size is what the centre checks rest on: 560 by 56 puts the capsule's centre at x
  // 280, y 28.
  void SetUp() override { view.resize(560, 56); }

  // Brings both animations to their end, as the wall clock would.
  void atRest() {
    for (QVariantAnimation* a : {&view.widthAnimation(), &view.contentAnimation()}) {
      // Setting the time to the full duration also makes Qt stop the animation. One that is
      // already stopped is left alone.
      if (a->state() != QAbstractAnimation::Stopped) a->setCurrentTime(a->duration());
    }
  }
};

// One row of the state table: the model's input first, then what the pill must show for it. The
// name ends up in both the screenshot's name and the test's name.
struct PillCase {
  const char* name;
  Phase phase;
  std::string liveText;
  bool asking;
  std::vector<float> bands;
  // What the pill says ("" for nothing); for a cut text, how it ends.
  std::string says;
  // Selects how `says` is compared: false wants the whole text to match, true wants only the
  // ending, after a leading ellipsis.
  bool cut;
  bool wing;
  bool spinner;
};

// Has to be wider than maxLiveTextWidth, and its last words must stay in step with the ending that
// the listening-long case expects.
const std::string kLong =
    "so the plan for the quarter is to ship the new onboarding first then the billing page and after "
    "that we look at the reports everyone keeps asking about, the end";

class PillStates : public PillViewTest, public ::testing::WithParamInterface<PillCase> {};

TEST_P(PillStates, DrawsTheCapsuleCentredWithWhatThePhaseShows) {
  const PillCase& c = GetParam();
  model->phase = c.phase;
  model->liveText = c.liveText;
  model->asking = c.asking;
  // An empty list in the table means that the model keeps the bands it was built with; it does not
  // clear them.
  if (!c.bands.empty()) model->bands = c.bands;
  atRest();
  const PillView::Layout l = view.layout();
  EXPECT_EQ(view.drawn().capsule, l.capsule) << "at rest, drawn where it was laid out";
  test::screenshot(&view, QStringLiteral("pill-") + QString::fromUtf8(c.name));

  // A hidden pill has no capsule, so the size and centre checks below would fail for it.
  if (c.phase == Phase::hidden()) {
    EXPECT_TRUE(l.empty);
    EXPECT_TRUE(view.outline().isEmpty());
    return;
  }
  EXPECT_DOUBLE_EQ(l.capsule.height(), 36);
  EXPECT_DOUBLE_EQ(l.capsule.center().x(), 280);
  EXPECT_DOUBLE_EQ(l.capsule.center().y(), 28);
  EXPECT_EQ(!l.wing.isEmpty(), c.wing);
  EXPECT_EQ(!l.spinner.isEmpty(), c.spinner);
  const std::string shown = l.shown.toStdString();
  if (c.cut) {
    // Live text loses its beginning, so the ellipsis leads and the newest words stay readable.
    EXPECT_TRUE(l.shown.startsWith(QChar(0x2026))) << shown;
    EXPECT_TRUE(l.shown.endsWith(QString::fromStdString(c.says))) << shown;
    // The frame of a cut text takes the full maximum width, while the glyphs inside it may come
    // out a little narrower.
    EXPECT_DOUBLE_EQ(l.text.width(), maxLiveTextWidth);
    EXPECT_LE(QFontMetricsF(l.font).horizontalAdvance(l.shown), maxLiveTextWidth);
  } else {
    EXPECT_EQ(shown, c.says);
  }
  // Everything sits inside the capsule, 14 points in from its ends.
  const double content =
      (l.wing.isEmpty() ? 0 : l.wing.width()) + (l.spinner.isEmpty() ? 0 : l.spinner.width()) +
      (l.text.isEmpty() ? 0 : l.text.width()) +
      PillView::spacing * ((!l.wing.isEmpty() || !l.spinner.isEmpty()) && !l.text.isEmpty());
  // The gap is a bool times the spacing, so it counts once when a wing or spinner stands beside
  // text and not at all otherwise. In listening-quiet the capsule is just the wing plus two
  // insets. The tolerance absorbs rounding in the sum.
  EXPECT_NEAR(l.capsule.width(), content + 2 * PillView::inset, 1e-9);
  if (!l.text.isEmpty()) {
    EXPECT_LE(l.text.right(), l.capsule.right() - PillView::inset + 1e-9);
  }
}

// The listening-quiet and asking rows differ in input only by the asking flag: without it an empty
// live text leaves the wing alone, with it a prompt appears beside the wing.
INSTANTIATE_TEST_SUITE_P(
    Phases, PillStates,
    ::testing::Values(
        PillCase{"listening-quiet", Phase::listening(), "", false, {}, "", false, true, false},
        PillCase{"listening-words",
                 Phase::listening(),
                 "Let's meet on Friday",
                 false,
                 {0.2f, 0.5f, 0.9f, 1.0f, 0.7f, 0.4f, 0.1f},
                 "Let's meet on Friday",
                 false,
                 true,
                 false},
        PillCase{"listening-long",
                 Phase::listening(),
                 kLong,
                 false,
                 {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f},
                 "asking about, the end",
                 true,
                 true,
                 false},
        PillCase{"asking", Phase::listening(), "", true, {}, "Ask quorVane\u2026", false, true, false},
        PillCase{"hands-free",
                 Phase::handsFree(),
                 "still talking",
                 false,
                 {},
                 "still talking",
                 false,
                 true,
                 false},
        PillCase{"working", Phase::working(), "", false, {}, "Writing\u2026", false, false, true},
        PillCase{"polishing", Phase::polishing(), "", false, {}, "Polishing\u2026", false, false, true},
        PillCase{"message",
                 Phase::message("Sign in to quorVane to use Quorvane Voice"),
                 "",
                 false,
                 {},
                 "Sign in to quorVane to use Quorvane Voice",
                 false,
                 false,
                 false},
        PillCase{"hidden", Phase::hidden(), "", false, {}, "", false, false, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so "hands-free"
      // becomes "hands_free". The screenshot keeps the dash.
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

TEST_F(PillViewTest, ALongMessageTakesTwoLinesAtMostWithinItsWidth) {
  model->phase = Phase::message(
      "There's no text to read in Quarterly report with every appendix and the long tables.pdf, which is a "
      "very long name for a document that nobody will ever read to the end anyway");
  atRest();
  const PillView::Layout l = view.layout();
  test::screenshot(&view, QStringLiteral("pill-message-long"));
  EXPECT_LE(l.text.width(), PillView::messageWidth);
  // One line break means two lines. The ellipsis comes last here, unlike live text, because a
  // message is cut at its end.
  EXPECT_EQ(l.shown.count(QLatin1Char('\n')), 1) << l.shown.toStdString();
  EXPECT_TRUE(l.shown.endsWith(QChar(0x2026))) << l.shown.toStdString();
  EXPECT_LE(l.text.height(), 36);
}

// One change made to a resting pill that shows "Let's meet", with the time its width animation
// should take in milliseconds.
struct EaseCase {
  const char* name;
  std::function<void(OverlayModel&)> change;
  int duration;
  bool fadesIn;  // the content fades in: a new phase
};

// New words and a new phase ease the capsule from the width it had to the new one (the animations
// are driven by hand here, not by the clock); the content of a new phase fades in.
TEST_F(PillViewTest, TheCapsuleEasesToItsNewWidth) {
  // All cases share one view, so each pass has to leave it hidden for the next to start from the
  // same state.
  for (const EaseCase& c : std::vector<EaseCase>{
           {"more words", [](OverlayModel& m) { m.liveText = "Let's meet on Friday at noon, in the lobby"; },
            PillView::textAnimationMs, false},
           {"fewer words", [](OverlayModel& m) { m.liveText = "Let's"; }, PillView::textAnimationMs, false},
           {"writing", [](OverlayModel& m) { m.phase = Phase::working(); }, PillView::phaseAnimationMs, true},
       }) {
    SCOPED_TRACE(c.name);
    model->phase = Phase::listening();
    model->liveText = "Let's meet";
    atRest();
    const double before = view.drawn().capsule.width();
    c.change(*model);
    // layout() already answers with the target width here, while drawn() still has the old one.
    const double after = view.layout().capsule.width();
    // With equal widths there would be nothing to animate, and the checks below would mean
    // nothing.
    ASSERT_NE(before, after);

    QVariantAnimation& width = view.widthAnimation();
    ASSERT_EQ(width.state(), QAbstractAnimation::Running);
    EXPECT_EQ(width.duration(), c.duration);
    EXPECT_EQ(width.easingCurve().type(), QEasingCurve::OutCubic);
    EXPECT_NEAR(view.drawn().capsule.width(), before, 1e-9) << "it starts where it was";
    EXPECT_EQ(view.contentAnimation().state() == QAbstractAnimation::Running, c.fadesIn);
    if (c.fadesIn) {
      EXPECT_EQ(view.contentAnimation().duration(), PillView::phaseAnimationMs);
      EXPECT_EQ(view.contentAnimation().easingCurve().type(), QEasingCurve::OutCubic);
      EXPECT_DOUBLE_EQ(view.drawn().opacity, 0);
    }

    // Halfway through it has come more than halfway: it eases out. It stays centred, the text's frame
    // ending 14 points inside it.
    width.setCurrentTime(c.duration / 2);
    const PillView::Layout mid = view.drawn();
    // OutCubic at half time gives 1 - 0.5³ = 0.875, so about seven eighths of the way is done.
    // Absolute values let the same check serve the case that narrows.
    EXPECT_GT(std::abs(mid.capsule.width() - before), std::abs(after - before) / 2);
    EXPECT_LT(std::abs(mid.capsule.width() - before), std::abs(after - before));
    EXPECT_DOUBLE_EQ(mid.capsule.center().x(), 280);
    EXPECT_NEAR(mid.text.right(), mid.capsule.right() - PillView::inset, 1e-9);

    // The level bands move meanwhile without restarting it.
    model->bands = std::vector<float>(7, 0.9f);
    // A restart would have put the time back to 0.
    EXPECT_EQ(width.currentTime(), c.duration / 2);

    width.setCurrentTime(c.duration);
    if (c.fadesIn) view.contentAnimation().setCurrentTime(PillView::phaseAnimationMs);
    EXPECT_EQ(width.state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(view.drawn().capsule, view.layout().capsule);
    EXPECT_DOUBLE_EQ(view.drawn().opacity, 1);
    // Going through hidden makes the next pass come up afresh instead of easing from this pass's
    // width.
    model->phase = Phase::hidden();
    model->bands = std::vector<float>(7, 0.0f);
  }
}

// Coming up, the capsule is there at once and its content fades in; going away, nothing is left.
TEST_F(PillViewTest, ThePillComesUpAtItsWidthAndGoesAtOnce) {
  model->phase = Phase::listening();
  // There is no earlier width to ease from when the pill was hidden, so only the content animates.
  EXPECT_EQ(view.widthAnimation().state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(view.drawn().capsule, view.layout().capsule);
  EXPECT_EQ(view.contentAnimation().state(), QAbstractAnimation::Running);
  // New words during the fade start the width animation too, so hiding has to cut both short.
  model->liveText = "Hello there";
  ASSERT_EQ(view.widthAnimation().state(), QAbstractAnimation::Running);
  model->phase = Phase::hidden();
  EXPECT_EQ(view.widthAnimation().state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(view.contentAnimation().state(), QAbstractAnimation::Stopped);
  EXPECT_TRUE(view.drawn().empty);
  EXPECT_TRUE(view.outline().isEmpty());
}

// Frames of the capsule widening for new words, from the start to rest, one below the other.
TEST_F(PillViewTest, ScreenshotOfTheCapsuleWidening) {
  model->phase = Phase::listening();
  model->bands = std::vector<float>{0.2f, 0.5f, 0.9f, 1.0f, 0.7f, 0.4f, 0.1f};
  model->liveText = "Let's meet";
  atRest();
  view.show();
  test::settleWidgets();
  model->liveText = "Let's meet on Friday at noon";
  QVariantAnimation& width = view.widthAnimation();
  // A paused animation still follows setCurrentTime, but the events handled while grabbing frames
  // cannot advance it.
  width.pause();  // the frames are chosen by hand, not by the clock
  // The times must rise strictly and end at the full duration: each frame is expected to be wider
  // than the one before, and the last to have the resting width.
  const std::vector<int> times{0, 15, 30, 45, 60, 90, PillView::textAnimationMs};
  QImage frames(560, 56 * static_cast<int>(times.size()), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it is filled before anything is drawn on it. Seven
  // frames of 56 make it 392 high.
  frames.fill(QColor(90, 96, 110));
  QPainter p(&frames);
  double last = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    width.setCurrentTime(times[i]);
    const double now = view.drawn().capsule.width();
    EXPECT_GT(now, last) << times[i];
    last = now;
    p.drawImage(QPoint(0, 56 * static_cast<int>(i)), view.grab().toImage());
  }
  // Painting is ended before the image is handed on, so the painter no longer holds it.
  p.end();
  EXPECT_DOUBLE_EQ(last, view.layout().capsule.width());
  test::screenshot(frames, QStringLiteral("pill-widening-frames"));
}

// An idle program must not wake up: the spinner turns only while it is on screen.
TEST_F(PillViewTest, TheSpinnerTurnsOnlyWhileShown) {
  // Two conditions have to hold together, a phase with a spinner and a visible view. The steps
  // below break one at a time and expect the change at once, with no event loop run between.
  model->phase = Phase::working();
  EXPECT_FALSE(view.spinnerRunning()) << "not on screen yet";
  view.show();
  EXPECT_TRUE(view.spinnerRunning());
  model->phase = Phase::listening();
  EXPECT_FALSE(view.spinnerRunning());
  model->phase = Phase::polishing();
  EXPECT_TRUE(view.spinnerRunning());
  view.hide();
  EXPECT_FALSE(view.spinnerRunning());
}

TEST(CaretWingViewTest, DrawsTheWideWingInsetSixPointsInItsPanel) {
  auto model = std::make_shared<OverlayModel>();
  // The levels are deliberately uneven, from 1 down to 0, so a wing fitted to its bands would miss
  // the fixed width expected below.
  model->bands = std::vector<float>{1, 0.2f, 0.4f, 0.8f, 0.3f, 0.1f, 0};
  CaretWingView view(model);
  view.resize(38, 29);
  const QRectF wing = view.wingRect();
  test::screenshot(&view, QStringLiteral("caret-wing"));
  // Not fitted: always as wide as the longest wing, whatever the levels.
  EXPECT_NEAR(wing.width(), 2.4 * 10.5, 1e-9);
  EXPECT_NEAR(wing.height(), 2.4 * 7, 1e-9);
  // Ties the view to the size Overlay declares for the panel: a change to the wing's scale or
  // inset needs the same change in Overlay::wingSize.
  EXPECT_NEAR(wing.width() + 2 * CaretWingView::inset, Overlay::wingSize.width, 1e-9);
  EXPECT_NEAR(wing.height() + 2 * CaretWingView::inset, Overlay::wingSize.height, 1e-9);
}

}  // namespace
}  // namespace qv
