/*
 * Tests how ship options become a stored ship record and how that record is checked again when it
 * is loaded. parse_ship_options turns the optional url, token, stream and name=path texts into a
 * RawShipConfig, joining relative paths to a base directory. check_ship_target validates and
 * normalizes the url, stream, token and files. write_ship_config stores the config as one compact
 * JSON line, and read_ship_config and load_ship_config parse it strictly, with load also
 * re-running the target check. Most cases compare exact error text through outcome, which yields
 * "ok" on success.
 */
#include "task/ship.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

#include "task/records.hpp"
#include "task/timing.hpp"

namespace radu::task {
namespace {

using namespace std::string_literals;

// Relative ship paths are joined to this text as plain strings, so the directory never has to
// exist; "sub/../f" stays unnormalized as "/base/sub/../f".
const std::string kBase = "/base";

using radu::test_support::outcome;

// Fixes the base directory to kBase so each case only states the options it varies; files default
// to none and loopback http is off.
Result<std::optional<RawShipConfig>> parse(std::optional<std::string> url,
                                           std::optional<std::string> token,
                                           std::optional<std::string> stream,
                                           std::vector<std::string> files = {},
                                           bool allow_loopback_http = false) {
  return parse_ship_options(std::move(url), std::move(token), std::move(stream), files, kBase,
                            allow_loopback_http);
}

using radu::test_support::read_file;
using radu::test_support::TempDir;

// Giving none of the options is a success holding an empty optional, meaning nothing is shipped,
// which is distinct from an error.
TEST(ShipOptions, NothingGivenShipsNothing) {
  auto r = parse(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(r->has_value());
}

// Any nonempty but partial subset of url, token and stream gives the same error. Files with some
// of the three still get that error, so the together check runs before the files check; the
// files-only message appears only when all three are absent.
TEST(ShipOptions, UrlTokenAndStreamComeTogether) {
  const std::string together = "ship url, token and stream must be given together";
  using O = std::optional<std::string>;
  struct Case {
    O url, token, stream;
    std::vector<std::string> files;
    std::string expected;
  } cases[] = {
      {"https://s.example", std::nullopt, "i/t", {}, together},
      {"https://s.example", "tok", std::nullopt, {}, together},
      {"https://s.example", std::nullopt, std::nullopt, {}, together},
      {std::nullopt, "tok", std::nullopt, {}, together},
      {std::nullopt, std::nullopt, "i/t", {}, together},
      {std::nullopt, "tok", "i/t", {"a=/x"}, together},
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       {"a=/x"},
       "ship files need a ship url, token and stream"},
  };
  // The streamed values label a failing case, with "-" marking an absent option.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse(c.url, c.token, c.stream, c.files)), c.expected)
        << c.url.value_or("-") << " " << c.token.value_or("-") << " " << c.stream.value_or("-");
  }
}

// Each text is split at its first '=': the name must match the pattern, "output" is refused, and
// the path must be nonempty. The literal with an embedded NUL uses the s suffix so the NUL and "y"
// stay in the string, and that path gets the empty-path message. Entries are checked in order, so
// a valid first entry does not hide a bad second one.
TEST(ShipOptions, FileTextsAreCheckedInOrder) {
  const std::string pattern = "ship file name must match [a-z0-9-]{1,32}";
  struct Case {
    std::vector<std::string> files;
    std::string expected;
  } cases[] = {
      {{"output=/x"}, "ship file name output is reserved for the task's own output"},
      {{"Logs=/x"}, pattern},
      {{"=/x"}, pattern},
      {{std::string(33, 'a') + "=/x"}, pattern},
      {{"a_b=/x"}, pattern},
      {{"logs"}, "ship file must be given as name=path"},
      {{"logs="}, "ship file path must not be empty"},
      {{"logs=/x\0y"s}, "ship file path must not be empty"},
      {{"logs=/x", "logs=/y"}, "ship file name logs is declared twice"},
      // The name is checked before the path.
      {{"Bad="}, pattern},
      {{"logs=/x", "trace"}, "ship file must be given as name=path"},
  };
  // A valid target is always given, so only the file checks can fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse("https://s.example", "tok", "i/t", c.files)), c.expected)
        << c.files.back();
  }
}

// Only the first '=' splits, so "a=b=c" gives name "a" and path "b=c". A 32-character name is the
// longest accepted.
TEST(ShipOptions, PathsResolveAgainstTheBaseDirectory) {
  auto r =
      parse("https://s.example/", "tok", "inst/task",
            {"a=b=c", "abs=/var/log/x", "rel=sub/../f", "z-9=./q", std::string(32, 'n') + "=/n"});
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_TRUE(r->has_value());
  const RawShipConfig& config = **r;
  EXPECT_EQ(config.url, "https://s.example");
  EXPECT_EQ(config.token, "tok");
  EXPECT_EQ(config.stream, "inst/task");
  ASSERT_EQ(config.files.size(), 5u);
  // Files keep their given order; absolute paths pass through unchanged and relative ones get
  // "/base/" prepended.
  std::pair<std::string, std::string> expected[] = {{"a", "/base/b=c"},
                                                    {"abs", "/var/log/x"},
                                                    {"rel", "/base/sub/../f"},
                                                    {"z-9", "/base/./q"},
                                                    {std::string(32, 'n'), "/n"}};
  for (std::size_t i = 0; i < config.files.size(); ++i) {
    EXPECT_EQ(config.files[i].name, expected[i].first);
    EXPECT_EQ(config.files[i].path, expected[i].second);
  }
}

// When several parts are wrong, the url error wins, then the stream, then the token. For example,
// the third case has both an empty token and a bad stream, and the stream error is the one
// reported.
TEST(ShipOptions, TargetErrorsWinInUrlStreamTokenOrder) {
  struct Case {
    std::string url, token, stream;
    std::string expected;
  } cases[] = {
      {"http://s.example", "", "i/t", "ship url must be an https:// origin over a secure scheme"},
      {"https://s.example/p", "", "bad", "ship url must be an origin without a path"},
      {"https://s.example", "", "i/..", "ship stream task is not a safe path segment"},
      {"https://s.example", "", "i/t", "ship token must not be empty"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse(c.url, c.token, c.stream)), c.expected) << c.url;
}

TEST(ShipTarget, UrlMustBeASecureOrigin) {
  const std::string no_path = "ship url must be an origin without a path";
  const std::string insecure = "ship url must be an https:// origin over a secure scheme";
  struct Case {
    std::string url;
    bool allow_loopback_http;
    std::string expected;  // the stored url, or the error
  } cases[] = {
      {"https://s.example", false, "https://s.example"},
      {"https://s.example:8443///", false, "https://s.example:8443"},
      {"https://[::1]:443/", false, "https://[::1]:443"},
      {"https://s.example/store", false, no_path},
      {"https://s.example/store/", false, no_path},
      {"https://user@s.example", false, no_path},
      {"https://s.example?x=1", false, no_path},
      {"https://s.example#top", false, no_path},
      {"https://", false, no_path},
      {"https:///", false, no_path},
      {"http://s.example", false, insecure},
      {"http://s.example", true, insecure},
      {"http://localhost:8080", true, insecure},
      {"HTTPS://s.example", false, insecure},
      {"Https://s.example", false, insecure},
      {"ftp://s.example", false, insecure},
      {"", false, insecure},
      {"http://127.0.0.1:8080", false, insecure},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080//", true, "http://127.0.0.1:8080"},
      {"http://127.0.0.1:", true, insecure},
      {"http://127.0.0.1:8080x", true, insecure},
      {"http://127.0.0.1:8080/x", true, insecure},
      {"http://127.0.0.1", true, insecure},
  };
  for (const auto& c : cases) {
    // The braces fill RawShipConfig in the order url, token, stream, files.
    auto r = check_ship_target({c.url, "tok", "i/t", {}}, c.allow_loopback_http);
    // Folding success and failure into one string lets a single expected column hold either the
    // stored url or the error text.
    EXPECT_EQ(r ? r->url : r.error().render(), c.expected)
        << c.url << " allow=" << c.allow_loopback_http;
  }
}

// The stream must contain a '/'; the first slash splits it into instance and task, and anything
// after it, including another slash, counts toward the task. Each segment is 1 to 200 characters
// from letters, digits, '.', '_' and '-'. A segment may not be exactly "." or "..", but dots
// inside one ("..a", "a..") are allowed. Non-ASCII bytes, spaces, ':' and '\' are refused.
TEST(ShipTarget, StreamIsTwoSafeSegments) {
  const std::string instance = "ship stream instance is not a safe path segment";
  const std::string task = "ship stream task is not a safe path segment";
  // 200 characters is the longest segment accepted, so 201 is the first length refused.
  const std::string a200(200, 'a'), a201(201, 'a');
  struct Case {
    std::string stream;
    std::string expected;  // the stored stream, or the error
  } cases[] = {
      {"inst-1/task_2", "inst-1/task_2"},
      {"AZaz09._-/zaZA90-_.", "AZaz09._-/zaZA90-_."},
      {"..a/a..", "..a/a.."},
      {a200 + "/" + a200, a200 + "/" + a200},
      {"instance", "ship stream must be <instanceId>/<taskId>"},
      {"", "ship stream must be <instanceId>/<taskId>"},
      {"i/t/x", task},
      {"i//t", task},
      {"./t", instance},
      {"../t", instance},
      {"/t", instance},
      {"i/", task},
      {"i/.", task},
      {"i/..", task},
      {a201 + "/t", instance},
      {"i/" + a201, task},
      {"in st/t", instance},
      {"i/t\xC3\xA9", task},
      {"i/t:1", task},
      {"i\\x/t", instance},
  };
  for (const auto& c : cases) {
    auto r = check_ship_target({"https://s.example", "tok", c.stream, {}}, false);
    EXPECT_EQ(r ? r->stream : r.error().render(), c.expected) << c.stream;
  }
}

// Any nonempty token, even one character, is stored unchanged.
TEST(ShipTarget, TokenMustNotBeEmpty) {
  EXPECT_EQ(outcome(check_ship_target({"https://s.example", "", "i/t", {}}, false)),
            "ship token must not be empty");
  auto r = check_ship_target({"https://s.example", "t", "i/t", {}}, false);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->token, "t");
}

// check_ship_target checks files again, because a config can reach it without going through
// parse_ship_options. A name error is wrapped in a "ship file <path>" message with the name error
// as its cause, and render joins them with ": ". Invalid UTF-8 in the path renders as the
// replacement character EF BF BD. Duplicate names and empty paths are reported without that
// wrapper.
TEST(ShipTarget, FilesAreCheckedAgain) {
  struct Case {
    std::vector<ShipFile> files;
    std::string expected;
  } cases[] = {
      {{{"Bad", "/p\xFF"}}, "ship file /p\xEF\xBF\xBD: ship file name must match [a-z0-9-]{1,32}"},
      {{{"output", "/o"}},
       "ship file /o: ship file name output is reserved for the task's own output"},
      {{{"a", "/x"}, {"a", "/y"}}, "ship file name a is declared twice"},
      {{{"a", ""}}, "ship file a has no path"},
      {{{"a", "/x"}, {"b", "/y"}}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_ship_target({"https://s.example", "tok", "i/t", c.files}, false)),
              c.expected)
        << c.files.front().name;
  }
  // Message and causes are read separately here to show the wrapping itself, not just the rendered
  // text.
  auto bad = check_ship_target({"https://s.example", "tok", "i/t", {{"Bad", "/p"}}}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ship file /p");
  EXPECT_EQ(bad.error().causes(),
            std::vector<std::string>{"ship file name must match [a-z0-9-]{1,32}"});
}

// The default Timing carries these ship pauses, and loopback http is off unless set.
TEST(ShipTiming, DefaultsAreTheWorkerPauses) {
  const ShipTiming timing = Timing{}.ship;
  EXPECT_EQ(timing.poll_pause, std::chrono::seconds(2));
  EXPECT_EQ(timing.first_retry_pause, std::chrono::seconds(1));
  EXPECT_EQ(timing.retry_pause_cap, std::chrono::seconds(30));
  EXPECT_EQ(timing.window, std::chrono::seconds(600));
  EXPECT_FALSE(timing.allow_loopback_http);
}

// The record holds url, token, stream and files in that order, with no spaces and one trailing
// newline. Quotes are escaped, while UTF-8 text such as C3 A9 is written raw. Each record is then
// read back from its bytes and loaded from disk by id.
TEST(ShipRecord, WritesOneCompactLineWithMode0600) {
  TempDir dir;
  struct Case {
    std::string id;
    RawShipConfig config;
    std::string bytes;
  } cases[] = {
      {"t1",
       {"https://s.example", "tok", "i/t", {}},
       R"({"url":"https://s.example","token":"tok","stream":"i/t","files":[]})"
       "\n"},
      {"t2",
       {"https://s.example", "t\"k", "i/t", {{"logs", "/var/l\xC3\xA9g"}, {"b", "/b"}}},
       R"({"url":"https://s.example","token":"t\"k","stream":"i/t","files":[{"name":"logs","path":"/var/l)"
       "\xC3\xA9"
       R"(g"},{"name":"b","path":"/b"}]})"
       "\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_ship_config(dir.path(), c.id, c.config));
    std::string file = task_file_path(dir.path(), c.id, File::Ship);
    EXPECT_EQ(read_file(file), c.bytes);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the permission bits are masked in, so this checks exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // read_ship_config parses text rather than a file, and it accepts the trailing newline the
    // writer adds.
    auto back = read_ship_config(c.bytes);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(back->url, c.config.url);
    EXPECT_EQ(back->token, c.config.token);
    EXPECT_EQ(back->stream, c.config.stream);
    ASSERT_EQ(back->files.size(), c.config.files.size());
    for (std::size_t i = 0; i < back->files.size(); ++i) {
      EXPECT_EQ(back->files[i].name, c.config.files[i].name);
      EXPECT_EQ(back->files[i].path, c.config.files[i].path);
    }

    // Loading by directory and id also re-runs check_ship_target, here with loopback http off.
    auto loaded = load_ship_config(dir.path(), c.id, false);
    ASSERT_TRUE(loaded) << loaded.error().render();
    EXPECT_EQ(loaded->files.size(), c.config.files.size());
  }
  // Nothing but the records is left behind.
  std::size_t entries = 0;
  // Two ids should leave exactly two entries, so the writer must leave no temporary or extra files
  // behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A path that is not valid UTF-8 cannot be written into the record, so the write fails and no file
// is created.
TEST(ShipRecord, RefusesAFilePathThatIsNotUtf8) {
  TempDir dir;
  auto r =
      write_ship_config(dir.path(), "t", {"https://s.example", "tok", "i/t", {{"a", "/p\xFF"}}});
  EXPECT_EQ(outcome(r), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(task_file_path(dir.path(), "t", File::Ship)));
}

// The reader refuses unknown fields, repeated fields, missing url, token or stream, and wrong
// value types, both at top level and inside files entries. The files field may be left out
// entirely.
TEST(ShipRecord, StrictReaderRefusesMalformedRecords) {
  const std::string head = R"({"url":"u","token":"t","stream":"s")";
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {head + "}", "ok"},
      {head + R"(,"files":[]})", "ok"},
      {head + R"(,"extra":1})",
       "unknown field `extra`, expected one of `url`, `token`, `stream`, `files`"},
      {head + R"(,"url":"v"})", "duplicate field `url`"},
      {R"({"token":"t","stream":"s"})", "missing field `url`"},
      {R"({"url":"u","stream":"s"})", "missing field `token`"},
      {R"({"url":"u","token":"t"})", "missing field `stream`"},
      {head + R"(,"files":[{"name":"a","path":"/a","mode":1}]})",
       "unknown field `mode`, expected one of `name`, `path`"},
      {head + R"(,"files":[{"name":"a"}]})", "missing field `path`"},
      {head + R"(,"files":[{"name":"a","path":"/a","name":"b"}]})", "duplicate field `name`"},
      {R"({"url":1,"token":"t","stream":"s"})", "invalid type: integer `1`, expected a string"},
      {head + R"(,"files":{}})", "invalid type: map, expected a sequence"},
      {R"(["u","t","s"])", "invalid type: sequence, expected struct ShipConfig"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_ship_config(c.bytes)), c.expected) << c.bytes;

  // A trailing newline is accepted, and a record without files loads with an empty list.
  auto none = read_ship_config(head + "}\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files.empty());
}

// write_ship_record stores raw text without any checks, which lets the test plant records that
// write_ship_config would refuse. A missing file is an error, and parse failures are prefixed with
// "invalid ship fact: ".
TEST(ShipRecord, LoadChecksTheTargetAgain) {
  TempDir dir;
  // A record edited by hand to point at plain http is refused on the way back.
  ASSERT_TRUE(
      write_ship_record(task_file_path(dir.path(), "t", File::Ship),
                        R"({"url":"http://127.0.0.1:8080","token":"tok","stream":"i/t","files":[]})"
                        "\n"));
  EXPECT_EQ(outcome(load_ship_config(dir.path(), "t", false)),
            "ship url must be an https:// origin over a secure scheme");
  EXPECT_FALSE(load_ship_config(dir.path(), "missing", false));
  ASSERT_TRUE(write_ship_record(task_file_path(dir.path(), "t", File::Ship), "{}\n"));
  EXPECT_EQ(outcome(load_ship_config(dir.path(), "t", false)),
            "invalid ship fact: missing field `url`");
}

// What a start may write, the worker may read: the writer refuses a record
// one byte over the bound, and the reader takes a file of exactly the bound
// but refuses a larger one without reading it.
TEST(ShipRecord, WriterAndReaderShareOneBound) {
  TempDir dir;
  const RawShipConfig config{"https://s.example", "tok", "i/t", {{"logs", "/"}}};
  // encode_ship_config gives the exact bytes write_ship_config would store, so its size is the
  // baseline for the bound.
  const std::string record = encode_ship_config(config);
  RawShipConfig too_big = config;
  // 'p' needs no escaping, so each appended character grows the encoded record by one byte.
  // Appending bound + 1 - size characters makes it exactly one byte over the bound.
  too_big.files[0].path.append(kMaxShipRecordBytes + 1 - record.size(), 'p');
  EXPECT_EQ(outcome(write_ship_config(dir.path(), "t", too_big)),
            "ship record would hold more than " + std::to_string(kMaxShipRecordBytes) + " bytes");
  const std::string file = task_file_path(dir.path(), "t", File::Ship);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The record as written, padded with blanks to the bound.
  std::string padded = record;
  // Trailing spaces are JSON whitespace, so the record still parses while the file is exactly
  // kMaxShipRecordBytes long.
  padded.resize(kMaxShipRecordBytes, ' ');
  std::ofstream(file, std::ios::binary) << padded;
  auto loaded = load_ship_config(dir.path(), "t", false);
  ASSERT_TRUE(loaded) << loaded.error().render();
  ASSERT_EQ(loaded->files.size(), 1u);
  EXPECT_EQ(loaded->files[0].path, "/");

  // truncate extends the file with zero bytes to one past the bound. The loader refuses it by size
  // alone, naming the file, before any parsing.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kMaxShipRecordBytes + 1)), 0);
  EXPECT_EQ(outcome(load_ship_config(dir.path(), "t", false)),
            file + " holds more than " + std::to_string(kMaxShipRecordBytes) + " bytes");
}

TEST(ShipRecord, LoadRefusesAFifo) {
  TempDir dir;
  std::string fifo = task_file_path(dir.path(), "t", File::Ship);
  // The FIFO takes the record's own path, so the loader meets it where it expects a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened without waiting for a writer, then refused as not a regular file.
  auto r = load_ship_config(dir.path(), "t", false);
  ASSERT_FALSE(r);
  // Only a substring is matched because the message also contains the FIFO's path.
  EXPECT_NE(r.error().render().find("is not a regular file"), std::string::npos)
      << r.error().render();
}

}  // namespace
}  // namespace radu::task
