/*
 * These tests cover the overlay: a pill that shows the current phase near the bottom of the
 * screen, and a small wing beside the text caret. Showing a phase updates a shared model, places
 * the pill and brings it forward; a message also starts a task that hides it after three seconds
 * of virtual time. Both panels are made on first use and hold the same model. The later
 * parameterised tests check two pieces that need no panels, the smoothing of the level bands and
 * the width of the live text.
 */
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/FakePanels.h"
#include "platform/fake/FakeTextMeasurer.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "ui/Overlay.h"

namespace qv {
namespace {

using Phase = OverlayModel::Phase;

// Holds one overlay on its own loop and fake desktop. The loop and its scope are declared first,
// so they exist before the overlay and are destroyed after it.
class OverlayTest : public ::testing::Test {
 protected:
  // Null until the first show, since the overlay makes the pill only when it is needed. Tests that
  // expect no panel look at panels->made instead.
  std::shared_ptr<FakePanel> pill() const {
    auto made = panels->ofKind(PanelKind::pill);
    return made.empty() ? nullptr : made.front();
  }
  std::shared_ptr<FakePanel> wing() const {
    auto made = panels->ofKind(PanelKind::caretWing);
    return made.empty() ? nullptr : made.front();
  }
  // Shows and lets the hide task start, as the main loop would right after.
  void show(Phase phase) {
    // Running idle takes no virtual time but lets the hide task reach its sleep, so a later
    // advance counts from this show.
    overlay->show(std::move(phase));
    loop.runUntilIdle();
  }

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<Overlay> overlay = std::make_shared<Overlay>(panels, workspace);
};

// Building the overlay makes no panel, so an overlay that is never shown costs no window.
TEST_F(OverlayTest, StartsHiddenWithSevenQuietBandsAndNoPanel) {
  EXPECT_EQ(overlay->model->phase.get(), Phase::hidden());
  EXPECT_EQ(overlay->model->bands.get(), std::vector<float>(7, 0.0f));
  EXPECT_EQ(overlay->model->liveText.get(), "");
  EXPECT_FALSE(overlay->model->asking.get());
  EXPECT_TRUE(panels->made.empty());
}

// Both the kind and the text are compared, so a message with an empty text still differs from
// hidden.
TEST(OverlayPhaseTest, EqualityComparesTheMessageText) {
  EXPECT_EQ(Phase::message("Copied"), Phase::message("Copied"));
  EXPECT_NE(Phase::message("Copied"), Phase::message("No speech"));
  EXPECT_NE(Phase::message(""), Phase::hidden());
  EXPECT_NE(Phase::listening(), Phase::handsFree());
  EXPECT_EQ(Phase::working(), Phase::working());
}

TEST_F(OverlayTest, ShowSetsThePhaseAndBringsThePillToTheFront) {
  show(Phase::working());
  EXPECT_EQ(overlay->model->phase.get(), Phase::working());
  ASSERT_TRUE(pill());
  EXPECT_TRUE(pill()->visible);
  // Placed before it appears, so it never flashes at its old place.
  EXPECT_EQ(pill()->calls, (std::vector<std::string>{"setOrigin", "orderFrontRegardless"}));

  overlay->hide();
  EXPECT_EQ(overlay->model->phase.get(), Phase::hidden());
  EXPECT_FALSE(pill()->visible);
}

// Hiding must cope with a pill that was never made, and must not make one just to hide it.
TEST_F(OverlayTest, HideBeforeAnyShowMakesNoPanel) {
  overlay->hide();
  EXPECT_EQ(overlay->model->phase.get(), Phase::hidden());
  EXPECT_TRUE(panels->made.empty());
}

// The two steps stop at 2.9 s and 3.0 s, on either side of the limit. The task must also have
// finished, not merely have had its effect.
TEST_F(OverlayTest, AMessageHidesItselfAfterThreeSeconds) {
  show(Phase::message("No speech"));
  loop.advance(2.9);
  EXPECT_EQ(overlay->model->phase.get(), Phase::message("No speech"));
  EXPECT_TRUE(pill()->visible);
  loop.advance(0.1);
  EXPECT_EQ(overlay->model->phase.get(), Phase::hidden());
  EXPECT_FALSE(pill()->visible);
  EXPECT_FALSE(overlay->hideTask().running());
}

// The second show comes at 2 s, so the hide moves from 3 s to 5 s. At 4 s the text is still up,
// and the single orderOut shows that the first timer never fired.
TEST_F(OverlayTest, ASecondMessageRestartsTheThreeSeconds) {
  // The same text twice: the second show must still start its own three seconds.
  show(Phase::message("Copied"));
  loop.advance(2);
  show(Phase::message("Copied"));
  loop.advance(2);  // past the first message's three seconds
  EXPECT_EQ(overlay->model->phase.get(), Phase::message("Copied"));
  EXPECT_TRUE(pill()->visible);
  loop.advance(1);
  EXPECT_EQ(overlay->model->phase.get(), Phase::hidden());
  EXPECT_EQ(pill()->count("orderOut"), 1u);
}

// Each round replaces a message one second in, then waits far past its three seconds. All rounds
// share one pill, so the zero count of orderOut at the end covers every phase in the list.
TEST_F(OverlayTest, OtherPhasesCancelAMessagesHideAndStayUntilReplaced) {
  for (Phase next : {Phase::working(), Phase::polishing(), Phase::listening(), Phase::handsFree()}) {
    SCOPED_TRACE(static_cast<int>(next.kind()));
    show(Phase::message("Copied"));
    loop.advance(1);
    show(next);
    loop.advance(60);
    EXPECT_EQ(overlay->model->phase.get(), next);
    EXPECT_TRUE(pill()->visible);
  }
  EXPECT_EQ(pill()->count("orderOut"), 0u);
}

// Watching the phase catches what the final state would hide: a leftover timer could hide the pill
// a second time. Exactly two changes and one orderOut rule that out.
TEST_F(OverlayTest, HideCancelsAPendingMessageHide) {
  std::vector<Phase> phases;
  auto watch = overlay->model->phase.subscribe([&](const Phase& p) { phases.push_back(p); });
  show(Phase::message("Copied"));
  overlay->hide();
  loop.advance(5);
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::message("Copied"), Phase::hidden()}));
  EXPECT_EQ(pill()->count("orderOut"), 1u);
}

// Pushing ones onto bands at zero raises them to 0.3, a value that tells kept bands from reset
// ones. Going hands-free keeps the bands and words; listening clears both.
TEST_F(OverlayTest, ListeningStartsAFreshDictationAndHandsFreeKeepsItsWords) {
  show(Phase::listening());
  overlay->model->push({1, 1, 1, 1, 1, 1, 1});
  overlay->model->liveText = "hello there";
  overlay->model->asking = true;

  show(Phase::handsFree());
  EXPECT_EQ(overlay->model->bands.get(), std::vector<float>(7, 0.3f));
  EXPECT_EQ(overlay->model->liveText.get(), "hello there");

  // Also after levels that shortened the bands: a fresh dictation has all seven again.
  overlay->model->push({1, 1});
  show(Phase::listening());
  EXPECT_EQ(overlay->model->bands.get(), std::vector<float>(7, 0.0f));
  EXPECT_EQ(overlay->model->liveText.get(), "");
  EXPECT_EQ(overlay->model->phase.get(), Phase::listening());
  // Whether this is a question is the controller's to say, not the overlay's.
  EXPECT_TRUE(overlay->model->asking.get());
}

// Repeated shows and a hide in between must reuse the panels, so two entries are expected after
// all these calls. Each entry's model is compared by pointer: the panels share the overlay's own
// model and do not hold copies.
TEST_F(OverlayTest, ThePanelsAreMadeOnceEachWithTheirSizesAndTheModel) {
  show(Phase::listening());
  show(Phase::message("Copied"));
  overlay->hide();
  show(Phase::working());
  overlay->showWing({100, 500, 1, 18});
  overlay->showWing({120, 500, 1, 18});
  ASSERT_EQ(panels->made.size(), 2u);
  EXPECT_EQ(panels->made[0].kind, PanelKind::pill);
  EXPECT_EQ(panels->made[0].size, (Size{560, 56}));
  EXPECT_EQ(panels->made[1].kind, PanelKind::caretWing);
  EXPECT_EQ(panels->made[1].size, (Size{37.2, 28.8}));
  for (const auto& made : panels->made) {
    EXPECT_EQ(std::any_cast<std::shared_ptr<OverlayModel>>(made.model), overlay->model);
  }
  EXPECT_EQ(overlay->panel(), pill());
  EXPECT_EQ(overlay->wingPanel(), wing());
}

// Two screens side by side: the primary one with a 70-point Dock, and a taller one to its right whose
// bottom sits 200 points lower, with a 25-point panel at its bottom.
const Workspace::Screen primary{{0, 0, 1440, 900}, {0, 70, 1440, 805}};
// In each screen the first rectangle is the whole screen, which decides where the pointer is, and
// the second is the visible area, which decides where the pill goes.
const Workspace::Screen right{{1440, -200, 1920, 1080}, {1440, -175, 1920, 1055}};

// The name becomes part of the test's name, where googletest accepts only letters, digits and
// underscores, so keep spaces out of it.
struct PlacementCase {
  std::string name;
  std::vector<Workspace::Screen> screens;
  std::optional<size_t> mainIndex;
  Point mouse;
  // None: the pill stays where it was.
  std::optional<Point> origin;
};

// The parameter comes through WithParamInterface because OverlayTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class OverlayPlacementTest : public OverlayTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(OverlayPlacementTest, CentresThePillAboveTheBottomOfTheScreenUnderThePointer) {
  const PlacementCase& c = GetParam();
  workspace->screenList = c.screens;
  workspace->mainIndex = c.mainIndex;
  workspace->mouse = c.mouse;
  show(Phase::listening());
  EXPECT_TRUE(pill()->visible);
  if (c.origin) {
    EXPECT_DOUBLE_EQ(pill()->rect.x, c.origin->x);
    EXPECT_DOUBLE_EQ(pill()->rect.y, c.origin->y);
  } else {
    // Checking the call count is stricter than checking the position: setting the old origin again
    // would also leave the rectangle as it was.
    EXPECT_EQ(pill()->count("setOrigin"), 0u);
  }
  EXPECT_EQ(pill()->rect.width, 560);
}

// The pill is centred in the visible area with its bottom 18 points above that area's. On the
// primary screen that gives (1440 - 560) / 2 = 440 and 70 + 18 = 88; on the right one 1440 + 680 =
// 2120 and -175 + 18 = -157.
INSTANTIATE_TEST_SUITE_P(
    Screens, OverlayPlacementTest,
    ::testing::Values(
        PlacementCase{"OnlyScreen", {primary}, 0, {10, 10}, Point{440, 88}},
        PlacementCase{"PointerOnThePrimary", {primary, right}, 1, {700, 400}, Point{440, 88}},
        PlacementCase{"PointerOnTheSecond", {primary, right}, 0, {2000, -150}, Point{2120, -157}},
        // A point on the shared edge belongs to the screen on the right.
        PlacementCase{"PointerOnTheSharedEdge", {primary, right}, 0, {1440, 100}, Point{2120, -157}},
        // Outside every screen (above the primary): the main screen.
        PlacementCase{"PointerOffScreenUsesTheMain", {primary, right}, 1, {700, 950}, Point{2120, -157}},
        PlacementCase{"PointerOffScreenNoMain", {primary, right}, std::nullopt, {700, 950}, std::nullopt},
        PlacementCase{"NoScreenAtAll", {}, std::nullopt, {700, 400}, std::nullopt}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

// The place is worked out again on each show, so the pill follows the pointer to the second
// screen. With no screens left there is nothing to centre on, and it keeps its last place but
// still appears.
TEST_F(OverlayTest, ThePillIsPlacedAgainOnEveryShowAndStaysPutWithoutAScreen) {
  workspace->screenList = {primary, right};
  workspace->mouse = {700, 400};
  show(Phase::listening());
  workspace->mouse = {2000, 0};
  show(Phase::working());
  EXPECT_EQ(pill()->rect, (Rect{2120, -157, 560, 56}));

  // The screens go away (a laptop lid closed with the external screen unplugged).
  workspace->screenList.clear();
  workspace->mainIndex = std::nullopt;
  show(Phase::message("Copied"));
  EXPECT_EQ(pill()->rect, (Rect{2120, -157, 560, 56}));
  EXPECT_TRUE(pill()->visible);
}

// The wing starts 3 points right of the caret's right edge: 100 + 1 + 3 = 104. Its middle is level
// with the caret's, so with a height of 28.8 its bottom is at 500 + 9 - 14.4 = 494.6. For the
// taller caret, 300 + 15 - 14.4 gives 300.6.
TEST_F(OverlayTest, TheWingSitsJustRightOfTheCaretCentredOnItsLine) {
  overlay->showWing({100, 500, 1, 18});
  ASSERT_TRUE(wing());
  EXPECT_DOUBLE_EQ(wing()->rect.x, 104);
  EXPECT_DOUBLE_EQ(wing()->rect.y, 494.6);
  EXPECT_TRUE(wing()->visible);

  // Following the caret only moves it; it is brought to the front only when it is not shown.
  overlay->showWing({180, 300, 2, 30});
  EXPECT_DOUBLE_EQ(wing()->rect.x, 185);
  EXPECT_DOUBLE_EQ(wing()->rect.y, 300.6);
  EXPECT_EQ(wing()->count("orderFrontRegardless"), 1u);
  // Hidden directly on the panel, without telling the overlay. The next showWing must therefore go
  // by the panel's own visibility, not by a flag of its own.
  wing()->orderOut();
  overlay->showWing({180, 300, 2, 30});
  EXPECT_EQ(wing()->count("orderFrontRegardless"), 2u);
}

// The two panels have separate lifetimes: hide deals with the pill, and the wing stays at the
// caret.
TEST_F(OverlayTest, HidingThePillLeavesTheWingAlone) {
  show(Phase::listening());
  overlay->showWing({100, 500, 1, 18});
  overlay->hide();
  EXPECT_FALSE(pill()->visible);
  EXPECT_TRUE(wing()->visible);
  EXPECT_EQ(wing()->count("orderOut"), 0u);
}

TEST_F(OverlayTest, APendingHideDoesNotKeepADroppedOverlayAlive) {
  show(Phase::message("Copied"));
  auto pillPanel = pill();
  std::weak_ptr<Overlay> weak = overlay;
  overlay.reset();
  // Expired at once, while the message's three seconds are still running: the waiting task holds
  // no owning reference to the overlay.
  EXPECT_TRUE(weak.expired());
  loop.advance(3);
  // The timer must not outlive its purpose either. The pill is still up because only the overlay
  // would have hidden it.
  EXPECT_EQ(loop.pendingTimers(), 0u);
  // Nobody was left to hide it.
  EXPECT_TRUE(pillPanel->visible);
}

// One push: the bands before it, the levels that come in, and the bands after it. The lists may
// differ in length, which is what the last few cases are about.
struct PushCase {
  std::string name;
  std::vector<float> bands;
  std::vector<float> levels;
  std::vector<float> expected;
};

class OverlayPushTest : public ::testing::TestWithParam<PushCase> {};

// A band moves 0.3 of the way up to a higher level but only 0.12 of the way down to a lower one.
// So 0.2 towards 0.6 gives 0.32, and 0.9 towards 0.1 gives 0.804.
TEST_P(OverlayPushTest, RisesQuicklyAndFallsSlowly) {
  const PushCase& c = GetParam();
  OverlayModel model;
  // Set before subscribing, so this assignment is not counted among the notifications.
  model.bands = c.bands;
  int notified = 0;
  auto watch = model.bands.subscribe([&](const std::vector<float>&) { ++notified; });
  model.push(c.levels);
  ASSERT_EQ(model.bands->size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(model.bands.get()[i], c.expected[i]) << i;
  // The bands are published as one new list, not one by one, so a watcher never sees a
  // half-updated set. An empty push notifies once too.
  EXPECT_EQ(notified, 1);
}

// The result is as long as the shorter of the two lists: three levels cut seven bands to three,
// and two bands ignore a third and fourth level.
INSTANTIATE_TEST_SUITE_P(
    Levels, OverlayPushTest,
    ::testing::Values(
        PushCase{"RiseFromZero", std::vector<float>(7, 0), std::vector<float>(7, 1),
                 std::vector<float>(7, 0.3f)},
        PushCase{"FallFromOne", std::vector<float>(7, 1), std::vector<float>(7, 0),
                 std::vector<float>(7, 0.88f)},
        PushCase{"Mixed",
                 {0.2f, 0.5f, 0.5f, 0.9f, 0, 1, 0.4f},
                 {0.6f, 0.5f, 0.25f, 0.1f, 0, 0.5f, 1},
                 {0.32f, 0.5f, 0.47f, 0.804f, 0, 0.94f, 0.58f}},
        PushCase{"FewerLevelsShortenTheBands", std::vector<float>(7, 0), {1, 1, 1}, {0.3f, 0.3f, 0.3f}},
        PushCase{"ExtraLevelsAreIgnored", {0, 1}, {1, 0, 1, 1}, {0.3f, 0.88f}},
        PushCase{"NoLevels", std::vector<float>(7, 0.5f), {}, {}}),
    [](const ::testing::TestParamInfo<PushCase>& info) { return info.param.name; });

// The character width is part of each case so that the measured width can be fractional or whole,
// which shows whether the rounding happens.
struct WidthCase {
  std::string name;
  double characterWidth;
  std::string text;
  double expected;
};

class OverlayLiveTextWidthTest : public ::testing::TestWithParam<WidthCase> {};

// The order of steps shows in the numbers: five characters of 6.5 measure 32.5, round up to 33 and
// become 35 with the 2 added. The cap comes last, so 62 characters, 403 + 2, give 400.
TEST_P(OverlayLiveTextWidthTest, MeasuresAtThirteenPointsRoundsUpAddsTwoAndCapsAtFourHundred) {
  const WidthCase& c = GetParam();
  FakeTextMeasurer measurer;
  measurer.characterWidth = c.characterWidth;
  EXPECT_DOUBLE_EQ(liveTextWidth(measurer, c.text), c.expected);
  // The text is measured once and in full, even when it is empty or far beyond the cap.
  ASSERT_EQ(measurer.asked.size(), 1u);
  EXPECT_EQ(measurer.asked[0].text, c.text);
  EXPECT_EQ(measurer.asked[0].pointSize, 13);
  EXPECT_EQ(measurer.asked[0].weight, TextMeasurer::Weight::regular);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OverlayLiveTextWidthTest,
    ::testing::Values(WidthCase{"Empty", 6.5, "", 2}, WidthCase{"Fraction", 6.5, "Hello", 35},
                      WidthCase{"WholeWidth", 7, "Hello", 37},
                      // 61 characters measure 396.5: just under the cap.
                      WidthCase{"JustUnder", 6.5, std::string(61, 'a'), 399},
                      WidthCase{"JustOver", 6.5, std::string(62, 'a'), 400},
                      WidthCase{"VeryLong", 6.5, std::string(5000, 'w'), 400},
                      // Measured by what the reader sees: an accented letter made of two code points.
                      WidthCase{"Graphemes", 6.5, "cafe\xCC\x81", 28}),
    [](const ::testing::TestParamInfo<WidthCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv
