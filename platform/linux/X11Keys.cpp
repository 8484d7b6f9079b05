#include "platform/linux/X11Keys.h"

#include <array>
#include <utility>

namespace qv::X11Keys {

namespace {

// X keycode → virtual code, for the keys of a PC keyboard (ANSI positions; the ISO key beside the
// left Shift is the ISO section key).
constexpr std::pair<uint8_t, uint16_t> table[] = {
    {9, 53},  // Escape
    {10, 18},   {11, 19},   {12, 20},   {13, 21},   {14, 23},   {15, 22},   {16, 26},
    {17, 28},   {18, 25},   {19, 29},  // 1 … 0
    {20, 27},   {21, 24},              // minus, equal
    {22, 51},                          // BackSpace
    {23, 48},                          // Tab
    {24, 12},   {25, 13},   {26, 14},   {27, 15},   {28, 17},   {29, 16},   {30, 32},
    {31, 34},   {32, 31},   {33, 35},  // q … p
    {34, 33},   {35, 30},              // brackets
    {36, 36},                          // Return
    {37, 59},                          // Control_L
    {38, 0},    {39, 1},    {40, 2},    {41, 3},    {42, 5},    {43, 4},    {44, 38},
    {45, 40},   {46, 37},              // a … l
    {47, 41},   {48, 39},   {49, 50},  // semicolon, apostrophe, grave
    {50, 56},                          // Shift_L
    {51, 42},                          // backslash
    {52, 6},    {53, 7},    {54, 8},    {55, 9},    {56, 11},   {57, 45},   {58, 46},  // z … m
    {59, 43},   {60, 47},   {61, 44},                                                  // comma, period, slash
    {62, 60},                                                                          // Shift_R
    {63, 67},                                                                          // KP_Multiply
    {64, 58},                                                                          // Alt_L
    {65, 49},                                                                          // space
    {66, 57},                                                                          // Caps_Lock
    {67, 122},  {68, 120},  {69, 99},   {70, 118},  {71, 96},   {72, 97},   {73, 98},
    {74, 100},  {75, 101},  {76, 109},  // F1 … F10
    {79, 89},   {80, 91},   {81, 92},   {82, 78},   {83, 86},   {84, 87},   {85, 88},
    {86, 69},   {87, 83},   {88, 84},   {89, 85},   {90, 82},   {91, 65},  // keypad
    {94, 10},                                                              // the ISO key
    {95, 103},  {96, 111},                                                 // F11, F12
    {104, 76},                                                             // KP_Enter
    {105, 62},                                                             // Control_R
    {106, 75},                                                             // KP_Divide
    {108, 61},                                                             // Alt_R / AltGr
    {110, 115}, {111, 126}, {112, 116}, {113, 123}, {114, 124}, {115, 119}, {116, 125},
    {117, 121}, {118, 114},             // Insert, where the Help key sits
    {119, 117},                         // Delete
    {121, 74},  {122, 73},  {123, 72},  // mute, volume down, volume up
    {125, 81},                          // KP_Equal
    {133, 55},                          // Super_L
    {134, 54},                          // Super_R
    {135, 63},                          // Menu, standing in for Fn
    {191, 105}, {192, 107}, {193, 113}, {194, 106}, {195, 64},  {196, 79},  {197, 80},
    {198, 90},  // F13 … F20
};

constexpr std::array<uint16_t, 256> forward() {
  std::array<uint16_t, 256> out{};
  for (auto& v : out) v = unknownKey;
  for (auto [x, v] : table) out[x] = v;
  return out;
}

constexpr std::array<uint16_t, 256> byKeycode = forward();

}  // namespace

uint16_t virtualCode(uint8_t keycode) { return byKeycode[keycode]; }

std::optional<uint8_t> keycode(uint16_t virtualCode) {
  for (auto [x, v] : table) {
    if (v == virtualCode) return x;
  }
  return std::nullopt;
}

uint64_t modifierFlags(uint8_t keycode) {
  switch (keycode) {
    case 108:
      return optionFlag | 0x40;
    case 64:
      return optionFlag | 0x20;
    case 134:
      return commandFlag | 0x10;
    case 133:
      return commandFlag | 0x08;
    case 37:
    case 105:
      return controlFlag;
    case 50:
    case 62:
      return shiftFlag;
    case 135:
      return fnFlag;
    default:
      return 0;
  }
}

bool isModifier(uint8_t keycode) { return keycode == 66 || modifierFlags(keycode) != 0; }

}  // namespace qv::X11Keys
