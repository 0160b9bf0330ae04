// The command tree of tandor-radu and the records parse_cli fills from it.
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace radu::cli {
namespace {

namespace task = wire::task;
using wire::Direction;
using wire::StderrMode;
using wire::Task;

using Args = std::vector<std::string>;

// Prepends the program name as the first element, so each case lists only the words a user types
// after it; the result holds either a filled Cli or a ParseOutcome carrying help or error text.
std::variant<Cli, ParseOutcome> parse(Args args) {
  args.insert(args.begin(), "tandor-radu");
  return parse_cli(args);
}

// Renders the argument list with gtest's printer so a failing case names its own input.
std::string show(const Args& args) { return testing::PrintToString(args); }

TEST(CommandTree, IsConsistent) {
  auto r = check_definition(command_tree());
  // gtest evaluates the streamed message only when the expectation fails, so r.error() is reached
  // only when check_definition returned no value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

// Help in every spelling: a group or the root with no subcommand gives HelpForEmptyCommand, while
// -h, --help and the help subcommand (at the root or inside a group) give Help; each case must
// print the usage line of the command it asked about.
TEST(ParseCli, HelpOutcomes) {
  struct Case {
    Args args;
    ParseOutcomeKind kind;
    std::string usage;  // names the command whose help it is
  };
  const std::string root = "Usage: tandor-radu [OPTIONS] <COMMAND>\n";
  const std::string task = "Usage: tandor-radu task [OPTIONS] <COMMAND>\n";
  const std::string agent = "Usage: tandor-radu agent [OPTIONS] <COMMAND>\n";
  // Only required options appear in a usage line beside [OPTIONS]; SHIP_TOKEN is bracketed because
  // the positional is optional.
  const std::string start = "Usage: tandor-radu task start [OPTIONS] --id <ID> [SHIP_TOKEN]\n";
  // The sync case shows that --help still wins after a global option and a valid option, even
  // though the required --plan is missing.
  const std::vector<Case> cases{
      {{}, ParseOutcomeKind::HelpForEmptyCommand, root},
      {{"task"}, ParseOutcomeKind::HelpForEmptyCommand, task},
      {{"agent"}, ParseOutcomeKind::HelpForEmptyCommand, agent},
      {{"-h"}, ParseOutcomeKind::Help, root},
      {{"--help"}, ParseOutcomeKind::Help, root},
      {{"help"}, ParseOutcomeKind::Help, root},
      {{"help", "task"}, ParseOutcomeKind::Help, task},
      {{"task", "--help"}, ParseOutcomeKind::Help, task},
      {{"task", "help"}, ParseOutcomeKind::Help, task},
      {{"task", "start", "-h"}, ParseOutcomeKind::Help, start},
      {{"help", "task", "start"}, ParseOutcomeKind::Help, start},
      {{"task", "help", "start"}, ParseOutcomeKind::Help, start},
      {{"agent", "help", "serve"},
       ParseOutcomeKind::Help,
       "Usage: tandor-radu agent serve [OPTIONS] --listen <LISTEN> --token-file <TOKEN_FILE> "
       "--dir <DIRS> --adapter <ADAPTER>\n"},
      {{"--socket", "/s", "sync", "--direction", "down", "--help"},
       ParseOutcomeKind::Help,
       "Usage: tandor-radu sync [OPTIONS] --direction <DIRECTION> --plan <PLAN>\n"},
      {{"help", "serve-radu"}, ParseOutcomeKind::Help, "Usage: tandor-radu serve-radu [OPTIONS]\n"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseOutcome>(r)) << show(c.args);
    const auto& o = std::get<ParseOutcome>(r);
    EXPECT_EQ(o.kind, c.kind) << show(c.args) << "\n" << o.text;
    EXPECT_NE(o.text.find(c.usage), std::string::npos) << show(c.args) << "\n" << o.text;
    // Help is not an error, so its text must never carry the "error:" prefix that usage errors
    // use.
    EXPECT_EQ(o.text.find("error:"), std::string::npos) << o.text;
  }
}

// Every case must be a UsageError whose text contains the quoted fragment; only a substring is
// checked, so the cases pin down wording without fixing the whole message.
TEST(ParseCli, UsageErrors) {
  struct Case {
    Args args;
    std::string says;
  };
  // --version and -V are rejected at every depth, and "-1" reads as a flag, so --offset is left
  // without a value. 18446744073709551616 is one past the largest 64-bit unsigned value. Port
  // 65536 is one past the range. Enum values are case-sensitive, as "Down" and "TRUE" show.
  const std::vector<Case> cases{
      {{"--version"}, "unexpected argument '--version'"},
      {{"-V"}, "unexpected argument '-V'"},
      {{"version", "--version"}, "unexpected argument '--version'"},
      {{"task", "start", "--version"}, "unexpected argument '--version'"},
      {{"version", "--json", "--json"}, "'--json' cannot be used more than once"},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"--socket", "x"}, "a subcommand is required"},
      {{"task", "--socket", "x"}, "a subcommand is required"},
      {{"agent", "--state-dir", "x"}, "a subcommand is required"},
      {{"task", "start", "--id", "t1"}, "not provided: --command <COMMAND>"},
      {{"task", "start", "--command", "x"}, "not provided: --id <ID>"},
      {{"task", "start", "--id", "t1", "--command", "x", "--command-env", "C"},
       "'--command <COMMAND>' cannot be used with '--command-env <COMMAND_ENV>'"},
      {{"task", "start", "--id", "t1", "--command", "x", "abc", "def"},
       "unexpected argument 'def'"},
      {{"task", "start", "--id", "t1", "--command", "x", "--stderr", "both"},
       "expected one of: merge, separate"},
      {{"task", "status"}, "not provided: --id <ID>..."},
      {{"task", "status", "--id"}, "a value is required for '--id <ID>...'"},
      {{"task", "log", "--id", "t1", "--offset", "-1"},
       "a value is required for '--offset <OFFSET>'"},
      {{"task", "log", "--id", "t1", "--offset", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--offset <OFFSET>'"},
      {{"task", "log", "--id", "t1", "--max-bytes", "1e3"}, "'--max-bytes <MAX_BYTES>'"},
      {{"task", "signal", "--id", "t1", "--grace-ms="}, "'--grace-ms <GRACE_MS>'"},
      {{"serve-radu", "--port", "65536"}, "not in 0..=65535"},
      {{"sync", "--direction", "Down", "--plan", "p.json"},
       "expected one of: down, archive-up, archive-down"},
      {{"sync", "--plan", "p.json"}, "not provided: --direction <DIRECTION>"},
      {{"agent", "serve", "--listen", "l", "--token-file", "t", "--adapter", "a"},
       "not provided: --dir <DIRS>"},
      {{"agent", "serve", "--listen", "l", "--token-file", "t", "--adapter", "a", "--dir", "/x",
        "--allow-bypass"},
       "a value is required for '--allow-bypass <ALLOW_BYPASS>'"},
      {{"agent", "serve", "--listen", "l", "--token-file", "t", "--adapter", "a", "--dir", "/x",
        "--allow-bypass", "yes"},
       "expected one of: true, false"},
      {{"agent", "connect", "--config", "a", "--config-env", "b"},
       "'--config-env <CONFIG_ENV>' cannot be used with '--config <CONFIG>'"},
      {{"agent", "connect", "--allow-bypass", "TRUE"}, "expected one of: true, false"},
      {{"agent", "connect", "--tandor-cli-arg"}, "a value is required"},
      {{"serve", "extra"}, "unexpected argument 'extra'"},
      {{"reexec", "--json"}, "unexpected argument '--json'"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseOutcome>(r)) << show(c.args);
    const auto& o = std::get<ParseOutcome>(r);
    EXPECT_EQ(o.kind, ParseOutcomeKind::UsageError) << show(c.args) << "\n" << o.text;
    EXPECT_NE(o.text.find(c.says), std::string::npos) << show(c.args) << "\n" << o.text;
  }
}

// Fields follow Cli's aggregate order: state_dir, socket, command; both globals default to absent.
Cli cli(Command command, std::optional<std::string> state_dir = std::nullopt,
        std::optional<std::string> socket = std::nullopt) {
  return Cli{std::move(state_dir), std::move(socket), std::move(command)};
}

// The record a minimal `task start --id ... --command ...` yields: lifetime 7200 seconds and
// merged stderr, the same defaults HelpTexts expects the help to print.
task::Start start(std::string id, std::string command) {
  task::Start s;
  s.id = std::move(id);
  s.command = std::move(command);
  s.max_lifetime_secs = 7200;
  s.stderr_mode = StderrMode::Merge;
  return s;
}

Command task_cmd(Task t) { return command::TaskCmd{std::move(t)}; }

agent::ServeOptions agent_serve(std::vector<std::string> dirs) {
  // Matches serve_base below, with "node" as the runtime and false for allow_bypass, which is what
  // serve fills in when those options are not given.
  return agent::ServeOptions{"127.0.0.1:7000", "/tok", std::move(dirs), "/a.js", "node", false};
}

// Each case states the whole expected Cli, and the parse must succeed for every one.
TEST(ParseCli, FillsTheRecords) {
  struct Case {
    Args args;
    Cli want;
  };

  task::Start full;
  full.id = "t9";
  full.command_env = "CMD";
  full.cwd = "/w";
  // 18446744073709551615 is the 64-bit unsigned maximum; the parser must accept it without
  // overflow.
  full.max_lifetime_secs = 18446744073709551615ULL;
  full.stderr_mode = StderrMode::Separate;
  full.ring_session = "r";
  full.ship_url = "https://door";
  full.ship_token_env = "TOK";
  // The bare "-" among the arguments fills the SHIP_TOKEN positional rather than being read as an
  // option.
  full.ship_token = "-";
  full.ship_stream = "i/t";
  // Both --ship-file values are kept in the order given, even though other options sit between
  // them.
  full.ship_file = {"a=1", "b=2"};

  task::Start with_token = start("t1", "x");
  // The positional "abc" becomes ship_token whether it comes before or after the options.
  with_token.ship_token = "abc";

  agent::ServeOptions bypass = agent_serve({"/x"});
  bypass.allow_bypass = true;
  bypass.adapter_runtime = "bun";

  AgentConnect connect_full;
  // Only config_env is set; config stays empty, since the two conflict, as UsageErrors shows.
  connect_full.config_env = "prod";
  connect_full.flags.socket_url = "wss://p";
  connect_full.flags.credential_file = "/c";
  connect_full.flags.dirs = {"/a", "/b=claude"};
  connect_full.flags.tandor_cli = "tandor";
  // Values that begin with a dash are taken as the values of --tandor-cli-arg because the option
  // always needs one.
  connect_full.flags.tandor_cli_args = {"-v", "--env=x"};
  connect_full.flags.tandor_env = "prod";
  connect_full.flags.adapter = "/ad.js";
  connect_full.flags.adapter_runtime = "deno";
  connect_full.flags.allow_bypass = false;
  connect_full.flags.status_file = "/st";

  const Args serve_base{"agent",        "serve", "--listen",  "127.0.0.1:7000",
                        "--token-file", "/tok",  "--adapter", "/a.js"};
  // Appends to the required serve options so that each case varies only --dir and the flags after
  // it.
  auto serve_args = [&](Args more) {
    Args a = serve_base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  // Defaults checked here: serve-radu uses port 49983 with no token variable; task log uses offset
  // 0 and max_bytes 65536; task signal uses grace 2000 ms. A single --id may take several values,
  // and repeated --id flags add to the list in the order given.
  const std::vector<Case> cases{
      {{"version"}, cli(command::Version{false})},
      {{"version", "--json"}, cli(command::Version{true})},
      {{"info", "--json"}, cli(command::Info{true})},
      {{"serve"}, cli(command::Serve{})},
      {{"reexec"}, cli(command::Reexec{})},
      {{"serve-radu"}, cli(command::ServeRadu{49983, std::nullopt})},
      {{"serve-radu", "--port", "65535", "--access-token-env", "T"},
       cli(command::ServeRadu{65535, "T"})},
      // Global options before the subcommand, after it, at depth, in `=` form.
      {{"--state-dir", "/st", "--socket=/s", "serve"}, cli(command::Serve{}, "/st", "/s")},
      {{"task", "start", "--id", "t1", "--command", "x", "--socket", "/tmp/s"},
       cli(task_cmd(start("t1", "x")), std::nullopt, "/tmp/s")},
      {{"task", "--state-dir=/d", "list", "--socket=x"}, cli(task_cmd(task::List{}), "/d", "x")},
      {{"task", "start", "--id", "t1", "--command", "x", "abc"}, cli(task_cmd(with_token))},
      {{"task", "start", "abc", "--id", "t1", "--command", "x"}, cli(task_cmd(with_token))},
      {{"task",
        "start",
        "--ship-file",
        "a=1",
        "--id=t9",
        "--command-env",
        "CMD",
        "--cwd",
        "/w",
        "--max-lifetime-secs",
        "18446744073709551615",
        "--stderr",
        "separate",
        "--ring-session",
        "r",
        "--ship-url",
        "https://door",
        "--ship-token-env",
        "TOK",
        "-",
        "--ship-stream",
        "i/t",
        "--ship-file",
        "b=2"},
       cli(task_cmd(full))},
      {{"task", "status", "--id", "a", "b", "c"}, cli(task_cmd(task::Status{{"a", "b", "c"}}))},
      {{"task", "status", "--id", "b", "--id", "a"}, cli(task_cmd(task::Status{{"b", "a"}}))},
      {{"task", "log", "--id", "t1"}, cli(task_cmd(task::Log{"t1", 0, 65536}))},
      {{"task", "log", "--id", "t1", "--offset", "18446744073709551615", "--max-bytes=0"},
       cli(task_cmd(task::Log{"t1", 18446744073709551615ULL, 0}))},
      {{"task", "signal", "--id", "t1"}, cli(task_cmd(task::Signal{"t1", 2000}))},
      {{"task", "signal", "--id", "t1", "--grace-ms", "0"}, cli(task_cmd(task::Signal{"t1", 0}))},
      {{"task", "list"}, cli(task_cmd(task::List{}))},
      {{"sync", "--direction", "archive-up", "--plan", "-"},
       cli(command::Sync{Direction::ArchiveUp, "-"})},
      {{"sync", "--plan=p.json", "--direction=archive-down"},
       cli(command::Sync{Direction::ArchiveDown, "p.json"})},
      {{"sync", "--direction", "down", "--plan", "p"}, cli(command::Sync{Direction::Down, "p"})},
      {serve_args({"--dir", "/x", "--dir", "/y"}), cli(command::Agent{agent_serve({"/x", "/y"})})},
      {serve_args({"--dir", "/x", "--allow-bypass", "true", "--adapter-runtime", "bun"}),
       cli(command::Agent{bypass})},
      {{"agent", "connect"}, cli(command::Agent{AgentConnect{}})},
      {{"agent",
        "connect",
        "--config-env",
        "prod",
        "--socket-url",
        "wss://p",
        "--credential-file",
        "/c",
        "--dir",
        "/a",
        "--dir",
        "/b=claude",
        "--tandor-cli",
        "tandor",
        "--tandor-cli-arg",
        "-v",
        "--tandor-cli-arg",
        "--env=x",
        "--tandor-env",
        "prod",
        "--adapter",
        "/ad.js",
        "--adapter-runtime",
        "deno",
        "--allow-bypass",
        "false",
        "--status-file",
        "/st"},
       cli(command::Agent{connect_full})},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The ParseOutcome text is streamed only on failure, and failure means r holds that
    // alternative, so the std::get there cannot throw.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << show(c.args) << "\n"
                                                << std::get<ParseOutcome>(r).text;
    const Cli& got = std::get<Cli>(r);
    EXPECT_EQ(got.state_dir, c.want.state_dir) << show(c.args);
    EXPECT_EQ(got.socket, c.want.socket) << show(c.args);
    // Compared with == inside EXPECT_TRUE, so a mismatch reports only the arguments, not the two
    // commands.
    EXPECT_TRUE(got.command == c.want.command) << show(c.args);
  }
}

// connect keeps allow_bypass and adapter_runtime optional, unlike serve, which fills in false and
// "node"; an explicit false must stay distinguishable from absence.
TEST(ParseCli, ConnectAllowBypassDistinguishesAbsentFromFalse) {
  auto absent = parse({"agent", "connect", "--config", "/c.json"});
  ASSERT_TRUE(std::holds_alternative<Cli>(absent));
  // Digs through Cli.command to command::Agent and then to its AgentConnect alternative; a
  // different alternative throws bad_variant_access and fails the test.
  const auto& a =
      std::get<AgentConnect>(std::get<command::Agent>(std::get<Cli>(absent).command).agent);
  EXPECT_EQ(a.config, "/c.json");
  EXPECT_EQ(a.flags.allow_bypass, std::nullopt);
  EXPECT_EQ(a.flags.adapter_runtime, std::nullopt);

  auto given = parse({"agent", "connect", "--allow-bypass=false"});
  ASSERT_TRUE(std::holds_alternative<Cli>(given));
  const auto& g =
      std::get<AgentConnect>(std::get<command::Agent>(std::get<Cli>(given).command).agent);
  EXPECT_EQ(g.flags.allow_bypass, std::optional<bool>(false));
}

// Returns an empty string when the arguments parse to a Cli, so the find checks that follow fail
// instead of crashing.
std::string help_of(Args args) {
  auto r = parse(std::move(args));
  if (!std::holds_alternative<ParseOutcome>(r)) return "";
  return std::get<ParseOutcome>(r).text;
}

TEST(ParseCli, HelpTexts) {
  const std::string start = help_of({"task", "start", "--help"});
  // Defaults and possible values sit on their own deeper-indented line under each option, and the
  // global options get a section of their own.
  for (const std::string piece : {
           "never an argument \u2014 `--ship-token-env` names the variable holding it\n",
           "  --max-lifetime-secs <MAX_LIFETIME_SECS>\n          [default: 7200]\n",
           "  --stderr <STDERR>\n          [default: merge] [possible values: merge, separate]\n",
           "Arguments:\n  [SHIP_TOKEN]  Carried in the frame only. The CLI has no argument for a "
           "token, ever\n",
           "Global options:\n  --state-dir <STATE_DIR>\n  --socket <SOCKET>\n",
       }) {
    EXPECT_NE(start.find(piece), std::string::npos) << "missing: " << piece << "\nin:\n" << start;
  }

  const std::string sync = help_of({"sync", "--help"});
  for (const std::string piece : {
           "Move one round of this Computer's home through the sync door (ADR-105 \u00a710).",
           "[possible values: down, archive-up, archive-down]",
           "- archive-up: ADR-151 \u00a73: pack the home into one archive layer of the",
           "- archive-down: ADR-151 \u00a73: lay a Volume's archive layers down into the\n",
           "Plan file, or `-` to read it from stdin",
       }) {
    EXPECT_NE(sync.find(piece), std::string::npos) << "missing: " << piece << "\nin:\n" << sync;
  }

  const std::string root = help_of({"--help"});
  // Each name is searched from the previous match, so the root listing must keep exactly this
  // order; "  serve\n" ends with a newline so that it cannot match "  serve-radu".
  const std::vector<std::string> order{"  version",    "  info",  "  serve\n",
                                       "  serve-radu", "  task",  "  sync",
                                       "  reexec",     "  agent", "  help"};
  std::size_t at = root.find("Commands:\n");
  ASSERT_NE(at, std::string::npos) << root;
  for (const auto& name : order) {
    std::size_t next = root.find(name, at);
    ASSERT_NE(next, std::string::npos) << name << "\n" << root;
    at = next;
  }
  EXPECT_NE(root.find("  --state-dir <STATE_DIR>"), std::string::npos);
  // The root help must not mention --version, and it must contain no ESC byte, so no terminal
  // colour codes appear.
  EXPECT_EQ(root.find("--version"), std::string::npos);
  EXPECT_EQ(root.find("\x1b"), std::string::npos);
}

// Every option shows what it means: its own help text or, where it has
// none, a note of its command; and every command says what --state-dir and
// --socket are to it.
TEST(ParseCli, EveryOptionIsExplained) {
  // Walks the whole tree. The generic lambda receives itself as `self` because a lambda cannot
  // name itself when it recurses.
  std::vector<std::string> unexplained;
  auto visit = [&](auto& self, const CommandDef& cmd, const std::string& path) -> void {
    std::string notes;
    for (const auto& n : cmd.note_paragraphs) notes += n + "\n";
    // An option counts as explained if it has help text or if its command's notes mention "--"
    // plus its long name; positional arguments are exempt.
    for (const auto& o : cmd.options)
      if (!o.is_positional && o.help_text.empty() &&
          notes.find("--" + o.long_name) == std::string::npos)
        unexplained.push_back(path + " --" + o.long_name);
    // Every command, including the root and the groups, must mention both global options in its
    // notes.
    for (const std::string global : {"--state-dir", "--socket"})
      if (notes.find(global) == std::string::npos) unexplained.push_back(path + " " + global);
    for (const auto& sub : cmd.subcommands) self(self, sub, path + " " + sub.name);
  };
  visit(visit, command_tree(), "tandor-radu");
  EXPECT_EQ(unexplained, std::vector<std::string>{});

  // Spot checks that notes are rendered under a "Notes:" heading and that the per-command meanings
  // of --state-dir differ between commands.
  const std::string log = help_of({"task", "log", "--help"});
  EXPECT_NE(log.find("\nNotes:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Base64"), std::string::npos) << log;
  const std::string serve = help_of({"agent", "serve", "--help"});
  EXPECT_NE(serve.find("--state-dir: the session ledger"), std::string::npos) << serve;
  EXPECT_NE(help_of({"serve", "--help"}).find("--state-dir: the tasks directory"),
            std::string::npos);
}

// Matches whose shape the records do not expect are usage errors in the
// program's own words, not crashes.
TEST(CliFromMatches, GuardsTheLinkBetweenTreeAndRecords) {
  // Builds Matches by hand, skipping the parser, to give cli_from_matches shapes the tree itself
  // would never produce.
  const CommandDef& tree = command_tree();

  Matches no_sub(&tree);
  Matches version_without_json(&tree);
  // version is chosen but its json slot is never filled, so json counts as a required argument
  // that is missing.
  version_without_json.set_subcommand(tree.find_subcommand("version"));
  Matches log_without_offset(&tree);
  {
    // set_subcommand returns the child Matches, so the chain descends task then log; id and
    // max_bytes are filled, but offset is left out.
    Matches& task = log_without_offset.set_subcommand(tree.find_subcommand("task"));
    Matches& log = task.set_subcommand(tree.find_subcommand("task")->find_subcommand("log"));
    log.slot("id").values.push_back(std::string("t1"));
    log.slot("max_bytes").values.push_back(std::uint64_t{1});
  }
  Matches wrong_type(&tree);
  // The port slot holds a string where a number is expected, and it is reported as "not provided"
  // instead of crashing.
  wrong_type.set_subcommand(tree.find_subcommand("serve-radu"))
      .slot("port")
      .values.push_back(std::string("80"));
  // Static, so the pointer that unknown_sub keeps stays valid; this CommandDef is not part of the
  // tree.
  static const CommandDef unknown("frobnicate");
  Matches unknown_sub(&tree);
  unknown_sub.set_subcommand(&unknown);

  struct Case {
    const Matches* matches;
    std::string says;
  };
  const std::vector<Case> cases{
      {&no_sub, "a subcommand is required but one was not provided"},
      {&version_without_json, "the following required argument was not provided: json"},
      {&log_without_offset, "the following required argument was not provided: offset"},
      {&wrong_type, "the following required argument was not provided: port"},
      {&unknown_sub, "the subcommand 'frobnicate' wasn't recognized"},
  };
  for (const auto& c : cases) {
    auto r = cli_from_matches(*c.matches);
    // Each malformed shape must come back as a ParseOutcome, never as a Cli or an exception.
    ASSERT_TRUE(std::holds_alternative<ParseOutcome>(r)) << c.says;
    const auto& o = std::get<ParseOutcome>(r);
    EXPECT_EQ(o.kind, ParseOutcomeKind::UsageError);
    EXPECT_NE(o.text.find(c.says), std::string::npos) << o.text;
  }
}

}  // namespace
}  // namespace radu::cli
