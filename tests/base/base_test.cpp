/*
 * Tests for the base helpers: how errors render and chain their causes, how TRY propagates a
 * failure, UTF-8 checking and lossy repair, compact JSON output, JSON log lines and their level
 * filter, path joining and splitting, and filling buffers with random bytes. Each test compares
 * exact output text, so any change in rendering shows up as a string mismatch. The log test
 * installs a process-wide sink and removes it before asserting, so no later test sees a capturing
 * sink.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace radu {
namespace {

TEST(Error, OsErrorTextCarriesTheNumber) {
  // The rendered text is the OS message followed by the errno value; on Linux EACCES is 13 and
  // ENOENT is 2.
  EXPECT_EQ(Error::os(EACCES).render(), "Permission denied (os error 13)");
  EXPECT_EQ(Error::os(ENOENT).render(), "No such file or directory (os error 2)");
  EXPECT_TRUE(Error::os(ENOENT).is_os(ENOENT));
}

TEST(Error, ContextChainsCausesOutermostFirst) {
  // Each context() call makes the current error the cause of a new message, so the last call added
  // is the outermost.
  Error e = Error::os(ENOENT).context("serve unavailable at /s").context("outer");
  EXPECT_EQ(e.message(), "outer");
  // render() joins the whole chain with ": " from the outermost message down to the OS cause,
  // while message() gives only the outermost text and kind() stays Os through the added contexts.
  EXPECT_EQ(e.render(), "outer: serve unavailable at /s: No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::Os);
}

// Halves an even value; for an odd one, the text given to fail becomes the rendered error.
Result<int> half(int v) {
  if (v % 2) return fail("odd");
  return v / 2;
}
// TRY yields the inner value or returns its error from quarter at once. 8 gives 4 and then 2,
// while 6 gives 3 and the outer half(3) fails with "odd".
Result<int> quarter(int v) { return half(TRY(half(v))); }

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().render(), "odd");
}

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x80", false, "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  // The number of replacements differs by case: a truncated sequence gets one in all, while the
  // surrogate and overlong cases get one per byte.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, CountsAndCutsByCharacters) {
  // Four characters in seven bytes: one, two, three and one byte long.
  std::string text = "a\xC3\xA9\xE2\x80\xA6z";  // a é … z
  EXPECT_EQ(utf8::count_chars(text), 4u);
  // first_chars cuts only at character boundaries, and asking for more characters than exist
  // returns the whole text.
  EXPECT_EQ(utf8::first_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::first_chars(text, 3), "a\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(utf8::first_chars(text, 10), text);
}

TEST(JsonWrite, CompactSortedAndEscaped) {
  nlohmann::json v = {{"b", 1}, {"a", {true, nullptr, "x\"\\\n\r\t\b\f\x01\xC3\xA9"}}};
  EXPECT_EQ(json::dump(v), R"({"a":[true,null,"x\"\\\n\r\t\b\f\u0001é"],"b":1})");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  // dump keeps the object's own key order, and ordered_json keeps insertion order, so "z" stays
  // first.
  EXPECT_EQ(json::dump(o), R"({"z":1,"a":2})");
}

TEST(JsonWrite, NumbersInShortestForm) {
  struct Case {
    nlohmann::json v;
    const char* text;
  } cases[] = {
      {nlohmann::json(18446744073709551615ull), "18446744073709551615"},
      {nlohmann::json(-9223372036854775807ll - 1), "-9223372036854775808"},
      {nlohmann::json(1e20), "1e20"},
      {nlohmann::json(0.1), "0.1"},
      {nlohmann::json(100.0), "100.0"},
      {nlohmann::json(2.5), "2.5"},
      {nlohmann::json(-1.5e-7), "-1.5e-7"},
      {nlohmann::json(0.0001), "0.0001"},
      {nlohmann::json(1.2345678901234568e20), "1.2345678901234568e20"},
  };
  // Integers print in full at both 64-bit limits. A double prints with the fewest digits that read
  // back to it, keeps ".0" when it is integral, and uses an exponent with no "+" or leading zeros
  // for large or tiny magnitudes.
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.v), c.text);
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  // Bad bytes are replaced rather than making the dump fail.
  EXPECT_EQ(json::dump(nlohmann::json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Log, LineKeysInOrderWithMicroseconds) {
  using namespace std::chrono;
  // The fraction of a second is included so the line must show all six microsecond digits.
  auto when = system_clock::time_point(seconds(1767323045) + microseconds(123456));
  std::string line = log::format_line(when, log::Level::Warn, log::target::ring,
                                      "ring delivery exhausted", {{"task_id", "t1"}});
  // The keys keep a fixed order rather than a sorted one: timestamp, level, fields with message
  // first, then target.
  EXPECT_EQ(
      line,
      R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"WARN","fields":{"message":"ring delivery exhausted","task_id":"t1"},"target":"tandor_radu::ring"})");
}

TEST(Log, OnlyInfoAndAboveAreWritten) {
  std::vector<std::string> lines;
  // The lambda holds the local vector by reference, so the sink must not outlive this test.
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  // Debug is below the threshold and is dropped.
  log::write(log::Level::Debug, log::target::runtime, "hidden");
  log::info(log::target::runtime, "shown");
  log::error(log::target::runtime, "also shown");
  // The sink is cleared before the ASSERT below, since a failing ASSERT returns at once and would
  // leave the sink pointing at a dead vector.
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"INFO")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"ERROR")"), std::string::npos);
}

TEST(Path, JoinAndSplit) {
  EXPECT_EQ(path::join("/h", "run/x.sock"), "/h/run/x.sock");
  EXPECT_EQ(path::join("/h/", "tasks"), "/h/tasks");
  EXPECT_EQ(path::join("rel", "tasks"), "rel/tasks");
  // An absolute second part replaces the first, as with std::filesystem's operator/.
  EXPECT_EQ(path::join("/h", "/abs"), "/abs");
  EXPECT_EQ(path::file_name("/a/b.log"), "b.log");
  EXPECT_EQ(path::parent("/a/b.log"), "/a");
  EXPECT_EQ(path::parent("/b"), "/");
  // A bare name has an empty parent, while a name directly under the root has "/".
  EXPECT_EQ(path::parent("b"), "");
}

TEST(Random, FillsTheWholeBuffer) {
  std::array<unsigned char, 32> a{};
  std::array<unsigned char, 32> b{};
  ASSERT_TRUE(random::fill(a));
  ASSERT_TRUE(random::fill(b));
  // Two 32-byte fills matching by chance is vanishingly unlikely, so equality points to an
  // unfilled or repeated buffer.
  EXPECT_NE(a, b);
  // An empty buffer still counts as success.
  EXPECT_TRUE(random::fill({}));
  // A megabyte of random bytes holds about 4096 zeros; a part left unfilled
  // would add its whole length.
  std::vector<unsigned char> big(1 << 20);
  ASSERT_TRUE(random::fill(big));
  // The limit of 6000 leaves room above the expected 2^20 / 256 = 4096 zeros.
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 6000);
}

}  // namespace
}  // namespace radu
