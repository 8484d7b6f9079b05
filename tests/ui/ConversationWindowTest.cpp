/*
 * These tests drive the conversation window against fake panels, a fake workspace and a virtual
 * loop, and check the panel's frame, its recorded calls and the conversation's state. A rig wires
 * one window to one conversation. A test changes the conversation or the mouse, lets the loop run
 * idle so the window can refit, then reads the frame. The height rule is also tested on its own
 * through a static function that needs no window. Coordinates have their origin at the bottom
 * left, so growing upwards leaves y alone and a smaller y is lower on the screen.
 */
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/FakePanels.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeTextMeasurer.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "ui/ConversationWindow.h"

namespace qv {
namespace {

using Turn = Conversation::Turn;
using Done = Conversation::Done;
using Progress = Conversation::Progress;

// The fake measurer fits 73 characters on a 480-point line, 16 points per line.
constexpr size_t perLine = 73;

// One unbroken run of the same letter, so the number of wrapped lines depends on the count alone:
// 100 characters make two lines, 300 make five.
std::string characters(size_t count) { return std::string(count, 'a'); }

// No answer means the question is still pending, while an empty string is an answer that has
// arrived with nothing in it. The fresh id matters because revealed counts are looked up by turn
// id.
Turn makeTurn(std::optional<std::string> answer, bool dropped = false) {
  Turn turn;
  turn.id = Uuid::random();
  turn.question = "What did I miss?";
  turn.answer = std::move(answer);
  if (dropped) turn.dropped = Dropped{"Minutes of the meeting", std::nullopt, false};
  return turn;
}

// An answer that takes a minute; with `piece`, part of it streams in first.
Task<Done> slowAnswer(std::optional<std::string> piece, Conversation::ProgressHandler onProgress) {
  // The piece goes out before the coroutine first sleeps, so a test sees it after running the loop
  // idle, with no time passed. Both parameters are taken by value and so live in the coroutine
  // frame, still valid after the caller has returned.
  if (piece) onProgress(Progress::piece(*piece));
  co_await sleep(60);
  Done done{Done::Kind::answer, "All of it"};
  co_return done;
}

// A desktop with one 1440 x 900 screen (visible area 1440 x 875 from the bottom edge), the mouse in
// its middle, and a window over a conversation whose answers are slow.
struct Rig {
  // The members are already built when this body runs. The answerer reads streamedPiece when a
  // question is asked, so a test has to set it before calling ask.
  Rig() {
    panels->workspace = workspace;
    conversation->answerer = [this](std::string, ChatHistory, Conversation::ProgressHandler onProgress) {
      return slowAnswer(streamedPiece, std::move(onProgress));
    };
  }

  // Null until the first show, because the window makes its panel then. frame() dereferences the
  // result unchecked, so call it only after a show.
  std::shared_ptr<FakePanel> panel() const {
    auto made = panels->ofKind(PanelKind::conversationWindow);
    return made.empty() ? nullptr : made.front();
  }
  Rect frame() const { return panel()->rect; }
  // Assigning the turns is not enough: the window refits from the loop, so the frame is up to date
  // only once the loop has run idle.
  void setTurns(std::vector<Turn> turns) {
    conversation->turns = std::move(turns);
    loop.runUntilIdle();
  }

  // Declaration order counts here. The loop and its scope come first, so they exist before the
  // objects that use them and, since members are destroyed in reverse, outlast them.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeTextMeasurer> measurer = std::make_shared<FakeTextMeasurer>();
  std::shared_ptr<Conversation> conversation = Conversation::create();
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  std::shared_ptr<ConversationWindow> window =
      ConversationWindow::create(conversation, panels, workspace, measurer, pasteboard);
  std::optional<std::string> streamedPiece;
};

// Each TEST_F gets a fresh rig by inheritance. The table-driven tests use plain TEST and build a
// Rig inside the loop, so no case inherits a panel or position from the one before.
class ConversationWindowTest : public ::testing::Test, public Rig {};

// One row of the height table; shownOfFirst and extra are separate inputs, so a row can combine a
// half-revealed answer with a grown question box.
struct HeightCase {
  const char* name;
  std::vector<Turn> turns;
  // How much of the first turn's answer is revealed, if the typing has started.
  std::optional<int> shownOfFirst;
  // Points the question box has grown beyond its base height. The window tests below put that base
  // at 54: a box of 84 adds 30.
  double extra;
  double expected;
};

// The expected sums follow one pattern: 124 fixed, then for each turn 18, the answer and 16, plus
// extra, kept between 180 and 480. An answer takes 16 per line plus 4, so five lines give 84; a
// pending, empty or unrevealed one takes 22. With no turns and an extra of 100 the sum is 224, but
// with no extra 124 is raised to 180.
TEST(ConversationWindowHeightTest, AutomaticHeight) {
  const std::vector<HeightCase> cases = {
      {"no turns", {}, std::nullopt, 0, 180},
      {"no turns and a grown question box", {}, std::nullopt, 100, 224},
      {"one pending turn", {makeTurn(std::nullopt)}, std::nullopt, 0, 124 + 18 + 22 + 16},
      {"one pending turn and a grown question box", {makeTurn(std::nullopt)}, std::nullopt, 30, 210},
      {"a pending turn that carried dropped content", {makeTurn(std::nullopt, true)}, std::nullopt, 0, 200},
      {"an empty answer", {makeTurn("")}, std::nullopt, 50, 124 + 18 + 22 + 16 + 50},
      {"an answer of two lines", {makeTurn(characters(100))}, std::nullopt, 0, 124 + 18 + 36 + 16},
      {"bold markers take no room", {makeTurn("**" + characters(perLine) + "**")}, std::nullopt, 0, 180},
      {"two short answers", {makeTurn("Yes."), makeTurn("No.")}, std::nullopt, 0, 124 + 2 * (18 + 20 + 16)},
      {"a long answer stops at 480", {makeTurn(characters(3000))}, std::nullopt, 0, 480},
      {"a grown box cannot pass 480 either", {makeTurn(std::nullopt)}, std::nullopt, 400, 480},
      {"all of a five-line answer", {makeTurn(characters(300))}, std::nullopt, 100, 124 + 18 + 84 + 16 + 100},
      {"only the revealed line", {makeTurn(characters(300))}, 10, 100, 124 + 18 + 20 + 16 + 100},
      {"nothing revealed yet", {makeTurn(characters(300))}, 0, 100, 124 + 18 + 22 + 16 + 100},
      {"revealed counted without the markers",
       {makeTurn("**" + characters(200) + "**")},
       74,
       100,
       124 + 18 + 36 + 16 + 100},
  };
  FakeTextMeasurer measurer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<Uuid, int> shown;
    // A missing entry and a zero differ: without an entry the whole answer is measured, with 0 the
    // turn gets the 22-point row of a pending one.
    if (c.shownOfFirst) shown[c.turns.front().id] = *c.shownOfFirst;
    EXPECT_DOUBLE_EQ(ConversationWindow::autoHeight(c.turns, shown, c.extra, measurer), c.expected);
  }
}

// The fractional line height exposes the rounding: 16.3 plus 4 must come out as 21, not 20.3, for
// each answer. The recorded requests also show that the bold markers are stripped before
// measuring.
TEST(ConversationWindowHeightTest, MeasuresInTheAnswerFontAndRoundsUp) {
  FakeTextMeasurer measurer;
  measurer.lineHeight = 16.3;
  const std::vector<Turn> turns = {makeTurn("**Yes.**"), makeTurn("No.")};
  EXPECT_DOUBLE_EQ(ConversationWindow::autoHeight(turns, {}, 0, measurer), 124 + 2 * (18 + 17 + 4 + 16));
  ASSERT_EQ(measurer.heightsAsked.size(), 2u);
  EXPECT_EQ(measurer.heightsAsked[0].text, "Yes.");
  EXPECT_EQ(measurer.heightsAsked[0].width, 480);
  EXPECT_EQ(measurer.heightsAsked[0].pointSize, 13);
  EXPECT_EQ(measurer.heightsAsked[0].weight, TextMeasurer::Weight::regular);
}

// The x of 460 centres 520 points on a 1440-point screen: (1440 - 520) / 2. The panel is made at
// 520 x 240 but is already down to the 44-point question box when show returns.
TEST_F(ConversationWindowTest, TheFirstShowIsJustTheQuestionBoxAtTheBottomCentre) {
  window->show();
  ASSERT_TRUE(panel());
  EXPECT_EQ(panels->made.front().size, (Size{520, 240}));
  EXPECT_TRUE(panel()->visible);
  EXPECT_EQ(frame(), (Rect{460, 70, 520, 44}));
  // Showing does not take the keyboard focus; the drop handling asks for it itself.
  EXPECT_FALSE(panel()->key);
  EXPECT_EQ(panel()->count("makeKey"), 0u);

  const auto& content = std::any_cast<const ConversationWindow::Content&>(panels->made.front().model);
  EXPECT_EQ(content.conversation, conversation);
  EXPECT_EQ(content.pasteboard, pasteboard) << "answers are copied to the program's pasteboard";
  EXPECT_EQ(content.workspace, workspace) << "links in answers open through the program's workspace";
  EXPECT_FALSE(content.still);
}

// With no turns the 180-point minimum does not apply. The panel takes the height of the box
// itself, but at least 44, so 30 gives 44 and 96 gives 96.
TEST_F(ConversationWindowTest, WithoutTurnsThePanelFollowsTheQuestionBox) {
  window->show();
  conversation->setBoxHeight(30);
  loop.runUntilIdle();
  EXPECT_EQ(frame().height, 44);
  conversation->setBoxHeight(96);
  loop.runUntilIdle();
  EXPECT_EQ(frame(), (Rect{460, 70, 520, 96}));
}

struct ScreenCase {
  const char* name;
  std::vector<Workspace::Screen> screens;
  std::optional<size_t> main;
  Point mouse;
  Rect expected;
};

// The visible area decides the place, not the full screen. On the right screen x is 1440 + (1920 -
// 520) / 2 = 2140 and y is -150 + 70 = -80.
TEST(ConversationWindowPlacementTest, PlacedOnTheScreenUnderTheMouse) {
  const Workspace::Screen left{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
  const Workspace::Screen right{{1440, -200, 1920, 1080}, {1440, -150, 1920, 1030}};
  const std::vector<ScreenCase> cases = {
      {"the second screen", {left, right}, 0, {2000, 300}, {2140, -80, 520, 44}},
      {"the first screen", {left, right}, 1, {300, 300}, {460, 70, 520, 44}},
      {"under no screen: the main one", {left, right}, 1, {-900, 300}, {2140, -80, 520, 44}},
      {"no screen at all", {}, std::nullopt, {300, 300}, {340, 70, 520, 44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The screens and the mouse have to be set before show, which is when the place is chosen.
    rig.workspace->screenList = c.screens;
    rig.workspace->mainIndex = c.main;
    rig.workspace->mouse = c.mouse;
    rig.window->show();
    EXPECT_EQ(rig.frame(), c.expected);
  }
}

// The box of 84 is 30 above its base of 54, hence the last term. The bottom edge stays at 70, so
// the growth goes upwards.
TEST_F(ConversationWindowTest, APendingQuestionGrowsThePanelUpwards) {
  window->show();
  conversation->setBoxHeight(84);
  conversation->ask("What's on today?");
  loop.runUntilIdle();
  EXPECT_EQ(frame(), (Rect{460, 70, 520, 124 + 18 + 22 + 16 + 30}));
}

TEST_F(ConversationWindowTest, LongAnswersGrowThePanelUntil480) {
  window->show();
  Turn turn = makeTurn(std::nullopt);
  // One character gives 124 + 18 + 20 + 16 = 178, which the minimum lifts to 180. Ten lines give
  // 322, and thirty would need 642, so the cap holds from there on.
  const std::vector<std::pair<size_t, double>> steps = {
      {1, 180}, {perLine * 10, 124 + 18 + 164 + 16}, {perLine * 30, 480}, {perLine * 80, 480}};
  for (const auto& [length, height] : steps) {
    SCOPED_TRACE(length);
    turn.answer = characters(length);
    setTurns({turn});
    EXPECT_EQ(frame(), (Rect{460, 70, 520, height}));
  }
}

TEST_F(ConversationWindowTest, GrowsWithTheRevealedTextNotTheWholeAnswer) {
  window->show();
  const Turn turn = makeTurn(characters(perLine * 20));
  // The count of 0 is set before the turn arrives. Otherwise the first fit would measure all
  // twenty lines.
  conversation->showing(turn.id, 0);
  setTurns({turn});
  EXPECT_EQ(frame().height, 180);
  // The typing animation reveals a few characters at a time, faster than the loop turns.
  for (int count = 4; count <= static_cast<int>(perLine * 3); count += 4)
    conversation->showing(turn.id, count);
  // The last count set is 216, which is three lines, so 52 points. The loop runs only now, after
  // all the counts, and the fit uses the latest.
  loop.runUntilIdle();
  EXPECT_EQ(frame().height, 124 + 18 + 52 + 16);
  conversation->showing(turn.id, perLine * 10);
  loop.runUntilIdle();
  EXPECT_EQ(frame().height, 124 + 18 + 164 + 16);
}

// The difference is taken from the frame in place, not from the last height asked for. 55 would
// make it 181, one point more, and is skipped; 55.6 makes it 181.6, which is 1.6 above the 180
// still in place, and is applied.
TEST_F(ConversationWindowTest, ChangesOfAPointOrLessAreNotApplied) {
  window->show();
  conversation->setBoxHeight(54);
  setTurns({makeTurn(std::nullopt)});
  ASSERT_EQ(frame().height, 180);
  const size_t frames = panel()->count("setFrame");

  conversation->setBoxHeight(55);
  loop.runUntilIdle();
  EXPECT_EQ(panel()->count("setFrame"), frames);
  EXPECT_EQ(frame().height, 180);

  conversation->setBoxHeight(55.6);
  loop.runUntilIdle();
  EXPECT_EQ(panel()->count("setFrame"), frames + 1);
  EXPECT_DOUBLE_EQ(frame().height, 181.6);
}

// Growing upwards from 800 would put the top at 980, above the visible limit of 875. The panel
// slides down until its top fits, so the bottom lands at 695.
TEST_F(ConversationWindowTest, GrowthNearTheTopMovesThePanelDown) {
  window->show();
  // Dragged up so its bottom edge is at 800, 75 points below the top of the visible area.
  workspace->mouse = {720, 100};
  window->drag(false);
  workspace->mouse = {720, 830};
  window->drag(false);
  window->drag(true);
  ASSERT_EQ(frame(), (Rect{460, 800, 520, 44}));

  setTurns({makeTurn(std::nullopt)});
  EXPECT_EQ(frame(), (Rect{460, 875 - 180, 520, 180}));
}

// Keeping the top of a 480-point panel inside a 400-point screen would put the bottom at -80. The
// bottom edge wins and stays at 0, and the top runs past the screen.
TEST(ConversationWindowTopTest, OnAScreenLowerThanThePanelItStopsAtTheBottom) {
  Rig rig;
  const Workspace::Screen small{{0, 0, 800, 400}, {0, 0, 800, 400}};
  rig.workspace->screenList = {small};
  rig.workspace->mouse = {400, 200};
  rig.window->show();
  ASSERT_EQ(rig.frame(), (Rect{140, 70, 520, 44}));
  rig.setTurns({makeTurn(characters(5000))});
  EXPECT_EQ(rig.frame(), (Rect{140, 0, 520, 480}));
}

TEST_F(ConversationWindowTest, TheGripSetsASizeThatStays) {
  window->show();
  setTurns({makeTurn(std::nullopt)});
  ASSERT_EQ(frame(), (Rect{460, 70, 520, 180}));

  workspace->mouse = {980, 70};
  // The first call notes where the mouse and the frame are; later calls measure from there.
  // Passing true ends the gesture.
  window->resize(false);
  // Never smaller than 340 x 180, whatever the mouse does.
  workspace->mouse = {500, 300};
  window->resize(false);
  EXPECT_EQ(frame(), (Rect{460, 70, 340, 180}));
  // The top-left corner stays put; the bottom-right follows the mouse.
  workspace->mouse = {1080, 20};
  // Measured from the start of the gesture, not from the clamped frame: 100 right and 50 down turn
  // 520 x 180 into 620 x 230. The top stays at 250, so y becomes 20.
  window->resize(false);
  window->resize(true);
  EXPECT_EQ(frame(), (Rect{460, 20, 620, 230}));
  EXPECT_EQ(window->chosenSize(), (Size{620, 230}));

  // Later answers leave the chosen size alone.
  setTurns({makeTurn(characters(3000)), makeTurn(std::nullopt)});
  EXPECT_EQ(frame(), (Rect{460, 20, 620, 230}));

  // Closed and shown again: the chosen width, and just the question box until the first turn.
  window->close();
  window->show();
  // Resizing does not count as moving the panel, so this show centres it again, now with the
  // chosen width: 720 - 310 = 410. The chosen height of 230 returns with the first turn.
  EXPECT_EQ(frame(), (Rect{720 - 310, 70, 620, 44}));
  setTurns({makeTurn(std::nullopt)});
  EXPECT_EQ(frame(), (Rect{410, 70, 620, 230}));
}

// The first drag call only records the start. The second moves the panel by the mouse's 30 right
// and 40 down, from (460, 70) to (490, 30). Once moved, a later show sets the size but no origin,
// even with the mouse elsewhere.
TEST_F(ConversationWindowTest, AMovedPanelKeepsItsPlaceOnLaterShows) {
  window->show();
  workspace->mouse = {700, 100};
  window->drag(false);
  EXPECT_EQ(frame(), (Rect{460, 70, 520, 44}));
  workspace->mouse = {730, 60};
  window->drag(false);
  window->drag(true);
  EXPECT_TRUE(window->moved());
  EXPECT_EQ(frame(), (Rect{490, 30, 520, 44}));

  conversation->setBoxHeight(80);
  window->close();
  workspace->mouse = {100, 800};
  panel()->calls.clear();
  window->show();
  EXPECT_EQ(panel()->calls, (std::vector<std::string>{"setSize", "orderFrontRegardless"}));
  EXPECT_EQ(frame(), (Rect{490, 30, 520, 80}));

  // A new drag starts from where the mouse is now: no jump.
  window->drag(false);
  EXPECT_EQ(frame(), (Rect{490, 30, 520, 80}));
}

// Neither the changed mouse position nor the existing turn leads to a new size or origin when the
// panel is already up.
TEST_F(ConversationWindowTest, ShowingAVisiblePanelOnlyBringsItToTheFront) {
  window->show();
  setTurns({makeTurn(std::nullopt)});
  workspace->mouse = {100, 800};
  panel()->calls.clear();
  window->show();
  EXPECT_EQ(panel()->calls, (std::vector<std::string>{"orderFrontRegardless"}));
}

// Cancelling keeps the part that had streamed in, with a space and an ellipsis added, and starts a
// short time in which further presses are ignored. A press 0.2 s later does nothing, one at 0.3 s
// closes, so the ignored press does not restart that time. Closing also empties the turns.
TEST_F(ConversationWindowTest, EscapeCancelsFirstThenClosesOnALaterPress) {
  streamedPiece = "Half an answer";
  window->show();
  conversation->ask("Summarise my week");
  loop.runUntilIdle();
  ASSERT_TRUE(conversation->cancellable());

  window->escape();
  EXPECT_TRUE(panel()->visible);
  ASSERT_EQ(conversation->turns->size(), 1u);
  EXPECT_EQ(conversation->turns->front().answer, "Half an answer \u2026");

  // The same press arriving a second way, or a quick double press, closes nothing.
  loop.advance(0.2);
  window->escape();
  EXPECT_TRUE(panel()->visible);
  EXPECT_EQ(conversation->turns->size(), 1u);

  loop.advance(0.1);
  window->escape();
  EXPECT_FALSE(panel()->visible);
  EXPECT_TRUE(conversation->turns->empty());
}

// With no question to cancel, the first press closes at once, and closing clears the draft.
TEST_F(ConversationWindowTest, EscapeWithNothingInFlightCloses) {
  window->show();
  conversation->draft = "half a thought";
  window->escape();
  EXPECT_FALSE(panel()->visible);
  EXPECT_EQ(conversation->draft.get(), "");
}

TEST(ConversationWindowCloseTest, ClosingWhileTalkingStopsTheVoiceQuestionFirst) {
  struct Case {
    const char* name;
    bool listening;
    bool catchingUp;
    int stops;
  };
  for (const Case& c : {Case{"holding the ask chord", true, false, 1},
                        Case{"still transcribing", false, true, 1}, Case{"typing", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.window->show();
    rig.conversation->draft = "what is the";
    rig.conversation->listening = c.listening;
    rig.conversation->catchingUp = c.catchingUp;
    int stops = 0;
    // The checks inside the callback prove the order: close stops the voice question before it
    // hides the panel and clears the draft. Checks made after close could not tell the two orders
    // apart.
    rig.conversation->cancelTalking = [&] {
      ++stops;
      // Stopped while the window and its draft are still there.
      EXPECT_TRUE(rig.panel()->visible);
      EXPECT_EQ(rig.conversation->draft.get(), "what is the");
    };
    rig.window->close();
    EXPECT_EQ(stops, c.stops);
    EXPECT_FALSE(rig.panel()->visible);
    EXPECT_EQ(rig.conversation->draft.get(), "");
  }
}

// A fit here would mean setting a frame on a panel nobody sees. The empty call list shows that new
// turns and a taller box both leave it alone until the next show.
TEST_F(ConversationWindowTest, AHiddenPanelIsNotRefitted) {
  window->show();
  window->close();
  panel()->calls.clear();
  setTurns({makeTurn(characters(3000))});
  conversation->setBoxHeight(120);
  loop.runUntilIdle();
  EXPECT_TRUE(panel()->calls.empty());
}

TEST_F(ConversationWindowTest, TheViewsCallbacksReachTheWindowWhileItLives) {
  window->show();
  // Copied rather than referenced, because the callbacks are called again below after the window
  // has gone.
  auto content = std::any_cast<ConversationWindow::Content>(panels->made.front().model);
  content.onClose();
  EXPECT_FALSE(panel()->visible);

  window->show();
  workspace->mouse = {700, 100};
  content.onDrag(false);
  workspace->mouse = {710, 100};
  content.onDrag(false);
  content.onDrag(true);
  EXPECT_EQ(frame().x, 470);
  content.onEscape();
  EXPECT_FALSE(panel()->visible);

  // From here on the test passes by not crashing. The copied callbacks must do nothing without
  // their window, and a change of turns must not reach it either.
  window.reset();
  loop.runUntilIdle();
  content.onClose();
  content.onResize(false);
  conversation->turns = {makeTurn(std::nullopt)};
  loop.runUntilIdle();
}

}  // namespace
}  // namespace qv
