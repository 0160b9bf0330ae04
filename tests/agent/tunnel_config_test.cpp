/*
 * Tests for loading the tunnel's connect configuration from three sources: connect flags, a named
 * environment file under HOME, and an explicit file. They also cover checking the socket URL and
 * credential file, and turning a loaded ConnectConfig into the TunnelArgs the dial loop takes.
 * load_connect_config yields an error, a NotConnected carrying the looked-up path, or a
 * ConnectConfig. describe folds those three into one string, so most tests are tables of cases.
 * File reads are bounded by the wait in LoadOptions and by a size limit, and the later tests
 * exercise pipes, FIFOs and an endless device against those bounds.
 */
#include "agent/tunnel/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent::tunnel {
namespace {

using namespace std::chrono_literals;
using test_support::outcome;
using test_support::TempDir;
using test_support::write_file;

// The outcome as one text: "not connected <path>", "config", or the error.
std::string describe(const Result<LoadOutcome>& r) {
  // render() gives the full message with its causes, so cases compare whole error texts such as
  // "reading <path>: <cause>".
  if (!r) return r.error().render();
  // Any ConnectConfig becomes just "config"; field values are checked in separate tests.
  if (auto* missing = std::get_if<NotConnected>(&*r)) return "not connected " + missing->path;
  return "config";
}

// Sets exactly the four flags the flag source requires, leaving every optional flag unset so its
// defaults can be observed.
ConnectFlags full_flags() {
  ConnectFlags f;
  f.dirs = {"/w"};
  f.socket_url = "wss://p.example";
  f.credential_file = "/c/cred";
  f.adapter = "/a/entry.js";
  return f;
}

// The smallest file that loads: only the four required fields. It is reused by the environment and
// file tests, and the FIFO test writes it in two pieces.
const std::string kMinimal =
    R"({"socket_url":"wss://p","credential_file":"/c","dirs":["/w"],"adapter":"/a.js"})";

// ---- Flags ---------------------------------------------------------------------

TEST(ConnectConfigTest, FlagsNameTheFirstMissingOneInOrder) {
  // Each variant adds one more required flag. The table therefore shows the check order: dir,
  // socket-url, credential-file, adapter. url_only still fails on --dir because dir is checked
  // first.
  ConnectFlags none;
  ConnectFlags url_only;
  url_only.socket_url = "wss://x";
  ConnectFlags dir;
  dir.dirs = {"/w"};
  ConnectFlags dir_url = dir;
  dir_url.socket_url = "wss://x";
  ConnectFlags no_adapter = dir_url;
  no_adapter.credential_file = "/c";
  const std::vector<std::pair<ConnectFlags, std::string>> cases = {
      {none, "--dir is required (or pass --config / --config-env)"},
      {url_only, "--dir is required (or pass --config / --config-env)"},
      {dir, "--socket-url is required (or pass --config / --config-env)"},
      {dir_url, "--credential-file is required (or pass --config / --config-env)"},
      {no_adapter, "--adapter is required (or pass --config / --config-env)"},
      {full_flags(), "config"},
  };
  // Only the first missing flag is reported, with a hint pointing to the file-based sources.
  for (const auto& [flags, expected] : cases)
    EXPECT_EQ(describe(load_connect_config(ConfigSource::flags(), flags, "/home/u")), expected);
}

TEST(ConnectConfigTest, FlagsGetDefaultsAndKeepWhatWasGiven) {
  // No HOME is passed, and the flag source still loads, so HOME matters only for the environment
  // source.
  auto r = load_connect_config(ConfigSource::flags(), full_flags(), std::nullopt);
  ASSERT_TRUE(r) << r.error().render();
  const auto& c = std::get<ConnectConfig>(*r);
  EXPECT_EQ(c.socket_url, "wss://p.example");
  EXPECT_EQ(c.credential_file, "/c/cred");
  EXPECT_EQ(c.dirs, std::vector<std::string>{"/w"});
  EXPECT_EQ(c.adapter, "/a/entry.js");
  // Unset optional flags default as follows: runtime "node", no bypass, empty env, no log file.
  EXPECT_EQ(c.adapter_runtime, "node");
  EXPECT_FALSE(c.allow_bypass);
  EXPECT_TRUE(c.env.empty());
  EXPECT_FALSE(c.log_file);

  // The second pass sets every optional flag and expects each to pass through unchanged.
  // "/w=coder" stays one string here, because splitting happens later in tunnel_args.
  ConnectFlags f = full_flags();
  f.dirs = {"/w=coder", "/x"};
  f.tandor_cli = "tandor";
  f.tandor_cli_args = {"-v", "--env=x"};
  f.tandor_env = "dev";
  f.adapter_runtime = "/usr/bin/bun";
  f.allow_bypass = false;
  f.status_file = "/s.json";
  r = load_connect_config(ConfigSource::flags(), f, std::nullopt);
  ASSERT_TRUE(r) << r.error().render();
  const auto& d = std::get<ConnectConfig>(*r);
  EXPECT_EQ(d.dirs, (std::vector<std::string>{"/w=coder", "/x"}));
  EXPECT_EQ(d.tandor_cli, "tandor");
  EXPECT_EQ(d.tandor_cli_args, (std::vector<std::string>{"-v", "--env=x"}));
  EXPECT_EQ(d.tandor_env, "dev");
  EXPECT_EQ(d.adapter_runtime, "/usr/bin/bun");
  EXPECT_EQ(d.status_file, "/s.json");
}

// ---- Environment -----------------------------------------------------------------

TEST(ConnectConfigTest, EnvironmentNamesAndTheMissingFile) {
  // Accepted names use lowercase letters, digits and hyphens, but no leading hyphen. Uppercase,
  // underscore, empty, slash and ".." are rejected. A valid name whose file is missing gives
  // NotConnected with the path HOME/.tandor/cli/connect/<name>/connect.json. The empty name yields
  // a double space because the name is inserted as is.
  TempDir home;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"prod-2", "not connected " + home.path() + "/.tandor/cli/connect/prod-2/connect.json"},
      {"x-", "not connected " + home.path() + "/.tandor/cli/connect/x-/connect.json"},
      {"0", "not connected " + home.path() + "/.tandor/cli/connect/0/connect.json"},
      {"Prod", "--config-env Prod is not an environment name"},
      {"prod_2", "--config-env prod_2 is not an environment name"},
      {"-x", "--config-env -x is not an environment name"},
      {"", "--config-env  is not an environment name"},
      {"a/b", "--config-env a/b is not an environment name"},
      {"..", "--config-env .. is not an environment name"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(describe(load_connect_config(ConfigSource::environment(name), {}, home.path())),
              expected)
        << name;
}

// Each call fixes one earlier problem to expose the next. A missing HOME wins over a bad name and
// extra flags, a bad name wins over extra flags, and a valid name then meets the flag rejection.
TEST(ConnectConfigTest, EnvironmentChecksHomeFirstThenTheNameThenTheFlags) {
  EXPECT_EQ(
      describe(load_connect_config(ConfigSource::environment("Prod"), full_flags(), std::nullopt)),
      "HOME is not set, so --config-env has no file to read");
  EXPECT_EQ(describe(load_connect_config(ConfigSource::environment("Prod"), full_flags(), "/h")),
            "--config-env Prod is not an environment name");
  EXPECT_EQ(describe(load_connect_config(ConfigSource::environment("prod"), full_flags(), "/h")),
            "--config and --config-env take every argument from the file; pass no other "
            "connect flag");
}

// A written file is parsed normally.
TEST(ConnectConfigTest, EnvironmentFileIsRead) {
  TempDir home;
  std::string dir = home.path() + "/.tandor/cli/connect/dev";
  std::filesystem::create_directories(dir);
  write_file(dir + "/connect.json", kMinimal, 0600);
  auto r = load_connect_config(ConfigSource::environment("dev"), {}, home.path());
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(std::get<ConnectConfig>(*r).socket_url, "wss://p");

  // Only a missing file is "not connected"; anything else unreadable fails.
  std::filesystem::create_directories(home.path() + "/.tandor/cli/connect/odd/connect.json");
  // A directory at the path is a read error rather than NotConnected; only the missing case maps
  // to NotConnected.
  EXPECT_EQ(describe(load_connect_config(ConfigSource::environment("odd"), {}, home.path())),
            "reading " + home.path() +
                "/.tandor/cli/connect/odd/connect.json: Is a directory (os error 21)");
}

// ---- File --------------------------------------------------------------------------

TEST(ConnectConfigTest, AnyFlagBesideAFileFailsWithoutReadingIt) {
  // Each lambda sets a single field. Setting allow_bypass to false still counts as a given flag,
  // so any field that is set is enough to fail.
  std::vector<std::function<void(ConnectFlags&)>> set = {
      [](ConnectFlags& f) { f.socket_url = "wss://x"; },
      [](ConnectFlags& f) { f.credential_file = "/c"; },
      [](ConnectFlags& f) { f.dirs = {"/w"}; },
      [](ConnectFlags& f) { f.tandor_cli = "t"; },
      [](ConnectFlags& f) { f.tandor_cli_args = {"-v"}; },
      [](ConnectFlags& f) { f.tandor_env = "dev"; },
      [](ConnectFlags& f) { f.adapter = "/a"; },
      [](ConnectFlags& f) { f.adapter_runtime = "node"; },
      [](ConnectFlags& f) { f.allow_bypass = false; },
      [](ConnectFlags& f) { f.status_file = "/s"; },
  };
  // A fresh ConnectFlags per case, so exactly one field is set each time.
  for (std::size_t i = 0; i < set.size(); ++i) {
    ConnectFlags f;
    set[i](f);
    // The file does not exist: reading it would fail differently.
    EXPECT_EQ(describe(load_connect_config(ConfigSource::file("/nonexistent/c.json"), f, "/h")),
              "--config and --config-env take every argument from the file; pass no other "
              "connect flag")
        << i;
  }
}

// Unlike the environment source, an explicit --config path that does not exist is an ordinary
// error.
TEST(ConnectConfigTest, MissingConfigFileIsAnErrorNotNotConnected) {
  EXPECT_EQ(describe(load_connect_config(ConfigSource::file("/nonexistent/c.json"), {}, "/h")),
            "reading /nonexistent/c.json: No such file or directory (os error 2)");
}

// Reads `text` as a --config file.
Result<LoadOutcome> load_text(const TempDir& dir, const std::string& text) {
  // Overwrites the same c.json on each call. No HOME is given because the file source does not
  // need one.
  write_file(dir / "c.json", text, 0600);
  return load_connect_config(ConfigSource::file(dir / "c.json"), {}, std::nullopt);
}

// Cases cover whitespace, trailing text, unknown, duplicate and missing fields, empty dirs, wrong
// JSON types, null handling and invalid UTF-8.
TEST(ConnectConfigTest, FileReaderRules) {
  TempDir dir;
  // Parse failures share this prefix; the parser's own text follows it.
  const std::string invalid =
      "reading " + dir.file("c.json") + ": connect.json is not a valid connect configuration: ";
  const std::string base =
      R"("socket_url":"wss://p","credential_file":"/c","dirs":["/w"],"adapter":"/a.js")";
  struct Case {
    std::string text;
    // Only a prefix is compared, since column numbers and expected-field lists follow in the real
    // message.
    std::string expected;  // "config", or the start of the error
  };
  // Leading and trailing whitespace is accepted, but other trailing text fails. Empty dirs gets
  // its own message without the "not a valid" prefix. Invalid UTF-8 fails before any JSON error is
  // reported.
  const std::vector<Case> cases = {
      {" \n" + kMinimal + "\n\t ", "config"},
      {kMinimal + " x", invalid + "trailing characters at line 1 column "},
      {"{" + base + R"(,"debug":true})", invalid + "unknown field `debug`, expected one of"},
      {"{" + base + R"(,"adapter":"/b.js"})", invalid + "duplicate field `adapter`"},
      {R"({"socket_url":"wss://p","credential_file":"/c","adapter":"/a.js"})",
       invalid + "missing field `dirs`"},
      {R"({"socket_url":"wss://p","credential_file":"/c","dirs":[],"adapter":"/a.js"})",
       "reading " + dir.file("c.json") + ": connect.json names no directory"},
      {R"(["wss://p","/c",["/w"],null,[],null,"/a.js"])", invalid + "invalid type: sequence"},
      {"", invalid + "EOF while parsing a value at line 1 column 0"},
      // null is absent for the four optional fields only.
      {"{" + base + R"(,"tandor_cli":null,"tandor_env":null,"status_file":null,"log_file":null})",
       "config"},
      {"{" + base + R"(,"tandor_cli_args":null})", invalid + "invalid type: null"},
      {"{" + base + R"(,"adapter_runtime":null})", invalid + "invalid type: null"},
      {"{" + base + R"(,"allow_bypass":null})", invalid + "invalid type: null"},
      {"{" + base + R"(,"env":null})", invalid + "invalid type: null"},
      {R"({"socket_url":"wss://p","credential_file":"/c","dirs":null,"adapter":"/a.js"})",
       invalid + "invalid type: null"},
      {R"({"socket_url":null,"credential_file":"/c","dirs":["/w"],"adapter":"/a.js"})",
       invalid + "invalid type: null"},
      // Wrong JSON types.
      {"{" + base + R"(,"allow_bypass":"true"})", invalid + "invalid type: string \"true\""},
      {"{" + base + R"(,"env":{"A":1}})", invalid + "invalid type: integer `1`"},
      {"{" + base + R"(,"env":["A=1"]})", invalid + "invalid type: sequence"},
      {"{" + base + R"(,"tandor_cli_args":"-v"})", invalid + "invalid type: string \"-v\""},
      {R"({"socket_url":"wss://p","credential_file":"/c","dirs":"/w","adapter":"/a.js"})",
       invalid + "invalid type: string \"/w\""},
      {"{" + base + ",\"log_file\":\"/l\xff\"}",
       "reading " + dir.file("c.json") + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the file and loads it again from the same TempDir.
    std::string got = describe(load_text(dir, c.text));
    // The full output is printed on mismatch, because the comparison is only a prefix.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text << "\n  got: " << got;
  }
}

// A minimal file gets the same defaults as minimal flags.
TEST(ConnectConfigTest, FileValuesAndDefaults) {
  TempDir dir;
  auto r = load_text(dir, kMinimal);
  ASSERT_TRUE(r) << r.error().render();
  ConnectConfig expected;
  expected.socket_url = "wss://p";
  expected.credential_file = "/c";
  expected.dirs = {"/w"};
  expected.adapter = "/a.js";
  // Whole-struct equality means every field, not only the ones named, must match.
  EXPECT_EQ(std::get<ConnectConfig>(*r), expected);
  EXPECT_EQ(std::get<ConnectConfig>(*r).adapter_runtime, "node");
  EXPECT_FALSE(std::get<ConnectConfig>(*r).allow_bypass);

  // A repeated key inside env keeps its last value (A becomes "3"), while a repeated top-level
  // field fails as shown in FileReaderRules.
  r = load_text(dir,
                R"({"socket_url":"wss://p","credential_file":"/c","dirs":["/w=a","/x"],)"
                R"("tandor_cli":"tandor","tandor_cli_args":["agent","--x"],"tandor_env":"dev",)"
                R"("adapter":"/a.js","adapter_runtime":"bun","allow_bypass":true,)"
                R"("status_file":"/s","env":{"Z":"1","A":"2","A":"3"},"log_file":"/l/x.log"})");
  ASSERT_TRUE(r) << r.error().render();
  expected.dirs = {"/w=a", "/x"};
  expected.tandor_cli = "tandor";
  expected.tandor_cli_args = {"agent", "--x"};
  expected.tandor_env = "dev";
  expected.adapter_runtime = "bun";
  expected.allow_bypass = true;
  expected.status_file = "/s";
  expected.env = {{"A", "3"}, {"Z", "1"}};
  expected.log_file = "/l/x.log";
  EXPECT_EQ(std::get<ConnectConfig>(*r), expected);
}

// A FIFO with no writer blocks the read. The loader gives up after the 200 ms wait.
TEST(ConnectConfigTest, FifoWithoutAWriterFailsAfterTheWait) {
  TempDir dir;
  std::string fifo = dir / "c.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = load_connect_config(ConfigSource::file(fifo), {}, std::nullopt, LoadOptions{200ms});
  ASSERT_FALSE(r);
  // The error splits into the message "reading <path>" and the cause "no data within 200 ms";
  // render joins them with ": ".
  EXPECT_EQ(r.error().message(), "reading " + fifo);
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"no data within 200 ms"});
  // The environment source answers the same way: the file exists.
  std::string env_dir = dir.path() + "/.tandor/cli/connect/dev";
  std::filesystem::create_directories(env_dir);
  ASSERT_EQ(::mkfifo((env_dir + "/connect.json").c_str(), 0600), 0);
  EXPECT_EQ(describe(load_connect_config(ConfigSource::environment("dev"), {}, dir.path(),
                                         LoadOptions{200ms})),
            "reading " + env_dir + "/connect.json: no data within 200 ms");
}

// Both a closed pipe and a FIFO with a late writer must be read to the end within the wait.
TEST(ConnectConfigTest, PipesAndFifosWithAWriterAreRead) {
  // A pipe whose writer has written and gone, as `--config <(...)` gives.
  int fds[2];
  // The data is written and the write end closed before loading, so the reader gets the whole text
  // and then end of file.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], kMinimal.data(), kMinimal.size()),
            static_cast<ssize_t>(kMinimal.size()));
  ::close(fds[1]);
  // The pipe is reached through its /proc/self/fd path, the same kind of path process substitution
  // hands over.
  auto r = load_connect_config(ConfigSource::file("/proc/self/fd/" + std::to_string(fds[0])), {},
                               std::nullopt, LoadOptions{10s});
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(std::get<ConnectConfig>(*r).adapter, "/a.js");

  // A FIFO whose writer comes after the open and writes in two pieces.
  TempDir dir;
  std::string fifo = dir / "c.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so this thread starts writing only
  // once the loader has opened the file.
  std::thread writer([&] {
    int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    // If the open fails, nothing is written and the load fails after its 30 s wait.
    if (w < 0) return;
    std::string half = kMinimal.substr(0, 10);
    (void)!::write(w, half.data(), half.size());
    // The pause between the two writes means a single read returns only the first 10 bytes. The
    // load succeeds only if the loader keeps reading until end of file.
    std::this_thread::sleep_for(50ms);
    (void)!::write(w, kMinimal.data() + 10, kMinimal.size() - 10);
    ::close(w);
  });
  r = load_connect_config(ConfigSource::file(fifo), {}, std::nullopt, LoadOptions{30s});
  // Joined before the assertions, so the thread never outlives a failed ASSERT that returns early.
  writer.join();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(std::get<ConnectConfig>(*r).socket_url, "wss://p");
}

TEST(ConnectConfigTest, EndlessDeviceIsRefusedByItsSize) {
  // /dev/zero never ends, so the loader must stop at its byte limit. 16777216 is 16 × 1024 × 1024.
  auto r = load_connect_config(ConfigSource::file("/dev/zero"), {}, std::nullopt, LoadOptions{60s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "reading /dev/zero: the file holds more than 16777216 bytes");
}

// ---- check_connect_flags -------------------------------------------------------------

TEST(ConnectFlagsCheckTest, SocketUrl) {
  // A valid credential file lets URL cases that pass reach "ok".
  TempDir dir;
  write_file(dir / "cred", "token\n", 0600);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://p.example/agent", "ok"},
      {"WSS://p.example", "ok"},
      {"WsS://h:8443/x?y", "ok"},
      {"wss://x", "ok"},
      {"wss://", R"(--socket-url must be a wss:// URL, got "wss://")"},
      {"wss:///path", R"(--socket-url must be a wss:// URL, got "wss:///path")"},
      {"ws://p.example", R"(--socket-url must be a wss:// URL, got "ws://p.example")"},
      {"https://p.example", R"(--socket-url must be a wss:// URL, got "https://p.example")"},
      {" wss://p", R"(--socket-url must be a wss:// URL, got " wss://p")"},
      {"", R"(--socket-url must be a wss:// URL, got "")"},
      {"ws://a\"b\\c\n\t\x01", R"(--socket-url must be a wss:// URL, got "ws://a\"b\\c\n\t\u{1}")"},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(outcome(check_connect_flags(url, dir / "cred")), expected) << url;
  // The URL is returned as given, not lowercased.
  auto r = check_connect_flags("WSS://Host", dir / "cred");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "WSS://Host");
  // The URL is checked before the credential file is looked at.
  EXPECT_EQ(outcome(check_connect_flags("ws://h", "/nonexistent")),
            R"(--socket-url must be a wss:// URL, got "ws://h")");
}

// The credential must be a regular file, not a symlink, owned by the effective uid, and with no
// group or other permission bits. Its text is valid UTF-8 and non-empty after trimming.
TEST(ConnectFlagsCheckTest, CredentialFile) {
  TempDir dir;
  const std::string euid = std::to_string(::geteuid());
  // Surrounding whitespace is trimmed, so the credential is "abc.def".
  write_file(dir / "good", "  abc.def\n", 0600);
  write_file(dir / "ro", "tok", 0400);
  write_file(dir / "m640", "tok", 0640);
  write_file(dir / "m604", "tok", 0604);
  write_file(dir / "m610", "tok", 0610);
  write_file(dir / "blank", " \t\r\n\xE3\x80\x80", 0600);  // U+3000 is white space too
  write_file(dir / "empty", "", 0600);
  write_file(dir / "bad", "tok\xff", 0600);
  write_file(dir / "unicode", "\xC2\xA0tok\xE2\x80\x83", 0600);  // NBSP and EM SPACE around it
  write_file(dir / "other", "tok", 0600);
  // Giving a file to uid 65534 needs privilege, and the ASSERT makes this test depend on it.
  ASSERT_EQ(::chown(dir.file("other").c_str(), 65534, 65534), 0);
  // The symlink points at a valid file and is still rejected, so the link itself is checked, not
  // its target.
  ASSERT_EQ(::symlink(dir.file("good").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  auto shown = [&](const std::string& name) { return "--credential-file " + dir.file(name); };
  // Modes 0640, 0604 and 0610 each carry a group or other bit and fail; 0400 passes. The mode
  // appears in octal without a leading zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"good", "ok abc.def"},
      {"ro", "ok tok"},
      {"unicode", "ok tok"},
      {"m640", shown("m640") + " has mode 640; it must be 0600 or tighter"},
      {"m604", shown("m604") + " has mode 604; it must be 0600 or tighter"},
      {"m610", shown("m610") + " has mode 610; it must be 0600 or tighter"},
      {"link", shown("link") + " is a symlink; it must be a regular file"},
      {"dir", shown("dir") + " is not a regular file"},
      {"fifo", shown("fifo") + " is not a regular file"},
      {"missing", shown("missing") + " is not readable: No such file or directory (os error 2)"},
      {"other",
       shown("other") + " is owned by uid 65534, not by the user running radu (uid " + euid + ")"},
      {"blank", "--credential-file is empty"},
      {"empty", "--credential-file is empty"},
      {"bad", "stream did not contain valid UTF-8"},
  };
  for (const auto& [name, expected] : cases) {
    auto r = check_connect_flags("wss://h", dir / name);
    // Success prints "ok" followed by the trimmed credential.
    EXPECT_EQ(r ? "ok " + r->credential : r.error().render(), expected) << name;
  }
}

// ---- Hand-over to the dial loop -----------------------------------------------------------

TEST(ConnectArgsTest, SplitDirBindingAtTheFirstEquals) {
  // Splitting happens at the first "=" only when both the path before it and the agent after it
  // are non-empty and the agent holds no "/". "/a=b/c=d" stays whole because the text after the
  // first "=" contains "/".
  struct Case {
    std::string entry, path;
    std::optional<std::string> agent;
  };
  const std::vector<Case> cases = {
      {"/w/app=reviewer", "/w/app", "reviewer"},
      {"/w=coder", "/w", "coder"},
      {"/w/a=b=c", "/w/a", "b=c"},
      {"/w/a=b/c", "/w/a=b/c", std::nullopt},
      {"/a=b/c=d", "/a=b/c=d", std::nullopt},
      {"/w/x=", "/w/x=", std::nullopt},
      {"=x", "=x", std::nullopt},
      {"/w", "/w", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    DirEntry e = split_dir_binding(c.entry);
    EXPECT_EQ(e.path, c.path) << c.entry;
    EXPECT_EQ(e.agent, c.agent) << c.entry;
  }
}

// Every field is set, so each mapping into TunnelArgs can be checked.
TEST(ConnectArgsTest, TunnelArgsFromTheConfiguration) {
  ConnectConfig c;
  c.socket_url = "wss://p";
  c.credential_file = "/c";
  c.dirs = {"/w=coder", "/x"};
  c.tandor_cli = "tandor";
  c.tandor_cli_args = {"agent", "mcp"};
  c.tandor_env = "dev";
  c.adapter = "/a.js";
  c.adapter_runtime = "bun";
  c.allow_bypass = true;
  c.status_file = "/s";
  c.env = {{"A", "1"}};
  c.log_file = "/l";
  // Dirs are split into path and optional agent, and tandor_cli with its args becomes a single
  // command.
  TunnelArgs a = tunnel_args(c);
  EXPECT_EQ(a.socket_url, "wss://p");
  EXPECT_EQ(a.credential_file, "/c");
  ASSERT_EQ(a.dirs.size(), 2u);
  EXPECT_EQ(a.dirs[0].path, "/w");
  EXPECT_EQ(a.dirs[0].agent, "coder");
  EXPECT_EQ(a.dirs[1].path, "/x");
  EXPECT_FALSE(a.dirs[1].agent);
  ASSERT_TRUE(a.command);
  EXPECT_EQ(a.command->program, "tandor");
  EXPECT_EQ(a.command->args, (std::vector<std::string>{"agent", "mcp"}));
  EXPECT_EQ(a.tandor_env, "dev");
  EXPECT_EQ(a.adapter, "/a.js");
  EXPECT_EQ(a.adapter_runtime, "bun");
  EXPECT_TRUE(a.allow_bypass);
  EXPECT_EQ(a.status_file, "/s");

  // Arguments without a command are dropped.
  c.tandor_cli.reset();
  // With tandor_cli reset, no command is built even though tandor_cli_args is still set.
  EXPECT_FALSE(tunnel_args(c).command);
}

}  // namespace
}  // namespace radu::agent::tunnel
