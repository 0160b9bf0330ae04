// Archive rounds of a running daemon against a fake door: what a round
// answers when the door refuses a chunk (the failure's label, and what the
// door answered in the daemon's log), and a home with a path too long for
// tar archived up and laid down again without it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "fakes/fake_door.hpp"

namespace radu::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The "fields" of each of the daemon's log lines whose message is `message`,
// keys in the order the line has them.
std::vector<ordered_json> logged(const std::string& log, const std::string& message) {
  std::vector<ordered_json> found;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    auto value = ordered_json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.contains("fields")) continue;
    if (value["fields"].value("message", "") == message) found.push_back(value["fields"]);
  }
  return found;
}

// A daemon whose rounds work on a home of the test's own, with door retries
// 1 ms apart, and a fake door.
struct ArchiveDaemon {
  TempDir machine;
  TempDir home;
  fakes::FakeDoor door;
  Daemon daemon{
      machine.path(),
      RADU_BINARY,
      {{"TANDOR_RADU_TEST_SYNC_HOME", home.path()}, {"TANDOR_RADU_TEST_DOOR_RETRY_MS", "1"}}};
  int plans = 0;

  // Runs a round of `direction` with `plan` and the door's origin and token.
  RunResult round(const std::string& direction, json plan) {
    plan["door"] = door.origin();
    plan["token"] = door.token();
    const std::string file = machine / ("plan-" + std::to_string(plans++) + ".json");
    write_file(file, plan.dump());
    return daemon.client({"sync", "--direction", direction, "--plan", file});
  }
};

// Each refusal of the door ends the round with its label and nothing after
// it, in both directions; the daemon's "sync round failed" line keeps its
// direction and error and adds what the door answered and what was expected.
TEST(SyncArchive, ADoorFailureIsAnsweredByItsLabelAndLoggedInFull) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  ArchiveDaemon d;
  write_file(d.home / "file", "some content");
  struct Case {
    std::string label;
    unsigned status;
    std::string put_answer;  // the door's answer to archive-up, as logged
    std::string get_answer;  // to archive-down
  };
  const std::vector<Case> cases = {
      {"denied", 401,
       "the door refused the round's token (put answered 401 Unauthorized; the door takes the "
       "plan's token after \"Bearer \")",
       "the door refused the round's token (get answered 401 Unauthorized; the door takes the "
       "plan's token after \"Bearer \")"},
      {"missing_chunk", 404,
       "the door does not hold this chunk (put answered 404 Not Found; a door stores chunks at "
       "<door>/v1/chunks/<name>)",
       "the door does not hold this chunk"},
      {"rejected", 409,
       "the door refused this chunk: put answered 409 Conflict (expected 200 or 201 with "
       "{\"stored\":true})",
       "the door refused this chunk: get answered 409 Conflict (expected 200 with the chunk's "
       "bytes)"},
      {"failed", 503, "the door did not answer: put (put answered 503 Service Unavailable)",
       "the door did not answer: get (get answered 503 Service Unavailable)"},
  };
  const json down_plan = {{"layers", {{{"layer", "L7"}, {"chunks", {std::string(64, 'c')}}}}}};
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const unsigned status = c.status;
    d.door.set_hook([status](const fakes::ReceivedRequest&) -> std::optional<fakes::Reply> {
      return fakes::Reply::answer(status);
    });
    RunResult up = d.round("archive-up", {{"layer", "L1"}});
    EXPECT_EQ(up.out, "{\"error\":\"chunk upload failed: " + c.label + "\"}\n");
    EXPECT_EQ(up.status, 2);
    RunResult down = d.round("archive-down", down_plan);
    EXPECT_EQ(down.out, "{\"error\":\"layer L7: chunk download failed: " + c.label + "\"}\n");
    EXPECT_EQ(down.status, 2);
    failures += 2;

    std::vector<ordered_json> lines;
    eventually([&] {
      lines = logged(d.daemon.log(), "sync round failed");
      return lines.size() >= failures;
    });
    ASSERT_EQ(lines.size(), failures) << d.daemon.log();
    const ordered_json up_line = {{"message", "sync round failed"},
                                  {"direction", "archive-up"},
                                  {"error", "chunk upload failed: " + c.label},
                                  {"door_answer", c.put_answer}};
    const ordered_json down_line = {{"message", "sync round failed"},
                                    {"direction", "archive-down"},
                                    {"error", "layer L7: chunk download failed: " + c.label},
                                    {"door_answer", c.get_answer}};
    EXPECT_EQ(lines[failures - 2].dump(), up_line.dump());
    EXPECT_EQ(lines[failures - 1].dump(), down_line.dump());
  }
}

// A relative path of `length` bytes under the directory `top`: names of up to
// 200 bytes.
std::string deep_path(const std::string& top, std::size_t length) {
  std::string path = top;
  while (length - path.size() > 201) path += "/" + std::string(200, 'd');
  return path + "/" + std::string(length - path.size() - 1, 'f');
}

// A home with one path too long for tar is archived without it, one warning
// naming it; laid into an empty home, the layer gives back everything else.
TEST(SyncArchive, APathTooLongForTarIsLeftOutAndTheRestComesBack) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  ArchiveDaemon d;
  const std::string deep = deep_path("deep", 4200);
  ASSERT_EQ(deep.size(), 4200u);
  test_support::make_beneath(d.home.path(), deep, test_support::PathKind::File, "too deep");
  const std::string fits = deep_path("fits", 4095);
  test_support::make_beneath(d.home.path(), fits, test_support::PathKind::File, "just fits");
  write_file(d.home / "notes.txt", "notes");
  ASSERT_EQ(::mkdir((d.home / "dir").c_str(), 0755), 0);
  write_file(d.home / "dir/inner.txt", "inner");

  RunResult up = d.round("archive-up", {{"layer", "L1"}});
  ASSERT_EQ(up.status, 0) << up.out << d.daemon.log();
  const json layer = up.json();
  // The deep file's directories (up to the last) fit and are archived.
  const std::size_t deep_dirs = std::count(deep.begin(), deep.end(), '/');
  const std::size_t fits_dirs = std::count(fits.begin(), fits.end(), '/');
  EXPECT_EQ(layer.at("files"), 3 + deep_dirs + fits_dirs + 1) << layer;

  std::vector<ordered_json> warnings;
  eventually([&] {
    warnings = logged(d.daemon.log(),
                      "a path of the home is too long for tar; the layer and the index leave "
                      "it out");
    return !warnings.empty();
  });
  ASSERT_EQ(warnings.size(), 1u) << d.daemon.log();
  EXPECT_EQ(warnings[0].value("path", ""), deep);
  EXPECT_EQ(warnings[0].value("bytes", 0u), deep.size());
  auto indexed = [&] {
    std::set<std::string> paths;
    const json index = json::parse(read_file(d.machine / "state/sync/index.json"));
    for (const json& entry : index.at("entries")) paths.insert(entry.at("path"));
    return paths;
  };
  const std::set<std::string> archived = indexed();
  EXPECT_EQ(archived.size(), layer.at("files"));
  EXPECT_TRUE(archived.contains(fits));
  EXPECT_FALSE(archived.contains(deep));

  for (const auto& entry : std::filesystem::directory_iterator(d.home.path()))
    std::filesystem::remove_all(entry.path());
  const json plan = {{"layers", {{{"layer", "L1"}, {"chunks", layer.at("chunks")}}}}};
  RunResult down = d.round("archive-down", plan);
  ASSERT_EQ(down.status, 0) << down.out << d.daemon.log();
  EXPECT_EQ(down.json().at("files"), layer.at("files"));

  EXPECT_EQ(read_file(d.home / "notes.txt"), "notes");
  EXPECT_EQ(read_file(d.home / "dir/inner.txt"), "inner");
  EXPECT_EQ(indexed(), archived);
  // Read beneath the home: the paths are longer than the system takes whole.
  const int home_fd = ::open(d.home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(home_fd, 0);
  const int fits_fd = ::openat(home_fd, fits.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fits_fd, 0);
  if (fits_fd >= 0) {
    EXPECT_EQ(read_to_end(fits_fd), "just fits");
    ::close(fits_fd);
  }
  // The deep file's directory is back, without the file.
  const std::size_t slash = deep.rfind('/');
  const int deep_dir =
      ::openat(home_fd, deep.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(deep_dir, 0);
  if (deep_dir >= 0) {
    struct stat st {};
    EXPECT_NE(::fstatat(deep_dir, deep.substr(slash + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(errno, ENOENT);
    ::close(deep_dir);
  }
  ::close(home_fd);
}

}  // namespace
}  // namespace radu::e2e
