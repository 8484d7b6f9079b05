#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/KeyNames.h"

namespace qv {
namespace {

TEST(KeyNamesTest, ChordsReadAsOnAPCKeyboard) {
  struct Case {
    uint64_t modifiers;
    uint16_t keyCode;
    std::string name;
  };
  const std::vector<Case> cases = {
      {0x40000, 9, "Ctrl+V"},
      {0x40000 | 0x20000, 9, "Ctrl+Shift+V"},
      {0x20000, 114, "Shift+Insert"},
      {0x80000, 44, "Alt+/"},
      // Every modifier, in the order desktops write them; the left/right device bits name nothing.
      {0x1E0000 | 0x40 | 0x10, 36, "Ctrl+Super+Alt+Shift+Return"},
      {0, 53, "Esc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyNames::chord(KeyPoster::Chord{c.keyCode, c.modifiers}), c.name);
  }
}

TEST(KeyNamesTest, TheChordsThatTextsNameFollowTheKeysTheProgramWatches) {
  EXPECT_EQ(KeyNames::askChord(), "Super+Alt");
  EXPECT_EQ(KeyNames::wingKey(), "Alt+/");
}

}  // namespace
}  // namespace qv
