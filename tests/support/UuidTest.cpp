/*
 * Checks that random identifiers have the version 4 layout and vary in all their free bits, that
 * parsing takes just the 36-character dashed form in either letter case, and that ordering and
 * hashing work in standard containers. Text and bytes are checked against each other: `string`
 * writes upper case, and `parse` must turn that back into an equal value.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/Uuid.h"

namespace qv {
namespace {

// Lower case is left out on purpose, since `string` must write upper case even though `parse`
// reads both.
bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

TEST(Uuid, RandomHasCanonicalVersion4Form) {
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::random();
    const std::string s = id.string();
    // Stops the test on a wrong length, because the checks below index fixed positions.
    ASSERT_EQ(s.size(), 36u);
    for (size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-') << s;
      } else {
        EXPECT_TRUE(isUpperHex(s[k])) << s;
      }
    }
    // Bytes 0 to 5 take twelve digits and two dashes come before this group, so index 14 is the
    // high half of byte 6, the version.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80) << s;  // variant 10xx
    // Index 19 is the high half of byte 8. Its top two bits are fixed at 10, which leaves 1000 to
    // 1011, the digits 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(s[19]), std::string::npos) << s;
  }
}

TEST(Uuid, RandomDrawsAreUnique) {
  std::set<Uuid> seen;
  // `insert` reports false for an equal element, so a repeated draw fails here.
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(seen.insert(Uuid::random()).second);
  // The 122 random bits should all vary: no bit outside version/variant stuck across draws.
  std::array<uint8_t, 16> ored{}, anded;
  // The AND starts from all ones and the OR from all zeros, so the first draw passes into both
  // unchanged.
  anded.fill(0xFF);
  for (const Uuid& id : seen) {
    for (size_t k = 0; k < 16; ++k) {
      ored[k] |= id.bytes()[k];
      anded[k] &= id.bytes()[k];
    }
  }
  std::array<uint8_t, 16> expectOr, expectAnd{};
  expectOr.fill(0xFF);
  // Byte 6 has the form 0100xxxx: over many draws its OR reaches 0x4F and its AND falls to 0x40.
  // Byte 8 is 10xxxxxx, which gives 0xBF and 0x80 in the same way.
  expectOr[6] = 0x4F;
  expectOr[8] = 0xBF;
  expectAnd[6] = 0x40;
  expectAnd[8] = 0x80;
  EXPECT_EQ(ored, expectOr);
  EXPECT_EQ(anded, expectAnd);
}

TEST(Uuid, ParseAcceptsEitherCaseAndRoundTrips) {
  const auto lower = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->bytes(), (std::array<uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                     0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(lower->string(), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"), lower);
  EXPECT_EQ(Uuid::parse("00112233-4455-6677-8899-AabBccDdEeFf"), lower);

  const Uuid id = Uuid::random();
  EXPECT_EQ(Uuid::parse(id.string()), id);
  // Stored identifiers of other versions, and the nil one, are still identifiers.
  EXPECT_TRUE(Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
  const auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->isNil());
  EXPECT_EQ(*nil, Uuid());
  EXPECT_FALSE(id.isNil());
}

TEST(Uuid, ParseRejectsMalformed) {
  // Several rows keep the right length of 36, so a length check alone cannot reject them: the
  // moved dash, the leading "+", the two-byte character at the end, and the embedded NUL, which
  // survives thanks to the explicit length.
  for (const std::string& bad : std::vector<std::string>{
           "",
           "00112233-4455-6677-8899-AABBCCDDEEF",    // one digit short
           "00112233-4455-6677-8899-AABBCCDDEEFF0",  // one digit long
           "00112233445566778899AABBCCDDEEFF",       // no dashes
           "0011223-34455-6677-8899-AABBCCDDEEFF",   // dash moved
           "00112233-4455-6677-8899_AABBCCDDEEFF",   // wrong separator
           "00112233-4455-6677-8899-AABBCCDDEEFG",   // not hex
           "{00112233-4455-6677-8899-AABBCCDDEEFF}",
           " 00112233-4455-6677-8899-AABBCCDDEEFF",
           "00112233-4455-6677-8899-AABBCCDDEEFF ",
           "urn:uuid:00112233-4455-6677-8899-AABBCCDDEEFF",
           "+0112233-4455-6677-8899-AABBCCDDEEFF",
           "00112233-4455-6677-8899-AABBCCDDEE\xC3\xA9",
           std::string("00112233-4455-6677-8899-AABBCCDDEE\0F", 36),
       }) {
    EXPECT_FALSE(Uuid::parse(bad)) << testing::PrintToString(bad);
  }
}

TEST(Uuid, OrderingAndHashing) {
  const auto a = Uuid::parse("00000000-0000-0000-0000-0000000000FF");
  const auto b = Uuid::parse("00000000-0000-0000-0000-000000000100");
  const auto c = Uuid::parse("10000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(a && b && c);
  // The bytes must compare from the first to the last: 0xFF in the last byte is still less than
  // 0x01 in the one before it.
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c);
  // `*a` is given twice, and equal values must hash alike for the set to keep three.
  std::unordered_set<Uuid> set{*a, *b, *c, *a};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(*b));
}

}  // namespace
}  // namespace qv
