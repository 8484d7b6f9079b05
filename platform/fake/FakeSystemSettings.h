#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ports/SystemSettings.h"

namespace qv {

// Desktop settings that have the panes the test says, and record what was asked of them.
class FakeSystemSettings final : public SystemSettings {
 public:
  // The panes this desktop has a page for.
  std::set<std::string, std::less<>> panes = {std::string(microphonePane), std::string(accessibilityPane),
                                              std::string(speechRecognitionPane)};
  // The panes actually opened, in order; a pane without a page is not among them.
  std::vector<std::string> opened;
  int trustRequests = 0;
  // Every call, in order: "requestTrust", or "open " and the pane (opened or not).
  std::vector<std::string> calls;

  bool open(std::string_view pane) override {
    calls.push_back("open " + std::string(pane));
    if (!panes.contains(pane)) return false;
    opened.emplace_back(pane);
    return true;
  }
  void requestTrust() override {
    calls.emplace_back("requestTrust");
    ++trustRequests;
  }
};

}  // namespace qv
