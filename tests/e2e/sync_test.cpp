// `sync` through the built binary: answers of a running daemon printed as
// they came, the client's own failures and its treatment of each kind of
// answer (against a scripted stand-in), one round at a time, and archive
// rounds of a daemon run as an unprivileged user against a fake door.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "e2e/fake_daemon.hpp"
#include "e2e/harness.hpp"
#include "fakes/fake_door.hpp"

namespace radu::e2e {
namespace {

const std::string kChunk(64, 'a');

// The client's arguments for a plan file.
std::vector<std::string> sync_args(const std::string& direction, const std::string& plan) {
  return {"sync", "--direction", direction, "--plan", plan};
}

// A sync request line as the client writes it, sent straight to the socket.
std::string sync_request(const std::string& socket, const std::string& direction,
                         const std::string& plan) {
  return request(socket,
                 "{\"op\":\"sync\",\"direction\":\"" + direction + "\",\"plan\":" + plan + "}\n");
}

TEST(SyncCommand, EachKindOfAnswer) {
  struct Case {
    std::string answer;
    int status;
    std::string out;
  } cases[] = {
      {"", 2, "{\"error\":\"the daemon closed the connection without an answer\"}\n"},
      {"null\n", 2, "{\"error\":\"the round produced no result\"}\n"},
      {"not json\n", 2,
       "{\"error\":\"invalid daemon response: expected ident at line 1 column 2\"}\n"},
      // Printed as it came, keys in ascending order; an "error" text makes
      // the status 2, another "error" value does not.
      {"{\"z\":1,\"error\":\"sync down failed: denied\"}\n", 2,
       "{\"error\":\"sync down failed: denied\",\"z\":1}\n"},
      {"{\"error\":5}\n", 0, "{\"error\":5}\n"},
      {"{\"stats\":{\"ms\":3,\"bytesDownloaded\":0},\"files\":[]}\n", 0,
       "{\"files\":[],\"stats\":{\"bytesDownloaded\":0,\"ms\":3}}\n"},
      // An answer cut off by the end of the connection is still the answer.
      {"{\"files\":[]}", 0, "{\"files\":[]}\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_file(home / "plan.json", R"({"token":"t","door":"https://d","files":[]})");
    FakeDaemon fake(home.path(), c.answer);
    RunResult r = run(sync_args("down", home / "plan.json"), {{"TANDOR_HOME", home.path()}});
    EXPECT_EQ(r.out, c.out) << c.answer;
    EXPECT_EQ(r.status, c.status) << c.answer;
  }
}

TEST(SyncCommand, FrameAsSent) {
  struct Case {
    std::string direction;
    std::string plan;
    std::string line;
  } cases[] = {
      // The round time-out leaves the plan for the end of the frame; the
      // plan's keys come out sorted.
      {"down", R"({"token":"t","roundTimeoutSecs":30,"door":"https://d","files":[]})",
       R"({"op":"sync","direction":"down","plan":{"door":"https://d","files":[],"token":"t"},"roundTimeoutSecs":30})"},
      {"archive-up", R"( {"layer":"l","inner":{"roundTimeoutSecs":0}} )",
       R"({"op":"sync","direction":"archive-up","plan":{"inner":{"roundTimeoutSecs":0},"layer":"l"}})"},
      {"archive-down", "[1, 2.50, \"\\u00e9\"]",
       "{\"op\":\"sync\",\"direction\":\"archive-down\",\"plan\":[1,2.5,\"\xC3\xA9\"]}"},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_file(home / "plan.json", c.plan);
    FakeDaemon fake(home.path(), "{}\n");
    RunResult r = run(sync_args(c.direction, home / "plan.json"), {{"TANDOR_HOME", home.path()}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fake.received(), c.line + "\n");
  }
}

TEST(SyncCommand, DaemonAnswersArePrintedAsTheyCame) {
  TempDir home;
  Daemon daemon(home.path());
  struct Case {
    std::string direction;
    std::string plan;
    std::string out;
  } cases[] = {
      {"down", R"({"door":"https://d","token":"t","files":[],"bogus":1})",
       R"({"error":"invalid sync down plan: unknown field `bogus`, expected one of `door`, `token`, `chunkBytes`, `concurrency`, `proxy`, `files` at line 1 column 53"})"},
      {"archive-down", R"({"door":"https://d","token":"t","layers":[],"chunkBytes":65536})",
       R"({"error":"invalid archive-down plan: unknown field `chunkBytes`, expected one of `door`, `token`, `concurrency`, `proxy`, `layers`, `exclude` at line 1 column 63"})"},
      {"archive-up", R"(["https://d","t"])",
       R"({"error":"invalid archive-up plan: invalid length 5, expected struct RawUp with 8 elements at line 1 column 17"})"},
      {"down", R"({"door":"https://d/","token":"t","files":[]})",
       R"({"error":"door must be an origin without a path"})"},
      {"archive-down", R"({"door":"https://d","token":"t","layers":[]})",
       R"({"error":"an archive-down plan names at least one layer"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string plan = home / ("plan-" + std::to_string(n++) + ".json");
    write_file(plan, c.plan);
    RunResult r = daemon.client(sync_args(c.direction, plan));
    EXPECT_EQ(r.out, c.out + "\n") << c.plan;
    EXPECT_EQ(r.status, 2) << c.plan;
  }

  // A plan that passes its checks gets the daemon's door client and reaches
  // the round of its direction: an empty down plan lays nothing.
  std::string empty = home / "plan-empty.json";
  write_file(empty, R"({"door":"https://d","token":"t","files":[]})");
  RunResult laid = daemon.client(sync_args("down", empty));
  EXPECT_EQ(laid.status, 0) << laid.out;
  EXPECT_EQ(laid.json()["files"], nlohmann::json::array()) << laid.out;

  // The plan may come from standard input.
  RunResult from_stdin =
      run({"sync", "--direction", "archive-up", "--plan", "-"}, {{"TANDOR_HOME", home.path()}},
          RADU_BINARY, R"({"door":"https://d","token":"t","layer":"l/1"})");
  EXPECT_EQ(from_stdin.out, "{\"error\":\"layer ids are 1-128 characters of [A-Za-z0-9._-]\"}\n");
  EXPECT_EQ(from_stdin.status, 2);
}

TEST(SyncCommand, FailuresOfTheClientEndWithStatusTwo) {
  TempDir home;
  std::string socket = home / "run/tandor-radu.sock";
  write_file(home / "plan.json", R"({"door":"https://d","token":"t","files":[]})");
  write_file(home / "zero.json",
             R"({"door":"https://d","token":"t","files":[],"roundTimeoutSecs":0})");
  write_file(home / "empty.json", "");
  struct Case {
    std::string plan;
    std::string out;
  } cases[] = {
      {home / "plan.json", "{\"error\":\"tandor-radu serve is not running at " + socket +
                               ": No such file or directory (os error 2)\"}\n"},
      // The plan is read before anything is sent.
      {home / "zero.json",
       "{\"error\":\"roundTimeoutSecs must be a whole number of seconds between 1 and 3600\"}\n"},
      {home / "empty.json",
       "{\"error\":\"plan is not JSON: EOF while parsing a value at line 1 column 0\"}\n"},
      {home / "missing.json", "{\"error\":\"cannot read the plan at " + home / "missing.json" +
                                  ": No such file or directory (os error 2)\"}\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(sync_args("down", c.plan), {{"TANDOR_HOME", home.path()}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 2);
  }
}

TEST(SyncCommand, OneRoundAtATime) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "holding a round open needs a build with RADU_TEST_HOOKS";
#endif
  TempDir home;
  // Every round of this daemon waits ten minutes before it goes on.
  Daemon daemon(home.path(), RADU_BINARY, {{"TANDOR_RADU_TEST_STORE_DELAY_MS", "600000"}});
  std::string plan = home / "plan.json";
  write_file(plan, R"({"door":"https://d","token":"t","files":[]})");
  auto first =
      std::async(std::launch::async, [&] { return daemon.client(sync_args("down", plan)); });

  // A refused plan only touches the flag for a moment: once such a probe is
  // answered "sync_in_progress", the first round holds it.
  bool held = eventually(
      [&] {
        return sync_request(daemon.socket(), "down", "1") == "{\"error\":\"sync_in_progress\"}\n";
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(held) << daemon.log();

  RunResult second =
      daemon.client({"sync", "--direction", "archive-down", "--plan", home / "plan.json"});
  EXPECT_EQ(second.out, "{\"error\":\"sync_in_progress\"}\n");
  EXPECT_EQ(second.status, 2);

  // A daemon that stops drops the held round with its connection.
  EXPECT_EQ(daemon.stop(), 0);
  RunResult held_round = first.get();
  EXPECT_EQ(held_round.out, "{\"error\":\"the daemon closed the connection without an answer\"}\n");
  EXPECT_EQ(held_round.status, 2);
}

TEST(SyncCommand, ARoundPastItsDeadlineFreesTheNext) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "holding a round open needs a build with RADU_TEST_HOOKS";
#endif
  TempDir home;
  Daemon daemon(home.path(), RADU_BINARY, {{"TANDOR_RADU_TEST_STORE_DELAY_MS", "600000"}});
  write_file(home / "slow.json",
             R"({"door":"https://d","token":"t","files":[],"roundTimeoutSecs":1})");
  RunResult slow = daemon.client(sync_args("down", home / "slow.json"));
  EXPECT_EQ(slow.out, "{\"error\":\"request timed out\"}\n");
  EXPECT_EQ(slow.status, 2);

  // The flag went with the round: the next round is admitted.
  write_file(home / "bad.json", R"({"door":"ftp://d","token":"t","layer":"l"})");
  RunResult next = daemon.client(sync_args("archive-up", home / "bad.json"));
  EXPECT_EQ(next.out, "{\"error\":\"door must be an http(s) URL\"}\n");
  EXPECT_EQ(next.status, 2);
}

// A daemon killed with SIGKILL in the middle of a file leaves its temporary
// beside the file; the next round that lays the file removes it, so
// repeated killed rounds pile nothing up.
TEST(SyncDown, ATemporaryOfAKilledRoundIsGoneAfterTheNextRound) {
#ifndef RADU_TEST_HOOKS
  GTEST_SKIP() << "pointing the rounds at a test home needs a build with RADU_TEST_HOOKS";
#endif
  TempDir machine, home;
  // Two chunks: the first is written into the temporary, the second is
  // held back by the door until the daemon is gone.
  const std::string first(65536, 'a'), second = "tail";
  const std::string first_name = digest::sha256_hex(first);
  const std::string second_name = digest::sha256_hex(second);
  std::atomic<bool> hold{true};
  fakes::FakeDoor door;
  door.put_chunk(first_name, first);
  door.put_chunk(second_name, second);
  door.set_hook([&](const fakes::ReceivedRequest& r) -> std::optional<fakes::Reply> {
    if (hold && r.target.ends_with(second_name))
      return fakes::Reply::with(fakes::Reply::Action::Hang);
    return std::nullopt;
  });
  const std::string target = home / "dir/big";
  const nlohmann::json plan = {{"door", door.origin()},
                               {"token", door.token()},
                               {"chunkBytes", 65536},
                               {"concurrency", 1},
                               {"files",
                                {{{"path", target},
                                  {"size", first.size() + second.size()},
                                  {"digest", digest::sha256_hex(first + second)},
                                  {"mode", 0644},
                                  {"chunks", {first_name, second_name}}}}}};
  write_file(machine / "plan.json", plan.dump());
  const EnvChanges env = {{"TANDOR_RADU_TEST_SYNC_HOME", home.path()}};
  // The temporaries beside the file, with their sizes.
  const auto temporaries = [&] {
    std::map<std::string, std::uintmax_t> found;
    if (!std::filesystem::is_directory(home / "dir")) return found;
    for (const auto& entry : std::filesystem::directory_iterator(home / "dir")) {
      const std::string name = entry.path().filename();
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(entry.path(), ec);
      if (name.ends_with(".tandor-sync.tmp") && !ec) found[name] = size;
    }
    return found;
  };

  for (int round = 0; round < 2; ++round) {
    std::optional<Daemon> daemon(std::in_place, machine.path(), RADU_BINARY, env);
    auto killed = std::async(std::launch::async, [&] {
      return daemon->client({"sync", "--direction", "down", "--plan", machine / "plan.json"});
    });
    // This round's temporary holds all of the first chunk; an earlier one
    // was cut to a byte below (a new daemon counts names from 0 again, so
    // the name may be the same).
    std::string own;
    const bool written = eventually(
        [&] {
          for (const auto& [name, size] : temporaries())
            if (size == first.size()) own = name;
          return !own.empty();
        },
        std::chrono::seconds(30));
    ::kill(daemon->pid(), SIGKILL);
    EXPECT_EQ(daemon->stop(), 128 + SIGKILL);
    EXPECT_EQ(killed.get().status, 2);
    ASSERT_TRUE(written) << daemon->log();
    // The killed round left its own temporary, and the earlier round's is
    // gone.
    EXPECT_EQ(temporaries(), (std::map<std::string, std::uintmax_t>{{own, first.size()}}));
    std::filesystem::resize_file(home / ("dir/" + own), 1);
  }

  hold = false;
  Daemon daemon(machine.path(), RADU_BINARY, env);
  RunResult laid = daemon.client({"sync", "--direction", "down", "--plan", machine / "plan.json"});
  ASSERT_EQ(laid.status, 0) << laid.out << daemon.log();
  EXPECT_EQ(laid.json()["files"], nlohmann::json::array({{{"path", target}, {"written", true}}}));
  EXPECT_EQ(read_file(target), first + second);
  EXPECT_EQ(temporaries(), (std::map<std::string, std::uintmax_t>{}));
}

// A system user made for one test, whose home directory is `home`, removed
// again when the test is done. The daemon packs the home of its user as the
// user database names it, so a daemon that must not run as root needs a
// user of its own.
class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::string& home)
      : name_("radu-walk-" + std::to_string(::getpid())) {
    RunResult added = run({"--system", "--no-create-home", "--no-user-group", "--gid", "65534",
                           "--home-dir", home, "--shell", "/usr/sbin/nologin", name_},
                          {}, "/usr/sbin/useradd");
    if (added.status != 0) throw std::runtime_error("useradd failed: " + added.err);
    const struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) throw std::runtime_error("the new user is not in the user database");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~ThrowawayUser() { run({name_}, {}, "/usr/sbin/userdel"); }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // setpriv's arguments that run a program as this user and nothing else.
  std::vector<std::string> as_user() const {
    return {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A file and a directory that the daemon's user can no longer read are kept
// by the next increment (neither archived nor deleted, their archived state
// left in the index), so both layers laid into an empty home give them back
// with the content the first layer archived.
TEST(SyncArchive, WhatBecomesUnreadableIsNotDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user and drop to it";
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string home = base / "home";
  const std::string machine = base / "machine";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(machine.c_str(), 0700), 0);
  ThrowawayUser user(home);
  ASSERT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chown(machine.c_str(), user.uid(), user.gid()), 0);
  auto own = [&](const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), user.uid(), user.gid()), 0) << path;
  };
  ASSERT_EQ(::mkdir((home + "/locked").c_str(), 0755), 0);
  own(home + "/locked");
  for (const char* name : {"kept.txt", "gone.txt", "locked/inner.txt"}) {
    write_file(home + "/" + name, std::string("archived ") + name);
    own(home + "/" + name);
  }

  fakes::FakeDoor door;
  std::vector<std::string> serve = user.as_user();
  serve.insert(serve.end(), {RADU_BINARY, "serve"});
  Daemon daemon(machine, "/usr/bin/setpriv", {{"HOME", home}}, serve);
  auto round = [&](const std::string& direction, const nlohmann::json& plan) {
    nlohmann::json full = plan;
    full["door"] = door.origin();
    full["token"] = door.token();
    const std::string file = base / ("plan-" + direction + ".json");
    write_file(file, full.dump());
    RunResult r = daemon.client(sync_args(direction, file));
    EXPECT_EQ(r.status, 0) << r.out << r.err << daemon.log();
    return r.status == 0 ? r.json() : nlohmann::json();
  };
  const std::string index_path = machine + "/state/sync/index.json";
  // The index's entries of the paths that became unreadable.
  auto held_entries = [&] {
    const nlohmann::json index = nlohmann::json::parse(read_file(index_path));
    nlohmann::json held = nlohmann::json::array();
    for (const auto& e : index.at("entries"))
      if (e.at("path") == "kept.txt" || e.at("path").get<std::string>().starts_with("locked"))
        held.push_back(e);
    return held;
  };

  nlohmann::json first = round("archive-up", {{"layer", "L1"}});
  ASSERT_EQ(first.value("kind", ""), "full") << first;
  EXPECT_EQ(first.at("files"), 4);
  const nlohmann::json archived = held_entries();
  ASSERT_EQ(archived.size(), 3u) << read_file(index_path);

  ASSERT_EQ(::chmod((home + "/kept.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod((home + "/locked").c_str(), 0), 0);
  ASSERT_EQ(::unlink((home + "/gone.txt").c_str()), 0);
  write_file(home + "/new.txt", "new");
  own(home + "/new.txt");

  nlohmann::json second = round("archive-up", {{"layer", "L2"}, {"base", "L1"}});
  ASSERT_EQ(second.value("kind", ""), "increment") << second;
  EXPECT_EQ(second.at("files"), 1);
  EXPECT_EQ(second.at("deleted"), nlohmann::json::array({"gone.txt"}));
  EXPECT_EQ(held_entries(), archived) << read_file(index_path);

  // Laid into an empty home, oldest layer first.
  for (const auto& entry : std::filesystem::directory_iterator(home))
    std::filesystem::remove_all(entry.path());
  auto layer = [](const nlohmann::json& up, const nlohmann::json& deleted) {
    return nlohmann::json{
        {"layer", up.at("layer")}, {"chunks", up.at("chunks")}, {"deleted", deleted}};
  };
  nlohmann::json down = round(
      "archive-down",
      {{"layers", {layer(first, nlohmann::json::array()), layer(second, second.at("deleted"))}}});
  EXPECT_EQ(down.value("layers", 0), 2) << down;
  EXPECT_EQ(read_file(home + "/kept.txt"), "archived kept.txt");
  EXPECT_EQ(read_file(home + "/locked/inner.txt"), "archived locked/inner.txt");
  EXPECT_EQ(read_file(home + "/new.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(home + "/gone.txt"));
}

}  // namespace
}  // namespace radu::e2e
