// Log shipping end to end: a daemon ships a task's output to a fake door
// while the task runs, a daemon killed mid-stream is resumed by the next one
// at the recorded cursor, and daemons killed again and again, also between a
// piece's arrival and its answer, leave every stream at the door whole.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "e2e/harness.hpp"
#include "fakes/fake_door.hpp"

namespace radu::e2e {
namespace {

#ifdef RADU_TEST_HOOKS

using fakes::FakeDoor;
using std::chrono::milliseconds;

constexpr std::string_view kStream = "inst-9/task-9";

EnvChanges ship_env(const FakeDoor& door) {
  return {{"TANDOR_RADU_TEST_LOOPBACK_HTTP", "1"}, {"E2E_SHIP_TOKEN", door.token()}};
}

RunResult start_shipping(const Daemon& daemon, const FakeDoor& door, const std::string& id,
                         const std::string& command) {
  return daemon.client(
      {"task", "start", "--id", id, "--command", command, "--cwd", daemon.home(), "--ship-url",
       door.origin(), "--ship-stream", std::string(kStream), "--ship-token-env", "E2E_SHIP_TOKEN"},
      ship_env(door));
}

// Checks that a stream's pieces fit together: every seq always sent with
// one offset and the same bytes, no offset under two seqs, and offsets that
// follow from the sizes of the pieces before.
void expect_consistent_pieces(const FakeDoor& door, std::string_view stream = kStream,
                              std::string_view name = "output") {
  SCOPED_TRACE(std::string(stream) + "/" + std::string(name));
  std::map<std::uint64_t, std::pair<std::string, std::string>> by_seq;  // offset, bytes
  std::map<std::string, std::uint64_t> seq_of_offset;
  for (const auto& upload : door.log_uploads()) {
    if (upload.stream != stream || upload.name != name || !upload.seq) continue;
    ASSERT_TRUE(upload.offset);
    EXPECT_EQ(upload.status, 200u) << "seq " << *upload.seq;
    EXPECT_LE(upload.body.size(), 1048576u);
    auto [it, fresh] = by_seq.try_emplace(*upload.seq, *upload.offset, upload.body);
    if (!fresh) {
      EXPECT_EQ(it->second.first, *upload.offset) << "seq " << *upload.seq;
      EXPECT_TRUE(it->second.second == upload.body) << "seq " << *upload.seq;
    }
    auto at = seq_of_offset.try_emplace(*upload.offset, *upload.seq);
    EXPECT_EQ(at.first->second, *upload.seq) << "offset " << *upload.offset;
  }
  std::uint64_t offset = 0, seq = 0;
  for (const auto& [s, piece] : by_seq) {
    EXPECT_EQ(s, seq);
    EXPECT_EQ(piece.first, std::to_string(offset)) << "seq " << s;
    offset += piece.second.size();
    ++seq;
  }
}

std::optional<std::string> final_marker(const FakeDoor& door) {
  std::optional<std::string> marker;
  for (const auto& upload : door.log_uploads())
    if (upload.name == "output" && !upload.seq) marker = upload.body;
  return marker;
}

TEST(ShipEndToEnd, OutputWrittenOverTimeShipsInOrder) {
  FakeDoor door;
  TempDir home;
  Daemon daemon(home.path(), RADU_BINARY, ship_env(door));
  // 5 MiB of random bytes in ten bursts over about 3 s.
  RunResult r = start_shipping(
      daemon, door, "talker",
      "for i in 1 2 3 4 5 6 7 8 9 10; do head -c 524288 /dev/urandom; sleep 0.3; done");
  ASSERT_EQ(r.status, 0) << r.out << daemon.log();

  const std::string done = daemon.tasks_dir() + "/talker.ship-done";
  ASSERT_TRUE(eventually([&] { return read_file(done) == "true\n"; }, milliseconds(60000)))
      << daemon.log();
  const std::string log = read_file(daemon.tasks_dir() + "/talker.log");
  ASSERT_EQ(log.size(), 5242880u);
  EXPECT_TRUE(door.log_bytes(kStream, "output") == log);
  expect_consistent_pieces(door);
  const auto marker = final_marker(door);
  ASSERT_TRUE(marker);
  const auto value = nlohmann::json::parse(*marker);
  EXPECT_EQ(value["exitCode"], 0);
  EXPECT_EQ(value["size"], 5242880);
  EXPECT_EQ(value["chunks"], door.log_piece_count(kStream, "output"));
  EXPECT_EQ(read_file(daemon.tasks_dir() + "/talker.ship-error"), "");
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(ShipEndToEnd, RestartAfterKillResumesAtTheRecordedCursor) {
  FakeDoor door;
  // A slow door, so that the daemon is killed while pieces remain.
  door.set_hook([&door](const fakes::ReceivedRequest& request) -> std::optional<fakes::Reply> {
    fakes::Reply reply = door.normal_reply(request);
    reply.delay = milliseconds(400);
    return reply;
  });
  TempDir home;
  std::optional<Daemon> first(std::in_place, home.path(), RADU_BINARY, ship_env(door));
  RunResult r = start_shipping(*first, door, "big", "head -c 5242880 /dev/urandom; sleep 1");
  ASSERT_EQ(r.status, 0) << r.out << first->log();

  const std::string progress = first->tasks_dir() + "/big.ship-progress";
  ASSERT_TRUE(eventually(
      [&] {
        auto text = read_file(progress);
        auto value = nlohmann::json::parse(text, nullptr, false);
        return value.is_object() && value["names"]["output"]["seq"].get<std::uint64_t>() >= 2;
      },
      milliseconds(30000)))
      << first->log();
  ::kill(first->pid(), SIGKILL);
  first->stop();
  first.reset();
  const auto before = nlohmann::json::parse(read_file(progress))["names"]["output"];
  ASSERT_LT(before["offset"].get<std::uint64_t>(), 5242880u);

  Daemon second(home.path(), RADU_BINARY, ship_env(door));
  const std::string done = second.tasks_dir() + "/big.ship-done";
  ASSERT_TRUE(eventually([&] { return read_file(done) == "true\n"; }, milliseconds(60000)))
      << second.log();

  const std::string log = read_file(second.tasks_dir() + "/big.log");
  ASSERT_EQ(log.size(), 5242880u);
  EXPECT_TRUE(door.log_bytes(kStream, "output") == log);
  expect_consistent_pieces(door);
  // What was recorded before the kill was not sent again.
  const std::uint64_t recorded = before["seq"].get<std::uint64_t>();
  std::map<std::uint64_t, int> sends;
  for (const auto& upload : door.log_uploads())
    if (upload.name == "output" && upload.seq) ++sends[*upload.seq];
  for (std::uint64_t seq = 0; seq < recorded; ++seq) EXPECT_EQ(sends[seq], 1) << seq;
  EXPECT_EQ(final_marker(door), R"({"chunks":5,"exitCode":0,"size":5242880})");
  EXPECT_EQ(second.stop(), 0);
}

// Four tasks write their output and a declared file steadily while their
// daemon is killed with SIGKILL again and again: every other kill lands right
// after the door has stored an upload and before its answer (the door holds
// each answer 40-200 ms), the others at random moments, some of them after
// the tasks' ends while the last pieces and the final markers go out. Once
// the last daemon has finished, every stream is at the door exactly as its
// source holds it, one seq per piece, every final marker sent closes the
// whole stream, and the door refused nothing.
TEST(ShipEndToEnd, KillsAtAnyMomentNeitherLoseNorRepeatAByte) {
  constexpr int kTasks = 4;
  constexpr int kKills = 12;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  FakeDoor door;
  auto answered = std::make_shared<std::atomic<unsigned>>(0);
  door.set_hook(
      [&door, answered](const fakes::ReceivedRequest& request) -> std::optional<fakes::Reply> {
        fakes::Reply reply = door.normal_reply(request);  // stored as it arrives
        reply.delay = milliseconds(40 + (answered->fetch_add(1) * 37) % 160);
        return reply;
      });
  TempDir home;
  TempDir sources;
  std::optional<Daemon> daemon(std::in_place, home.path(), RADU_BINARY, ship_env(door));

  struct Shipped {
    std::string id, stream, side;
  };
  std::vector<Shipped> tasks;
  for (int k = 0; k < kTasks; ++k) {
    const std::string n = std::to_string(k);
    Shipped task{"steady-" + n, "inst-9/steady-" + n, sources.path() + "/side-" + n + ".bin"};
    // 80 to 230 rounds, 50 ms apart, of 1-6000 bytes of output and 1-2500
    // bytes appended to the side file, with 1.3 MB of output at once in the
    // 40th: pieces of every size up to the largest.
    const std::string command =
        "i=0; while [ $i -lt " + std::to_string(80 + 50 * k) + " ]; do head -c $(( (i * 7919 + " +
        n + ") % 6000 + 1 )) /dev/urandom; " + "head -c $(( (i * 104729 + " + n +
        ") % 2500 + 1 )) /dev/urandom >> " + task.side +
        "; if [ $i -eq 40 ]; then head -c 1300000 /dev/urandom; fi; i=$((i + 1)); sleep 0.05; "
        "done";
    RunResult r =
        daemon->client({"task", "start", "--id", task.id, "--command", command, "--cwd",
                        sources.path(), "--ship-url", door.origin(), "--ship-stream", task.stream,
                        "--ship-token-env", "E2E_SHIP_TOKEN", "--ship-file", "side=" + task.side},
                       ship_env(door));
    ASSERT_EQ(r.status, 0) << r.out << r.err << daemon->log();
    tasks.push_back(std::move(task));
  }

  for (int kill = 0; kill < kKills; ++kill) {
    if (kill % 2 == 0) {
      // The moment the door has stored the next upload, its answer still held.
      const std::size_t seen = door.log_upload_count();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (door.log_upload_count() == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(1));
    } else {
      std::this_thread::sleep_for(
          milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    }
    ::kill(daemon->pid(), SIGKILL);
    daemon->stop();
    daemon.emplace(home.path(), RADU_BINARY, ship_env(door));
  }

  for (const Shipped& task : tasks) {
    const std::string done = daemon->tasks_dir() + "/" + task.id + ".ship-done";
    ASSERT_TRUE(eventually([&] { return read_file(done) == "true\n"; }, milliseconds(120000)))
        << task.id << "\n"
        << daemon->log();
  }

  const auto uploads = door.log_uploads();
  std::size_t refused = 0;
  std::map<std::tuple<std::string, std::string, std::optional<std::uint64_t>>, int> sends;
  for (const auto& upload : uploads) {
    if (upload.status != 200) ++refused;
    ++sends[std::tuple(upload.stream, upload.name, upload.seq)];
  }
  EXPECT_EQ(refused, 0u);
  // A kill between an upload's arrival and its answer makes the next daemon
  // send that upload again.
  EXPECT_TRUE(std::any_of(sends.begin(), sends.end(), [](const auto& s) { return s.second > 1; }))
      << "no kill landed between an arrival and its answer";

  for (const Shipped& task : tasks) {
    SCOPED_TRACE(task.id);
    EXPECT_EQ(read_file(daemon->tasks_dir() + "/" + task.id + ".ship-error"), "");
    const std::map<std::string, std::string> streams = {
        {"output", read_file(daemon->tasks_dir() + "/" + task.id + ".log")},
        {"side", read_file(task.side)}};
    for (const auto& [name, bytes] : streams) {
      SCOPED_TRACE(name);
      const std::string shipped = door.log_bytes(task.stream, name);
      EXPECT_EQ(shipped.size(), bytes.size());
      EXPECT_TRUE(shipped == bytes);
      expect_consistent_pieces(door, task.stream, name);
      const std::string marker = R"({"chunks":)" +
                                 std::to_string(door.log_piece_count(task.stream, name)) +
                                 R"(,"exitCode":0,"size":)" + std::to_string(bytes.size()) + "}";
      std::size_t markers = 0;
      for (const auto& upload : uploads) {
        if (upload.stream != task.stream || upload.name != name || upload.seq) continue;
        ++markers;
        EXPECT_EQ(upload.body, marker);
      }
      EXPECT_GE(markers, 1u);
    }
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// Each declared file is one more entry in the capability and in the
// progress record: with 1,500 of them both are far beyond the small records'
// bound, and every file still reaches the door with its final marker.
TEST(ShipEndToEnd, ATaskWithManyDeclaredFilesShipsThemAll) {
  constexpr std::size_t kFiles = 1500;
  FakeDoor door;
  TempDir home;
  TempDir sources;
  Daemon daemon(home.path(), RADU_BINARY, ship_env(door));
  std::vector<std::string> args = {"task",
                                   "start",
                                   "--id",
                                   "many",
                                   "--command",
                                   "echo shipped output",
                                   "--cwd",
                                   sources.path(),
                                   "--ship-url",
                                   door.origin(),
                                   "--ship-stream",
                                   std::string(kStream),
                                   "--ship-token-env",
                                   "E2E_SHIP_TOKEN"};
  std::map<std::string, std::string> contents;  // stream name -> bytes
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "extra-declared-file-%04zu", i);
    contents[name] = std::string(name) + " holds " + std::to_string(i * 7) + "\n";
    write_file(sources.path() + "/" + name + ".txt", contents[name]);
    args.push_back("--ship-file");
    args.push_back(std::string(name) + "=" + name + ".txt");  // relative to --cwd
  }
  RunResult r = daemon.client(args, ship_env(door));
  ASSERT_EQ(r.status, 0) << r.out << r.err << daemon.log();

  const std::string done = daemon.tasks_dir() + "/many.ship-done";
  ASSERT_TRUE(eventually([&] { return read_file(done) == "true\n"; }, milliseconds(120000)))
      << daemon.log();
  EXPECT_GT(read_file(daemon.tasks_dir() + "/many.ship").size(), files::kMaxRecordBytes);
  EXPECT_GT(read_file(daemon.tasks_dir() + "/many.ship-progress").size(), files::kMaxRecordBytes);
  EXPECT_EQ(read_file(daemon.tasks_dir() + "/many.ship-error"), "");

  contents["output"] = "shipped output\n";
  std::map<std::string, std::string> markers;
  for (const auto& upload : door.log_uploads())
    if (!upload.seq) markers[upload.name] = upload.body;
  ASSERT_EQ(markers.size(), kFiles + 1);
  for (const auto& [name, bytes] : contents) {
    SCOPED_TRACE(name);
    EXPECT_EQ(door.log_bytes(kStream, name), bytes);
    EXPECT_EQ(markers[name],
              R"({"chunks":1,"exitCode":0,"size":)" + std::to_string(bytes.size()) + "}");
  }
  EXPECT_EQ(daemon.stop(), 0);
}

#endif

}  // namespace
}  // namespace radu::e2e
