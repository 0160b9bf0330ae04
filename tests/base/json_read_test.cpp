/*
 * Tests the JSON reader and checker: read() builds a Value tree, check() returns a RawValue that
 * walks the checked text in place, check_owned() keeps its own copy of that text, and parse() and
 * check_text() are tested here only for success and for their error. Most tests turn either
 * outcome into one string, "parsed: " plus to_text() of the tree or the rendered error with its
 * line and column, so that one loop can compare a whole table of inputs. The checker tests hold it
 * to the reader: it must accept the same inputs, fail with the same errors at the same positions,
 * build equal values and dump as the writer dumps the reader's tree.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_read.hpp"

#include "base/json_write.hpp"

namespace radu::json {
namespace {

// Folds success and failure into one comparable string, so a wrong acceptance shows up as "parsed:
// ..." next to the expected message instead of as a separate assertion.
std::string error_of(std::string_view text) {
  auto v = read(text);
  if (v) return "parsed: " + to_text(*v);
  return v.error().render();
}

struct TextCase {
  std::string input;
  std::string expected;  // to_text() of the tree, or the whole error message
};

TEST(JsonRead, AcceptsValuesAndKeepsThemExactly) {
  // Each expected text is how to_text() writes the tree back, so it shows what the reader kept.
  // Repeated keys stay in order, numbers with an exponent become doubles written with ".0",
  // "1e-400" underflows to 0.0 instead of failing, and the escaped slash comes back unescaped. An
  // escaped zero code point is written back as an escape.
  const TextCase cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {" \t\r\n[1, 2 ,3]\r\n\t ", "[1,2,3]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"{\"b\":1,\"a\":[true,null],\"b\":2}", "{\"b\":1,\"a\":[true,null],\"b\":2}"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-1", "-1"},
      {"1.5", "1.5"},
      {"1e2", "100.0"},
      {"2E-3", "0.002"},
      {"1e+2", "100.0"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", "\"\xC3\xA9\xF0\x9F\x98\x80\x7F\""},
  };
  // The input is streamed after a failure, so the failing row of the table can be identified.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), "parsed: " + c.expected) << c.input;
}

// The kind depends on sign and range. A plain non-negative integer that fits 64 bits is Uint, a
// negative one that fits is Int, and everything else is Double, including "-0" (to keep its sign
// bit) and "1.0" (it has a fraction part).
TEST(JsonRead, IntegersStayExactAndOthersBecomeDoubles) {
  auto max = read("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->kind(), Kind::Uint);
  EXPECT_EQ(max->as_uint(), std::numeric_limits<std::uint64_t>::max());

  auto min = read("-9223372036854775808");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->kind(), Kind::Int);
  EXPECT_EQ(min->as_int(), std::numeric_limits<std::int64_t>::min());

  // Beyond the integer ranges, and -0, the value is a double.
  auto above = read("18446744073709551616");
  ASSERT_TRUE(above);
  EXPECT_EQ(above->kind(), Kind::Double);
  EXPECT_EQ(above->as_double(), 18446744073709551616.0);

  auto below = read("-9223372036854775809");
  ASSERT_TRUE(below);
  EXPECT_EQ(below->kind(), Kind::Double);
  // One below the int64 minimum cannot be held as an integer; the nearest double is exactly -2^63,
  // so that is the expected value.
  EXPECT_EQ(below->as_double(), -9223372036854775808.0);

  auto negative_zero = read("-0");
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(negative_zero->kind(), Kind::Double);
  EXPECT_TRUE(std::signbit(negative_zero->as_double()));

  auto zero = read("0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->kind(), Kind::Uint);

  auto one = read("1.0");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind(), Kind::Double);
}

// Columns are 1-based and point at the offending character. When input runs out, the column is the
// last character read, so "" gives column 0 and three spaces give column 3. A vertical tab is not
// whitespace, so "1" followed by it is trailing text at column 2.
TEST(JsonRead, RefusesWithMessageAndPosition) {
  const TextCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"1\x0b", "trailing characters at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // A raw newline inside a string already counts as the start of line 2.
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"ab\xE2\x82\"", "invalid UTF-8 at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 2"},
      // Syntax errors later in the string come before a bad byte.
      {"\"\xFF\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1,\n2,\n3 x]", "expected `,` or `]` at line 3 column 3"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"[\r\n1 x]", "expected `,` or `]` at line 2 column 3"},
      {"{\"a\":1}\n\nx", "trailing characters at line 3 column 1"},
  };
  // Rows compare the whole message, so both the wording and the position are pinned down.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.expected) << c.input;
}

// The message, line and column are also fields of their own. In the second line of the input, the
// two spaces, the quoted key, the colon, a space, "[", "1" and "," take columns 1 to 10, so the
// "]" is at column 11.
TEST(JsonRead, ErrorPositionIsAvailableApart) {
  auto v = read("{\n  \"a\": [1,]\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "trailing comma");
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 11u);

  // parse() reports the same error object as read(), rendered the same way.
  auto r = parse("[1,]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "trailing comma at line 1 column 4");
}

TEST(JsonRead, NestingIsLimited) {
  // Builds depth opening brackets followed by as many closing ones, so the nesting reaches exactly
  // depth levels.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read(nested(kMaxDepth)));
  // The error falls on the first bracket past the limit: bracket kMaxDepth + 1 sits at column 129.
  EXPECT_EQ(error_of(nested(kMaxDepth + 1)), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // Each "{\"a\":" is 5 characters, so the opening brace past the limit starts at 128 * 5 + 1 =
  // 641. With no closing braces, the limit is hit before the input runs out.
  for (std::size_t i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 641");

  // Deep input is refused at the limit, never recursed into.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  // 8 << 20 is 8 MiB of brackets. The column stays at 129 whatever the length, so reading stops at
  // the limit and never reaches the end of the input.
  EXPECT_EQ(error_of(std::string(8 << 20, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonRead, LargeStringsAreReadWhole) {
  std::string command(8 << 20, 'x');
  // Every 4096th byte gets a different letter, so a string that was dropped or repeated in blocks
  // would not compare equal.
  for (std::size_t i = 0; i < command.size(); i += 4096) command[i] = 'a' + (i / 4096) % 26;
  // Two bytes are replaced by a two-byte sequence, so the size stays the same and the string now
  // holds a multi-byte character along with the escaped newline added below.
  command.replace(100, 2, "\xC3\xA9");
  std::string frame = "{\"op\":\"start\",\"command\":\"" + command + "\\n\"}";
  auto v = read(frame);
  ASSERT_TRUE(v) << v.error().render();
  const Value* c = v->find("command");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->as_string(), command + "\n");
}

// The tree keeps every member and its order. find() answers with the last member of that name, and
// conversion to nlohmann::json keeps only the last repeat, with keys in that library's sorted
// order.
TEST(JsonRead, ObjectsKeepOrderAndRepeatsUntilConverted) {
  auto v = read("{\"z\":1,\"a\":2,\"z\":3}");
  ASSERT_TRUE(v);
  const Object& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "z");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "z");
  EXPECT_EQ(v->find("z")->as_uint(), 3u);
  EXPECT_EQ(v->find("missing"), nullptr);

  nlohmann::json j = to_nlohmann(*v);
  EXPECT_EQ(j.dump(), "{\"a\":2,\"z\":3}");
}

// The conversion maps Uint to unsigned and Int to signed integers, so neither 64-bit extreme loses
// a bit through a double.
TEST(JsonRead, ConversionKeepsNumberKinds) {
  auto v = read("[18446744073709551615,-9223372036854775808,-1,0,2.5,\"s\",null,false]");
  ASSERT_TRUE(v);
  nlohmann::json j = to_nlohmann(*v);
  EXPECT_TRUE(j[0].is_number_unsigned());
  EXPECT_EQ(j[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(j[1].is_number_integer() && !j[1].is_number_unsigned());
  EXPECT_EQ(j[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(j[2].get<std::int64_t>(), -1);
  EXPECT_TRUE(j[3].is_number_unsigned());
  EXPECT_TRUE(j[4].is_number_float());
  EXPECT_EQ(j[5], "s");
  EXPECT_TRUE(j[6].is_null());
  EXPECT_EQ(j[7], false);
  // A non-negative signed value converts to unsigned as well.
  EXPECT_TRUE(to_nlohmann(Value(std::int64_t{5})).is_number_unsigned());
}

// read_prefix() sets end to the offset just past the value and ignores what follows. Two spaces
// plus the 7-character object give 9; "12x" stops at the 'x', offset 2.
TEST(JsonRead, PrefixStopsAfterTheValue) {
  std::size_t end = 0;
  auto v = read_prefix("  {\"a\":1}\n{\"b\":2}", end);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), "{\"a\":1}");
  EXPECT_EQ(end, 9u);

  v = read_prefix("12x", end);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_uint(), 12u);
  EXPECT_EQ(end, 2u);

  // A broken prefix fails as read() would, with the same message and position.
  EXPECT_EQ(read_prefix("[1,", end).error().render(),
            "EOF while parsing a value at line 1 column 3");
}

// What check() makes of a text, in the terms of error_of(): the value's
// tree built from the checked text, or the error.
TEST(JsonRead, ACallerMayAskForLessNesting) {
  // The session API accepts bodies nested 127 levels and refuses 128.
  constexpr std::size_t kBody = 127;
  // Builds arrays nested depth levels, the same shape as in NestingIsLimited.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Builds objects nested depth levels around a 1. Each level adds 5 characters before its value,
  // so the brace past a limit of 127 starts at 127 * 5 + 1 = 636.
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
  };
  // Arrays and objects count alike, empty innermost containers included.
  std::string mixed;
  // Even levels are 5-character objects and odd levels 1-character arrays: 64 objects and 63
  // arrays take 383 characters, so the innermost "{}" is level 128 at column 384. A limit of 127
  // refuses it there, and a limit of 128 accepts the text.
  for (std::size_t i = 0; i < kBody; ++i) mixed += i % 2 ? "[" : "{\"k\":";
  mixed += "{}";
  // Closes in reverse order, so each level gets the bracket that matches what it opened.
  for (std::size_t i = kBody; i-- > 0;) mixed += i % 2 ? "]" : "}";

  struct Case {
    std::string text;
    std::size_t max_depth;
    std::string expected;  // "ok" or the error
  };
  // Scalars take no level, so "7" passes with a limit of 0 while "[]" is refused at its first
  // bracket. In "[1, [2]]" with a limit of 1, the inner bracket at column 5 is the one refused.
  const Case cases[] = {
      {arrays(kBody), kBody, "ok"},
      {arrays(kBody + 1), kBody, "recursion limit exceeded at line 1 column 128"},
      {objects(kBody), kBody, "ok"},
      {objects(kBody + 1), kBody, "recursion limit exceeded at line 1 column 636"},
      {mixed, kBody + 1, "ok"},
      {mixed, kBody, "recursion limit exceeded at line 1 column 384"},
      {"[1, [2]]", 1, "recursion limit exceeded at line 1 column 5"},
      {"[]", 0, "recursion limit exceeded at line 1 column 1"},
      {"7", 0, "ok"},
      // More than kMaxDepth cannot be asked for: it counts as kMaxDepth.
      {arrays(kMaxDepth), 1000, "ok"},
      {arrays(kMaxDepth + 1), 1000, "recursion limit exceeded at line 1 column 129"},
  };
  // All four entry points get the same limit and must agree. On success, the tree built from the
  // checked text must write out exactly as read()'s tree does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 24) + " with max_depth " + std::to_string(c.max_depth));
    auto tree = read(c.text, c.max_depth);
    auto text = check(c.text, c.max_depth);
    auto parsed = parse(c.text, c.max_depth);
    auto checked = check_text(c.text, c.max_depth);
    if (c.expected == "ok") {
      ASSERT_TRUE(tree) << tree.error().render();
      ASSERT_TRUE(text) << text.error().render();
      EXPECT_TRUE(parsed && checked);
      EXPECT_EQ(to_text(text->value()), to_text(*tree));
    } else {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().render(), c.expected);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().render(), c.expected);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().render(), c.expected);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().render(), c.expected);
    }
  }
}

// The counterpart of error_of() through check(), building the value from the checked text, so the
// two strings can be compared directly.
std::string checked_of(std::string_view text) {
  auto v = check(text);
  if (v) return "parsed: " + to_text(v->value());
  return v.error().render();
}

// Inputs from both earlier tables, accepted and refused, including the depth limit and the 8 MiB
// run of brackets. Whole strings are compared, so the checker must agree with the reader on the
// message and position as well as on acceptance.
TEST(JsonCheck, AcceptsAndRefusesExactlyAsTheReader) {
  const std::string inputs[] = {
      "null", " \t[1, 2 ,3]\r\n", "{\"b\":1,\"a\":[true,null],\"b\":2}", "-0", "1e-400",
      "123456789012345678901234567890", "\"\\ud83d\\ude00\\n\\u0000\"", "[[],{},[{}]]",
      // Refused, each at its place.
      "", "   ", "1 2", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "\"a\x01\"", "\"\\ud800\\u0041\"",
      "\"\xFF\x01\"", "01", "1e400", "trux", "[\r\n1 x]", "{\"a\":1}\n\nx",
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), std::string(8 << 20, '[')};
  for (const auto& input : inputs)
    EXPECT_EQ(checked_of(input), error_of(input)) << input.substr(0, 40);
}

// text() drops whitespace outside the value but keeps the spacing inside it. check_text() fails
// exactly as the reader does.
TEST(JsonCheck, TheValueIsItsTextWithoutSurroundingSpace) {
  auto v = check(" \r\n{\"a\" : [1, 2]}\t\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "{\"a\" : [1, 2]}");
  EXPECT_TRUE(v->is_object());
  EXPECT_EQ(check_text("[1,").error().render(), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonCheck, WalksElementsAndMembersWithoutATree) {
  const std::string text =
      R"({"s":"q\"\\\u00e9]}","n":-1.5e3,"a":[[],{"k":"]"},"x",null,true],"s":{"\u0069d":[1]}})";
  auto v = check(text);
  ASSERT_TRUE(v);
  std::vector<std::string> keys, values;
  RawValue::Members members(*v);
  std::string key;
  // next() returns false once the members are used up; the key and value are overwritten on each
  // call.
  for (RawValue value; members.next(key, value);) {
    keys.push_back(key);
    values.push_back(std::string(value.text()));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "n", "a", "s"}));
  EXPECT_EQ(values,
            (std::vector<std::string>{R"("q\"\\\u00e9]}")", "-1.5e3",
                                      R"([[],{"k":"]"},"x",null,true])", R"({"\u0069d":[1]})"}));

  // size() counts the top-level elements only: the nested array and object each count as one.
  auto array = check(values[2]);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->size(), 5u);
  std::vector<std::string> kinds;
  RawValue::Elements elements(*array);
  for (RawValue item; elements.next(item);) kinds.push_back(to_text(item.shallow()));
  // Containers come out empty: enough to name what was found.
  EXPECT_EQ(kinds, (std::vector<std::string>{"[]", "{}", "\"x\"", "null", "true"}));

  std::string unescaped;
  check(values[0])->string(unescaped);
  EXPECT_EQ(unescaped, "q\"\\\xC3\xA9]}");
  RawValue::Members inner(*check(values[3]));
  RawValue id;
  ASSERT_TRUE(inner.next(key, id));
  EXPECT_EQ(key, "id");
}

TEST(JsonCheck, BuildsTheSameValuesAsTheReader) {
  const std::string text =
      "{\"z\":[18446744073709551615,-9223372036854775808,-1,0,2.5,\"s\",null,false],"
      "\"a\":{\"k\":1,\"k\":{\"deep\":[[]]}},\"z\":[1e20,-0]}";
  auto tree = read(text);
  auto raw = check(text);
  ASSERT_TRUE(tree && raw);
  EXPECT_EQ(raw->value(), *tree);
  const nlohmann::json built = raw->to_nlohmann();
  EXPECT_EQ(built, to_nlohmann(*tree));
  EXPECT_EQ(built.dump(), "{\"a\":{\"k\":{\"deep\":[[]]}},\"z\":[1e+20,-0.0]}");
  EXPECT_TRUE(check("[0]")->to_nlohmann()[0].is_number_unsigned());
  EXPECT_TRUE(check("[-2]")->to_nlohmann()[0].is_number_integer());
}

// find_each() scans the top level once and keeps the last member of each name. Names inside nested
// values, such as the "a" within "b" and within the last "a", are not matched. A name that never
// appears leaves its slot empty.
TEST(JsonCheck, FindsSeveralMembersInOneWalkLastOfEachName) {
  const std::string text =
      R"({"a":1,"b":{"a":[2]},"\u0061":"x","c":null,"a":[3,{"a":4}],"d":true})";
  auto v = check(text);
  ASSERT_TRUE(v);
  constexpr std::string_view keys[] = {"a", "c", "missing", "b"};
  std::optional<RawValue> found[std::size(keys)];
  v->find_each(keys, found);
  ASSERT_TRUE(found[0] && found[1] && found[3]);
  EXPECT_EQ(found[0]->text(), R"([3,{"a":4}])");
  EXPECT_EQ(found[0]->text(), v->find("a")->text());
  EXPECT_TRUE(found[1]->is_null());
  EXPECT_FALSE(found[2]);
  EXPECT_EQ(found[3]->text(), R"({"a":[2]})");

  // Anything but an object finds nothing, and what the slots held is gone.
  check("[{\"a\":1}]")->find_each(keys, found);
  for (const auto& slot : found) EXPECT_FALSE(slot);
}

TEST(JsonCheck, AWalkStepsIntoMembersAndGoesOnAfterThem) {
  const std::string text =
      R"({"a":{"x":1,"y\u0021":{"z":[2]},"w":"}"} , "b":[{"c":3}],"c":{"k":"v"},"d":{"e":1,"f":2},)"
      R"("g":"end"})";
  auto v = check(text);
  ASSERT_TRUE(v);
  std::vector<std::string> seen;
  RawValue::Members top(*v);
  std::string scratch;
  for (std::string_view key; top.next_key(key, scratch);) {
    const std::string name(key);
    if (name == "a" || name == "b") {
      // Stepped into (an object), or stepping into a non-object: no members.
      RawValue::Members inner(top);
      std::string inner_scratch;
      for (std::string_view k; inner.next_key(k, inner_scratch);) {
        seen.push_back(name + "." + std::string(k));
        if (k == "y!") seen.push_back(std::string(inner.value().text()));
      }
      seen.push_back(name + "=" + std::string(top.value().text()));
    } else if (name == "d") {
      // Left after its first member: the outer walk skips the rest.
      RawValue::Members inner(top);
      std::string inner_scratch;
      std::string_view k;
      ASSERT_TRUE(inner.next_key(k, inner_scratch));
      seen.push_back(name + "." + std::string(k));
    } else if (name == "g") {
      seen.push_back(name + "=" + std::string(top.value().text()));
    } else {
      seen.push_back(name);  // not taken: the next call skips it
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.x", "a.y!", R"({"z":[2]})", "a.w",
                                            R"(a={"x":1,"y\u0021":{"z":[2]},"w":"}"})",
                                            R"(b=[{"c":3}])", "c", "d.e", R"(g="end")"}));
}

// unescaped() returns a view into the document when the string has no escapes and leaves scratch
// alone. Otherwise it writes the decoded text into scratch. An empty string yields an empty view.
TEST(JsonCheck, StringTextIsAViewUnlessItHoldsAnEscape) {
  const std::string text = R"(["plain é text","q\"\\\u00e9\ud83d\ude00\n",""])";
  auto v = check(text);
  ASSERT_TRUE(v);
  RawValue::Elements elements(*v);
  RawValue plain, escaped, empty;
  ASSERT_TRUE(elements.next(plain) && elements.next(escaped) && elements.next(empty));

  std::string scratch = "untouched";
  const std::string_view view = plain.unescaped(scratch);
  EXPECT_EQ(view, "plain \xC3\xA9 text");
  EXPECT_GT(view.data(), text.data());  // a view into the document
  EXPECT_LT(view.data(), text.data() + text.size());
  EXPECT_EQ(scratch, "untouched");
  EXPECT_EQ(escaped.unescaped(scratch), "q\"\\\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(empty.unescaped(scratch), "");
}

// check_owned() holds its own copy of the text, so the value and what it finds stay valid after
// the result is moved. It takes the same depth limit as check().
TEST(JsonCheck, OwnedTextOutlivesAMove) {
  auto owned = check_owned(" {\"k\":[1,2]} ");
  ASSERT_TRUE(owned);
  OwnedValue moved = std::move(*owned);
  EXPECT_EQ(moved.value.text(), R"({"k":[1,2]})");
  EXPECT_EQ(moved.value.find("k")->size(), 2u);
  // Errors and the depth limit are check()'s.
  EXPECT_EQ(check_owned("[1,").error().render(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(check_owned("[[1]]", 1).error().render(),
            "recursion limit exceeded at line 1 column 2");
}

// The checked text written as the writer writes the tree built from it:
// keys in byte order, the last of repeated keys, numbers and strings in the
// writer's form.
TEST(JsonCheck, DumpsAsTheWriterDumpsItsTree) {
  // The cases cover repeated keys, keys that differ only in case or byte form, the empty key,
  // escapes, and number forms that the writer rewrites. Surrounding whitespace is also included.
  const std::string texts[] = {
      "{\"z\":[18446744073709551615,-9223372036854775808,-1,0,2.5,\"s\",null,false],"
      "\"a\":{\"k\":1,\"k\":{\"deep\":[[]]}},\"z\":[1e20,-0]}",
      R"({"b":1,"B":2,"\u00e9":3,"e\u0301":4,"":5,"a\/b":"\u0041\n\u001f\"\\"})",
      "[1.0,1E2,-1.5e-7,123456789012345678901234567890,0.1,[],{},true]",
      "  \"caf\xC3\xA9 \\ud83d\\ude00\"  ",
      "null",
      R"({"k":{"x":1},"k":[2]})",
  };
  for (const std::string& text : texts) {
    auto raw = check(text);
    ASSERT_TRUE(raw) << text;
    // append_dump() must append to what the string already holds, so the prefix has to survive.
    // The result must equal the writer's dump of the built value.
    std::string dumped = "prefix:";
    raw->append_dump(dumped);
    EXPECT_EQ(dumped, "prefix:" + dump(raw->to_nlohmann())) << text;
  }
}

}  // namespace
}  // namespace radu::json
