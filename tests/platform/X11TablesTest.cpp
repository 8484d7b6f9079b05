// The X11 adapters' tables, without an X server: keys by position, the paste chord of each terminal,
// the application ids the clean-up styles know.
#include <gtest/gtest.h>

#include <string>

#include "keys/KeyNames.h"
#include "platform/linux/X11KeyPoster.h"
#include "platform/linux/X11Keys.h"
#include "platform/linux/X11Workspace.h"

namespace qv {
namespace {

// Each row goes through three lookups: keycode to virtual code, back again, and keycode to the
// flags expected while that key is held. The round trip is why a row may not reuse a virtual code:
// two keys sharing one could not both come back.
TEST(X11KeysTable, TranslatesTheKeysTheLogicWatchesBothWays) {
  struct Case {
    uint8_t keycode;
    uint16_t virtualCode;
    // Zero for a key that is no modifier. Keycodes 37 and 105 both expect 0x40000, so the flags
    // alone cannot tell those two apart, while 108 and 64 share a high bit and differ in a low
    // one.
    uint64_t heldFlags;
  };
  const Case cases[] = {
      {108, 61, 0x80040}, {64, 58, 0x80020}, {134, 54, 0x100010}, {133, 55, 0x100008}, {37, 59, 0x40000},
      {105, 62, 0x40000}, {50, 56, 0x20000}, {62, 60, 0x20000},   {135, 63, 0x800000}, {9, 53, 0},
      {36, 36, 0},        {104, 76, 0},      {22, 51, 0},         {113, 123, 0},       {114, 124, 0},
      {61, 44, 0},        {55, 9, 0},        {118, 114, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(X11Keys::virtualCode(c.keycode), c.virtualCode) << int(c.keycode);
    EXPECT_EQ(X11Keys::keycode(c.virtualCode), c.keycode) << c.virtualCode;
    EXPECT_EQ(X11Keys::modifierFlags(c.keycode), c.heldFlags) << int(c.keycode);
  }
  // No two keys share a virtual code, so every code leads back to the key it came from.
  for (int k = 8; k < 256; ++k) {
    // X keycodes run from 8 to 255, so this sweep covers the whole range and not just the rows
    // above.
    const uint16_t code = X11Keys::virtualCode(uint8_t(k));
    // Keys without an entry share the one unknownKey value, which cannot lead back to a single
    // keycode, so they are left out.
    if (code != X11Keys::unknownKey) {
      EXPECT_EQ(X11Keys::keycode(code), uint8_t(k)) << k;
    }
  }
  EXPECT_EQ(X11Keys::virtualCode(8), X11Keys::unknownKey);
}

// In the table the chord and the primary flag change together: xterm and urxvt expect Shift+Insert
// and true, and the rows with a Ctrl chord expect false. Those two terminals insert the primary
// selection on Shift+Insert, so text placed only on the clipboard would not be what they paste.
TEST(X11PasteChord, FollowsTheApplicationsWindowClass) {
  struct Case {
    const char* instance;
    const char* windowClass;
    std::string chord;
    bool primary;
  };
  const Case cases[] = {
      {"qtarget", "qtarget", "Ctrl+V", false},
      {"gedit", "Gedit", "Ctrl+V", false},
      {"Navigator", "firefox-esr", "Ctrl+V", false},
      {"gnome-terminal-server", "Gnome-terminal", "Ctrl+Shift+V", false},
      {"konsole", "konsole", "Ctrl+Shift+V", false},
      {"kitty", "kitty", "Ctrl+Shift+V", false},
      {"Alacritty", "Alacritty", "Ctrl+Shift+V", false},
      {"tilix", "Tilix", "Ctrl+Shift+V", false},
      {"xfce4-terminal", "Xfce4-terminal", "Ctrl+Shift+V", false},
      {"terminator", "Terminator", "Ctrl+Shift+V", false},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", "Ctrl+Shift+V", false},
      {"xterm", "XTerm", "Shift+Insert", true},
      {"urxvt", "URxvt", "Shift+Insert", true},
  };
  for (const Case& c : cases) {
    // The chord is compared as text, so a failure prints key names.
    EXPECT_EQ(KeyNames::chord(X11KeyPoster::pasteChordFor(c.instance, c.windowClass)), c.chord) << c.instance;
    EXPECT_EQ(X11KeyPoster::pastesPrimary(c.instance, c.windowClass), c.primary) << c.instance;
  }
}

// Some rows need both names. The instance "Mail" does not say thunderbird, and "libreoffice" does
// not say which of its programs is running; the class does. The last row has no known id and
// expects the plain lower-case name, although its class is written "Qtarget".
TEST(X11ApplicationIds, MapWellKnownApplicationsToTheIdsTheStyleListsUse) {
  struct Case {
    const char* instance;
    const char* windowClass;
    const char* id;
  };
  const Case cases[] = {
      {"slack", "Slack", "com.tinyspeck.slackmacgap"},
      {"discord", "discord", "com.hnc.discord"},
      {"telegram-desktop", "TelegramDesktop", "org.telegram.desktop"},
      {"Mail", "thunderbird", "com.apple.mail"},
      {"evolution", "Evolution", "com.apple.mail"},
      {"code", "Code", "com.microsoft.vscode"},
      {"jetbrains-idea", "jetbrains-idea", "com.jetbrains"},
      {"obsidian", "obsidian", "md.obsidian"},
      {"libreoffice", "libreoffice-writer", "com.microsoft.word"},
      {"gedit", "Gedit", "com.apple.textedit"},
      {"gnome-text-editor", "Gnome-text-editor", "com.apple.textedit"},
      {"kate", "kate", "com.apple.textedit"},
      {"Navigator", "firefox-esr", "org.mozilla.firefox"},
      {"chromium", "Chromium", "org.chromium.chromium"},
      {"xterm", "XTerm", "com.apple.terminal"},
      {"kitty", "kitty", "com.apple.terminal"},
      {"qtarget", "Qtarget", "qtarget"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(X11Workspace::applicationId(c.instance, c.windowClass), c.id) << c.instance;
}

}  // namespace
}  // namespace qv
