#include <gtest/gtest.h>

#include <any>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/fake/FakeDocumentText.h"
#include "platform/fake/FakeDragWatch.h"
#include "platform/fake/FakePanels.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "ui/DropWing.h"

namespace qv {
namespace {

const std::string kPlain = "text/plain;charset=utf-8";
const std::string kUriList = "text/uri-list";
const std::string kPng = "image/png";

// Remembers on which thread each document was read and each piece of RTF converted.
class ThreadNotingDocuments final : public DocumentText {
 public:
  FakeDocumentText inner;
  std::mutex mutex;
  std::vector<std::thread::id> readers;
  std::vector<std::thread::id> converters;

  std::optional<Facts> facts(const std::string& path) override {
    std::lock_guard lock(mutex);
    return inner.facts(path);
  }
  std::optional<std::string> text(const std::string& path, Kind kind) override {
    std::lock_guard lock(mutex);
    readers.push_back(std::this_thread::get_id());
    return inner.text(path, kind);
  }
  std::optional<std::string> rtfText(std::string_view rtf) override {
    std::lock_guard lock(mutex);
    converters.push_back(std::this_thread::get_id());
    return inner.rtfText(rtf);
  }
};

// A desktop with one screen, a mouse, a drag pasteboard and a started wing that records every drop.
struct Rig {
  Rig() {
    wing->onDrop = [this](DropWing::Result result) { results.push_back(std::move(result)); };
    wing->enabled = [this] { return enabled; };
    wing->start();
  }

  std::vector<std::shared_ptr<FakePanel>> wingPanels() const { return panels->ofKind(PanelKind::dropWing); }
  std::shared_ptr<FakePanel> panel() const {
    auto made = wingPanels();
    return made.empty() ? nullptr : made.front();
  }
  bool shown() const { return panel() && panel()->visible; }

  // A press somewhere, then a drag of content offering `types`, with a few mouse movements.
  void dragContent(std::vector<std::string> types, int moves = 3) {
    drags->press();
    drags->startDrag(std::move(types));
    drags->drag(moves);
  }
  // Lets the button go and runs the clock until the wing has seen it and hidden itself.
  void releaseAndSettle() {
    drags->release();
    loop.advance(0.5);
  }

  // The failure a drop ended in; none when it gave content or another kind of error.
  std::optional<Dropped::Failure> failureAt(size_t index) const {
    if (!std::holds_alternative<std::exception_ptr>(results.at(index))) return std::nullopt;
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(results.at(index)));
    } catch (const Dropped::Failure& failure) {
      return failure;
    } catch (...) {
    }
    return std::nullopt;
  }

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeDragWatch> drags = std::make_shared<FakeDragWatch>();
  std::shared_ptr<ThreadNotingDocuments> documents = std::make_shared<ThreadNotingDocuments>();
  std::shared_ptr<DropWing> wing = DropWing::create(panels, workspace, drags, documents);
  std::vector<DropWing::Result> results;
  bool enabled = true;
};

class DropWingTest : public ::testing::Test, public Rig {};

TEST_F(DropWingTest, StartInstallsBothMonitorsOnlyOnce) {
  wing->start();
  EXPECT_EQ(drags->downMonitors(), 1u);
  EXPECT_EQ(drags->draggedMonitors(), 1u);
  EXPECT_EQ(wing->monitorCount(), 2u);
}

TEST_F(DropWingTest, ADragOfTextShowsTheWingOnceAtTheBottomCentreOfTheScreen) {
  dragContent({kPlain}, 1);
  ASSERT_TRUE(shown());
  EXPECT_EQ(panels->made.front().size, (Size{250, 84}));
  // The screen's visible area is 1440 wide, starting at the bottom edge.
  EXPECT_EQ(panel()->rect, (Rect{595, 14, 250, 84}));

  // Later events of the same drag neither move nor show it again, wherever the mouse goes.
  workspace->mouse = {100, 800};
  drags->drag(20);
  loop.advance(0.35);
  EXPECT_EQ(wingPanels().size(), 1u);
  EXPECT_EQ(panel()->calls, (std::vector<std::string>{"setOrigin", "orderFrontRegardless"}));
  EXPECT_TRUE(wing->watching());
}

struct QuietDrag {
  const char* name;
  bool enabled;
  std::vector<std::string> types;
  // Whether the drag puts anything new on the drag pasteboard.
  bool newContent;
};

TEST(DropWingQuietTest, DragsThatNeverShowTheWing) {
  const std::vector<QuietDrag> cases = {
      {"a window moved by its title bar", true, {kPlain}, false},
      {"recording, or the wing switched off", false, {kPlain}, true},
      {"an image only", true, {kPng}, true},
      {"nothing on the drag pasteboard", true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.enabled = c.enabled;
    rig.drags->offered = c.types;
    rig.drags->press();
    if (c.newContent) rig.drags->startDrag(c.types);
    rig.drags->drag(5);
    rig.loop.advance(1);
    EXPECT_TRUE(rig.panels->made.empty());
    EXPECT_FALSE(rig.wing->watching());
  }
}

TEST_F(DropWingTest, APressForgetsADragThatCameBeforeIt) {
  // A drag of text while the wing was off leaves a new count on the drag pasteboard.
  enabled = false;
  dragContent({kPlain});
  drags->release();
  enabled = true;
  // The next press and move only moves a window: that old drag must not count.
  drags->press();
  drags->drag(3);
  EXPECT_FALSE(panel());
}

TEST_F(DropWingTest, WithoutTheDragMonitorTheWingNeverShows) {
  auto refusing = std::make_shared<FakeDragWatch>();
  refusing->refuseDragged = true;
  auto other = DropWing::create(panels, workspace, refusing);
  other->start();
  EXPECT_EQ(other->monitorCount(), 1u);
  refusing->press();
  refusing->startDrag({kPlain});
  refusing->drag(3);
  EXPECT_TRUE(panels->made.empty());
}

TEST_F(DropWingTest, HidesAQuarterSecondAfterThePollThatSeesTheRelease) {
  dragContent({kPlain});
  // Held for a while: each poll finds the button down and keeps watching.
  loop.advance(0.73);
  ASSERT_TRUE(shown());
  ASSERT_TRUE(wing->watching());

  // Let go between two polls; the next poll comes at most 0.1 s later.
  drags->release();
  loop.advance(0.1);
  EXPECT_FALSE(wing->watching());
  EXPECT_EQ(wing->changeCount(), drags->changeCount);
  loop.advance(0.14);
  EXPECT_TRUE(shown()) << "hidden before 0.25 s had passed since the release";
  loop.advance(0.11);
  EXPECT_FALSE(shown()) << "still shown 0.35 s after the release";
  EXPECT_EQ(panel()->count("orderOut"), 1u);

  // Stray events of the finished drag cannot bring it back.
  drags->drag(3);
  EXPECT_FALSE(shown());
}

TEST_F(DropWingTest, ANewDragWhileHidingKeepsTheWingUp) {
  dragContent({kPlain});
  loop.advance(0.04);
  drags->release();
  loop.advance(0.08);  // the poll at 0.1 sees the release: the wing would hide at 0.35
  ASSERT_FALSE(wing->watching());

  loop.advance(0.1);
  dragContent({kUriList});
  EXPECT_TRUE(wing->watching());
  loop.advance(0.3);  // past the first hide
  EXPECT_TRUE(shown());
  EXPECT_EQ(panel()->count("orderOut"), 0u);

  releaseAndSettle();
  EXPECT_FALSE(shown());
}

TEST_F(DropWingTest, ASecondQuickDragGetsItsOwnFullQuarterSecond) {
  dragContent({kPlain});
  loop.advance(0.05);
  drags->release();
  loop.advance(0.07);  // the poll at 0.1 sees it: the first hide is due at 0.35
  loop.advance(0.05);
  dragContent({kPlain});  // at 0.17; polls at 0.27, 0.37, ...
  loop.advance(0.05);
  drags->release();
  loop.advance(0.07);  // the poll at 0.27 sees the second release
  ASSERT_FALSE(wing->watching());
  loop.advance(0.2);  // 0.49
  EXPECT_TRUE(shown()) << "the first drag's hide took the wing down early";
  loop.advance(0.1);
  EXPECT_FALSE(shown());
}

struct Placement {
  const char* name;
  std::vector<Workspace::Screen> screens;
  std::optional<size_t> main;
  Point mouse;
  Rect expected;
};

TEST(DropWingPlacementTest, ShownOnTheScreenUnderTheMouse) {
  const Workspace::Screen left{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
  const Workspace::Screen right{{1440, -200, 1920, 1080}, {1440, -150, 1920, 1030}};
  const std::vector<Placement> cases = {
      {"the second screen", {left, right}, 0, {2000, 300}, {2275, -136, 250, 84}},
      {"the first screen", {left, right}, 1, {10, 10}, {595, 14, 250, 84}},
      {"no screen under the mouse: the main one", {left, right}, 1, {-500, 5000}, {2275, -136, 250, 84}},
      {"no screen at all: where it was", {}, std::nullopt, {10, 10}, {0, 0, 250, 84}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.workspace->screenList = c.screens;
    rig.workspace->mainIndex = c.main;
    rig.workspace->mouse = c.mouse;
    rig.dragContent({kPlain});
    ASSERT_TRUE(rig.shown());
    EXPECT_EQ(rig.panel()->rect, c.expected);
  }
}

TEST_F(DropWingTest, TheTargetHighlightsTheWingWhileADragIsOver) {
  dragContent({kPlain});
  auto target = wing->target();
  ASSERT_TRUE(target);
  const auto& content = std::any_cast<const DropWingContent&>(panels->made.front().model);
  EXPECT_EQ(content.model, wing->model);
  EXPECT_EQ(content.target, target);

  EXPECT_EQ(target->entered({true, true, true}), DragOperation::copy);
  EXPECT_TRUE(wing->model->over.get());
  EXPECT_EQ(target->updated({false, true, false}), DragOperation::link);
  target->exited();
  EXPECT_FALSE(wing->model->over.get());
  target->entered({false, false, true});
  target->ended();
  EXPECT_FALSE(wing->model->over.get());

  // A new showing starts plain, even if the last drag left it lit.
  target->entered({true, false, false});
  releaseAndSettle();
  dragContent({kPlain});
  EXPECT_FALSE(wing->model->over.get());
}

TEST(DropTargetTest, ChoosesCopyThenLinkThenGeneric) {
  struct Case {
    DragOperations allowed;
    DragOperation expected;
  };
  const std::vector<Case> cases = {
      {{true, true, true}, DragOperation::copy},    {{true, false, false}, DragOperation::copy},
      {{false, true, true}, DragOperation::link},   {{false, false, true}, DragOperation::generic},
      {{false, false, false}, DragOperation::none},
  };
  for (const auto& c : cases) {
    DropTarget target;
    std::vector<bool> told;
    target.onOver = [&](bool over) { told.push_back(over); };
    EXPECT_EQ(target.entered(c.allowed), c.expected);
    EXPECT_EQ(target.updated(c.allowed), c.expected);
    EXPECT_EQ(told, std::vector<bool>{true});
  }
  DropTarget untouched;
  FakePasteboard pasteboard;
  EXPECT_FALSE(untouched.perform(pasteboard));
  EXPECT_EQ(DropTarget::types(), Dropped::types());
}

TEST_F(DropWingTest, AnImageOnlyDropIsRefused) {
  dragContent({kPng, kPlain});
  FakePasteboard pasteboard;
  pasteboard.items = {{{kPng, "\x89PNG"}}};
  EXPECT_FALSE(wing->target()->perform(pasteboard));
  ASSERT_EQ(results.size(), 1u);
  const auto failure = failureAt(0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Dropped::Failure::Kind::nothing);
  EXPECT_EQ(failure->description(), "quorVane can take text, links and documents");
}

TEST_F(DropWingTest, DroppedTextIsReadOnTheMainLoop) {
  FakePasteboard pasteboard;
  pasteboard.items = {{{kPlain, "  Meeting moved to Friday \n"}}};
  EXPECT_TRUE(wing->take(pasteboard));
  EXPECT_TRUE(results.empty());
  loop.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Dropped>(results[0]));
  EXPECT_EQ(std::get<Dropped>(results[0]), (Dropped{"Meeting moved to Friday", std::nullopt, false}));
}

TEST_F(DropWingTest, ThreeDocumentsAreAcceptedAtOnceAndReadOffTheMainThread) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    documents->inner.addFile(std::string("/home/me/") + name, "text/plain", DocumentText::Kind::text,
                             std::string("Text of ") + name);
  FakePasteboard pasteboard;
  pasteboard.items = {
      {{kUriList, "file:///home/me/a.txt\r\nfile:///home/me/b.txt\r\nfile:///home/me/c.txt\r\n"}}};

  EXPECT_TRUE(wing->take(pasteboard));
  EXPECT_TRUE(results.empty());
  ASSERT_TRUE(loop.runUntil([&] { return !results.empty(); }));

  ASSERT_TRUE(std::holds_alternative<Dropped>(results[0]));
  const auto& dropped = std::get<Dropped>(results[0]);
  EXPECT_EQ(dropped.name, "3 documents");
  EXPECT_EQ(dropped.text, "a.txt\nText of a.txt\n\nb.txt\nText of b.txt\n\nc.txt\nText of c.txt");
  std::lock_guard lock(documents->mutex);
  ASSERT_EQ(documents->readers.size(), 3u);
  for (const auto& reader : documents->readers) EXPECT_NE(reader, std::this_thread::get_id());
}

TEST_F(DropWingTest, RichTextIsAcceptedAtOnceAndConvertedOffTheMainThread) {
  documents->inner.rtf = {{"{\\rtf1 Lunch at noon}", "Lunch at noon"}};
  FakePasteboard pasteboard;
  pasteboard.items = {{{"text/rtf", "{\\rtf1 Lunch at noon}"}}};

  EXPECT_TRUE(wing->take(pasteboard));
  EXPECT_TRUE(results.empty());
  ASSERT_TRUE(loop.runUntil([&] { return !results.empty(); }));

  ASSERT_TRUE(std::holds_alternative<Dropped>(results[0]));
  EXPECT_EQ(std::get<Dropped>(results[0]), (Dropped{"Lunch at noon", std::nullopt, false}));
  std::lock_guard lock(documents->mutex);
  ASSERT_EQ(documents->converters.size(), 1u);
  EXPECT_NE(documents->converters[0], std::this_thread::get_id());
}

TEST_F(DropWingTest, AReadingFailureArrivesAfterTheDropWasAccepted) {
  FakePasteboard pasteboard;
  pasteboard.items = {{{kUriList, "file:///home/me/Scan.pdf\r\n"}}};
  EXPECT_TRUE(wing->take(pasteboard));
  ASSERT_TRUE(loop.runUntil([&] { return !results.empty(); }));
  const auto failure = failureAt(0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Dropped::Failure::Kind::unreadable);
  EXPECT_EQ(failure->description(), "There's no text to read in Scan.pdf");
}

TEST_F(DropWingTest, ADropFinishingAfterTheWingIsGoneIsDroppedSilently) {
  dragContent({kPlain});
  auto target = wing->target();
  FakePasteboard pasteboard;
  pasteboard.items = {{{kPlain, "hello"}}};
  EXPECT_TRUE(target->perform(pasteboard));
  wing.reset();
  loop.runAll(2);
  EXPECT_TRUE(results.empty());
  // Its monitors went with it.
  EXPECT_EQ(drags->draggedMonitors(), 0u);
  // A drop on the leftover target of a wing that is gone is refused.
  EXPECT_FALSE(target->perform(pasteboard));
}

}  // namespace
}  // namespace qv
