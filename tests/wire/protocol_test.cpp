#include "wire/protocol.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "base/overload.hpp"

namespace radu::wire {
namespace {

task::Start start_of(std::string id, std::uint64_t secs) {
  task::Start s;
  s.id = std::move(id);
  s.max_lifetime_secs = secs;
  return s;
}

// What a request line should come to: a re-exec, a task request, or the text
// of the error answer.
using Want = std::variant<ReexecFrame, Task, std::string>;

std::string show(const Want& w) {
  if (std::holds_alternative<ReexecFrame>(w)) return "reexec";
  if (auto* s = std::get_if<std::string>(&w)) return "error: " + *s;
  return "task frame " + task_frame(std::get<Task>(w), "<cwd>") + " cwd " +
         (std::holds_alternative<task::Start>(std::get<Task>(w))
              ? std::get<task::Start>(std::get<Task>(w)).cwd.value_or("<none>")
              : "-");
}

std::string show(const Incoming& in) {
  if (std::holds_alternative<ReexecFrame>(in)) return show(Want(ReexecFrame{}));
  if (auto* r = std::get_if<Rejected>(&in)) return show(Want(r->message));
  if (auto* t = std::get_if<Task>(&in)) return show(Want(*t));
  return "sync " + sync_frame(std::get<SyncRequest>(in));
}

struct TaskCase {
  std::string line;
  Want want;
};

TEST(Protocol, TaskAndReexecFrames) {
  task::Start full = start_of("t2", 7200);
  full.command = "make -j8";
  full.cwd = "/srv/w";
  full.stderr_mode = StderrMode::Separate;
  full.ring_session = "r";
  full.ship_url = "https://ship.example/x";
  full.ship_token = "tok";
  full.ship_stream = "s";
  full.ship_file = {"out=/tmp/o", "err=/tmp/e"};

  task::Start separate_by_map = start_of("t", 1);
  separate_by_map.stderr_mode = StderrMode::Separate;

  const std::string kTaskVariants = "expected one of `start`, `status`, `log`, `signal`, `list`";
  const TaskCase cases[] = {
      {R"({"op":"list","extra":1})", Task(task::List{})},
      {R"({"op":"list"})"
       "\n",
       Task(task::List{})},
      {R"({"op":"list"})"
       "\r\n",
       Task(task::List{})},
      {R"({"id":"a","op":"log","offset":0,"max_bytes":10})", Task(task::Log{"a", 0, 10})},
      {R"({"op":"log","max_bytes":10,"offset":0,"id":"a"})", Task(task::Log{"a", 0, 10})},
      {R"({"op":"log","id":"a","offset":0})", "missing field `max_bytes`"},
      {R"({"op":"signal","id":"a","grace_ms":5000})", Task(task::Signal{"a", 5000})},
      {R"({"op":"signal","id":"a"})", "missing field `grace_ms`"},
      {R"({"op":"status","id":["a","b"]})", Task(task::Status{{"a", "b"}})},
      {R"({"op":"status","id":[]})", Task(task::Status{})},
      {R"({"op":"status","id":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"op":"status"})", "missing field `id`"},
      // Start: stderr defaults to merge, ship_file to empty, null strings are absent.
      {R"({"op":"start","id":"t","max_lifetime_secs":1})", Task(start_of("t", 1))},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"command":null,"cwd":null,"ring_session":null,"ship_url":null,"ship_token":null,"ship_stream":null})",
       Task(start_of("t", 1))},
      {R"({"op":"start","id":"t2","command":"make -j8","cwd":"/srv/w","max_lifetime_secs":7200,"stderr":"separate","ring_session":"r","ship_url":"https://ship.example/x","ship_token":"tok","ship_stream":"s","ship_file":["out=/tmp/o","err=/tmp/e"]})",
       Task(full)},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"separate":null}})",
       Task(separate_by_map)},
      {R"({"op":"start","id":"t","max_lifetime_secs":7200.5})",
       "invalid type: floating point `7200.5`, expected u64"},
      {R"({"op":"start","id":"t","max_lifetime_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"op":"start","id":"t"})", "missing field `max_lifetime_secs`"},
      {R"({"op":"start","max_lifetime_secs":1})", "missing field `id`"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":"both"})",
       "unknown variant `both`, expected one of `merge`, `separate`"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":null})",
       "invalid type: null, expected string or map"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"ship_file":null})",
       "invalid type: null, expected a sequence"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"command":5})",
       "invalid type: integer `5`, expected a string"},
      // The tag.
      {R"({"op":"stop"})", "unknown variant `stop`, " + kTaskVariants},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"op":null})", "invalid type: null, expected variant identifier"},
      {R"({"op":["reexec"]})", "invalid type: sequence, expected variant identifier"},
      {R"({"id":"a"})", "missing field `op`"},
      {"{}", "missing field `op`"},
      {R"(["list"])", "invalid type: sequence, expected internally tagged enum Task"},
      {R"("list")", R"(invalid type: string "list", expected internally tagged enum Task)"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Task"},
      // A repeated key keeps its last value.
      {R"({"op":"status","op":"list"})", Task(task::List{})},
      {R"({"op":"signal","id":"a","grace_ms":-1,"grace_ms":2})", Task(task::Signal{"a", 2})},
      // Re-exec reads nothing else; routing follows the last "op".
      {R"({"op":"reexec","id":"x"})", ReexecFrame{}},
      {R"({"op":"reexec","max_lifetime_secs":"nonsense"})", ReexecFrame{}},
      {R"({"op":"list","op":"reexec"})", ReexecFrame{}},
      {R"({"op":"reexec","op":"list"})", Task(task::List{})},
      // Lines that are not JSON.
      {"", "invalid request frame: EOF while parsing a value at line 1 column 0"},
      {"{", "invalid request frame: EOF while parsing an object at line 1 column 1"},
      {R"({"op":"list"} x)", "invalid request frame: trailing characters at line 1 column 15"},
      {R"({"op":"list",})", "invalid request frame: trailing comma at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(read_request_line(c.line)), show(c.want)) << c.line;
}

struct SyncCase {
  std::string line;
  std::string want;  // the request as sync_frame() writes it, or the error answer
};

TEST(Protocol, SyncFrames) {
  const SyncCase cases[] = {
      {R"({"op":"sync","direction":"down","plan":{"b":[1,2],"a":"x"}})",
       R"(sync {"op":"sync","direction":"down","plan":{"a":"x","b":[1,2]}})"},
      {R"({"op":"sync","direction":"down","plan":null})",
       R"(sync {"op":"sync","direction":"down","plan":null})"},
      {R"({"plan":[],"direction":{"archive-up":null},"op":"sync","roundTimeoutSecs":30,"other":1})",
       R"(sync {"op":"sync","direction":"archive-up","plan":[],"roundTimeoutSecs":30})"},
      {R"({"op":"sync","direction":"archive-down","plan":1,"roundTimeoutSecs":null})",
       R"(sync {"op":"sync","direction":"archive-down","plan":1})"},
      {R"({"op":"sync","direction":"down","plan":1,"plan":{"k":2}})",
       R"(sync {"op":"sync","direction":"down","plan":{"k":2}})"},
      {R"({"op":"sync","direction":1,"plan":{}})",
       "invalid sync request: invalid type: integer `1`, expected string or map"},
      {R"({"op":"sync","direction":"up","plan":{}})",
       "invalid sync request: unknown variant `up`, expected one of `down`, `archive-up`, "
       "`archive-down`"},
      {R"({"op":"sync","direction":{"down":null,"archive-up":null},"plan":{}})",
       "invalid sync request: invalid value: map, expected map with a single key"},
      {R"({"op":"sync","direction":{},"plan":{}})",
       "invalid sync request: invalid value: map, expected map with a single key"},
      {R"({"op":"sync","direction":"down"})", "invalid sync request: missing field `plan`"},
      {R"({"op":"sync","plan":{}})", "invalid sync request: missing field `direction`"},
      {R"({"op":"sync","direction":"down","plan":{},"roundTimeoutSecs":-1})",
       "invalid sync request: invalid value: integer `-1`, expected u64"},
      {R"({"op":"sync","direction":"down","plan":{},"roundTimeoutSecs":1.5})",
       "invalid sync request: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    Incoming in = read_request_line(c.line);
    std::string got =
        std::holds_alternative<Rejected>(in) ? std::get<Rejected>(in).message : show(in);
    EXPECT_EQ(got, c.want) << c.line;
  }

  // parse_sync_frame on its own.
  auto v = json::parse("[1]");
  EXPECT_EQ(parse_sync_frame(*v).error().render(),
            "invalid type: sequence, expected struct SyncRequest");
}

TEST(Protocol, TakeSyncFieldsLeavesOtherMembers) {
  auto v = json::parse(
      R"({"op":"sync","plan":1,"x":{"y":2},"direction":"archive-up","plan":[3],"z":null})");
  ASSERT_TRUE(v);
  json::Object members = v->as_object();
  auto req = take_sync_fields(members);
  ASSERT_TRUE(req) << req.error().render();
  EXPECT_EQ(req->direction, Direction::ArchiveUp);
  EXPECT_EQ(req->plan, nlohmann::json::array({3}));
  EXPECT_EQ(req->round_timeout_secs, std::nullopt);
  EXPECT_EQ(json::to_text(json::Value(members)), R"({"op":"sync","x":{"y":2},"z":null})");

  json::Object missing = json::parse(R"({"op":"sync","plan":1})")->as_object();
  EXPECT_EQ(take_sync_fields(missing).error().render(), "missing field `direction`");
}

TEST(Protocol, RouteKeepsParseResults) {
  Request r = route_request(*json::parse(R"({"op":"sync","plan":1})"));
  ASSERT_TRUE(std::holds_alternative<SyncFrame>(r));
  EXPECT_EQ(std::get<SyncFrame>(r).request.error().render(), "missing field `direction`");

  r = route_request(*json::parse(R"({"op":"log"})"));
  ASSERT_TRUE(std::holds_alternative<TaskFrame>(r));
  EXPECT_EQ(std::get<TaskFrame>(r).task.error().render(), "missing field `id`");

  r = route_request(*json::parse("[]"));
  ASSERT_TRUE(std::holds_alternative<TaskFrame>(r));

  EXPECT_TRUE(
      std::holds_alternative<ReexecFrame>(route_request(*json::parse(R"({"op":"reexec"})"))));
}

TEST(Protocol, ClientFramesAreByteExact) {
  task::Start bare = start_of("t1", 60);
  EXPECT_EQ(
      start_frame(bare, "/home/u"),
      R"({"op":"start","id":"t1","command":null,"cwd":"/home/u","max_lifetime_secs":60,)"
      R"("stderr":"merge","ring_session":null,"ship_url":null,"ship_stream":null,"ship_file":[]})");

  task::Start full = start_of("t2", 18446744073709551615u);
  full.command = "echo \"h\xC3\xA9\"\n";
  full.command_env = "NOT_SENT";
  full.cwd = "/ignored";
  full.stderr_mode = StderrMode::Separate;
  full.ring_session = "ring";
  full.ship_url = "https://s/x";
  full.ship_token_env = "ALSO_NOT_SENT";
  full.ship_token = "secret";
  full.ship_stream = "main";
  full.ship_file = {"a=/p/a", "b=/p/b"};
  EXPECT_EQ(start_frame(full, "/w"),
            R"({"op":"start","id":"t2","command":"echo \"h)"
            "\xC3\xA9"
            R"(\"\n","cwd":"/w",)"
            R"("max_lifetime_secs":18446744073709551615,"stderr":"separate","ring_session":"ring",)"
            R"("ship_url":"https://s/x","ship_token":"secret","ship_stream":"main",)"
            R"("ship_file":["a=/p/a","b=/p/b"]})");

  EXPECT_EQ(status_frame(task::Status{{"a", "b"}}), R"({"op":"status","id":["a","b"]})");
  EXPECT_EQ(status_frame(task::Status{}), R"({"op":"status","id":[]})");
  EXPECT_EQ(log_frame(task::Log{"a", 0, 65536}),
            R"({"op":"log","id":"a","offset":0,"max_bytes":65536})");
  EXPECT_EQ(signal_frame(task::Signal{"a", 5000}), R"({"op":"signal","id":"a","grace_ms":5000})");
  EXPECT_EQ(list_frame(), R"({"op":"list"})");
  EXPECT_EQ(task_frame(Task(task::Signal{"b", 1}), "/x"), signal_frame(task::Signal{"b", 1}));
  EXPECT_EQ(task_frame(Task(bare), "/x"), start_frame(bare, "/x"));

  SyncRequest sync;
  sync.direction = Direction::ArchiveUp;
  sync.plan =
      json::to_nlohmann(*json::parse(R"({"z":1,"a":{"y":true,"b":[1.5,null,"s"]},"m":-2})"));
  EXPECT_EQ(
      sync_frame(sync),
      R"({"op":"sync","direction":"archive-up","plan":{"a":{"b":[1.5,null,"s"],"y":true},"m":-2,"z":1}})");
  sync.direction = Direction::ArchiveDown;
  sync.plan = nullptr;
  sync.round_timeout_secs = 30;
  EXPECT_EQ(sync_frame(sync),
            R"({"op":"sync","direction":"archive-down","plan":null,"roundTimeoutSecs":30})");

  EXPECT_EQ(kReexecLine, std::string_view("{\"op\":\"reexec\"}\n"));
  EXPECT_EQ(kReexecLine.size(), 16u);
}

TEST(Protocol, WrittenFramesReadBack) {
  task::Start s = start_of("t", 5);
  s.command = "sleep 1";
  s.ship_token = "k";
  s.ship_file = {"x=y"};
  const Task tasks[] = {Task(s), Task(task::Status{{"t", "u"}}), Task(task::Log{"t", 3, 4}),
                        Task(task::Signal{"t", 9}), Task(task::List{})};
  for (const Task& t : tasks) {
    Incoming in = read_request_line(task_frame(t, "/cwd") + "\n");
    ASSERT_TRUE(std::holds_alternative<Task>(in)) << show(in);
    Task expected = t;
    if (auto* st = std::get_if<task::Start>(&expected)) st->cwd = "/cwd";
    EXPECT_EQ(std::get<Task>(in), expected);
  }
  EXPECT_TRUE(std::holds_alternative<ReexecFrame>(read_request_line(kReexecLine)));
}

TEST(Protocol, Answers) {
  EXPECT_EQ(json::dump(error_value("unknown task id: x")), R"({"error":"unknown task id: x"})");
  std::string long_message(100000, 'm');
  EXPECT_EQ(error_value(long_message)["error"].get<std::string>().size(), long_message.size());

  nlohmann::ordered_json obj = {{"id", "t"}};
  write_stderr_entry(obj, StderrMode::Separate);
  EXPECT_EQ(json::dump(obj), R"({"id":"t","stderr":"separate"})");
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
  write_stderr_entry(merged, StderrMode::Merge);
  EXPECT_EQ(json::dump(merged), R"({"stderr":"merge"})");
}

// A request line read through a whole tree, as the reader of lines did
// before it read checked text.
Incoming through_tree(std::string_view line) {
  auto frame = json::read(line);
  if (!frame) return Rejected{"invalid request frame: " + frame.error().render()};
  Request request = route_request(*frame);
  return std::visit(
      Overload{
          [](ReexecFrame&) -> Incoming { return ReexecFrame{}; },
          [](SyncFrame& sync) -> Incoming {
            if (!sync.request)
              return Rejected{"invalid sync request: " + sync.request.error().render()};
            return std::move(*sync.request);
          },
          [](TaskFrame& frame) -> Incoming {
            if (!frame.task) return Rejected{frame.task.error().render()};
            return std::move(*frame.task);
          },
      },
      request);
}

TEST(Protocol, LinesReadAsThroughATree) {
  const std::string lines[] = {
      R"({"op":"status","id":["a","\u0062",""]})",
      R"({"op":"status","id":["a",["b"]]})",
      R"({"op":"status","id":["a",{"b":1}],"id":["c"]})",
      R"({"op":"status","id":["a"],"id":"b"})",
      R"({"\u006fp":"log","id":"a","offset":0,"max_bytes":1})",
      R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":null,"merge":null}})",
      R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":null,"separate":null}})",
      R"({"op":"start","id":"t","max_lifetime_secs":1,"ship_file":["a=b",[]]})",
      R"({"op":"sync","direction":"down","plan":{"z":[1,{"y":-2,"x":1.5}],"z":0}})",
      R"({"op":"sync","direction":"down","plan":{},"roundTimeoutSecs":[]})",
      R"({"op":"sync","op":"list"})",
      R"({"op":"list","op":"sync"})",
      R"([{"op":"list"}])",
      R"({"op":"signal","id":"a","grace_ms":1,"grace_ms":{}})",
      "{\"op\":\"list\"}\n\n",
      "{\"op\":\"list\"}x",
      "",
  };
  for (const auto& line : lines)
    EXPECT_EQ(show(read_request_line(line)), show(through_tree(line))) << line;
}

TEST(Protocol, DaemonKeepsStatusIdsInTheLine) {
  Routed routed = route_line(R"({"id":["a","\u0062","c\\d"],"op":"status"})"
                             "\n");
  ASSERT_TRUE(std::holds_alternative<StatusIds>(routed));
  const StatusIds& ids = std::get<StatusIds>(routed);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.to_vector(), (std::vector<std::string>{"a", "b", "c\\d"}));
  // A cursor holds the line: it outlives the request it came from.
  StatusIds::Cursor cursor = ids.cursor();
  routed = Rejected{};
  std::vector<std::string> seen;
  for (std::string id; cursor.next(id);) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c\\d"}));

  EXPECT_EQ(StatusIds(std::vector<std::string>{"x", "y"}).to_vector(),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(StatusIds().size(), 0u);

  // Refused exactly as a list of strings would be.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"op":"status","id":["a",[]]})", "invalid type: sequence, expected a string"},
      {R"({"op":"status","id":["a",7]})", "invalid type: integer `7`, expected a string"},
      {R"({"op":"status","id":{}})", "invalid type: map, expected a sequence"},
      {R"({"op":"status"})", "missing field `id`"},
  };
  for (const auto& [line, message] : refused) {
    Routed r = route_line(line);
    ASSERT_TRUE(std::holds_alternative<Rejected>(r)) << line;
    EXPECT_EQ(std::get<Rejected>(r).message, message) << line;
  }
}

TEST(Protocol, DaemonBuildsASyncPlanOnlyWhenAsked) {
  Routed routed = route_line(
      R"({"op":"sync","plan":{"b":[1,2],"a":"x","b":0},"direction":"archive-up","roundTimeoutSecs":5})");
  ASSERT_TRUE(std::holds_alternative<PendingSync>(routed));
  const PendingSync& sync = std::get<PendingSync>(routed);
  EXPECT_EQ(sync.plan.text(), R"({"b":[1,2],"a":"x","b":0})");
  EXPECT_EQ(sync.plan_bytes(), sync.plan.text().size());
  EXPECT_EQ(
      sync_frame(sync.request()),
      R"({"op":"sync","direction":"archive-up","plan":{"a":"x","b":0},"roundTimeoutSecs":5})");

  Routed bad = route_line(R"({"op":"sync","direction":"up","plan":[]})");
  ASSERT_TRUE(std::holds_alternative<Rejected>(bad));
  EXPECT_EQ(std::get<Rejected>(bad).message,
            "invalid sync request: unknown variant `up`, expected one of `down`, `archive-up`, "
            "`archive-down`");
}

}  // namespace
}  // namespace radu::wire
