// The shipping worker against a fake door: pieces and their cursors, final
// markers, stopped streams and halted tasks, the progress and flight records
// and the resumption from them, and the one-worker-per-task registry.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

// A flight record holding `piece`, `finals` and `stopped` alone.
Flight flight_of(std::optional<PieceInFlight> piece, std::set<std::string> stopped = {},
                 std::optional<Flight::Finals> finals = std::nullopt) {
  Flight flight;
  flight.piece = std::move(piece);
  flight.finals = std::move(finals);
  flight.stopped = std::move(stopped);
  return flight;
}

TEST(ShipWorker, FlightRecordRoundTrips) {
  Flight flight;
  flight.piece = PieceInFlight{"output", 3, 2621440, 17};
  flight.finals = Flight::Finals{0, {{"notes", {1, 6}}, {"output", {4, 2621457}}}};
  flight.stopped = {"b", "a\"b"};
  const std::string text = encode_flight(flight);
  EXPECT_EQ(text, R"({"piece":{"name":"output","seq":3,"offset":2621440,"length":17},)"
                  R"("finals":{"exitCode":0,"streams":{"notes":{"chunks":1,"size":6},)"
                  R"("output":{"chunks":4,"size":2621457}}},"stopped":["a\"b","b"]})"
                  "\n");
  EXPECT_EQ(read_flight(text), flight);
  EXPECT_EQ(encode_flight(Flight{}), "{\"piece\":null,\"finals\":null,\"stopped\":[]}\n");
  EXPECT_EQ(read_flight(encode_flight(Flight{})), Flight{});
  // A task ended by a signal has no exit code.
  flight.finals->exit_code.reset();
  EXPECT_EQ(read_flight(encode_flight(flight)), flight);
  EXPECT_EQ(final_marker({4, 2621457}, std::nullopt),
            R"({"chunks":4,"exitCode":null,"size":2621457})");
  EXPECT_EQ(final_marker({0, 0}, -3), R"({"chunks":0,"exitCode":-3,"size":0})");
}

// A record written by a later worker may hold keys this one does not know:
// they are skipped, so the piece in flight is still sent again as it went.
// What this worker writes itself must be whole and well formed.
struct FlightReadCase {
  const char* what;
  const char* text;
  std::optional<Flight> read;
};

const FlightReadCase kFlightReads[] = {
    {"keys not known at every level",
     R"({"piece":{"name":"output","seq":1,"offset":2,"length":3,"digest":"x"},)"
     R"("finals":{"exitCode":1,"streams":{"a":{"chunks":1,"size":2,"x":0}},"y":0},)"
     R"("stopped":["notes"],"later":{"piece":null}})",
     flight_of(PieceInFlight{"output", 1, 2, 3}, {"notes"}, Flight::Finals{1, {{"a", {1, 2}}}})},
    {"fields left out", "{}", Flight{}},
    {"repeated key", R"({"piece":null,"piece":null})", std::nullopt},
    {"finals without an exit code", R"({"finals":{"streams":{}}})", std::nullopt},
    {"repeated final",
     R"({"finals":{"exitCode":0,"streams":{"a":{"chunks":1,"size":1},"a":{"chunks":1,"size":1}}}})",
     std::nullopt},
    {"final without its size", R"({"finals":{"exitCode":0,"streams":{"a":{"chunks":1}}}})",
     std::nullopt},
    {"stopped not a list", R"({"stopped":"output"})", std::nullopt},
    {"piece without length", R"({"piece":{"name":"output","seq":1,"offset":2}})", std::nullopt},
    {"empty piece", R"({"piece":{"name":"output","seq":1,"offset":2,"length":0}})", std::nullopt},
    {"piece above the largest",
     R"({"piece":{"name":"output","seq":1,"offset":2,"length":1048577}})", std::nullopt},
    {"negative seq", R"({"piece":{"name":"output","seq":-1,"offset":2,"length":3}})", std::nullopt},
    {"not json", R"({"piece":)", std::nullopt},
};

TEST(ShipWorker, FlightRecordReading) {
  for (const FlightReadCase& c : kFlightReads) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_flight(c.text), c.read);
  }
}

// Each piece is recorded in flight before it reaches the door, in a record
// of its own: the progress record beside it keeps the one shape that every
// daemon so far reads (read_progress, which refuses any key it does not
// know), so a daemon of an earlier build that takes over resumes at the
// cursor instead of at seq 0. The door's hook looks at both records as each
// upload arrives.
TEST(ShipWorker, PieceIsRecordedInFlightBeforeItGoesBesideAnUnchangedProgressRecord) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // progress, flight
  WorkerEnv env;
  env.door.set_hook([&](const fakes::ReceivedRequest&) -> std::optional<Reply> {
    std::lock_guard lock(mutex);
    seen.emplace_back(read_file_or(env.file("ship-progress"), ""),
                      read_file_or(env.file("ship-flight"), ""));
    return std::nullopt;
  });
  write_file(env.file("log"), pattern(kMiB + 300, 3));
  env.end_task(0);
  env.run_worker();
  env.door.set_hook({});

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);  // two pieces, one final marker
  EXPECT_EQ(seen[0].first, "");
  EXPECT_EQ(seen[0].second, R"({"piece":{"name":"output","seq":0,"offset":0,"length":1048576},)"
                            R"("finals":null,"stopped":[]})"
                            "\n");
  EXPECT_EQ(seen[1].first, "{\"names\":{\"output\":{\"seq\":1,\"offset\":1048576}}}\n");
  const auto progress = read_progress(seen[1].first);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->names.at("output"), (Cursor{1, kMiB}));
  EXPECT_EQ(read_flight(seen[1].second), (flight_of(PieceInFlight{"output", 1, kMiB, 300})));
  // The final marker too is recorded before it goes.
  EXPECT_EQ(read_flight(seen[2].second)->finals,
            (Flight::Finals{0, {{"output", Cursor{2, kMiB + 300}}}}));
}

// A worker was killed after it had recorded a piece in flight: the next one
// sends exactly that piece again under its seq, whether the door stored it
// (its answer was lost) or not (the kill came first), then goes on from its
// end. A piece recorded at another place than the cursor is not repeated.
struct InFlightCase {
  const char* what;
  Cursor cursor;                                          // recorded for "output"
  PieceInFlight piece;                                    // recorded in flight
  std::vector<std::pair<std::size_t, std::size_t>> held;  // offset, size from seq 0
  std::vector<std::string> sent;                          // "<seq>@<offset>+<size>", "final"
  const char* marker;
};

const InFlightCase kInFlight[] = {
    {"stored, answer lost",
     {1, 30},
     {"output", 1, 30, 40},
     {{0, 30}, {30, 40}},
     {"1@30+40", "2@70+30", "final"},
     R"({"chunks":3,"exitCode":0,"size":100})"},
    {"killed before it arrived",
     {1, 30},
     {"output", 1, 30, 40},
     {{0, 30}},
     {"1@30+40", "2@70+30", "final"},
     R"({"chunks":3,"exitCode":0,"size":100})"},
    {"delivered and recorded",
     {2, 70},
     {"output", 1, 30, 40},
     {{0, 30}, {30, 40}},
     {"2@70+30", "final"},
     R"({"chunks":3,"exitCode":0,"size":100})"},
    {"recorded at another offset",
     {1, 30},
     {"output", 1, 20, 40},
     {{0, 30}},
     {"1@30+70", "final"},
     R"({"chunks":2,"exitCode":0,"size":100})"},
};

TEST(ShipWorker, PieceInFlightGoesAgainWithTheSameBytes) {
  const std::string log = pattern(100, 9);
  for (const InFlightCase& c : kInFlight) {
    SCOPED_TRACE(c.what);
    WorkerEnv env;
    write_file(env.file("log"), log);
    Progress progress;
    progress.names["output"] = c.cursor;
    write_file(env.file("ship-progress"), encode_progress(progress));
    write_file(env.file("ship-flight"), encode_flight(flight_of(c.piece)));
    for (std::size_t seq = 0; seq < c.held.size(); ++seq)
      env.door.hold_log_piece(kStream, "output", seq,
                              log.substr(c.held[seq].first, c.held[seq].second));
    env.end_task(0);
    env.run_worker();

    std::vector<std::string> sent;
    for (const auto& upload : env.uploads_of("output")) {
      EXPECT_EQ(upload.status, 200u);
      if (!upload.seq) {
        sent.push_back("final");
        continue;
      }
      const std::size_t offset = std::stoull(upload.offset.value_or("0"));
      EXPECT_EQ(upload.body, log.substr(offset, upload.body.size()));
      sent.push_back(std::to_string(*upload.seq) + "@" + std::to_string(offset) + "+" +
                     std::to_string(upload.body.size()));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(env.door.log_bytes(kStream, "output"), log);
    EXPECT_EQ(env.final_marker("output"), c.marker);
    EXPECT_EQ(read_file_or(env.file("ship-error"), ""), "");
  }
}

// The record holds one piece: a piece in flight of a declared file is
// settled before the output's first piece can take its place.
TEST(ShipWorker, PieceInFlightOfAnotherStreamGoesFirst) {
  TempDir files;
  write_file(files / "notes.txt", "notes grew\n");
  WorkerEnv env({{"notes", files / "notes.txt"}});
  write_file(env.file("log"), "out\n");
  write_file(env.file("ship-flight"), encode_flight(flight_of(PieceInFlight{"notes", 0, 0, 5})));
  env.door.hold_log_piece(kStream, "notes", 0, "notes");
  env.end_task(0);
  env.run_worker();

  std::vector<std::string> order;
  for (auto& upload : env.door.log_uploads()) {
    EXPECT_EQ(upload.status, 200u);
    order.push_back(upload.name + "/" + (upload.seq ? std::to_string(*upload.seq) : "final") + "+" +
                    std::to_string(upload.seq ? upload.body.size() : 0));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"notes/0+5", "notes/1+6", "output/0+4",
                                             "output/final+0", "notes/final+0"}));
  EXPECT_EQ(env.door.log_bytes(kStream, "notes"), "notes grew\n");
  EXPECT_EQ(read_file_or(env.file("ship-error"), ""), "");
}

TEST(ShipWorker, SourceShorterThanThePieceInFlightStopsItsStream) {
  WorkerEnv env;
  write_file(env.file("log"), pattern(50));
  write_file(env.file("ship-progress"), "{\"names\":{\"output\":{\"seq\":1,\"offset\":30}}}\n");
  write_file(env.file("ship-flight"), encode_flight(flight_of(PieceInFlight{"output", 1, 30, 40})));
  env.end_task(0);
  env.run_worker();
  EXPECT_TRUE(env.uploads_of("output").empty());
  EXPECT_EQ(read_file_or(env.file("ship-error")),
            "output: source shrank to 50 bytes under chunk 1 sent before (40 bytes from 30); "
            "shipping stopped\n");
  EXPECT_EQ(read_flight(read_file_or(env.file("ship-flight")))->stopped,
            (std::set<std::string>{"output"}));
}

// Killed after its final markers went out but before <id>.ship-done was
// written, a worker is followed by one that sends the same markers again and
// nothing else, although a declared file has grown since the task's end:
// the door never sees a stream closed twice with different numbers, nor a
// piece after a stream's marker.
TEST(ShipWorker, RestartBeforeTheDoneRecordSendsTheSameMarkersAndNoPiece) {
  TempDir files;
  write_file(files / "notes.txt", "notes\n");
  WorkerEnv env({{"notes", files / "notes.txt"}});
  write_file(env.file("log"), "out\n");
  env.end_task(0);
  env.run_worker();
  const auto first = env.door.log_uploads();
  ASSERT_EQ(first.size(), 4u);  // output/0, notes/0, output/final, notes/final

  ASSERT_EQ(::unlink(env.file("ship-done").c_str()), 0);
  append_file(files / "notes.txt", "more\n");
  env.run_worker();
  const auto all = env.door.log_uploads();
  ASSERT_EQ(all.size(), 6u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[4 + i].name, first[2 + i].name);
    EXPECT_EQ(all[4 + i].seq, std::nullopt);
    EXPECT_EQ(all[4 + i].body, first[2 + i].body);
    EXPECT_EQ(all[4 + i].status, 200u);
  }
  EXPECT_EQ(env.final_marker("notes"), R"({"chunks":1,"exitCode":0,"size":6})");
  EXPECT_EQ(read_file_or(env.file("ship-done")), "true\n");
  EXPECT_EQ(read_file_or(env.file("ship-error"), ""), "");
}

// A stream the door refused stays stopped for the worker after a restart:
// it is neither sent again nor reported again.
TEST(ShipWorker, StoppedStreamStaysStoppedAfterARestart) {
  TempDir files;
  write_file(files / "notes.txt", "notes\n");
  WorkerEnv env({{"notes", files / "notes.txt"}});
  write_file(env.file("log"), "out\n");
  env.end_task(0);
  env.door.push_reply(Reply::answer(409));  // output's piece 0
  env.run_worker();
  const std::size_t received = env.door.received().size();

  ASSERT_EQ(::unlink(env.file("ship-done").c_str()), 0);
  env.run_worker();
  const auto requests = env.door.received();
  ASSERT_EQ(requests.size(), received + 1);  // notes' marker again
  EXPECT_EQ(requests.back().target, "/v1/logs/inst-1/task-1/notes/final");
  EXPECT_EQ(read_file_or(env.file("ship-error")),
            "output: the door holds this seq with different bytes\n");
  EXPECT_EQ(env.final_marker("output"), std::nullopt);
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
