#pragma once

#include <memory>

#include "ports/Panels.h"
#include "ports/Workspace.h"
#include "support/Task.h"
#include "ui/OverlayModel.h"

namespace qv {

// The floating pill near the bottom of the screen and the small wing beside the text caret, both
// drawing one `OverlayModel`. The panels are made on first use and kept, ordered out between uses.
//
// One overlay per dictation controller, on the main thread. Create it with std::make_shared: the
// automatic hide of a message holds it weakly.
class Overlay : public std::enable_shared_from_this<Overlay> {
 public:
  static constexpr Size pillSize{560, 56};
  static constexpr Size wingSize{37.2, 28.8};
  // The pill stands this far above the Dock or the screen edge.
  static constexpr double pillLift = 18;
  // Gap between the caret's right edge and the wing.
  static constexpr double wingGap = 3;
  // A message hides itself after this long unless something else is shown first.
  static constexpr double messageSeconds = 3;

  Overlay(std::shared_ptr<Panels> panels, std::shared_ptr<Workspace> workspace);

  // Fixed at creation; kept across dictations.
  const std::shared_ptr<OverlayModel> model = std::make_shared<OverlayModel>();

  // Sets the phase and shows the pill, placed anew on the screen under the pointer. `listening` starts
  // a fresh dictation: the bands and the live words are cleared first (`handsFree` keeps them). A
  // message hides itself after `messageSeconds`; every other phase stays until the next show or hide.
  void show(OverlayModel::Phase phase);
  // Phase `hidden` and the pill ordered out. The caret wing is left as it is: the controller orders it
  // out itself.
  void hide();
  // Shows the wing just right of `caret` (screen coordinates), centred on the caret's line.
  void showWing(const Rect& caret);

  // The pill panel, once the first `show` made it.
  const std::shared_ptr<Panel>& panel() const { return panel_; }
  // The caret-wing panel, once the first `showWing` made it.
  const std::shared_ptr<Panel>& wingPanel() const { return wingPanel_; }
  // The pending automatic hide of a message, if any.
  const TaskHandle& hideTask() const { return hideTask_; }

 private:
  static Task<> hideLater(std::weak_ptr<Overlay> weak);
  void placePill();

  std::shared_ptr<Panels> panels_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<Panel> wingPanel_;
  TaskHandle hideTask_;
};

}  // namespace qv
