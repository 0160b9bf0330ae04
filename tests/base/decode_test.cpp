/*
 * Tests the JSON decoder. Record<T> maps object keys, or array positions, onto struct fields.
 * read_variant reads unit enums as a string or as a single-key map, and read_tag picks a variant
 * index by a tag key. Every failure is checked against the exact rendered message, including how
 * the value found is described. read_text checks raw text without a tree, while read works on a
 * tree from parse, and both_ways requires the two to agree. A replaced global operator new counts
 * allocated bytes, so one test can show that reading text builds nothing for values it refuses or
 * ignores.
 */
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/decode.hpp"

namespace radu::json {
namespace {

enum class Mode { Fast, Slow };

// The Variant table pairs each accepted name with its value. The same table, in its own order,
// supplies the "expected one of `fast`, `slow`" list in errors.
Status read_value(const Value& v, Mode& out) {
  static constexpr Variant<Mode> kModes[] = {{"fast", Mode::Fast}, {"slow", Mode::Slow}};
  return read_variant(v, out, kModes);
}

// Gives each kind of field the record supports: required, optional, defaulted, an enum, narrow
// integers, and one filled by a custom reader.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Mode mode = Mode::Slow;
  std::uint32_t small = 0;
  std::int32_t level = 0;
  bool on = false;
  std::string upper;  // filled by a reader of its own
};

// Built once on first use and shared by every test. Entries made with field_or_default leave the
// member as it was when the key is absent. The nine entries are also the nine elements that the
// array form counts.
const Record<Sample>& sample_record() {
  static const auto r =
      Record<Sample>("struct Sample")
          .field("name", &Sample::name)
          .field("count", &Sample::count)
          .field("note", &Sample::note)
          .field_or_default("tags", &Sample::tags)
          .field_or_default("mode", &Sample::mode)
          .field_or_default("small", &Sample::small)
          .field_or_default("level", &Sample::level)
          .field_or_default("on", &Sample::on)
          .field("shout", Presence::Optional, [](Sample& s, const Value& v) -> Status {
            std::string text;
            // TRY returns the string error unchanged, so a non-string "shout" reports "expected a
            // string".
            TRY(read_value(v, text));
            // The cast to unsigned char keeps toupper defined for bytes above 127.
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            s.upper = text;
            return {};
          });
  return r;
}

struct Pair {
  std::string a;
  std::uint64_t b = 0;
};

// Refuses both unknown and repeated keys. Unlike sample_record, it reports problems in document
// order and refuses the array form.
const Record<Pair>& strict_record() {
  static const auto r =
      Record<Pair>("struct Pair", {UnknownKeys::Refuse, RepeatedKeys::Refuse, false})
          .field("a", &Pair::a)
          .field("b", &Pair::b);
  return r;
}

// Turns a read into "ok" or the whole error message, so each case compares a single string.
std::string outcome(const Record<Sample>& record, std::string_view text) {
  auto s = record.read_text(text);
  if (!s) return s.error().render();
  return "ok";
}

struct Case {
  std::string input;
  std::string expected;  // "ok" or the whole message
};

TEST(Decode, FieldErrorsReadExactly) {
  // An integer above the u64 range is parsed as a double, so 2^64 is reported as a floating point.
  // A float with a zero fraction, such as 1.0, is still refused for u64. The u32 and i32 range
  // checks quote the integer as written, and -2147483648, the i32 minimum, reads fine.
  const Case cases[] = {
      {R"({"name":"a","count":5})", "ok"},
      {R"({"count":5})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":"a","count":7200.5})", "invalid type: floating point `7200.5`, expected u64"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"name":"a","count":1e20})", "invalid type: floating point `1e20`, expected u64"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","count":"5"})", R"(invalid type: string "5", expected u64)"},
      {R"({"name":"a","count":null})", "invalid type: null, expected u64"},
      {R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"name":"a","count":1,"small":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":1,"level":4294967296})",
       "invalid value: integer `4294967296`, expected i32"},
      {R"({"name":"a","count":1,"level":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"name":"a","count":1,"level":-2147483648})", "ok"},
      {R"({"name":true,"count":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":[],"count":1})", "invalid type: sequence, expected a string"},
      {R"({"name":{},"count":1})", "invalid type: map, expected a string"},
      {R"({"name":"a","count":1,"on":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"name":"a","count":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","count":1,"tags":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"name":"a","count":1,"tags":["x",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","count":1,"shout":1})", "invalid type: integer `1`, expected a string"},
      // How strings are quoted in messages.
      {R"({"name":"a","count":"q\"b\\c\n\t\u0001\u007f\u0085é"})",
       R"(invalid type: string "q\"b\\c\n\t\u{1}\u{7f}\u{85}é", expected u64)"},
      // The whole value of the wrong type.
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {"-3", "invalid type: integer `-3`, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      // Unknown keys are ignored by default.
      {R"({"name":"a","count":1,"extra":{"deep":[1]}})", "ok"},
      // Syntax errors keep their position.
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(sample_record(), c.input), c.expected) << c.input;
}

TEST(Decode, FillsFieldsAndKeepsDefaults) {
  // count takes the u64 maximum, a null note becomes nullopt, and mode is read from the single-key
  // map form.
  auto s = sample_record().read_text(
      R"({"name":"n","count":18446744073709551615,"note":null,"mode":{"fast":null},"shout":"hey"})");
  ASSERT_TRUE(s) << s.error().render();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->count, 18446744073709551615u);
  EXPECT_EQ(s->note, std::nullopt);
  // tags was absent, so it keeps its default.
  EXPECT_TRUE(s->tags.empty());
  EXPECT_EQ(s->mode, Mode::Fast);
  EXPECT_EQ(s->upper, "HEY");

  // read_into fills an existing value, so defaulted fields that are absent from the input keep
  // what the caller set.
  Sample start;
  start.mode = Mode::Fast;
  start.tags = {"kept"};
  ASSERT_TRUE(sample_record().read_into(*parse(R"({"name":"m","count":0,"note":"x"})"), start));
  EXPECT_EQ(start.mode, Mode::Fast);
  EXPECT_EQ(start.tags, std::vector<std::string>{"kept"});
  EXPECT_EQ(start.note, "x");
}

TEST(Decode, RepeatedKeysLastWinsInKeyOrder) {
  // With the default options a repeated key is not an error, and the last value is the one kept.
  auto s = sample_record().read_text(R"({"name":"first","count":1,"name":"last"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "last");
  // An earlier bad value that was replaced is never read.
  EXPECT_TRUE(sample_record().read_text(R"({"count":"bad","name":"a","count":2})"));
  // Entries are visited in byte order of their keys, as from a map: "count"
  // comes before "name" whatever the document order.
  EXPECT_EQ(outcome(sample_record(), R"({"name":5,"count":"x"})"),
            R"(invalid type: string "x", expected u64)");
}

TEST(Decode, StrictRecordRefusesUnknownAndRepeatedKeys) {
  const Case cases[] = {
      {R"({"a":"x","b":1})", "ok"},
      {R"({"a":"x","b":1,"c":2})", "unknown field `c`, expected one of `a`, `b`"},
      {R"({"a":"x","a":"y","b":1})", "duplicate field `a`"},
      // Document order: the first problem met is reported.
      {R"({"b":"x","a":"y","a":"z"})", R"(invalid type: string "x", expected u64)"},
      {R"({"a":"x","a":"y","c":1})", "duplicate field `a`"},
      {R"(["x",1])", "invalid type: sequence, expected struct Pair"},
  };
  for (const auto& c : cases) {
    auto p = strict_record().read_text(c.input);
    // The Result converts to bool, true on success.
    EXPECT_EQ(p ? "ok" : p.error().render(), c.expected) << c.input;
  }
}

TEST(Decode, UnknownFieldListsWhatIsKnown) {
  struct One {
    std::string a;
  };
  struct None {};
  auto one = Record<One>("struct One", {UnknownKeys::Refuse}).field("a", &One::a);
  auto none = Record<None>("struct None", {UnknownKeys::Refuse});
  // With one known field the message reads "expected `a`", with several "expected one of …", and
  // with none "there are no fields".
  EXPECT_EQ(one.read_text(R"({"x":1})").error().render(), "unknown field `x`, expected `a`");
  EXPECT_EQ(none.read_text(R"({"x":1})").error().render(),
            "unknown field `x`, there are no fields");
  // An empty object satisfies a record with no fields.
  EXPECT_TRUE(none.read_text("{}"));
}

TEST(Decode, PositionalForm) {
  // In the array form, elements fill the fields in declaration order. A shorter array is refused
  // with the full count of nine fields even though two suffice, and a tenth element is refused as
  // too many.
  const Case cases[] = {
      {R"(["a",5])", "ok"},
      {R"(["a",5,"note",["t"],"fast",1,-1,true,"x"])", "ok"},
      {"[]", "invalid length 0, expected struct Sample with 9 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 9 elements"},
      {R"(["a",5,null,[],"slow",1,2,false,"x",10])",
       "invalid length 10, expected fewer elements in array"},
      {R"([1,5])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(sample_record(), c.input), c.expected) << c.input;

  // Position alone decides: "n" goes to note, and the fields past the given elements keep their
  // defaults.
  auto s = sample_record().read_text(R"(["a",5,"n",["t"],"fast"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->note, "n");
  EXPECT_EQ(s->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(s->mode, Mode::Fast);

  struct One {
    std::string a;
  };
  auto one = Record<One>("struct One").field("a", &One::a);
  // A count of one is worded in the singular.
  EXPECT_EQ(one.read_text("[]").error().render(),
            "invalid length 0, expected struct One with 1 element");
}

TEST(Decode, UnitVariants) {
  // A unit variant reads as a bare string, or as a map with one key whose value is null. A
  // repeated same key counts as one key, but two different keys fail. An unknown name is reported
  // before the value under it is checked, so {"medium":1} names the variant, not the 1.
  const Case cases[] = {
      {R"("fast")", "ok"},
      {R"({"slow":null})", "ok"},
      {R"({"slow":null,"slow":null})", "ok"},
      {R"("medium")", "unknown variant `medium`, expected one of `fast`, `slow`"},
      {R"({"medium":null})", "unknown variant `medium`, expected one of `fast`, `slow`"},
      {R"({"medium":1})", "unknown variant `medium`, expected one of `fast`, `slow`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"fast":null,"slow":null})", "invalid value: map, expected map with a single key"},
      {R"({"fast":1})", "invalid type: integer `1`, expected unit"},
      {R"({"fast":{}})", "invalid type: map, expected unit"},
  };
  for (const auto& c : cases) {
    Mode m = Mode::Slow;
    auto st = read_value(*parse(c.input), m);
    EXPECT_EQ(st ? "ok" : st.error().render(), c.expected) << c.input;
  }
  // Checks that the map form stores the variant, not only that it is accepted.
  Mode m = Mode::Slow;
  ASSERT_TRUE(read_value(*parse(R"({"fast":null})"), m));
  EXPECT_EQ(m, Mode::Fast);
}

TEST(Decode, TaggedValues) {
  // read_tag answers the index of the tag's value in this list, so "square" gives 1.
  constexpr std::string_view kKinds[] = {"circle", "square"};
  const Case cases[] = {
      {R"({"kind":"square"})", "1"},
      {R"({"kind":"circle","kind":"square"})", "1"},
      {R"({"r":1})", "missing field `kind`"},
      {R"({"kind":"hexagon"})", "unknown variant `hexagon`, expected one of `circle`, `square`"},
      {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"(["circle"])", "invalid type: sequence, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    // A repeated tag key keeps its last value. The last argument names the type in the message for
    // a value of the wrong shape.
    auto i = read_tag(*parse(c.input), "kind", kKinds, "internally tagged enum Shape");
    EXPECT_EQ(i ? std::to_string(*i) : i.error().render(), c.expected) << c.input;
  }
}

TEST(Decode, DescribesFoundValues) {
  // These descriptions are what error messages quote. Integers are written in full, and floats
  // always carry a fraction or an exponent: 1e16 takes an exponent while 1e15 is written out, and
  // "-0" is read as the float -0.0.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"7200.5", "floating point `7200.5`"},
      {"1.0", "floating point `1.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `1e-7`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {R"("x")", R"(string "x")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(*parse(c.input)), c.expected) << c.input;
}

TEST(Decode, AnyValueFields) {
  struct Holder {
    nlohmann::json any;
    Value raw;
  };
  auto r = Record<Holder>("struct Holder").field("any", &Holder::any).field("raw", &Holder::raw);
  auto h = r.read_text(R"({"any":{"b":1,"a":[null]},"raw":{"z":1,"y":2}})");
  ASSERT_TRUE(h);
  // The nlohmann::json member stores its keys sorted.
  EXPECT_EQ(h->any.dump(), R"({"a":[null],"b":1})");
  // The Value member keeps the source's key order when written back with to_text.
  EXPECT_EQ(to_text(h->raw), R"({"z":1,"y":2})");
  // null is a value, not an absence.
  EXPECT_TRUE(r.read_text(R"({"any":null,"raw":null})"));
  // null satisfies a required field, but an absent key does not.
  EXPECT_EQ(r.read_text(R"({"raw":null})").error().render(), "missing field `any`");
}

// The outcome of reading `text` as a tree and as checked text; both must be
// the same, and it is what the case expects.
template <class T>
std::string both_ways(const Record<T>& record, std::string_view text) {
  auto tree = parse(text);
  // A syntax error from parse is the tree side's outcome, and read_text must report the same text.
  std::string from_tree = !tree ? tree.error().render() : [&] {
    auto r = record.read(*tree);
    return r ? std::string("ok") : r.error().render();
  }();
  auto r = record.read_text(text);
  std::string from_text = r ? std::string("ok") : r.error().render();
  if (from_tree != from_text) return "tree: " + from_tree + " | text: " + from_text;
  return from_text;
}

TEST(Decode, TreeAndTextReadAlike) {
  // Unknown keys refused, repeated keys as a map holds them: the members are
  // visited in byte order of their keys, so whatever comes first in that
  // order is the error.
  const auto map_like =
      Record<Pair>("struct Pair", {UnknownKeys::Refuse, RepeatedKeys::LastWins, false})
          .field("a", &Pair::a)
          .field("b", &Pair::b);
  const Case map_cases[] = {
      {R"({"a":"x","b":1})", "ok"},
      {R"({"\u0061":"x","b":1})", "ok"},
      {R"({"a":"x","b":"bad","b":2})", "ok"},
      {R"({"b":"x","zz":1})", R"(invalid type: string "x", expected u64)"},
      {R"({"zz":1,"a":5})", "invalid type: integer `5`, expected a string"},
      {R"({"a":"x","aa":2,"b":"bad"})", "unknown field `aa`, expected one of `a`, `b`"},
      {R"({"b":1,"a":"x","b":"bad","0":1})", "unknown field `0`, expected one of `a`, `b`"},
      {R"({"c":1})", "unknown field `c`, expected one of `a`, `b`"},
      {R"({"a":"x"})", "missing field `b`"},
      {R"(["x",1])", "invalid type: sequence, expected struct Pair"},
  };
  for (const auto& c : map_cases) EXPECT_EQ(both_ways(map_like, c.input), c.expected) << c.input;

  // A wrong-typed nested value is described by its kind alone, such as sequence or map, never by
  // its contents.
  const Case sample_cases[] = {
      {R"({"name":"a","count":1,"tags":["x",[2]]})", "invalid type: sequence, expected a string"},
      {R"({"name":"a","count":1,"tags":{"x":1}})", "invalid type: map, expected a sequence"},
      {R"({"name":{"deep":[1]},"count":1})", "invalid type: map, expected a string"},
      {R"({"name":"a","count":1,"mode":{"fast":null,"fast":null}})", "ok"},
      {R"({"name":"a","count":1,"mode":{"fast":null,"slow":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","count":1,"shout":"x","shout":[]})",
       "invalid type: sequence, expected a string"},
      {R"(["a",5,null,[],"slow",1,2,false,"x",10,11])",
       "invalid length 11, expected fewer elements in array"},
      {R"(["a",5,null])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 9 elements"},
  };
  for (const auto& c : sample_cases)
    EXPECT_EQ(both_ways(sample_record(), c.input), c.expected) << c.input;
  // The strict record must agree on both paths too, reporting in document order.
  for (const auto& c :
       {Case{R"({"a":"x","b":1,"a":"y"})", "duplicate field `a`"},
        Case{R"({"b":"x","a":"y","a":"z"})", R"(invalid type: string "x", expected u64)"}})
    EXPECT_EQ(both_ways(strict_record(), c.input), c.expected) << c.input;
}

// Bytes the program asked of operator new; the test binary counts them all.
std::atomic<std::size_t> allocated{0};

// Bytes allocated while `fn` runs.
template <class F>
std::size_t allocated_by(F fn) {
  // The difference counts every allocation made during fn, by any thread.
  const std::size_t before = allocated.load();
  fn();
  return allocated.load() - before;
}

TEST(Decode, TextOfManySmallValuesBuildsNoTree) {
  struct Ids {
    std::vector<std::string> id;
    std::string op;
  };
  const auto ids = Record<Ids>("struct Ids").field("id", &Ids::id).field("op", &Ids::op);
  // 4 MiB of empty arrays where strings are wanted, and the same as a member
  // that nobody reads: the first costs its first element, the second nothing.
  std::string arrays = "[";
  while (arrays.size() < (4u << 20)) arrays += "[],";
  // Closes the last element and the outer array. The loop stops once the text reaches 4 MiB.
  arrays += "[]]";
  // The first id element is an array where a string is wanted, so the read can stop there.
  const std::string refused = R"({"op":"status","id":)" + arrays + "}";
  // Here id is a valid empty list, and the large array sits under a key that the default options
  // ignore.
  const std::string ignored = R"({"op":"status","id":[],"other":)" + arrays + "}";
  std::string outcome;
  const std::size_t for_refused = allocated_by([&] {
    auto r = ids.read_text(refused);
    outcome = r ? "ok" : r.error().render();
  });
  EXPECT_EQ(outcome, "invalid type: sequence, expected a string");
  const std::size_t for_ignored = allocated_by([&] {
    auto r = ids.read_text(ignored);
    outcome = r ? "ok" : r.error().render();
  });
  EXPECT_EQ(outcome, "ok");
  // A tree of these frames takes hundreds of MiB.
  EXPECT_LT(for_refused, 64u * 1024) << for_refused;
  // 64 KiB is far below the text's size, so neither read can have copied or built the array.
  EXPECT_LT(for_ignored, 64u * 1024) << for_ignored;
}

}  // namespace
}  // namespace radu::json

// Counts what the test binary allocates (see allocated_by).
void* operator new(std::size_t size) {
  radu::json::allocated.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, so at least one byte is requested, keeping a successful new
  // non-null.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Frees what the malloc-based new returned. The sized form below must pair with it as well.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
