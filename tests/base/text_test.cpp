#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs of bytes between ASCII white space; no byte above 0x7F separates,
// whatever the locale would say of it.
TEST(AsciiWhiteSpace, SplitsAtTheSixAsciiSpacesOnly) {
  using Runs = std::vector<std::string_view>;
  struct Case {
    std::string in;
    Runs runs;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"one", {"one"}},
      {"  S 1\t\t77\n", {"S", "1", "77"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
      {"x\xA0y \x85z", {"x\xA0y", "\x85z"}},  // no-break space, NEL as Latin-1 bytes
      {"x\xC2\xA0y", {"x\xC2\xA0y"}},         // no-break space in UTF-8
      {std::string("a\0b c", 5), {std::string_view("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split_ascii_white_space(c.in), c.runs) << c.in;
  EXPECT_EQ(text::trim_ascii_white_space("\v\xA0x\xA0\f"), "\xA0x\xA0");
}

// A parsed number as its value, or the error's name.
template <class T>
std::string shown(const std::expected<T, text::DecimalError>& r) {
  if (r) return std::to_string(*r);
  switch (r.error()) {
    case text::DecimalError::Empty: return "Empty";
    case text::DecimalError::BadDigit: return "BadDigit";
    case text::DecimalError::TooLarge: return "TooLarge";
    case text::DecimalError::TooSmall: return "TooSmall";
  }
  return "?";
}

// Each row: the text, what parse_decimal makes of it with the largest value
// 65535, and the same with a leading '+' allowed. A number is the value, a
// word the error.
TEST(Decimal, UnsignedDigitsOnlyWithinTheLargestValue) {
  struct Case {
    std::string in;
    std::string plain;
    std::string plus;
  };
  const Case cases[] = {
      {"0", "0", "0"},
      {"65535", "65535", "65535"},
      {"0000065535", "65535", "65535"},
      {"65536", "TooLarge", "TooLarge"},
      {"99999999999999999999999", "TooLarge", "TooLarge"},
      {"", "Empty", "Empty"},
      {"+", "BadDigit", "BadDigit"},
      {"+7", "BadDigit", "7"},
      {"++7", "BadDigit", "BadDigit"},
      {"-7", "BadDigit", "BadDigit"},
      {" 7", "BadDigit", "BadDigit"},
      {"7 ", "BadDigit", "BadDigit"},
      {"0x1f", "BadDigit", "BadDigit"},
      {"1e3", "BadDigit", "BadDigit"},
      {"\xD9\xA3", "BadDigit", "BadDigit"},  // ARABIC-INDIC DIGIT THREE
      {"7000000x", "TooLarge", "TooLarge"},  // the first fault from the left
      {"7x000000", "BadDigit", "BadDigit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(text::parse_decimal(c.in, {.max = 65535})), c.plain) << c.in;
    EXPECT_EQ(shown(text::parse_decimal(c.in, {.max = 65535, .plus = true})), c.plus) << c.in;
  }
  // The whole 64-bit range, and nothing beyond it.
  EXPECT_EQ(text::parse_decimal("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(text::parse_decimal("18446744073709551616").error(), text::DecimalError::TooLarge);
  EXPECT_EQ(text::parse_decimal("0", {.max = 0}), 0u);
  EXPECT_EQ(text::parse_decimal("9", {.max = 0}).error(), text::DecimalError::TooLarge);
}

TEST(Decimal, SignedWithinBothBounds) {
  struct Case {
    std::string in;
    std::string int32;  // [INT32_MIN, INT32_MAX], '+' allowed
    std::string int64;  // the whole 64-bit range, no '+'
  };
  const Case cases[] = {
      {"0", "0", "0"},
      {"-0", "0", "0"},
      {"+12", "12", "BadDigit"},
      {"-12", "-12", "-12"},
      {"2147483647", "2147483647", "2147483647"},
      {"2147483648", "TooLarge", "2147483648"},
      {"-2147483648", "-2147483648", "-2147483648"},
      {"-2147483649", "TooSmall", "-2147483649"},
      {"-9223372036854775808", "TooSmall", "-9223372036854775808"},
      {"-9223372036854775809", "TooSmall", "TooSmall"},
      {"9223372036854775808", "TooLarge", "TooLarge"},
      {"", "Empty", "Empty"},
      {"-", "BadDigit", "BadDigit"},
      {"+", "BadDigit", "BadDigit"},
      {"+-5", "BadDigit", "BadDigit"},
      {"--5", "BadDigit", "BadDigit"},
      {"-5x", "BadDigit", "BadDigit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(text::parse_signed_decimal(c.in, {INT32_MIN, INT32_MAX, /*plus=*/true})),
              c.int32)
        << c.in;
    EXPECT_EQ(shown(text::parse_signed_decimal(c.in)), c.int64) << c.in;
  }
  // A lower bound of 0 takes "-0" and nothing else below.
  EXPECT_EQ(text::parse_signed_decimal("-0", {0, 10}), 0);
  EXPECT_EQ(text::parse_signed_decimal("-1", {0, 10}).error(), text::DecimalError::TooSmall);
}

TEST(HeaderValue, RefusesControlBytesButTabAndDel) {
  struct Case {
    std::string in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Bearer abc.DEF-123_~+/=", true},
      {"a\tb", true},
      {" spaced ", true},
      {"caf\xC3\xA9 \x80\xFF", true},  // bytes above 0x7F pass
      {"a\r\nInjected: 1", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\x1F", false},
      {"\x7F", false},
      {"~\x7F", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_header_value(c.in), c.valid) << c.in;
}

}  // namespace
}  // namespace radu
