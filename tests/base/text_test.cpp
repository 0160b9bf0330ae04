#include <gtest/gtest.h>

#include <string>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "support/digest.hpp"

namespace radu {
namespace {

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  token\n", "token"},
      {"a b", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},          // NEL, no-break space
      {"\xE1\x9A\x80x\xE3\x80\x80", "x"},  // ogham space mark, ideographic space
      {"\xE2\x80\x80\xE2\x80\x8A"
       "x\xE2\x80\xA8\xE2\x80\xA9",
       "x"},                               // en quad, hair space, line/para sep
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},  // narrow no-break space, medium math space
      {"\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},       // zero-width space is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // nor is the byte-order mark
      {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.in), c.out) << c.in;
}

TEST(Utf8Cut, EndsOnACharacterBoundaryWithinTheLimit) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: 1+2+3+4 bytes
  struct Case {
    std::size_t max;
    std::size_t length;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 10}};
  for (const auto& c : cases)
    EXPECT_EQ(utf8::cut_at_boundary(text, c.max).size(), c.length) << c.max;
}

TEST(Digest, Sha256OfKnownTexts) {
  using test_support::hex;
  EXPECT_EQ(hex(digest::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(digest::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The thread's context is reused: nothing of the previous digest remains.
  EXPECT_EQ(hex(digest::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, ConstantTimeEqualityComparesSizeAndBytes) {
  EXPECT_TRUE(digest::equal_constant_time("", ""));
  EXPECT_TRUE(digest::equal_constant_time("secret", "secret"));
  EXPECT_FALSE(digest::equal_constant_time("secret", "secreT"));
  EXPECT_FALSE(digest::equal_constant_time("secret", "secret "));
  EXPECT_FALSE(digest::equal_constant_time("", "x"));
}

}  // namespace
}  // namespace radu
