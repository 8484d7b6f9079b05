// The tray on a desktop that has none (the offscreen platform here, GNOME without its extension, many
// tiling desktops): the program goes on without it and says so as a warning, not as an error.
#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <memory>

#include "platform/fake/CapturingLogger.h"
#include "platform/qt/QtStatusItem.h"
#include "support/Log.h"

namespace qv {
namespace {

TEST(QtStatusBarTest, NoTrayIsAWarning) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the test platform has a tray";
  auto log = std::make_shared<CapturingLogger>();
  auto before = logger();
  installLogger(log);
  auto item = QtStatusBar().makeItem();
  installLogger(before);
  EXPECT_TRUE(item);
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::warning);
  EXPECT_NE(lines[0].message.find("no system tray"), std::string::npos) << lines[0].message;
}

}  // namespace
}  // namespace qv
