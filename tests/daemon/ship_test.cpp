// The shipping worker against a fake door: pieces and their cursors, final
// markers, stopped streams and halted tasks, the progress record and the
// resumption from it, and the one-worker-per-task registry.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_door.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "daemon/log_upload.hpp"
#include "daemon/ship_worker.hpp"
#include "net/http_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "task/records.hpp"
#include "task/ship.hpp"

namespace radu::daemon {
namespace {

using fakes::FakeDoor;
using fakes::Reply;
using std::chrono::milliseconds;
using test_support::append_file;
using test_support::LogCapture;
using test_support::read_file_or;
using test_support::TempDir;
using test_support::write_file;

constexpr std::string_view kStream = "inst-1/task-1";
constexpr std::size_t kMiB = 1048576;

// Bytes that differ from piece to piece, so a misplaced piece shows.
std::string pattern(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i / 7 + i * 13 + seed) % 26);
  return bytes;
}

struct WorkerEnv {
  TempDir dir;
  FakeDoor door;
  task::ShipTiming timing;
  rt::Runtime runtime = rt::Runtime::create().value();
  std::shared_ptr<ShipContext> context;

  // A task "t1" with a capability for `files` (name, path), reported by its
  // supervisor child (<id>.meta) and with an empty log.
  explicit WorkerEnv(std::vector<task::ShipFile> files = {}) {
    timing.poll_pause = milliseconds(10);
    timing.first_retry_pause = milliseconds(5);
    timing.retry_pause_cap = milliseconds(20);
    timing.allow_loopback_http = true;
    timing.no_progress = milliseconds(2000);
    context = std::make_shared<ShipContext>(ShipContext{
        dir.path(), timing, net::make_client(runtime.executor(), ship_client_settings()).value()});
    task::RawShipConfig config{door.origin(), door.token(), std::string(kStream), std::move(files)};
    EXPECT_TRUE(task::write_ship_config(dir.path(), "t1", config));
    write_file(file("meta"), "{}");
    write_file(file("log"), "");
  }
  ~WorkerEnv() { context.reset(); }

  std::string file(std::string_view suffix) const { return dir / ("t1." + std::string(suffix)); }
  void end_task(std::optional<std::int32_t> code, std::optional<std::string> signal = {}) {
    task::ExitFact fact;
    fact.code = code;
    fact.signal = std::move(signal);
    fact.ended_at = system_clock().unix_time_ms();
    write_file(file("exit"), task::encode_exit_fact(fact));
  }
  // Runs one worker to its end.
  void run_worker() { runtime.run(ship_worker(context, "t1")); }

  std::vector<FakeDoor::LogUpload> uploads_of(std::string_view name) const {
    std::vector<FakeDoor::LogUpload> out;
    for (auto& upload : door.log_uploads())
      if (upload.name == name) out.push_back(upload);
    return out;
  }
  std::optional<std::string> final_marker(std::string_view name) const {
    std::optional<std::string> marker;
    for (auto& upload : uploads_of(name))
      if (!upload.seq) marker = upload.body;
    return marker;
  }
};

// Waits on the runtime (the worker runs meanwhile) until `pred` holds.
boost::asio::awaitable<bool> wait_for(std::function<bool()> pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) co_return true;
    co_await rt::sleep(milliseconds(5));
  }
  co_return pred();
}

TEST(ShipWorker, LogShipsAsMebibytePiecesThenTheFinalMarker) {
  WorkerEnv env;
  const std::string log = pattern(2 * kMiB + kMiB / 2);
  write_file(env.file("log"), log);
  env.end_task(0);
  env.run_worker();

  const auto uploads = env.uploads_of("output");
  ASSERT_EQ(uploads.size(), 4u);
  const std::uint64_t sizes[] = {kMiB, kMiB, kMiB / 2};
  std::uint64_t offset = 0;
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(uploads[seq].seq, seq);
    EXPECT_EQ(uploads[seq].offset, std::to_string(offset));
    EXPECT_EQ(uploads[seq].body, log.substr(offset, sizes[seq]));
    offset += sizes[seq];
  }
  EXPECT_EQ(uploads[3].seq, std::nullopt);
  EXPECT_EQ(uploads[3].body, R"({"chunks":3,"exitCode":0,"size":2621440})");
  EXPECT_EQ(uploads[3].content_type, "application/json");
  EXPECT_EQ(env.door.log_bytes(kStream, "output"), log);
  EXPECT_EQ(read_file_or(env.file("ship-progress")),
            "{\"names\":{\"output\":{\"seq\":3,\"offset\":2621440}}}\n");
  EXPECT_EQ(read_file_or(env.file("ship-done")), "true\n");
  EXPECT_EQ(read_file_or(env.file("ship-error"), ""), "");
  struct stat st;
  ASSERT_EQ(::stat(env.file("ship-progress").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ShipWorker, DeclaredFilesFollowTheOutputInOrder) {
  TempDir files;
  write_file(files / "notes.txt", "some notes\n");
  // "later" never comes into being: it counts as empty.
  WorkerEnv env({{"notes", files / "notes.txt"}, {"later", files / "later.txt"}});
  write_file(env.file("log"), "out\n");
  env.end_task(3);
  env.run_worker();

  std::vector<std::string> order;
  for (auto& upload : env.door.log_uploads())
    order.push_back(upload.name + "/" + (upload.seq ? std::to_string(*upload.seq) : "final"));
  EXPECT_EQ(order, (std::vector<std::string>{"output/0", "notes/0", "output/final", "notes/final",
                                             "later/final"}));
  EXPECT_EQ(env.door.log_bytes(kStream, "notes"), "some notes\n");
  EXPECT_EQ(env.final_marker("output"), R"({"chunks":1,"exitCode":3,"size":4})");
  EXPECT_EQ(env.final_marker("later"), R"({"chunks":0,"exitCode":3,"size":0})");
  EXPECT_EQ(read_file_or(env.file("ship-progress")),
            "{\"names\":{\"later\":{\"seq\":0,\"offset\":0},\"notes\":{\"seq\":1,\"offset\":11},"
            "\"output\":{\"seq\":1,\"offset\":4}}}\n");
}

TEST(ShipWorker, ConflictStopsOnlyThatStream) {
  TempDir files;
  write_file(files / "notes.txt", "notes\n");
  WorkerEnv env({{"notes", files / "notes.txt"}});
  write_file(env.file("log"), "out\n");
  env.end_task(0);
  env.door.push_reply(Reply::answer(409));  // output's piece 0
  env.run_worker();

  EXPECT_EQ(env.uploads_of("output").size(), 0u);  // the scripted answer is not the service
  EXPECT_EQ(env.final_marker("output"), std::nullopt);
  EXPECT_EQ(env.door.log_bytes(kStream, "notes"), "notes\n");
  EXPECT_EQ(env.final_marker("notes"), R"({"chunks":1,"exitCode":0,"size":6})");
  EXPECT_EQ(read_file_or(env.file("ship-error")),
            "output: the door holds this seq with different bytes\n");
  EXPECT_EQ(read_file_or(env.file("ship-done")), "true\n");
}

TEST(ShipWorker, RefusedCapabilityHaltsTheTask) {
  TempDir files;
  write_file(files / "notes.txt", "notes\n");
  WorkerEnv env({{"notes", files / "notes.txt"}});
  write_file(env.file("log"), "out\n");
  env.end_task(0);
  env.door.push_reply(Reply::answer(401));
  env.run_worker();

  EXPECT_EQ(env.door.received().size(), 1u);  // nothing after the refusal
  EXPECT_EQ(read_file_or(env.file("ship-error")),
            "output: the door refused the capability (401); shipping stopped\n");
  EXPECT_EQ(read_file_or(env.file("ship-done")), "true\n");
  EXPECT_FALSE(files::exists(env.file("ship-progress")));
}

TEST(ShipWorker, TruncatedSourceStopsItsStream) {
  TempDir files;
  write_file(files / "notes.txt", "notes\n");
  WorkerEnv env({{"notes", files / "notes.txt"}});
  write_file(env.file("ship-progress"), "{\"names\":{\"output\":{\"seq\":1,\"offset\":100}}}\n");
  write_file(env.file("log"), pattern(50));
  env.end_task(0);
  env.run_worker();

  EXPECT_EQ(read_file_or(env.file("ship-error")),
            "output: source shrank from 100 to 50 bytes; shipping stopped\n");
  EXPECT_TRUE(env.uploads_of("output").empty());
  EXPECT_EQ(env.final_marker("notes"), R"({"chunks":1,"exitCode":0,"size":6})");
}

TEST(ShipWorker, UnreadableSourceStopsItsStream) {
  TempDir files;
  ASSERT_EQ(::mkdir((files / "dir").c_str(), 0700), 0);  // has a size, cannot be read
  WorkerEnv env({{"notes", files / "dir"}});
  write_file(env.file("log"), "out\n");
  env.end_task(0);
  env.run_worker();
  EXPECT_EQ(read_file_or(env.file("ship-error")),
            "notes: reading chunk 0 failed: Is a directory (os error 21)\n");
  EXPECT_EQ(env.final_marker("notes"), std::nullopt);
  EXPECT_EQ(env.final_marker("output"), R"({"chunks":1,"exitCode":0,"size":4})");
}

// The recorded cursors are where a new worker starts; a record that is not
// valid counts as none, so everything starts again at seq 0.
struct ResumeCase {
  const char* what;
  const char* progress;
  std::uint64_t first_seq;
  std::uint64_t first_offset;
};

const ResumeCase kResume[] = {
    {"recorded cursor", "{\"names\":{\"output\":{\"seq\":1,\"offset\":1048576}}}\n", 1, kMiB},
    {"other streams kept",
     "{\"names\":{\"gone\":{\"seq\":9,\"offset\":9},"
     "\"output\":{\"seq\":1,\"offset\":1048576}}}\n",
     1, kMiB},
    {"unknown key", "{\"names\":{\"output\":{\"seq\":1,\"offset\":1048576,\"x\":1}}}\n", 0, 0},
    {"repeated key", "{\"names\":{\"output\":{\"seq\":1,\"seq\":1,\"offset\":1048576}}}\n", 0, 0},
    {"negative", "{\"names\":{\"output\":{\"seq\":-1,\"offset\":1048576}}}\n", 0, 0},
    {"missing offset", "{\"names\":{\"output\":{\"seq\":1}}}\n", 0, 0},
    {"not json", "{\"names\":", 0, 0},
};

TEST(ShipWorker, ResumesFromTheRecordedCursors) {
  const std::string log = pattern(kMiB + kMiB / 2, 5);
  for (const ResumeCase& c : kResume) {
    SCOPED_TRACE(c.what);
    WorkerEnv env;
    write_file(env.file("log"), log);
    write_file(env.file("ship-progress"), c.progress);
    env.end_task(0);
    env.run_worker();
    const auto uploads = env.uploads_of("output");
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads[0].seq, c.first_seq);
    EXPECT_EQ(uploads[0].offset, std::to_string(c.first_offset));
    EXPECT_EQ(uploads[0].body, log.substr(c.first_offset, kMiB));
    EXPECT_EQ(env.final_marker("output"), R"({"chunks":2,"exitCode":0,"size":1572864})");
    const auto progress = read_progress(read_file_or(env.file("ship-progress")));
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->names.at("output"), (Cursor{2, kMiB + kMiB / 2}));
  }
}

// A capability with many declared files makes both records far larger than
// the small records' bound; the worker reads them whole and resumes every
// stream at its cursor: streams recorded as shipped get only their final
// marker, the others the rest of their bytes first.
TEST(ShipWorker, ResumesATaskWithManyDeclaredFiles) {
  constexpr std::size_t kFiles = 1500;
  TempDir sources;
  std::vector<task::ShipFile> declared;
  Progress recorded;
  recorded.names["output"] = {1, 4};
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "extra-declared-file-%04zu", i);
    const std::string path = sources / (std::string(name) + ".txt");
    write_file(path, std::string(name) + " holds this\n");
    declared.push_back({name, path});
    // Every hundredth stream was shipped only up to its sixth byte.
    const std::uint64_t size = std::strlen(name) + 12;
    recorded.names[name] = {1, i % 100 == 7 ? 6 : size};
  }
  WorkerEnv env(declared);
  write_file(env.file("log"), "out\n");
  write_file(env.file("ship-progress"), encode_progress(recorded));
  ASSERT_GT(std::filesystem::file_size(env.file("ship")), files::kMaxRecordBytes);
  ASSERT_GT(std::filesystem::file_size(env.file("ship-progress")), files::kMaxRecordBytes);
  env.end_task(0);
  env.run_worker();

  EXPECT_EQ(read_file_or(env.file("ship-error"), ""), "");
  std::map<std::string, std::vector<FakeDoor::LogUpload>> by_name;
  for (auto& upload : env.door.log_uploads()) by_name[upload.name].push_back(upload);
  ASSERT_EQ(by_name.size(), kFiles + 1);
  EXPECT_EQ(by_name["output"].size(), 1u);
  EXPECT_EQ(env.final_marker("output"), R"({"chunks":1,"exitCode":0,"size":4})");
  for (std::size_t i = 0; i < kFiles; ++i) {
    const task::ShipFile& file = declared[i];
    SCOPED_TRACE(file.name);
    const auto& uploads = by_name[file.name];
    const std::string content = read_file_or(file.path);
    const std::string size = std::to_string(content.size());
    if (i % 100 == 7) {
      ASSERT_EQ(uploads.size(), 2u);
      EXPECT_EQ(uploads[0].seq, 1u);
      EXPECT_EQ(uploads[0].offset, "6");
      EXPECT_EQ(uploads[0].body, content.substr(6));
      EXPECT_EQ(uploads[1].body, R"({"chunks":2,"exitCode":0,"size":)" + size + "}");
    } else {
      ASSERT_EQ(uploads.size(), 1u);
      EXPECT_EQ(uploads[0].body, R"({"chunks":1,"exitCode":0,"size":)" + size + "}");
    }
    EXPECT_FALSE(uploads.back().seq);
  }
  EXPECT_EQ(read_file_or(env.file("ship-done")), "true\n");
}

TEST(ShipWorker, ProgressRecordRoundTrips) {
  Progress progress;
  progress.names["output"] = {3, 2621440};
  progress.names["b"] = {0, 0};
  const std::string text = encode_progress(progress);
  EXPECT_EQ(
      text,
      "{\"names\":{\"b\":{\"seq\":0,\"offset\":0},\"output\":{\"seq\":3,\"offset\":2621440}}}\n");
  EXPECT_EQ(read_progress(text), progress);
  // A name kept from an older record is written as a JSON string whatever
  // it holds.
  Progress odd;
  odd.names["a\"b\\c\n"] = {1, 2};
  EXPECT_EQ(encode_progress(odd), R"({"names":{"a\"b\\c\n":{"seq":1,"offset":2}}})"
                                  "\n");
  EXPECT_EQ(read_progress(encode_progress(odd)), odd);
  EXPECT_EQ(read_progress("{\"names\":{},\"names\":{}}"), std::nullopt);
  EXPECT_EQ(read_progress("{}"), std::nullopt);
  EXPECT_EQ(read_progress("{\"names\":{\"o\":{\"seq\":1.5,\"offset\":0}}}"), std::nullopt);
}

// While the task runs, each pass ships what the log has grown by; the end
// record makes the next pass the last, followed by the final markers.
TEST(ShipWorker, ShipsWhileTheTaskRunsThenEnds) {
  WorkerEnv env;
  write_file(env.file("log"), "first\n");
  auto exec = env.runtime.executor();
  ASSERT_TRUE(spawn_ship_worker(exec, env.context, "t1"));
  auto body = [&]() -> boost::asio::awaitable<bool> {
    if (!co_await wait_for([&] { return env.door.log_piece_count(kStream, "output") == 1; }))
      co_return false;
    append_file(env.file("log"), "second\n");
    if (!co_await wait_for([&] { return env.door.log_piece_count(kStream, "output") == 2; }))
      co_return false;
    env.end_task(std::nullopt, "TERM");
    co_return co_await wait_for([&] { return !ship_worker_running(env.dir.path(), "t1"); });
  };
  ASSERT_TRUE(env.runtime.run(body()));
  EXPECT_EQ(env.door.log_bytes(kStream, "output"), "first\nsecond\n");
  EXPECT_EQ(env.final_marker("output"), R"({"chunks":2,"exitCode":null,"size":13})");
  EXPECT_EQ(read_file_or(env.file("ship-done")), "true\n");
}

TEST(ShipWorker, OneWorkerPerTask) {
  WorkerEnv env;
  write_file(env.file("log"), "x");
  auto exec = env.runtime.executor();
  EXPECT_TRUE(spawn_ship_worker(exec, env.context, "t1"));
  EXPECT_FALSE(spawn_ship_worker(exec, env.context, "t1"));  // a second sweep
  EXPECT_TRUE(ship_worker_running(env.dir.path(), "t1"));
  env.end_task(0);
  auto done = [&]() -> boost::asio::awaitable<bool> {
    co_return co_await wait_for([&] { return !ship_worker_running(env.dir.path(), "t1"); });
  };
  ASSERT_TRUE(env.runtime.run(done()));
  EXPECT_EQ(env.uploads_of("output").size(), 2u);  // one piece, one marker: one worker
  // Done for good: no later sweep starts another.
  EXPECT_FALSE(spawn_ship_worker(exec, env.context, "t1"));
}

struct SpawnCase {
  const char* what;
  void (*prepare)(WorkerEnv& env);
};

const SpawnCase kNotDue[] = {
    {"no capability", [](WorkerEnv& e) { ::unlink(e.file("ship").c_str()); }},
    {"launch error", [](WorkerEnv& e) { write_file(e.file("launch-error"), "no such file"); }},
    {"not reported yet", [](WorkerEnv& e) { ::unlink(e.file("meta").c_str()); }},
    {"already done", [](WorkerEnv& e) { write_file(e.file("ship-done"), "true\n"); }},
};

TEST(ShipWorker, SpawnStartsNothingWhenNotDue) {
  for (const SpawnCase& c : kNotDue) {
    SCOPED_TRACE(c.what);
    WorkerEnv env;
    c.prepare(env);
    EXPECT_FALSE(spawn_ship_worker(env.runtime.executor(), env.context, "t1"));
    EXPECT_FALSE(ship_worker_running(env.dir.path(), "t1"));
  }
  // An ended task without <id>.meta is due.
  WorkerEnv env;
  ::unlink(env.file("meta").c_str());
  env.end_task(0);
  EXPECT_TRUE(spawn_ship_worker(env.runtime.executor(), env.context, "t1"));
}

TEST(ShipWorker, InvalidCapabilityEndsWithAWarning) {
  LogCapture capture;
  WorkerEnv env;
  write_file(env.file("ship"), "{\"url\":\"x\"}");
  env.run_worker();
  EXPECT_EQ(read_file_or(env.file("ship-done")), "true\n");
  EXPECT_TRUE(env.door.received().empty());
  bool warned = false;
  for (const std::string& line : capture.lines()) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object() || !value.contains("fields")) continue;
    const nlohmann::json& fields = value["fields"];
    if (fields.value("message", "") == "log shipping failed") {
      warned = true;
      EXPECT_EQ(value.value("level", ""), "WARN") << line;
      EXPECT_EQ(fields.value("error", ""), "invalid ship fact") << line;
      EXPECT_EQ(fields.value("id", ""), "t1") << line;
      EXPECT_EQ(value.value("target", ""), "tandor_radu::ship") << line;
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace radu::daemon
