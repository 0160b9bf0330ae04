/*
 * Checks the wire protocol in both directions: route_line turns one request line into a Routed
 * variant (a re-exec, a rejection with its message, a task, status ids kept in the line, or a
 * pending sync), and the frame writers turn requests back into byte-exact lines. The show()
 * helpers render both the expected and the routed side as one string, so each table row compares
 * with a single EXPECT_EQ. Rows pin the error texts word for word, that a repeated key keeps its
 * last value, that the last "op" picks the route, and that written frames read back to the request
 * they came from.
 */
#include "wire/protocol.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_write.hpp"

namespace radu::wire {
namespace {

// Sets only the two fields a start requires, id and max_lifetime_secs; rows expect every other
// field at its default to equal a parsed minimal start.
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

// A request line as the daemon reads it, shown as the request it stands for.
std::string show(const Routed& in) {
  // Each alternative is wrapped in a Want so routed and expected values render through the same
  // code.
  if (std::holds_alternative<ReexecFrame>(in)) return show(Want(ReexecFrame{}));
  if (auto* r = std::get_if<Rejected>(&in)) return show(Want(r->message));
  if (auto* t = std::get_if<Task>(&in)) return show(Want(*t));
  // Status ids read from a line render as a status task, so they match a Task(task::Status) row.
  if (auto* ids = std::get_if<StatusIds>(&in))
    return show(Want(Task(task::Status{ids->to_vector()})));
  // The only remaining alternative is PendingSync; request() builds the sync request, so sync
  // lines render as "sync " plus the rebuilt frame.
  return "sync " + sync_frame(std::get<PendingSync>(in).request());
}

// Copies the view because route_line is given a std::string here.
std::string show_line(std::string_view line) { return show(route_line(std::string(line))); }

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

  // A stderr map with the single key "separate" must come to the same mode as the string form.
  task::Start separate_by_map = start_of("t", 1);
  separate_by_map.stderr_mode = StderrMode::Separate;

  // The reader names only these five tags when an op is unknown, though reexec and sync lines are
  // accepted too, as other rows show.
  const std::string kTaskVariants = "expected one of `start`, `status`, `log`, `signal`, `list`";
  // Rows show extra fields ignored, a trailing \n or \r\n accepted and key order irrelevant; null
  // optional strings read as absent, while a null stderr or ship_file is refused.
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
  // Both sides go through show(), so an error row matches only the exact message and a task row
  // only the same frame and cwd.
  for (const auto& c : cases) EXPECT_EQ(show_line(c.line), show(c.want)) << c.line;
}

struct SyncCase {
  std::string line;
  std::string want;  // the request as sync_frame() writes it, or the error answer
};

// Sync rows expect plan keys sorted on output, unknown fields such as "other" dropped, a null
// roundTimeoutSecs treated as absent and direction given as a string or a single-key map.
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
    Routed in = route_line(c.line);
    // A rejection compares on its bare message; anything else renders with the "sync " prefix from
    // show().
    std::string got =
        std::holds_alternative<Rejected>(in) ? std::get<Rejected>(in).message : show(in);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// Each line's last string op picks the parser, whose own error then comes back: sync errors carry
// the "invalid sync request: " prefix and task errors do not.
TEST(Protocol, RoutingFollowsTheLastStringOp) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"sync","plan":1})", "error: invalid sync request: missing field `direction`"},
      {R"({"op":"log"})", "error: missing field `id`"},
      {"[]", "error: invalid type: sequence, expected internally tagged enum Task"},
      {R"({"op":"reexec"})", "reexec"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(show_line(line), want) << line;
}

TEST(Protocol, ClientFramesAreByteExact) {
  task::Start bare = start_of("t1", 60);
  // A bare start writes unset optional fields as null and ship_file as an empty array but omits
  // ship_token altogether; the cwd argument fills "cwd".
  EXPECT_EQ(
      start_frame(bare, "/home/u"),
      R"({"op":"start","id":"t1","command":null,"cwd":"/home/u","max_lifetime_secs":60,)"
      R"("stderr":"merge","ring_session":null,"ship_url":null,"ship_stream":null,"ship_file":[]})");

  // The largest u64 must be written without loss.
  task::Start full = start_of("t2", 18446744073709551615u);
  // Raw UTF-8 bytes pass through unescaped, while the quote and newline are escaped.
  full.command = "echo \"h\xC3\xA9\"\n";
  // command_env and ship_token_env are never written, and the cwd argument "/w" replaces
  // "/ignored".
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
  // task_frame hands each kind to its own writer; the cwd argument only appears in a start frame.
  EXPECT_EQ(task_frame(Task(task::Signal{"b", 1}), "/x"), signal_frame(task::Signal{"b", 1}));
  EXPECT_EQ(task_frame(Task(bare), "/x"), start_frame(bare, "/x"));

  SyncRequest sync;
  sync.direction = Direction::ArchiveUp;
  // Plan keys come out sorted at every depth: z, a, m become a, m, z and the nested y, b become b,
  // y.
  sync.plan =
      json::to_nlohmann(*json::parse(R"({"z":1,"a":{"y":true,"b":[1.5,null,"s"]},"m":-2})"));
  EXPECT_EQ(
      sync_frame(sync),
      R"({"op":"sync","direction":"archive-up","plan":{"a":{"b":[1.5,null,"s"],"y":true},"m":-2,"z":1}})");
  sync.direction = Direction::ArchiveDown;
  sync.plan = nullptr;
  // roundTimeoutSecs is written only once set; the frame above has no such key.
  sync.round_timeout_secs = 30;
  EXPECT_EQ(sync_frame(sync),
            R"({"op":"sync","direction":"archive-down","plan":null,"roundTimeoutSecs":30})");

  // The re-exec line carries its newline: fifteen bytes of JSON plus "\n" make 16.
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
    // route_line accepts the trailing newline of a full line.
    Routed in = route_line(task_frame(t, "/cwd") + "\n");
    Task expected = t;
    // A start reads back with the cwd that task_frame wrote, so the expectation takes "/cwd" too.
    if (auto* st = std::get_if<task::Start>(&expected)) st->cwd = "/cwd";
    // Status lines come back as StatusIds rather than a Task, so they are converted before
    // comparing.
    if (auto* ids = std::get_if<StatusIds>(&in)) {
      EXPECT_EQ(Task(task::Status{ids->to_vector()}), expected);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Task>(in)) << show(in);
    EXPECT_EQ(std::get<Task>(in), expected);
  }
  // kReexecLine, newline and all, must route to a re-exec.
  EXPECT_TRUE(std::holds_alternative<ReexecFrame>(route_line(std::string(kReexecLine))));
}

TEST(Protocol, Answers) {
  EXPECT_EQ(json::dump(error_value("unknown task id: x")), R"({"error":"unknown task id: x"})");
  std::string long_message(100000, 'm');
  // A 100000-byte message is kept whole, not cut short.
  EXPECT_EQ(error_value(long_message)["error"].get<std::string>().size(), long_message.size());

  nlohmann::ordered_json obj = {{"id", "t"}};
  // write_stderr_entry appends the "stderr" key after existing keys, since ordered_json keeps
  // insertion order.
  write_stderr_entry(obj, StderrMode::Separate);
  EXPECT_EQ(json::dump(obj), R"({"id":"t","stderr":"separate"})");
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
  write_stderr_entry(merged, StderrMode::Merge);
  EXPECT_EQ(json::dump(merged), R"({"stderr":"merge"})");
}

// Lines whose reading from checked text must come to what reading them
// through a whole tree came to: escapes, repeated keys, nested values,
// trailing bytes.
TEST(Protocol, LinesReadAsThroughATree) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"status","id":["a","\u0062",""]})",
       R"(task frame {"op":"status","id":["a","b",""]} cwd -)"},
      {R"({"op":"status","id":["a",["b"]]})", "error: invalid type: sequence, expected a string"},
      {R"({"op":"status","id":["a",{"b":1}],"id":["c"]})",
       R"(task frame {"op":"status","id":["c"]} cwd -)"},
      {R"({"op":"status","id":["a"],"id":"b"})",
       R"(error: invalid type: string "b", expected a sequence)"},
      {R"({"\u006fp":"log","id":"a","offset":0,"max_bytes":1})",
       R"(task frame {"op":"log","id":"a","offset":0,"max_bytes":1} cwd -)"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":null,"merge":null}})",
       R"(task frame {"op":"start","id":"t","command":null,"cwd":"<cwd>","max_lifetime_secs":1,)"
       R"("stderr":"merge","ring_session":null,"ship_url":null,"ship_stream":null,"ship_file":[]})"
       R"( cwd <none>)"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"stderr":{"merge":null,"separate":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"op":"start","id":"t","max_lifetime_secs":1,"ship_file":["a=b",[]]})",
       "error: invalid type: sequence, expected a string"},
      {R"({"op":"sync","direction":"down","plan":{"z":[1,{"y":-2,"x":1.5}],"z":0}})",
       R"(sync {"op":"sync","direction":"down","plan":{"z":0}})"},
      {R"({"op":"sync","direction":"down","plan":{},"roundTimeoutSecs":[]})",
       "error: invalid sync request: invalid type: sequence, expected u64"},
      {R"({"op":"sync","op":"list"})", R"(task frame {"op":"list"} cwd -)"},
      {R"({"op":"list","op":"sync"})", "error: invalid sync request: missing field `direction`"},
      {R"([{"op":"list"}])", "error: invalid type: sequence, expected internally tagged enum Task"},
      {R"({"op":"signal","id":"a","grace_ms":1,"grace_ms":{}})",
       "error: invalid type: map, expected u64"},
      {"{\"op\":\"list\"}\n\n", R"(task frame {"op":"list"} cwd -)"},
      {"{\"op\":\"list\"}x",
       "error: invalid request frame: trailing characters at line 1 column 14"},
      {"", "error: invalid request frame: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(show_line(line), want) << line;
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
  // next() fills id and returns false once the ids run out.
  for (std::string id; cursor.next(id);) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c\\d"}));

  // A StatusIds built from a vector reads back the same ids; a default one is empty.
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
  // Bad status ids are refused at routing, with no "invalid request frame" prefix.
  for (const auto& [line, message] : refused) {
    Routed r = route_line(line);
    ASSERT_TRUE(std::holds_alternative<Rejected>(r)) << line;
    EXPECT_EQ(std::get<Rejected>(r).message, message) << line;
  }
}

TEST(Protocol, DaemonBuildsASyncPlanOnlyWhenAsked) {
  // The plan stays as raw text at routing, duplicate "b" keys included; only request() parses it,
  // keeping the last "b" and sorting keys.
  Routed routed = route_line(
      R"({"op":"sync","plan":{"b":[1,2],"a":"x","b":0},"direction":"archive-up","roundTimeoutSecs":5})");
  ASSERT_TRUE(std::holds_alternative<PendingSync>(routed));
  const PendingSync& sync = std::get<PendingSync>(routed);
  EXPECT_EQ(sync.plan.text(), R"({"b":[1,2],"a":"x","b":0})");
  // plan_bytes() reports the size of that raw text.
  EXPECT_EQ(sync.plan_bytes(), sync.plan.text().size());
  EXPECT_EQ(
      sync_frame(sync.request()),
      R"({"op":"sync","direction":"archive-up","plan":{"a":"x","b":0},"roundTimeoutSecs":5})");

  // A bad direction is refused during routing, before any plan is built.
  Routed bad = route_line(R"({"op":"sync","direction":"up","plan":[]})");
  ASSERT_TRUE(std::holds_alternative<Rejected>(bad));
  EXPECT_EQ(std::get<Rejected>(bad).message,
            "invalid sync request: unknown variant `up`, expected one of `down`, `archive-up`, "
            "`archive-down`");
}

}  // namespace
}  // namespace radu::wire
