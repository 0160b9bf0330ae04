// Sync plans: reading each direction's record (shapes, defaults, the
// reader's messages and where they point) and every check with its message.
#include <gtest/gtest.h>

#include <regex>

#include "base/json_write.hpp"
#include "support/outcome.hpp"
#include "sync/plan.hpp"

namespace radu::sync {
namespace {

using nlohmann::json;
using test_support::outcome;
using wire::Direction;

// The home every check_plan call in this file is given; a plan path must normalise to it or to
// something beneath it, as the PlanPaths table shows.
const std::string kHome = "/home/u";
// Each of these three is 64 copies of one lowercase hex digit, so each passes is_sha256_hex.
// kChunk2 differs from kChunk so that a pack's chunk can be told apart from a file's own chunks.
const std::string kChunk(64, 'a');
const std::string kChunk2(64, 'b');
const std::string kDigest(64, 'c');

// nlohmann's parse throws on malformed text, so only well-formed literals are passed through here;
// malformed text is tried through parse_raw_plan instead.
json parse(const std::string& text) { return json::parse(text); }

// Reads `plan` from its compact text, as the daemon reads a plan the client
// wrote.
Result<RawPlan> read_plan(Direction direction, const json& plan) {
  // nlohmann::json keeps object keys sorted, so this dump is compact text with keys in byte order.
  // Every column a reader message names in this file counts bytes of that text, not of the literal
  // the test wrote.
  const std::string text = radu::json::dump(plan);
  // A text the checker refuses becomes a failed Result carrying its rendered message, so callers
  // see one error path for both stages.
  auto checked = radu::json::check(text);
  if (!checked) return fail(checked.error().render());
  return read_raw_plan(direction, *checked);
}

// Reads and checks `plan` as the daemon does: "ok" or the error text.
std::string plan_outcome(Direction direction, const json& plan) {
  // Reader errors stop here with their own text. Only a plan the reader accepted reaches
  // check_plan, whose result outcome turns into "ok" or the check's message.
  auto raw = read_plan(direction, plan);
  if (!raw) return raw.error().render();
  return outcome(check_plan(*raw, kHome));
}

// The same with the reader's position cut off, after checking that it points
// inside the compact text.
std::string without_position(Direction direction, const json& plan) {
  // Check messages carry no position and pass through unchanged, as does "ok"; only reader
  // messages end with the pattern below.
  std::string text = plan_outcome(direction, plan);
  static const std::regex kPosition(" at line 1 column ([0-9]+)$");
  std::smatch m;
  if (!std::regex_search(text, m, kPosition)) return text;
  // Example: for a compact text of 40 bytes, a column of 0 or 41 fails the two expectations below,
  // since a position must name one of bytes 1 to 40.
  std::size_t column = std::stoul(m[1]);
  EXPECT_GE(column, 1u) << text;
  EXPECT_LE(column, radu::json::dump(plan).size()) << text;
  // m.position(0) is where " at line" begins, so the message keeps everything before that space.
  return text.substr(0, static_cast<std::size_t>(m.position(0)));
}

// The smallest Down plan the reader takes. chunkBytes, concurrency and proxy are left off so that
// their defaults show up in the checked settings.
json down_plan() {
  return {{"door", "https://door.example"}, {"token", "t"}, {"files", json::array()}};
}
// Mode 420 is 0644 written in decimal. With the default size of 10, one chunk is enough at any
// allowed chunkBytes, so this file passes check_down_file unless a test changes it.
json down_file(std::uint64_t size = 10) {
  return {{"path", kHome + "/a"},
          {"size", size},
          {"digest", kDigest},
          {"mode", 420},
          {"chunks", json::array({kChunk})}};
}
// Takes the file by value and moves it in, so callers can pass a freshly built or modified record.
json with_file(json file) {
  json plan = down_plan();
  plan["files"].push_back(std::move(file));
  return plan;
}
// An ArchiveUp plan with only the required layer; base and exclude are optional and left off.
json up_plan() { return {{"door", "https://door.example"}, {"token", "t"}, {"layer", "l1"}}; }
// An ArchiveDown plan with one layer of one chunk and no deleted list; archive-down plans take no
// chunkBytes field, which the shapes table refuses.
json archive_down_plan() {
  return {{"door", "https://door.example"},
          {"token", "t"},
          {"layers", json::array({{{"layer", "l1"}, {"chunks", json::array({kChunk})}}})}};
}

// Reads and checks one plan per direction and compares the checked records field by field, showing
// which defaults fill in and how paths and exclude entries are normalised.
TEST(SyncPlan, DefaultsAndCheckedForms) {
  auto raw = read_plan(Direction::Down, with_file(down_file()));
  ASSERT_TRUE(raw) << raw.error().render();
  auto checked = check_plan(*raw, kHome);
  ASSERT_TRUE(checked) << checked.error().render();
  const auto& down = std::get<CheckedDown>(*checked);
  EXPECT_EQ(down.settings,
            (TransferSettings{"https://door.example", "t", std::nullopt, 8, 1048576}));
  ASSERT_EQ(down.files.size(), 1u);
  // The checked path equals the plan's because it is already normal, and a file without a pack
  // carries nullopt in the last place.
  EXPECT_EQ(down.files[0], (CheckedFile{kHome + "/a", 10, kDigest, 420, {kChunk}, std::nullopt}));

  // A packed file: size 0, no chunks of its own, and a path with a doubled slash, a "." component
  // and a trailing slash, which the check turns into kHome + "/x/y".
  json file = down_file(0);
  file["path"] = kHome + "//x/./y/";
  file["chunks"] = json::array();
  file["pack"] = {{"chunk", kChunk2}, {"offset", 7}};
  auto packed = check_plan(*read_plan(Direction::Down, with_file(file)), kHome);
  ASSERT_TRUE(packed) << packed.error().render();
  EXPECT_EQ(std::get<CheckedDown>(*packed).files[0],
            (CheckedFile{kHome + "/x/y", 0, kDigest, 420, {}, RawDownPack{kChunk2, 7}}));

  json up = up_plan();
  up["base"] = "l1";
  // A lowercase http proxy with host and port is a form check_transfer_settings accepts, and it is
  // carried through unchanged.
  up["proxy"] = "http://p:3128";
  // kHome + "/x" and kHome + "//x/" name one directory once normalised, so the three listed paths
  // yield two entries below.
  up["exclude"] = {{"names", {"node_modules"}},
                   {"paths", {kHome + "/x", kHome + "//x/", kHome + "/y"}},
                   {"suffixes", {"a/cache/", "b"}},
                   {"cacheTags", true}};
  auto archive_up = check_plan(*read_plan(Direction::ArchiveUp, up), kHome);
  ASSERT_TRUE(archive_up) << archive_up.error().render();
  const auto& u = std::get<CheckedArchiveUp>(*archive_up);
  EXPECT_EQ(u.settings.proxy, "http://p:3128");
  EXPECT_EQ(u.layer, "l1");
  EXPECT_EQ(u.base, "l1");  // a base equal to the layer passes
  EXPECT_EQ(u.exclude.names, std::set<std::string>{"node_modules"});
  // Two spellings of one directory count once; the text stays as written.
  ASSERT_EQ(u.exclude.paths.size(), 2u);
  // The kept entry's text is the first spelling, kHome + "/x", not a normalised form of the
  // second.
  EXPECT_EQ(u.exclude.paths.begin()->text(), kHome + "/x");
  // A third spelling of kHome + "/y" still finds its entry, so lookups compare paths by their
  // components rather than by text.
  EXPECT_TRUE(u.exclude.paths.contains(ComponentPath(kHome + "/./y/")));
  // Suffixes lose their trailing slash: "a/cache/" is kept as "a/cache".
  EXPECT_EQ(u.exclude.suffixes, (std::vector<std::string>{"a/cache", "b"}));
  EXPECT_TRUE(u.exclude.cache_tags);

  json layers = archive_down_plan();
  // A second layer may reuse the first's id and repeat a chunk, and its deleted path keeps its
  // doubled and trailing slashes.
  layers["layers"].push_back(
      {{"layer", "l1"}, {"chunks", {kChunk, kChunk}}, {"deleted", {"a//b/"}}});
  auto archive_down = check_plan(*read_plan(Direction::ArchiveDown, layers), kHome);
  ASSERT_TRUE(archive_down) << archive_down.error().render();
  const auto& d = std::get<CheckedArchiveDown>(*archive_down);
  // Archive-down plans cannot name chunkBytes, yet their checked settings still carry the default.
  EXPECT_EQ(d.settings.chunk_bytes, kDefaultChunkBytes);
  EXPECT_EQ(d.settings.concurrency, kDefaultConcurrency);
  ASSERT_EQ(d.layers.size(), 2u);
  EXPECT_EQ(d.layers[1].deleted, std::vector<std::string>{"a//b/"});
  // A plan with no exclude gives empty rules, the same as check_exclude(std::nullopt) at the end
  // of the ExcludeRules test.
  EXPECT_EQ(d.exclude, ExcludeRules{});
}

// One table of reader outcomes per direction. Positions are stripped by without_position after it
// checks that they land inside the compact text, so messages compare by their wording alone.
TEST(SyncPlan, ShapesAndReaderMessages) {
  struct Case {
    Direction direction;
    json plan;
    std::string expected;
  } cases[] = {
      {Direction::Down, down_plan(), "ok"},
      {Direction::Down, "x",
       "invalid sync down plan: invalid type: string \"x\", expected struct RawDownPlan"},
      {Direction::Down, nullptr,
       "invalid sync down plan: invalid type: null, expected struct RawDownPlan"},
      {Direction::Down, parse(R"({"door":"https://d","token":"t","files":[],"bogus":1})"),
       "invalid sync down plan: unknown field `bogus`, expected one of `door`, `token`, "
       "`chunkBytes`, `concurrency`, `proxy`, `files`"},
      {Direction::Down,
       parse(R"({"door":"https://d","token":"t","files":[],"roundTimeoutSecs":30})"),
       "invalid sync down plan: unknown field `roundTimeoutSecs`, expected one of `door`, "
       "`token`, `chunkBytes`, `concurrency`, `proxy`, `files`"},
      {Direction::Down, parse(R"({"door":"https://d","files":[]})"),
       "invalid sync down plan: missing field `token`"},
      {Direction::Down, parse(R"({"door":"https://d","token":"t","files":[],"proxy":null})"), "ok"},
      {Direction::Down, parse(R"({"door":"https://d","token":"t","files":[],"chunkBytes":null})"),
       "invalid sync down plan: invalid type: null, expected u32"},
      {Direction::Down,
       parse(R"({"door":"https://d","token":"t","files":[],"chunkBytes":4294967296})"),
       "invalid sync down plan: invalid value: integer `4294967296`, expected u32"},
      {Direction::Down, parse(R"({"door":"https://d","token":"t","files":[],"concurrency":-1})"),
       "invalid sync down plan: invalid value: integer `-1`, expected usize"},
      {Direction::Down, parse(R"({"door":"https://d","token":"t","files":[],"concurrency":2.5})"),
       "invalid sync down plan: invalid type: floating point `2.5`, expected usize"},
      {Direction::Down, parse(R"({"door":"https://d","token":5,"files":[]})"),
       "invalid sync down plan: invalid type: integer `5`, expected a string"},
      {Direction::Down, parse(R"({"door":"https://d","token":"t","files":{}})"),
       "invalid sync down plan: invalid type: map, expected a sequence"},
      {Direction::Down, with_file(json(5)),
       "invalid sync down plan: invalid type: integer `5`, expected struct RawDownFile"},
      {Direction::Down, with_file(json::object()), "invalid sync down plan: missing field `path`"},
      {Direction::Down, with_file([] {
         // Helper lambdas like this one start from a valid file and spoil one field, so the
         // message names only that field's fault.
         json f = down_file();
         // A negative size is refused as a value out of range for u64 rather than as a wrong type.
         f["size"] = -1;
         return f;
       }()),
       "invalid sync down plan: invalid value: integer `-1`, expected u64"},
      {Direction::Down, with_file([] {
         json f = down_file();
         // 4.0 is a floating-point number in JSON even though it is whole, so an integer field
         // refuses it by type.
         f["mode"] = 4.0;
         return f;
       }()),
       "invalid sync down plan: invalid type: floating point `4.0`, expected u32"},
      {Direction::Down, with_file([] {
         json f = down_file();
         f["chunks"] = {1};
         return f;
       }()),
       "invalid sync down plan: invalid type: integer `1`, expected a string"},
      {Direction::Down, with_file([] {
         json f = down_file();
         // A null pack reads as no pack, like a missing one.
         f["pack"] = nullptr;
         return f;
       }()),
       "ok"},
      {Direction::Down, with_file([] {
         json f = down_file();
         f["pack"] = "p";
         return f;
       }()),
       "invalid sync down plan: invalid type: string \"p\", expected struct RawDownPack"},
      {Direction::Down, with_file([] {
         json f = down_file();
         // A pack object without offset is refused by the reader. The chunk "c" would also fail
         // the hex check, but reading fails first.
         f["pack"] = {{"chunk", "c"}};
         return f;
       }()),
       "invalid sync down plan: missing field `offset`"},
      {Direction::Down, with_file([] {
         json f = down_file();
         // Down files have a closed set of fields, so an extra one such as mtime is refused with
         // the list of known fields.
         f["mtime"] = 1;
         return f;
       }()),
       "invalid sync down plan: unknown field `mtime`, expected one of `path`, `size`, `digest`, "
       "`mode`, `chunks`, `pack`"},
      // Positional forms: optional fields may be left off the end; the length
      // named is where the first required element is missing.
      {Direction::Down, json::array({"https://d", "t"}),
       "invalid sync down plan: invalid length 5, expected struct RawDownPlan with 6 elements"},
      {Direction::Down, json::array({"https://d", "t", 65536, 1, nullptr, json::array()}), "ok"},
      {Direction::Down, json::array({"https://d", "t", 65536, 1, nullptr, json::array(), 1}),
       "invalid sync down plan: invalid length 7, expected fewer elements in array"},
      {Direction::Down,
       with_file(json::array({kHome + "/a", 1, kDigest, 420, json::array({kChunk})})), "ok"},
      {Direction::Down, with_file(json::array({kHome + "/a", 1, kDigest, 420})),
       "invalid sync down plan: invalid length 4, expected struct RawDownFile with 6 elements"},
      {Direction::Down,
       with_file(
           json::array({kHome + "/a", 1, kDigest, 420, json::array(), json::array({kChunk})})),
       "invalid sync down plan: invalid length 1, expected struct RawDownPack with 2 elements"},
      {Direction::ArchiveUp, up_plan(), "ok"},
      {Direction::ArchiveUp, json::array({"https://d", "t"}),
       "invalid archive-up plan: invalid length 5, expected struct RawUp with 8 elements"},
      {Direction::ArchiveUp, json::array({"https://d", "t", 65536, 1, nullptr, "l"}), "ok"},
      {Direction::ArchiveUp,
       [] {
         // Null for exclude reads as absent, and so does null for base in the next case.
         json p = up_plan();
         p["exclude"] = nullptr;
         return p;
       }(),
       "ok"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         p["base"] = nullptr;
         return p;
       }(),
       "ok"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         // An empty array passes as exclude, just as positional forms accept records whose
         // left-off elements are all optional.
         p["exclude"] = json::array();
         return p;
       }(),
       "ok"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         // Inside exclude, a null names list is refused: unlike exclude itself, the list does not
         // take null as absent.
         p["exclude"] = {{"names", nullptr}};
         return p;
       }(),
       "invalid archive-up plan: invalid type: null, expected a sequence"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         // cacheTags must be a JSON boolean, so the string "yes" is refused by type.
         p["exclude"] = {{"cacheTags", "yes"}};
         return p;
       }(),
       "invalid archive-up plan: invalid type: string \"yes\", expected a boolean"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         p["exclude"] = 1;
         return p;
       }(),
       "invalid archive-up plan: invalid type: integer `1`, expected struct RawExclude"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         // files belongs only to Down plans. The ArchiveUp record refuses it by name, as it
         // refuses a whole Down plan in the next case.
         p["files"] = json::array();
         return p;
       }(),
       "invalid archive-up plan: unknown field `files`, expected one of `door`, `token`, "
       "`chunkBytes`, `concurrency`, `proxy`, `layer`, `base`, `exclude`"},
      {Direction::ArchiveUp, down_plan(),
       "invalid archive-up plan: unknown field `files`, "
       "expected one of `door`, `token`, `chunkBytes`, `concurrency`, `proxy`, `layer`, `base`, "
       "`exclude`"},
      {Direction::ArchiveDown, archive_down_plan(), "ok"},
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         // chunkBytes is not among the archive-down fields, so even the default value 1048576 is
         // refused.
         p["chunkBytes"] = 1048576;
         return p;
       }(),
       "invalid archive-down plan: unknown field `chunkBytes`, expected one of `door`, `token`, "
       "`concurrency`, `proxy`, `layers`, `exclude`"},
      {Direction::ArchiveDown, json::array({"https://d", "t", 8, nullptr}),
       "invalid archive-down plan: invalid length 4, expected struct RawDown with 6 elements"},
      {Direction::ArchiveDown,
       json::array({"https://d", "t", 8, nullptr, json::array({json::array({"l", {kChunk}})})}),
       "ok"},
      {Direction::ArchiveDown,
       json::array({"https://d", "t", 8, nullptr, json::array({json::array({"l"})})}),
       "invalid archive-down plan: invalid length 1, expected struct RawLayer with 3 elements"},
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         // A null deleted list is refused, so a layer without deletions has to leave the field
         // off.
         p["layers"][0]["deleted"] = nullptr;
         return p;
       }(),
       "invalid archive-down plan: invalid type: null, expected a sequence"},
      {Direction::ArchiveDown, json(7),
       "invalid archive-down plan: invalid type: integer `7`, expected struct RawDown"},
  };
  // Each failing row prints the plan's dump so that it can be found in the table.
  for (const auto& c : cases)
    EXPECT_EQ(without_position(c.direction, c.plan), c.expected) << c.plan.dump();
}

// Same reader, positions kept: each column counts bytes of the compact, key-sorted text the daemon
// reads.
TEST(SyncPlan, ReaderMessagesNameWhereInTheCompactText) {
  struct Case {
    Direction direction;
    std::string plan;  // as the caller wrote it; the reader sees it compact and sorted
    std::string expected;
  } cases[] = {
      // The whole plan: a string of 3 bytes.
      {Direction::Down, R"("x")",
       "invalid sync down plan: invalid type: string \"x\", expected struct RawDownPlan at line 1 "
       "column 3"},
      // {"chunkBytes":"big",... : the refused value ends at byte 19.
      {Direction::Down,
       R"({ "token": "t", "door": "https://d", "files": [], "chunkBytes": "big" })",
       "invalid sync down plan: invalid type: string \"big\", expected u32 at line 1 column 19"},
      // A field the record lacks points at the record: here the whole text.
      {Direction::Down, R"({"door":"https://d","token":"t"})",
       "invalid sync down plan: missing field `files` at line 1 column 32"},
      // The second chunk name of the first file: {"door":"d","files":[{"chunks":["a",5 ...
      {Direction::Down,
       R"({"door":"d","token":"t","files":[{"path":"/p","size":1,"digest":"x","mode":1,"chunks":["a",5]}]})",
       "invalid sync down plan: invalid type: integer `5`, expected a string at line 1 column 37"},
      // A layer without chunks: {"door":"d","layers":[{"layer":"l"} ends at byte 35.
      {Direction::ArchiveDown, R"({"door":"d","layers":[{"layer":"l"}],"token":"t"})",
       "invalid archive-down plan: missing field `chunks` at line 1 column 35"},
  };
  // plan_outcome keeps the position, unlike the shapes table, because the columns are what these
  // rows test.
  for (const auto& c : cases)
    EXPECT_EQ(plan_outcome(c.direction, parse(c.plan)), c.expected) << c.plan;

  // Text as a caller could write it: repeated keys, positions on later lines.
  EXPECT_EQ(
      outcome(parse_raw_plan(Direction::Down,
                             R"({"door":"https://d","door":"https://e","token":"t","files":[]})")),
      "invalid sync down plan: duplicate field `door` at line 1 column 62");
  EXPECT_EQ(
      outcome(parse_raw_plan(Direction::Down, "{\"door\":\"d\",\n\"token\":\"t\",\n\"files\":7}")),
      "invalid sync down plan: invalid type: integer `7`, expected a sequence at line 3 "
      "column 9");
  // A lone "{" ends after its first byte, so the unfinished object is reported at column 1.
  EXPECT_EQ(outcome(parse_raw_plan(Direction::ArchiveUp, "{")),
            "invalid archive-up plan: EOF while parsing an object at line 1 column 1");
}

// The daemon reads the plan from the text in the request line as it came,
// object by object as a map holds it; a message names the place in the
// plan's compact text, whatever the spacing, order or repeats of the line.
TEST(SyncPlan, ThePlanOfARequestLineIsReadFromItsText) {
  struct Case {
    std::string plan;  // as it stands in the request line
    std::string expected;
  } cases[] = {
      {R"({ "token": "t", "door": "https://d", "files": [], "chunkBytes": "big" })",
       "invalid sync down plan: invalid type: string \"big\", expected u32 at line 1 column 19"},
      // {"aaa":2,"door":"https://d","files":[],"token":"t","zzz":1}: the
      // first unknown key in byte order, at the record.
      {R"({"zzz":1,"files":[],"token":"t","door":"https://d","aaa":2})",
       "invalid sync down plan: unknown field `aaa`, expected one of `door`, `token`, "
       "`chunkBytes`, `concurrency`, `proxy`, `files` at line 1 column 59"},
      // A repeated key counts with its last value, as in the compact text.
      {R"({"door":"https://d","token":"t","files":7,"files":[]})", "ok"},
      {R"({"door":"https://d","token":"t","files":[],"files":7})",
       "invalid sync down plan: invalid type: integer `7`, expected a sequence at line 1 "
       "column 29"},
  };
  // Each row goes through radu::json::check and then read_raw_plan, so a repeated key keeps its
  // last value instead of being refused as parse_raw_plan refuses it.
  for (const auto& c : cases) {
    auto checked = radu::json::check(c.plan);
    ASSERT_TRUE(checked) << c.plan;
    auto raw = read_raw_plan(Direction::Down, *checked);
    EXPECT_EQ(raw ? outcome(check_plan(*raw, kHome)) : raw.error().render(), c.expected) << c.plan;
  }

  auto checked = radu::json::check(R"({"door":"https://d","door":"https://e","token":"t",)"
                                   R"("files":[],"proxy":null,"concurrency":3})");
  ASSERT_TRUE(checked);
  auto raw = read_raw_plan(Direction::Down, *checked);
  ASSERT_TRUE(raw) << raw.error().render();
  // RawDownPlan's fields run door, token, chunkBytes, concurrency, proxy and files, the same order
  // its positional array form uses.
  EXPECT_EQ(std::get<RawDownPlan>(*raw),
            (RawDownPlan{"https://e", "t", kDefaultChunkBytes, 3, std::nullopt, {}}));
}

// check_transfer_settings on its own. Its rules are tried in a fixed order, so a settings record
// with several faults reports the first rule it breaks.
TEST(SyncPlan, TransferSettingsRules) {
  struct Case {
    std::string door;
    std::string token;
    std::uint32_t chunk_bytes;
    std::uint64_t concurrency;
    std::optional<std::string> proxy;
    std::string expected;
  } cases[] = {
      {"https://d", "t", 1048576, 8, std::nullopt, "ok"},
      // Rules in order: the token comes first.
      {"ftp://d", "", 1, 0, "x", "plan carries no token"},
      {"https://d", " ", 1048576, 8, std::nullopt, "ok"},
      {"https://d", "a\tb", 1048576, 8, std::nullopt, "ok"},
      {"https://d", "a\r\nHost: x", 1048576, 8, std::nullopt,
       "plan token holds a control character"},
      {"https://d", "a\x7F", 1048576, 8, std::nullopt, "plan token holds a control character"},
      {"https://d", "t", 65535, 8, std::nullopt, "chunkBytes must be between 65536 and 8388608"},
      {"https://d", "t", 65536, 8, std::nullopt, "ok"},
      {"https://d", "t", 8388608, 8, std::nullopt, "ok"},
      {"https://d", "t", 8388609, 8, std::nullopt, "chunkBytes must be between 65536 and 8388608"},
      {"https://d", "t", 65536, 0, std::nullopt, "concurrency must be between 1 and 32"},
      {"https://d", "t", 65536, 1, std::nullopt, "ok"},
      {"https://d", "t", 65536, 32, std::nullopt, "ok"},
      {"https://d", "t", 65536, 33, std::nullopt, "concurrency must be between 1 and 32"},
      {"ftp://d", "t", 65536, 1, "x", "door must be an http(s) URL"},
      {"HTTPS://d", "t", 65536, 1, std::nullopt, "door must be an http(s) URL"},
      {"https:/d", "t", 65536, 1, std::nullopt, "door must be an http(s) URL"},
      {"http://d", "t", 65536, 1, std::nullopt, "ok"},
      {"https://", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d/", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d?x", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://u@d", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d#f", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d e", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d\x0B", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d\u00A0", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d\u2009", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d\u3000", "t", 65536, 1, std::nullopt, "door must be an origin without a path"},
      {"https://d\u200B", "t", 65536, 1, std::nullopt, "ok"},  // zero width: not white space
      {"https://d:", "t", 65536, 1, std::nullopt, "door port is not a number"},
      {"https://d:8o", "t", 65536, 1, std::nullopt, "door port is not a number"},
      {"https://d:99999", "t", 65536, 1, std::nullopt, "ok"},  // the range is not checked here
      {"https://[::1]:8443", "t", 65536, 1, std::nullopt, "ok"},
      {"https://[::1]", "t", 65536, 1, std::nullopt, "door port is not a number"},
      {"http://[::1]", "t", 65536, 1, std::nullopt, "door port is not a number"},
      {"https://d", "t", 65536, 1, "https://p:1", "proxy must be an http URL"},
      {"https://d", "t", 65536, 1, "HTTP://p:1", "proxy must be an http URL"},
      {"https://d", "t", 65536, 1, "http://", "proxy must be a host and port"},
      {"https://d", "t", 65536, 1, "http://p:1/", "proxy must be a host and port"},
      {"https://d", "t", 65536, 1, "http://p?x", "proxy must be a host and port"},
      {"https://d", "t", 65536, 1, "http://p#x", "proxy must be a host and port"},
      {"https://d", "t", 65536, 1, "http://p q", "proxy must be a host and port"},
      {"https://d", "t", 65536, 1, "http://u:pw@p:3128", "ok"},
      {"https://d", "t", 65536, 1, "http://p", "ok"},
  };
  // In sum the rows show the following. The token must be non-empty and hold no control character:
  // space and tab pass, CR, LF and DEL do not. chunkBytes runs from 65536 to 8388608 and
  // concurrency from 1 to 32, both ranges inclusive. The door is lowercase http or https followed
  // by "//" and an origin with no path, query, user, fragment or white space, Unicode spaces
  // included but not the zero-width space. A port after a colon must be digits, but its range is
  // not checked. The proxy is lowercase http, with optional user info and port.
  for (const auto& c : cases) {
    auto checked = check_transfer_settings(c.door, c.token, c.chunk_bytes, c.concurrency, c.proxy);
    EXPECT_EQ(outcome(checked), c.expected) << c.door << " " << c.token;
    if (checked) {
      EXPECT_EQ(checked->door, c.door);  // kept as written
    }
  }
}

// check_plan_path either returns the normalised path or names the first fault it finds.
TEST(SyncPlan, PlanPaths) {
  struct Case {
    std::string path;
    std::string home;
    std::string expected;  // the normalised path, or the error
  } cases[] = {
      {"/home/u/a", kHome, "/home/u/a"},
      {"/home/u//a/./b/", kHome, "/home/u/a/b"},
      {"/home/u", kHome, "/home/u"},
      {"/home/u/a", "/home/u/", "/home/u/a"},
      {"/home/u/../u/a", kHome, "path in the plan leaves the home directory"},
      {"/home/u/a/..", kHome, "path in the plan leaves the home directory"},
      {"home/u/a", kHome, "path in the plan must be absolute"},
      {"", kHome, "path in the plan must be absolute"},
      {"/home/other/a", kHome, "path in the plan is outside /home/u"},
      {"/home/user/a", kHome, "path in the plan is outside /home/u"},
      {"/home", kHome, "path in the plan is outside /home/u"},
      {std::string("/home/u/a\0b", 11), kHome, "path in the plan contains a NUL byte"},
      {"/home/u/\xFF", kHome, "path in the plan is not valid UTF-8"},
      {"/home/u/" + std::string(4088, 'x'), kHome, "/home/u/" + std::string(4088, 'x')},
      {"/home/u/" + std::string(4089, 'x'), kHome, "path in the plan is too long"},
  };
  // A ".." component is refused even when it would resolve inside the home. Containment is by
  // whole components, so "/home/user/a" is outside "/home/u". The length limit counts the whole
  // path: "/home/u/" is 8 bytes, so 8 + 4088 = 4096 passes and 4097 is too long.
  for (const auto& c : cases) {
    auto path = check_plan_path(c.path, c.home);
    // Only the first 40 bytes are printed on failure, because the long rows run to thousands.
    EXPECT_EQ(path ? *path : path.error().render(), c.expected) << c.path.substr(0, 40);
  }
}

TEST(SyncPlan, DownFiles) {
  // Builds a record with a fixed path under the home and mode 0. The digest defaults to a valid
  // one, so each row can spoil a single part.
  auto file = [](std::uint64_t size, std::vector<std::string> chunks,
                 std::optional<RawDownPack> pack = std::nullopt, std::string digest = kDigest) {
    return RawDownFile{kHome + "/f",      size,           std::move(digest), 0,
                       std::move(chunks), std::move(pack)};
  };
  // The largest size and offset, used to show that the size arithmetic refuses rather than wraps.
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    RawDownFile file;
    std::string expected;
  } cases[] = {
      {file(65536, {kChunk}), "ok"},
      {file(0, {kChunk}), "ok"},
      {file(65537, {kChunk}), "declared size exceeds the chunks that carry it"},
      {file(65536, {kChunk, kChunk2}), "declared size needs fewer chunks than the plan lists"},
      {file(65537, {kChunk, kChunk}), "ok"},  // a chunk may repeat
      {file(131072, {kChunk, kChunk2}), "ok"},
      {file(131073, {kChunk, kChunk2}), "declared size exceeds the chunks that carry it"},
      {file(kMax, {kChunk, kChunk2}), "declared size exceeds the chunks that carry it"},
      {file(1, {}), "a file needs at least one chunk"},
      {file(1, {kChunk, "A" + kChunk.substr(1)}), "chunk name is not a sha256 hex string"},
      {file(1, {kChunk.substr(1)}), "chunk name is not a sha256 hex string"},
      {file(1, {kChunk}, std::nullopt, std::string(64, 'C')), "digest is not a sha256 hex string"},
      {file(1, {"x"}, std::nullopt, "x"), "digest is not a sha256 hex string"},
      {file(0, {}, RawDownPack{kChunk, 65536}), "ok"},
      {file(1, {}, RawDownPack{kChunk, 65535}), "ok"},
      {file(1, {}, RawDownPack{kChunk, 65536}), "a packed file must lie inside one chunk"},
      {file(2, {}, RawDownPack{kChunk, kMax}), "a packed file must lie inside one chunk"},
      {file(1, {kChunk}, RawDownPack{kChunk, 0}), "a packed file names no chunks of its own"},
      {file(1, {kChunk}, RawDownPack{"x", 0}), "pack name is not a sha256 hex string"},
  };
  // With 65536-byte chunks, n chunks carry sizes up to n × 65536, and every listed chunk must be
  // needed. One chunk takes 0 to 65536 bytes and two take 65537 to 131072, so 65536 bytes over two
  // chunks lists one too many. A packed file must end within its chunk: offset 65535 plus size 1
  // ends at 65536 and passes, offset 65536 plus 1 does not.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_down_file(c.file, 65536)), c.expected)
        << c.file.size << " " << c.file.chunks.size();
  // Any mode passes and is handed on.
  RawDownFile any_mode = file(1, {kChunk});
  // Every bit is set, and the check still passes, so the mode is not range-checked here.
  any_mode.mode = 0xFFFFFFFF;
  EXPECT_TRUE(check_down_file(any_mode, 65536));
}

// The same texts go through check_layer_id and check_deleted_path, so one row shows how the two
// rules differ.
TEST(SyncPlan, SmallPredicates) {
  struct Case {
    std::string text;
    std::string layer_id;
    std::string deleted_path;
  } cases[] = {
      {"a", "ok", "ok"},
      {"A.b_c-9", "ok", "ok"},
      {std::string(128, 'x'), "ok", "ok"},
      {std::string(129, 'x'), "layer ids are 1-128 characters of [A-Za-z0-9._-]", "ok"},
      {"", "layer ids are 1-128 characters of [A-Za-z0-9._-]",
       "a deleted path must be relative to home and stay inside it"},
      {"a/b", "layer ids are 1-128 characters of [A-Za-z0-9._-]", "ok"},
      {"a/./b", "layer ids are 1-128 characters of [A-Za-z0-9._-]", "ok"},
      {"a//b/", "layer ids are 1-128 characters of [A-Za-z0-9._-]", "ok"},
      {".hidden/x", "layer ids are 1-128 characters of [A-Za-z0-9._-]", "ok"},
      {"..", "ok", "a deleted path must be relative to home and stay inside it"},
      {".", "ok", "a deleted path must be relative to home and stay inside it"},
      {"./a", "layer ids are 1-128 characters of [A-Za-z0-9._-]",
       "a deleted path must be relative to home and stay inside it"},
      {"/a", "layer ids are 1-128 characters of [A-Za-z0-9._-]",
       "a deleted path must be relative to home and stay inside it"},
      {"a/../b", "layer ids are 1-128 characters of [A-Za-z0-9._-]",
       "a deleted path must be relative to home and stay inside it"},
      {"a/..", "layer ids are 1-128 characters of [A-Za-z0-9._-]",
       "a deleted path must be relative to home and stay inside it"},
      // A NUL would cut the path short when it reaches the system.
      {std::string("a\0b", 3), "layer ids are 1-128 characters of [A-Za-z0-9._-]",
       "a deleted path must be relative to home and stay inside it"},
      {"\xC3\xA9", "layer ids are 1-128 characters of [A-Za-z0-9._-]", "ok"},
  };
  // Layer ids are 1 to 128 bytes of letters, digits, dot, underscore and hyphen, so "." and ".."
  // pass as ids. Deleted paths must be non-empty and relative, with no ".." component and no
  // leading "." component. Doubled or trailing slashes, an inner "." and non-ASCII UTF-8 pass.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_layer_id(c.text)), c.layer_id) << c.text;
    EXPECT_EQ(outcome(check_deleted_path(c.text)), c.deleted_path) << c.text;
  }
  // is_sha256_hex takes exactly 64 lowercase hex digits: uppercase letters, a 65th character or a
  // "g" each fail.
  EXPECT_TRUE(is_sha256_hex(kChunk));
  EXPECT_TRUE(is_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_sha256_hex("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_sha256_hex(kChunk + "a"));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(SyncPlan, ExcludeRules) {
  struct Case {
    // RawExclude's fields run names, paths, a cache-tags flag and suffixes, as the braced rows
    // below fill them.
    RawExclude exclude;
    std::string expected;
  } cases[] = {
      {RawExclude{{"node_modules", ".cache"}, {}, false, {}}, "ok"},
      {RawExclude{{".."}, {}, false, {}}, "exclude.names must be plain directory names"},
      {RawExclude{{"."}, {}, false, {}}, "exclude.names must be plain directory names"},
      {RawExclude{{""}, {}, false, {}}, "exclude.names must be plain directory names"},
      {RawExclude{{"a/b"}, {}, false, {}}, "exclude.names must be plain directory names"},
      {RawExclude{{}, {kHome + "/x"}, false, {}}, "ok"},
      {RawExclude{{}, {kHome}, false, {}},
       "exclude.paths must be absolute directories inside home"},
      {RawExclude{{}, {kHome + "/./"}, false, {}},
       "exclude.paths must be absolute directories inside home"},
      {RawExclude{{}, {"home/u/x"}, false, {}},
       "exclude.paths must be absolute directories inside home"},
      {RawExclude{{}, {"/etc"}, false, {}},
       "exclude.paths must be absolute directories inside home"},
      {RawExclude{{}, {"/home/user"}, false, {}},
       "exclude.paths must be absolute directories inside home"},
      {RawExclude{{}, {}, false, {"a/cache/"}}, "ok"},
      {RawExclude{{}, {}, false, {"/a"}}, "exclude.suffixes must be relative directory paths"},
      {RawExclude{{}, {}, false, {"./a"}}, "exclude.suffixes must be relative directory paths"},
      {RawExclude{{}, {}, false, {"a/../b"}}, "exclude.suffixes must be relative directory paths"},
      {RawExclude{{}, {}, false, {""}}, "exclude.suffixes must be relative directory paths"},
      // Names are checked before paths, paths before suffixes.
      {RawExclude{{".."}, {"/etc"}, false, {"/a"}}, "exclude.names must be plain directory names"},
      {RawExclude{{"a"}, {"/etc"}, false, {"/a"}},
       "exclude.paths must be absolute directories inside home"},
  };
  // Names must be single plain components, not empty, "." or "..". Paths must be absolute and
  // strictly beneath the home, so kHome and kHome + "/./", which is the home once normalised, both
  // fail. Suffixes must be relative and non-empty, not start with "./" and hold no "..", though a
  // trailing slash passes.
  for (const auto& c : cases) EXPECT_EQ(outcome(check_exclude(c.exclude, kHome)), c.expected);
  // No exclude at all gives the default rules rather than an error.
  EXPECT_EQ(*check_exclude(std::nullopt, kHome), ExcludeRules{});
}

// check_plan per direction. Most rows hold several faults to show which one is found first.
TEST(SyncPlan, ChecksOfEachDirectionInOrder) {
  // Emptying the token on a plan that has other faults shows that the token rule is tried before
  // them.
  auto bad_token = [](json p) {
    p["token"] = "";
    return p;
  };
  struct Case {
    Direction direction;
    json plan;
    std::string expected;
  } cases[] = {
      {Direction::Down, with_file(down_file()), "ok"},
      {Direction::Down, bad_token([] {
         json p = with_file(down_file());
         p["files"][0]["path"] = "/etc/x";
         return p;
       }()),
       "plan carries no token"},
      {Direction::Down,
       [] {
         json p = with_file(down_file());
         // With both the path and the digest wrong, the path's message is the one reported, so
         // paths are checked before digests.
         p["files"][0]["path"] = "/etc/x";
         p["files"][0]["digest"] = "x";
         return p;
       }(),
       "path in the plan is outside /home/u"},
      {Direction::Down,
       [] {
         json p = with_file(down_file());
         p["files"][0]["digest"] = "x";
         return p;
       }(),
       "digest is not a sha256 hex string"},
      // The file's size is checked against the plan's chunkBytes.
      {Direction::Down,
       [] {
         json p = with_file(down_file(65537));
         // The plan's chunkBytes of 65536 is what the file's size is measured against, so 65537
         // bytes in one chunk fails.
         p["chunkBytes"] = 65536;
         return p;
       }(),
       "declared size exceeds the chunks that carry it"},
      // Two files with the same path both pass.
      {Direction::Down,
       [] {
         json p = with_file(down_file());
         // Repeated paths are not looked for: the same file listed twice passes.
         p["files"].push_back(down_file());
         return p;
       }(),
       "ok"},
      {Direction::ArchiveUp, bad_token([] {
         json p = up_plan();
         // The empty layer id is also a fault, but the token's is reported.
         p["layer"] = "";
         return p;
       }()),
       "plan carries no token"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         p["layer"] = "a/b";
         return p;
       }(),
       "layer ids are 1-128 characters of [A-Za-z0-9._-]"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         // base is held to the same layer-id rule as layer.
         p["base"] = "";
         return p;
       }(),
       "layer ids are 1-128 characters of [A-Za-z0-9._-]"},
      {Direction::ArchiveUp,
       [] {
         json p = up_plan();
         p["exclude"] = {{"paths", {kHome}}};
         return p;
       }(),
       "exclude.paths must be absolute directories inside home"},
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         // An empty layers list is refused once the token passes; the next row shows that a
         // missing token is reported first.
         p["layers"] = json::array();
         return p;
       }(),
       "an archive-down plan names at least one layer"},
      {Direction::ArchiveDown, bad_token([] {
         json p = archive_down_plan();
         p["layers"] = json::array();
         return p;
       }()),
       "plan carries no token"},
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         p["layers"][0]["layer"] = "";
         // Both the layer id and the chunk name are wrong, and the id is reported.
         p["layers"][0]["chunks"] = {"x"};
         return p;
       }(),
       "layer ids are 1-128 characters of [A-Za-z0-9._-]"},
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         p["layers"][0]["chunks"] = {kChunk, "x"};
         // Within a layer, chunk names are checked before deleted paths.
         p["layers"][0]["deleted"] = {"/a"};
         return p;
       }(),
       "chunk name is not a sha256 hex string"},
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         p["layers"][0]["deleted"] = {"a", "../b"};
         // Deleted paths are checked before the exclude rules.
         p["exclude"] = {{"names", {".."}}};
         return p;
       }(),
       "a deleted path must be relative to home and stay inside it"},
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         p["exclude"] = {{"suffixes", {"/x"}}};
         return p;
       }(),
       "exclude.suffixes must be relative directory paths"},
      // A later layer's fault is found after the earlier layers passed.
      {Direction::ArchiveDown,
       [] {
         json p = archive_down_plan();
         // The second layer's chunk is 62 characters long and fails after the first layer passed.
         p["layers"].push_back({{"layer", "l2"}, {"chunks", {kChunk.substr(2)}}});
         return p;
       }(),
       "chunk name is not a sha256 hex string"},
  };
  // plan_outcome keeps positions, but none of these messages has one because all of them come from
  // check_plan.
  for (const auto& c : cases)
    EXPECT_EQ(plan_outcome(c.direction, c.plan), c.expected) << c.plan.dump();
}

}  // namespace
}  // namespace radu::sync
