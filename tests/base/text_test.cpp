#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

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
  using digest::hex;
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

TEST(AsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(text::ascii_lowered("Content-LENGTH 09@[`{"), "content-length 09@[`{");
  // Bytes of UTF-8 text (and Latin-1 capitals) stay as they are.
  EXPECT_EQ(text::ascii_lowered("\xC3\x89T\xC9"), "\xC3\x89t\xC9");
}

TEST(AsciiCase, EqualityAndPrefixIgnoreOnlyAsciiCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Authorization", "authorization", true},
      {"LOCALHOST", "localhost", true},
      {"localhost", "localhost.", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by 0x20 but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(text::starts_with_ignoring_ascii_case("WSS://host", "wss://"));
  EXPECT_TRUE(text::starts_with_ignoring_ascii_case("wss://", "wss://"));
  EXPECT_FALSE(text::starts_with_ignoring_ascii_case("wss:/", "wss://"));
  EXPECT_FALSE(text::starts_with_ignoring_ascii_case("ws://host", "wss://"));
}

TEST(Hex, DigitValuesAndLowerHexText) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},   {'A', 10},
                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},   {':', -1},
                        {'@', -1}, {'`', -1}, {' ', -1}, {'\xC3', -1}};
  for (const auto& c : cases) EXPECT_EQ(text::hex_digit_value(c.c), c.value) << c.c;
  EXPECT_EQ(text::lower_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(text::lower_hex(""), "");
  std::string escaped = "x";
  text::append_percent_escape(escaped, 0xE9);
  text::append_percent_escape(escaped, 0x0A);
  EXPECT_EQ(escaped, "x%E9%0A");
}

TEST(Hex, DigestInHexAndStreamed) {
  EXPECT_EQ(digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  digest::Sha256Stream stream;
  stream.update("a");
  stream.update("");
  stream.update("bc");
  EXPECT_EQ(stream.finish_hex(), digest::sha256_hex("abc"));
  digest::Sha256 leading_zero{};
  leading_zero[0] = 0x0f;
  leading_zero[31] = 0xa0;
  EXPECT_EQ(digest::hex(leading_zero), "0f" + std::string(60, '0') + "a0");
}

// The two decodings in use differ on "+" and on a "%" that is not followed
// by two hexadecimal digits; each row gives both answers.
TEST(PercentDecoding, LenientAndStrictFormRules) {
  struct Case {
    std::string in;
    std::string lenient;
    std::optional<std::string> form;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"%41%62%7a%7A", "Abzz", "Abzz"},
      {"a+b", "a+b", "a b"},
      {"%2B+", "++", "+ "},
      {"%25", "%", "%"},
      {"%2", "%2", "%2"},  // too near the end: stays itself in both
      {"%", "%", "%"},
      {"ab%4", "ab%4", "ab%4"},
      {"%zz", "%zz", std::nullopt},  // not hexadecimal: kept, or refused
      {"%4g!", "%4g!", std::nullopt},
      {"%%41", "%A", std::nullopt},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%ff", "\xFF", "\xFF"},  // bytes, not checked as UTF-8 here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::percent_decode(c.in), c.lenient) << c.in;
    EXPECT_EQ(text::form_decode_strict(c.in), c.form) << c.in;
  }
}

TEST(Utf8WhiteSpace, FoundAnywhereInWellFormedCharacters) {
  struct Case {
    std::string in;
    bool has;
  };
  const Case cases[] = {
      {"", false},
      {"token", false},
      {"a b", true},
      {"a\tb", true},
      {"a\xC2\xA0", true},         // no-break space
      {"\xE3\x80\x80", true},      // ideographic space
      {"\xE2\x80\x8B", false},     // zero-width space is not White_Space
      {"\xC2", false},             // cut sequence, skipped
      {"\xFF\xE2\x80\xA8", true},  // invalid byte, then line separator
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::has_white_space(c.in), c.has) << c.in;
  EXPECT_TRUE(utf8::is_white_space(U'\u0085'));
  EXPECT_FALSE(utf8::is_white_space(U'\u200B'));
}

}  // namespace
}  // namespace radu
