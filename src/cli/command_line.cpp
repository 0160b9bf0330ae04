/*
 * Describes the whole command line as a tree of CommandDef values and turns the Matches that
 * parse_args produces into a Cli record. build_tree assembles the root from per-command subtrees,
 * with task_tree and agent_tree supplying two of them, and command_tree keeps one instance for the
 * process. parse_cli runs parse_args against that tree; a help or usage outcome is returned as it
 * is, and otherwise cli_from_matches walks the matched levels through command_of, task_of and
 * agent_of. Values are read back by option id, so each id the converters use must equal the id the
 * tree gives that option. A mismatch surfaces as a usage error for the command path reached so
 * far.
 */
#include "cli/command_line.hpp"

#include <utility>

namespace radu::cli {

namespace {

// The task and sync requests the command line fills are the daemon protocol's.
namespace task = wire::task;
using wire::Direction;
using wire::kDefaultGraceMs;
using wire::parse_direction;
using wire::parse_stderr_mode;
using wire::StderrMode;
using wire::Task;

using K = ValueKind;
using O = OptionDef;

// What the global options mean for the daemon's clients, which use the
// socket alone.
constexpr std::string_view kClientGlobals =
    "--socket: the daemon's socket (default <home>/run/tandor-radu.sock, see `serve`). "
    "--state-dir is not used: the tasks directory is the daemon's, chosen when `serve` started.";

// Builds the `task` subtree, whose leaves become wire task requests in task_of. Those reads rely
// on ids derived from the long names here; for example, "max-lifetime-secs" is keyed as
// "max_lifetime_secs".
CommandDef task_tree() {
  CommandDef start("start");
  // --command is required unless command_env is given, and may not appear together with it, so the
  // tree asks for exactly one of the two. The defaults "7200" and "merge" are parsed like user
  // input, so task_start's need_u64 and need_string find values for them even when the user gives
  // neither.
  start.arg(O::option("id").required())
      .arg(O::option("command").required_unless("command_env").conflicts_with("command_env"))
      .arg(O::option("command-env")
               .help(
                   "Read the command from this CLI process's environment, never from daemon state"))
      .arg(O::option("cwd", K::Path))
      .arg(O::option("max-lifetime-secs", K::U64).default_value("7200"))
      .arg(O::option("stderr", K::Choice)
               .possible_values({{"merge", ""}, {"separate", ""}})
               .default_value("merge"))
      .arg(O::option("ring-session"))
      .arg(O::option("ship-url")
               .help("Move this task's output to the door while it runs (ADR-105, revised "
                     "2026-11-09). The "
                     "URL, the token and the stream are one capability: give all three or none. "
                     "The token "
                     "itself is never an argument \u2014 `--ship-token-env` names the variable "
                     "holding it"))
      .arg(O::option("ship-token-env")
               .help("Name of the environment variable holding the shipping capability. The value "
                     "is read from this CLI process and the variable is removed before anything "
                     "child runs, so the token never reaches argv, a log line or an error message"))
      .arg(O::positional("SHIP_TOKEN")
               .help("Carried in the frame only. The CLI has no argument for a token, ever"))
      .arg(O::option("ship-stream")
               .help("`<instanceId>/<taskId>`, exactly as the door will receive it"))
      .arg(
          O::option("ship-file")
              .repeatable()
              .help(
                  "`name=path` of a file to move alongside the output; repeatable. A relative path "
                  "resolves in the directory the task runs in"))
      .note(
          "--id: the task's name, a file name of at most 200 bytes not used before in the "
          "daemon's tasks directory. --command: run as `sh -c <COMMAND>`, in its own process "
          "group. --cwd: where it runs (default: this directory). --max-lifetime-secs: the task "
          "is stopped (SIGTERM, SIGKILL 2 s later) once it has run this long. --stderr: "
          "`separate` keeps its standard error in <id>.stderr instead of its output <id>.log. "
          "--ring-session: the session in state/ring.json whose target is told when the task "
          "ends.")
      .note("Answers {\"id\",\"pid\",\"pgid\"} once the task runs.");

  CommandDef status("status");
  // --id is required, may be repeated, and each occurrence takes every following value: `--id a b`
  // yields ["a", "b"], and further occurrences append in order. task_of reads the whole list with
  // get_strings.
  status.arg(O::option("id").required().repeatable().many_values())
      .note(
          "--id: one or more task ids. Answers a list with one status per id, in order: "
          "\"state\" (\"running\", \"exited\", \"vanished\" or \"unknown\"), \"code\", "
          "\"signal\", \"endedAt\", \"logBytes\".");

  CommandDef log("log");
  // Both numeric options have defaults, so task_of's need_u64 reads of "offset" and "max_bytes"
  // succeed when the user omits them, giving 0 and 65536.
  log.arg(O::option("id").required())
      .arg(O::option("offset", K::U64).default_value("0"))
      .arg(O::option("max-bytes", K::U64).default_value("65536"))
      .note(
          "--id: the task. --offset: the byte of its output to start at. --max-bytes: how many "
          "bytes to read at most.")
      .note(
          "Answers {\"eof\",\"nextOffset\",\"text\"}: \"text\" holds the bytes read in Base64. "
          "Read on from \"nextOffset\"; \"eof\" says the end of the output so far was reached. "
          "To print the bytes:")
      .note(
          "tandor-radu task log --id <ID> | sed -E 's/.*\"text\":\"([^\"]*)\".*/\\1/' | "
          "base64 -d");

  CommandDef signal("signal");
  // Defaults are stored as text and parsed under the option's kind, so the protocol's grace
  // constant is rendered as decimal digits here and parsed back as U64.
  signal.arg(O::option("id").required())
      .arg(O::option("grace-ms", K::U64).default_value(std::to_string(kDefaultGraceMs)))
      .note(
          "--id: the task to stop: SIGTERM to its process group, SIGKILL once --grace-ms has "
          "passed. "
          "Answers the task's status once it has ended.");

  CommandDef task("task");
  // `task` needs one of its five subcommands. Given none, parse_args answers with the task's help
  // instead of matches. The `help [COMMAND]...` subcommand comes after them.
  task.subcommand(std::move(start))
      .subcommand(std::move(status))
      .subcommand(std::move(log))
      .subcommand(std::move(signal))
      .subcommand(std::move(CommandDef("list").note("Answers the status of every task.")))
      .subcommand_required()
      .help_subcommand()
      .note(std::string(kClientGlobals));
  // Runs after the subcommands were moved in, so it appends to the copies held in
  // task.subcommands. Each leaf's help then ends with the client-globals paragraph, after its own
  // notes.
  for (auto& sub : task.subcommands) sub.note(std::string(kClientGlobals));
  return task;
}

// Builds the `agent` subtree: `serve` has required and defaulted options that agent_of reads with
// need_*, while every option of `connect` is optional.
CommandDef agent_tree() {
  // Shared by both subcommands. connect appends its default to this text because its own option
  // declares no default value.
  const std::string bypass_help =
      "Whether a session may run in `bypassPermissions` on this machine";

  CommandDef serve("serve");
  // Each value agent_of reads here with need_* is either required or defaulted: adapter-runtime
  // falls back to "node" and allow-bypass to "false". --dir is stored under the id "dirs" and
  // collects repeated occurrences in order.
  serve.about("Serve the session subset on loopback, driving a local agent over ACP")
      .arg(O::option("listen").required())
      .arg(O::option("token-file", K::Path).required())
      .arg(O::option("dir", K::Path)
               .with_id("dirs")
               .with_value_name("DIRS")
               .required()
               .repeatable()
               .help("Registered directory; a session's cwd must resolve under one of them. "
                     "Repeatable"))
      .arg(O::option("adapter", K::Path)
               .required()
               .help("Entry file of the ACP adapter, run as `<runtime> <entry>`"))
      .arg(O::option("adapter-runtime").default_value("node"))
      .arg(O::option("allow-bypass", K::Bool).default_value("false").help(bypass_help))
      .note(
          "--listen: the loopback address and port to serve on, e.g. 127.0.0.1:7300 (port 0 "
          "picks a free one); the first line printed is {\"listening\":\"<address>:<port>\"}. "
          "--token-file: a file holding the token every request must carry as "
          "`Authorization: Bearer <token>`. --adapter-runtime: the program that runs the "
          "adapter's entry file.")
      .note(
          "--state-dir: the session ledger; each session is kept in "
          "<state-dir>/sessions/<id>.json, and a later `agent serve` on the same directory "
          "brings it back. Without it sessions end with the process. --socket is not used.")
      .note(
          "The adapter is any program that speaks the Agent Client Protocol (ACP) on its "
          "standard input and output, such as an ACP adapter installed with npm: "
          "`npm install -g <package>`, then `--adapter \"$(npm root -g)/<package>/<entry>.js\"`.");

  CommandDef connect("connect");
  // No option of `connect` is required or defaulted, so agent_of copies each into an optional or
  // list field and leaves absent ones empty. The defaults named in help texts ("node", false) are
  // not applied by this tree. --tandor-cli-arg allows hyphen values, so an argument such as
  // `--verbose` can be passed as its value.
  connect
      .about(
          "Dial the platform over `wss://` and serve the same session subset through the "
          "tunnel. The arguments come from flags, or all of them from a file (`--config`, "
          "`--config-env`)")
      .arg(O::option("config", K::Path)
               .help(
                   "Read every argument from this JSON file (the fields of the flags, snake_case)"))
      .arg(O::option("config-env")
               .conflicts_with("config")
               .help("Read every argument from `$HOME/.tandor/cli/connect/<env>/connect.json` (a "
                     "static service definition cannot name `~`). A missing file means not "
                     "connected: exit 0"))
      .arg(O::option("socket-url"))
      .arg(O::option("credential-file", K::Path)
               .help("File holding the device credential; must be mode 0600 or tighter"))
      .arg(O::option("dir").with_id("dirs").with_value_name("DIRS").repeatable().help(
          "Registered directory, `<path>` or `<path>=<agent>` (the agent it is bound "
          "to). Repeatable"))
      .arg(O::option("tandor-cli")
               .help(
                   "Command that starts the Tandor CLI (for the `tandor agent mcp` server of bound "
                   "directories)"))
      .arg(O::option("tandor-cli-arg")
               .with_id("tandor_cli_args")
               .with_value_name("TANDOR_CLI_ARGS")
               .repeatable()
               .allow_hyphen_values()
               .help("One argument of the Tandor CLI command, in order. Repeatable"))
      .arg(
          O::option("tandor-env").help("The environment name the MCP child runs in (`TANDOR_ENV`)"))
      .arg(O::option("adapter", K::Path))
      .arg(O::option("adapter-runtime").help("Default `node`"))
      .arg(O::option("allow-bypass", K::Bool).help(bypass_help + ". Default false"))
      .arg(O::option("status-file", K::Path)
               .help("Where to record the daemon's state (`connected`, `reconnecting`, `revoked`)"))
      .note(
          "--socket-url: the platform's tunnel endpoint, a `wss://` URL. --adapter: the "
          "adapter's entry file, as for `agent serve`. Sessions are kept beside the credential "
          "file; --state-dir and --socket are not used.");

  CommandDef agent("agent");
  // Groups the two agent subcommands. Like `task`, it needs one of them and offers a `help`
  // subcommand.
  agent.about("Local coding agents as an endpoint")
      .subcommand(std::move(serve))
      .subcommand(std::move(connect))
      .subcommand_required()
      .help_subcommand()
      .note(
          "--state-dir: for `agent serve`, the session ledger; `agent connect` keeps its "
          "sessions beside its credential file. --socket is not used.");
  return agent;
}

// Builds the root command: two global options, the leaf commands defined inline, and the task and
// agent subtrees. The root needs a subcommand, so bare invocation yields its help.
CommandDef build_tree() {
  CommandDef version("version");
  // A flag that was not given holds false in Matches, so command_of's need_bool("json") finds a
  // value for both version and info.
  version.arg(O::flag("json"))
      .note(
          "--json changes nothing: the answer is always one JSON line. --state-dir and "
          "--socket are not used.");
  CommandDef info("info");
  info.arg(O::flag("json"))
      .note(
          "--json changes nothing: the answer is always one JSON line. It names the machine "
          "home, the socket (--socket) and the tasks directory (--state-dir) that `serve` and "
          "its clients use with the same options and environment.");

  CommandDef serve("serve");
  // `serve` declares no options of its own; it relies only on the root's globals, which reach Cli
  // through cli_from_matches.
  serve
      .note(
          "Runs the resident daemon in the foreground until SIGINT or SIGTERM. --socket: where "
          "it listens (default <home>/run/tandor-radu.sock). --state-dir: the tasks directory, "
          "each task's records and output (default <home>/tasks). The machine home <home> is "
          "$TANDOR_HOME, else /tandor when it is a writable directory, else $HOME/.tandor.")
      .note(
          "Sync rounds work on the home directory of the daemon's user, from the user "
          "database. The daemon logs JSON lines on standard error, the first saying where it "
          "listens.");

  CommandDef serve_radu("serve-radu");
  // --port is U16 with a default, so a value above 65535 fails in parse_args, and command_of's
  // get_u16 finds 49983 when the option is omitted.
  serve_radu.about("HTTP data plane (inside the sandbox only)")
      .note(
          "--port: the TCP port of the data plane. --state-dir and --socket are not used: the "
          "socket and tasks directory are those below the machine home. Outside the sandbox "
          "it is refused.")
      .arg(O::option("port", K::U16).default_value("49983"))
      .arg(O::option("access-token-env")
               .help("Name of the environment variable holding the boot-time access token. The "
                     "value is read at startup and the variable is unset before any child runs"));

  CommandDef sync("sync");
  // --direction accepts only the three listed names. command_of maps the chosen name with
  // parse_direction, so each name listed here needs a counterpart there, or the conversion reports
  // it as an invalid value.
  sync.about(
          "Move one round of this Computer's home through the sync door (ADR-105 \u00a710). The "
          "resident `serve` daemon does the work; this command only hands it the round")
      .arg(O::option("direction", K::Choice)
               .required()
               .possible_values(
                   {{"down", ""},
                    {"archive-up",
                     "ADR-151 \u00a73: pack the home into one archive layer of the "
                     "Computer's Volume"},
                    {"archive-down",
                     "ADR-151 \u00a73: lay a Volume's archive layers down into the home"}}))
      .arg(O::option("plan").required().help("Plan file, or `-` to read it from stdin"))
      .note(
          "--direction: `down` lays the plan's files into the home from chunks at the door. The "
          "rounds work on "
          "the home directory of the daemon's user. Answers the round's result, or "
          "{\"error\"} with status 2.")
      .note(std::string(kClientGlobals));

  CommandDef reexec("reexec");
  // Takes no options; command_of turns it into an empty Reexec record.
  reexec
      .about(
          "Ask the resident `serve` to replace itself in place with the binary now installed at "
          "its path (#1627): same PID, same socket, running tasks kept. Prints the answer of the "
          "*new* daemon once it serves, or an error from the old one, which then keeps serving")
      .note(std::string(kClientGlobals));

  CommandDef root("tandor-radu");
  // These options are global: they are accepted at any depth but stored on the root level. That is
  // why cli_from_matches reads state_dir and socket from the root Matches rather than from the
  // leaf.
  root.arg(O::option("state-dir", K::Path).global())
      .arg(O::option("socket", K::Path).global())
      .note(
          "--state-dir: for `serve` (and `info`), the tasks directory (default <home>/tasks); "
          "for `agent serve`, the session ledger. --socket: the daemon's socket, for `serve` "
          "and its clients (default <home>/run/tandor-radu.sock). <home> is $TANDOR_HOME, else "
          "/tandor when it is a writable directory, else $HOME/.tandor.")
      .note(
          "Every answer is one JSON line on standard output; logs are JSON lines on standard "
          "error.")
      .subcommand(std::move(version))
      .subcommand(std::move(info))
      .subcommand(std::move(serve))
      .subcommand(std::move(serve_radu))
      .subcommand(task_tree())
      .subcommand(std::move(sync))
      .subcommand(std::move(reexec))
      .subcommand(agent_tree())
      .subcommand_required()
      .help_subcommand();
  return root;
}

// ---- from matches to records ------------------------------------------------
// The tree above guarantees every value read here (required or defaulted);
// these guards keep a mismatch between tree and records a usage error rather
// than a crash.

Error not_provided(std::string_view field) {
  // Used when a value a record needs is absent from the matches. The caller renders the message
  // with the command path reached so far.
  return Error("the following required argument was not provided: " + std::string(field));
}

Result<std::string> need_string(const Matches& m, std::string_view field) {
  // get_string yields nullopt both when the id is absent and when it holds a value of another
  // type, so a kind mismatch between tree and reader is also reported as "not provided".
  if (auto v = m.get_string(field)) return *v;
  return std::unexpected(not_provided(field));
}

Result<std::uint64_t> need_u64(const Matches& m, std::string_view field) {
  if (auto v = m.get_u64(field)) return *v;
  return std::unexpected(not_provided(field));
}

Result<bool> need_bool(const Matches& m, std::string_view field) {
  if (auto v = m.get_bool(field)) return *v;
  return std::unexpected(not_provided(field));
}

Error no_subcommand() { return Error("a subcommand is required but one was not provided"); }

Error unknown_subcommand(const std::string& name) {
  return Error("the subcommand '" + name + "' wasn't recognized");
}

// Steps into the chosen subcommand, recording it on the path for error usage lines.
Result<const Matches*> enter(const Matches& m, CommandPath& path) {
  const Matches* sub = m.subcommand();
  // A level that exists but carries no def cannot be named or dispatched, so it counts as a
  // missing subcommand as well.
  if (!sub || !sub->def()) return std::unexpected(no_subcommand());
  // The path grows before the caller reads this level. An error found inside it therefore renders
  // the usage of the deepest command reached; for example, a failure in `task log` renders for the
  // path [root, task, log].
  path.push_back(sub->def());
  return sub;
}

Result<task::Start> task_start(const Matches& m) {
  task::Start s;
  s.id = TRY(need_string(m, "id"));
  // command and command_env are both kept optional: the tree ensures that one of them is present,
  // and the record carries whichever was given.
  s.command = m.get_string("command");
  s.command_env = m.get_string("command_env");
  s.cwd = m.get_string("cwd");
  s.max_lifetime_secs = TRY(need_u64(m, "max_lifetime_secs"));
  // --stderr is a Choice that parse_args has already checked. parse_stderr_mode still converts the
  // text to the wire enum and rejects any name it does not know.
  const std::string mode = TRY(need_string(m, "stderr"));
  auto parsed = parse_stderr_mode(mode);
  if (!parsed) return fail("invalid value '" + mode + "' for stderr");
  s.stderr_mode = *parsed;
  s.ring_session = m.get_string("ring_session");
  s.ship_url = m.get_string("ship_url");
  s.ship_token_env = m.get_string("ship_token_env");
  // Read from the positional, whose id is its value name in lower case, "ship_token".
  s.ship_token = m.get_string("ship_token");
  s.ship_stream = m.get_string("ship_stream");
  s.ship_file = m.get_strings("ship_file");
  return s;
}

Result<Task> task_of(const Matches& m, CommandPath& path) {
  // Dispatches on the name of the chosen task subcommand. These string comparisons must match the
  // CommandDef names in task_tree exactly.
  const Matches& sub = *TRY(enter(m, path));
  const std::string& name = sub.name();
  if (name == "start") return Task{TRY(task_start(sub))};
  if (name == "status") {
    task::Status s{sub.get_strings("id")};
    // The tree marks --id as required, so an empty list here can only come from hand-assembled
    // matches or from a changed tree.
    if (s.id.empty()) return std::unexpected(not_provided("id"));
    return Task{std::move(s)};
  }
  // Fields are filled in aggregate order: id, offset, max_bytes. signal follows the same pattern
  // with id and grace_ms.
  if (name == "log")
    return Task{task::Log{TRY(need_string(sub, "id")), TRY(need_u64(sub, "offset")),
                          TRY(need_u64(sub, "max_bytes"))}};
  if (name == "signal")
    return Task{task::Signal{TRY(need_string(sub, "id")), TRY(need_u64(sub, "grace_ms"))}};
  if (name == "list") return Task{task::List{}};
  return std::unexpected(unknown_subcommand(name));
}

Result<AgentCommand> agent_of(const Matches& m, CommandPath& path) {
  // Mirrors task_of, but each branch builds the options record of the module that runs the agent
  // command.
  const Matches& sub = *TRY(enter(m, path));
  const std::string& name = sub.name();
  if (name == "serve") {
    agent::ServeOptions s;
    s.listen = TRY(need_string(sub, "listen"));
    s.token_file = TRY(need_string(sub, "token_file"));
    s.dirs = sub.get_strings("dirs");
    s.adapter = TRY(need_string(sub, "adapter"));
    s.adapter_runtime = TRY(need_string(sub, "adapter_runtime"));
    s.allow_bypass = TRY(need_bool(sub, "allow_bypass"));
    return AgentCommand{std::move(s)};
  }
  if (name == "connect") {
    AgentConnect c;
    c.config = sub.get_string("config");
    c.config_env = sub.get_string("config_env");
    c.flags.socket_url = sub.get_string("socket_url");
    c.flags.credential_file = sub.get_string("credential_file");
    c.flags.dirs = sub.get_strings("dirs");
    c.flags.tandor_cli = sub.get_string("tandor_cli");
    c.flags.tandor_cli_args = sub.get_strings("tandor_cli_args");
    c.flags.tandor_env = sub.get_string("tandor_env");
    c.flags.adapter = sub.get_string("adapter");
    c.flags.adapter_runtime = sub.get_string("adapter_runtime");
    // get_bool keeps allow_bypass optional, so an absent option stays distinguishable from an
    // explicit false.
    c.flags.allow_bypass = sub.get_bool("allow_bypass");
    c.flags.status_file = sub.get_string("status_file");
    return AgentCommand{std::move(c)};
  }
  return std::unexpected(unknown_subcommand(name));
}

Result<Command> command_of(const Matches& root, CommandPath& path) {
  // Top-level dispatch on the leaf's name. The task and agent branches descend one more level,
  // extending path as they go.
  const Matches& sub = *TRY(enter(root, path));
  const std::string& name = sub.name();
  if (name == "version") return Command{command::Version{TRY(need_bool(sub, "json"))}};
  if (name == "info") return Command{command::Info{TRY(need_bool(sub, "json"))}};
  if (name == "serve") return Command{command::Serve{}};
  if (name == "serve-radu") {
    // Read with get_u16 because the field is 16-bit. Given the tree's default, the value is absent
    // only for matches not produced against this tree.
    auto port = sub.get_u16("port");
    if (!port) return std::unexpected(not_provided("port"));
    return Command{command::ServeRadu{*port, sub.get_string("access_token_env")}};
  }
  if (name == "task") return Command{command::TaskCmd{TRY(task_of(sub, path))}};
  if (name == "sync") {
    const std::string dir = TRY(need_string(sub, "direction"));
    auto parsed = parse_direction(dir);
    if (!parsed) return fail("invalid value '" + dir + "' for direction");
    return Command{command::Sync{*parsed, TRY(need_string(sub, "plan"))}};
  }
  if (name == "reexec") return Command{command::Reexec{}};
  if (name == "agent") return Command{command::Agent{TRY(agent_of(sub, path))}};
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace

const CommandDef& command_tree() {
  // The function-local static builds the tree on the first call and shares it afterwards. Matches
  // store CommandDef pointers, so matches made against this tree depend on it staying alive for
  // the whole process.
  static const CommandDef tree = build_tree();
  return tree;
}

std::variant<Cli, ParseOutcome> cli_from_matches(const Matches& root) {
  // Matches assembled by hand may lack a def. The path then starts at command_tree(), so error
  // usage lines still have a root.
  CommandPath path{root.def() ? root.def() : &command_tree()};
  auto command = command_of(root, path);
  // Any failure in the conversion becomes a UsageError. Its text is rendered for the path that
  // enter had extended up to the failing level.
  if (!command)
    return ParseOutcome{ParseOutcomeKind::UsageError,
                        render_usage_error(path, command.error().message())};
  // Globals are read only from the root level, since parse_args stores them there whatever depth
  // they were given at.
  return Cli{root.get_string("state_dir"), root.get_string("socket"), std::move(*command)};
}

std::variant<Cli, ParseOutcome> parse_cli(const std::vector<std::string>& args) {
  auto parsed = parse_args(command_tree(), args);
  // Help and usage outcomes from parse_args pass through unchanged; only matches go on to the
  // conversion.
  if (auto* outcome = std::get_if<ParseOutcome>(&parsed)) return std::move(*outcome);
  return cli_from_matches(std::get<Matches>(parsed));
}

}  // namespace radu::cli
