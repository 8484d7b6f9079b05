#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dictation/AppDelegate.h"
#include "support/Files.h"

namespace qv {
namespace {

// The installed application icon draws the tray icon's wing at rest: its feathers are the menu
// icon's own rectangles, so the two cannot drift apart unnoticed.
TEST(AppIcon, DrawsTheFeathersOfTheTrayIconAtRest) {
  const std::string svg = files::read(QV_SOURCE_DIR "/data/icons/com.quorvane.voice.svg").value();
  const std::smatch wing = [&] {
    std::smatch m;
    std::regex_search(svg, m, std::regex(R"(<g id="wing"[^>]*>([\s\S]*?)</g>)"));
    return m;
  }();
  ASSERT_FALSE(wing.empty());
  std::vector<Rect> drawn;
  const std::regex rect(R"re(<rect x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" height="([\d.]+)"/>)re");
  const std::string group = wing[1];
  for (std::sregex_iterator it(group.begin(), group.end(), rect), end; it != end; ++it) {
    drawn.push_back(Rect{std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  const MenuIcon tray = Wing::menuIcon({});
  ASSERT_EQ(drawn.size(), tray.filled.size());
  for (size_t i = 0; i < drawn.size(); ++i) {
    EXPECT_NEAR(drawn[i].x, tray.filled[i].x, 1e-9) << i;
    EXPECT_NEAR(drawn[i].y, tray.filled[i].y, 1e-9) << i;
    EXPECT_NEAR(drawn[i].width, tray.filled[i].width, 1e-9) << i;
    EXPECT_NEAR(drawn[i].height, tray.filled[i].height, 1e-9) << i;
  }
}

}  // namespace
}  // namespace qv
