// The generic parser on a small made-up tree: value kinds, option syntax,
// repetition, conflicts, defaults, globals, help rendering and def checks.
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace radu::cli {
namespace {

using K = ValueKind;
using O = OptionDef;

// Builds the command tree that every parse and help test runs against: root "prog" with the global
// --where, the subcommand "run" holding one option for each feature under test, and "group" with
// the nested "pick". The order of the arg calls is the order the help layout test expects under
// Options.
CommandDef sample_tree() {
  CommandDef run("run");
  run.about("Run something")
      .arg(O::option("name").required().help("The name \u2014 with a dash"))
      .arg(O::option("count", K::U64).default_value("3"))
      .arg(O::option("port", K::U16))
      .arg(O::option("mode", K::Choice)
               .possible_values({{"fast", "Go fast \u00a71"}, {"slow", ""}})
               .default_value("slow"))
      .arg(O::option("enabled", K::Bool))
      .arg(O::flag("verbose"))
      .arg(O::option("tag").repeatable())
      .arg(O::option("ids").many_values().repeatable())
      .arg(O::option("pass").repeatable().allow_hyphen_values())
      .arg(O::option("left").conflicts_with("right"))
      .arg(O::option("right"))
      .arg(O::positional("EXTRA"));
  // --what is required unless --all is given, so `prog group pick --all` parses while `prog group
  // pick` fails with an error naming --what <WHAT>.
  CommandDef pick("pick");
  pick.arg(O::option("what").required_unless("all")).arg(O::flag("all"));
  CommandDef group("group");
  // With a subcommand required, a bare `prog group` yields HelpForEmptyCommand rather than an
  // error. help_subcommand adds the "help" entry that makes `prog group help pick` work.
  group.subcommand(std::move(pick)).subcommand_required().help_subcommand();
  CommandDef root("prog");
  // Declared global on the root, --where is accepted at any depth and lands in the root's matches.
  // check_definition refuses a global option declared on a subcommand.
  root.arg(O::option("where", K::Path).global())
      .subcommand(std::move(run))
      .subcommand(std::move(group))
      .subcommand_required()
      .help_subcommand();
  // The subcommands were moved in the order run, group, so tree().subcommands[0] is "run" in the
  // help tests.
  return root;
}

// Built once on the first call, as a function-local static, and shared by every test. Tests must
// therefore treat the definition as read-only.
const CommandDef& tree() {
  static const CommandDef t = sample_tree();
  return t;
}

// Takes args by value, so prepending the program name leaves the caller's vector untouched.
// Callers list only the words after "prog", which is the name the usage lines show.
std::variant<Matches, ParseOutcome> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  return parse_args(tree(), args);
}

// The matches of `prog run ...`, failing the test on any other outcome.
Matches run(std::vector<std::string> args) {
  // Prepending "run" lets callers write only the options of `prog run`.
  args.insert(args.begin(), "run");
  auto r = parse(args);
  // A help or error outcome is recorded as a failure, but the test carries on with empty matches.
  // Later expectations then fail one by one instead of the test aborting.
  if (auto* o = std::get_if<ParseOutcome>(&r)) {
    ADD_FAILURE() << "unexpected outcome: " << o->text;
    return Matches{};
  }
  // These are the root's matches; sub() is needed to reach those of "run".
  return std::get<Matches>(r);
}

// Returns a copy of the subcommand's matches, or empty matches when there is none. Because the
// result is a temporary, tests that bind it to a const reference rely on the language extending
// its lifetime.
Matches sub(const Matches& m) { return m.subcommand() ? *m.subcommand() : Matches{}; }

// Yields the outcome text only for a UsageError. Any other result records a failure and returns
// "", so the caller's find checks fail as well.
std::string usage_error(std::vector<std::string> args) {
  auto r = parse(args);
  auto* o = std::get_if<ParseOutcome>(&r);
  if (!o || o->kind != ParseOutcomeKind::UsageError) {
    ADD_FAILURE() << "expected a usage error";
    return "";
  }
  return o->text;
}

// Each row gives a value kind, a text and the expected Value, or nullopt when the text must be
// rejected.
TEST(ParseValue, KindsAcceptAndReject) {
  struct Case {
    ValueKind kind;
    std::string text;
    std::optional<Value> want;  // nullopt: rejected
  };
  // Every row gets the same two choices. "A" is rejected because matching against "a" is
  // case-sensitive, and "b-c" shows that a hyphen inside a choice is accepted.
  const std::vector<PossibleValue> choices{{"a", ""}, {"b-c", ""}};
  const std::vector<Case> cases{
      {K::Text, "", Value{std::string()}},
      {K::Text, "-x y", Value{std::string("-x y")}},
      {K::U64, "0", Value{std::uint64_t{0}}},
      {K::U64, "007", Value{std::uint64_t{7}}},
      {K::U64, "18446744073709551615", Value{std::uint64_t{18446744073709551615ULL}}},
      {K::U64, "18446744073709551616", std::nullopt},
      {K::U64, "99999999999999999999999", std::nullopt},
      {K::U64, "", std::nullopt},
      {K::U64, "+1", std::nullopt},
      {K::U64, "-1", std::nullopt},
      {K::U64, "1.5", std::nullopt},
      {K::U64, " 1", std::nullopt},
      {K::U16, "65535", Value{std::uint16_t{65535}}},
      {K::U16, "65536", std::nullopt},
      {K::Choice, "b-c", Value{std::string("b-c")}},
      {K::Choice, "A", std::nullopt},
      {K::Bool, "true", Value{true}},
      {K::Bool, "false", Value{false}},
      {K::Bool, "True", std::nullopt},
      {K::Bool, "1", std::nullopt},
  };
  // ASSERT stops the test at the first row that was wrongly rejected and prints the parser's own
  // message, which would otherwise be lost.
  for (const auto& c : cases) {
    auto got = parse_value(c.kind, choices, c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

// Error messages name what would have been accepted: the numeric range in 0..=max form, or the
// choices in the order they were given ("x, y, w", unsorted).
TEST(ParseValue, MessagesSayWhatIsAccepted) {
  EXPECT_NE(parse_value(K::U16, {}, "70000").error().message().find("not in 0..=65535"),
            std::string::npos);
  EXPECT_NE(parse_value(K::U64, {}, "18446744073709551616")
                .error()
                .message()
                .find("not in 0..=18446744073709551615"),
            std::string::npos);
  EXPECT_NE(parse_value(K::Choice, {{"x", ""}, {"y", ""}, {"w", ""}}, "z")
                .error()
                .message()
                .find("x, y, w"),
            std::string::npos);
  EXPECT_NE(parse_value(K::Bool, {}, "yes").error().message().find("true, false"),
            std::string::npos);
}

// Checks typed access, defaults and flags on one parse of `prog run` where --count, --mode and
// --verbose are left out.
TEST(Parse, TypedValuesDefaultsAndFlags) {
  const Matches r = sub(run({"--name", "n", "--port=8080", "--enabled", "true"}));
  EXPECT_EQ(r.get_string("name"), "n");
  EXPECT_EQ(r.get_u16("port"), 8080);
  EXPECT_EQ(r.get_bool("enabled"), true);
  EXPECT_EQ(r.get_u64("count"), 3u);  // default, parsed like input
  // A default makes "count" present (contains) without counting as given on the command line
  // (given), so callers can tell the two apart.
  EXPECT_TRUE(r.contains("count"));
  EXPECT_FALSE(r.given("count"));
  EXPECT_EQ(r.get_string("mode"), "slow");
  EXPECT_EQ(r.get_bool("verbose"), false);  // an absent flag holds false
  EXPECT_FALSE(r.contains("tag"));
  EXPECT_FALSE(r.contains("extra"));
  // Accessors of the wrong type find nothing rather than converting.
  EXPECT_EQ(r.get_u64("name"), std::nullopt);
  EXPECT_EQ(r.get_string("count"), std::nullopt);

  // Here --count 9 is given explicitly, so given turns true and the default "3" is not used.
  const Matches& v = sub(run({"--name", "n", "--verbose", "--count", "9", "--mode=fast"}));
  EXPECT_EQ(v.get_bool("verbose"), true);
  EXPECT_EQ(v.get_u64("count"), 9u);
  EXPECT_TRUE(v.given("count"));
  EXPECT_EQ(v.get_string("mode"), "fast");
}

// Repeated occurrences append in command-line order, even with other options in between.
TEST(Parse, RepeatedAndMultiValuedOptionsKeepOrder) {
  const Matches& r = sub(run({"--tag", "b", "--name", "n", "--tag", "a", "--tag=c"}));
  EXPECT_EQ(r.get_strings("tag"), (std::vector<std::string>{"b", "a", "c"}));

  // --ids takes several words per occurrence, and the values of all occurrences are joined in
  // order.
  const Matches& ids = sub(run({"--ids", "x", "y", "z", "--name", "n", "--ids", "w"}));
  EXPECT_EQ(ids.get_strings("ids"), (std::vector<std::string>{"x", "y", "z", "w"}));

  // A multi-valued option stops at the next option, so a positional cannot follow it directly.
  const Matches& stop = sub(run({"--ids", "x", "-", "--name", "n", "p"}));
  // A lone "-" counts as a value, so it stays in --ids. The trailing "p" lands in EXTRA only
  // because --name comes between.
  EXPECT_EQ(stop.get_strings("ids"), (std::vector<std::string>{"x", "-"}));
  EXPECT_EQ(stop.get_string("extra"), "p");

  // allow_hyphen_values lets --pass take "-v", "--x=1" and even "--" (through the = form) as plain
  // values.
  const Matches& pass = sub(run({"--pass", "-v", "--name", "n", "--pass", "--x=1", "--pass=--"}));
  EXPECT_EQ(pass.get_strings("pass"), (std::vector<std::string>{"-v", "--x=1", "--"}));
}

// Covers the places a positional can come from: before the options, as a lone "-", and after "--",
// where an option-like word is taken literally.
TEST(Parse, PositionalsAndDoubleDash) {
  EXPECT_EQ(sub(run({"word", "--name", "n"})).get_string("extra"), "word");
  EXPECT_EQ(sub(run({"--name", "n", "-"})).get_string("extra"), "-");
  EXPECT_EQ(sub(run({"--name", "n", "--", "--not-an-option"})).get_string("extra"),
            "--not-an-option");
  // A lone dash is a value, not an option.
  EXPECT_EQ(sub(run({"--name", "-"})).get_string("name"), "-");
  // "--name=" supplies an empty value, which is not the same as giving no value.
  EXPECT_EQ(sub(run({"--name="})).get_string("name"), "");
}

// --where is placed before group, between group and pick, and after pick's own flag in the = form.
// Each placement must give the same root value.
TEST(Parse, GlobalOptionsAtAnyDepthLandInTheRoot) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--where", "/w", "group", "pick", "--all"},
           {"group", "--where", "/w", "pick", "--all"},
           {"group", "pick", "--all", "--where=/w"},
       }) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<Matches>(r)) << std::get<ParseOutcome>(r).text;
    const Matches& m = std::get<Matches>(r);
    EXPECT_EQ(m.get_string("where"), "/w");
    ASSERT_NE(m.subcommand(), nullptr);
    EXPECT_EQ(m.subcommand()->name(), "group");
    ASSERT_NE(m.subcommand()->subcommand(), nullptr);
    EXPECT_EQ(m.subcommand()->subcommand()->name(), "pick");
    // A global value is stored only in the root, never copied into the nested matches.
    EXPECT_FALSE(m.subcommand()->subcommand()->contains("where"));
  }
}

// Each row gives arguments and a phrase the error must contain. Among the rows: the text after "="
// in --bogus=secret is left out of the message; "-1" after --count is read as an option, so the
// value counts as missing; after "--", "run" is a positional, not a subcommand; --where given at
// two levels counts as repeated; and no version option exists.
TEST(Parse, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases{
      {{"run", "--name", "n", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"run", "--name", "n", "-x"}, "unexpected argument '-x' found"},
      {{"run", "--name", "n", "--bogus=secret"}, "unexpected argument '--bogus' found"},
      {{"run", "--name", "n", "a", "b"}, "unexpected argument 'b' found"},
      {{"run"}, "the following required argument was not provided: --name <NAME>"},
      {{"run", "--name"}, "a value is required for '--name <NAME>' but none was supplied"},
      {{"run", "--name", "--verbose"}, "a value is required for '--name <NAME>'"},
      {{"run", "--name", "n", "--count", "-1"}, "a value is required for '--count <COUNT>'"},
      {{"run", "--name", "n", "--name", "m"}, "'--name <NAME>' cannot be used more than once"},
      {{"run", "--name", "n", "--verbose", "--verbose"},
       "'--verbose' cannot be used more than once"},
      {{"run", "--name", "n", "--verbose=true"}, "'--verbose' takes no value"},
      {{"run", "--name", "n", "--count", "1.5"}, "invalid value '1.5' for '--count <COUNT>'"},
      {{"run", "--name", "n", "--port", "65536"}, "not in 0..=65535"},
      {{"run", "--name", "n", "--mode", "Fast"}, "expected one of: fast, slow"},
      {{"run", "--name", "n", "--enabled", "yes"}, "expected one of: true, false"},
      {{"run", "--name", "n", "--left", "l", "--right", "r"},
       "the argument '--left <LEFT>' cannot be used with '--right <RIGHT>'"},
      {{"group", "pick"}, "the following required argument was not provided: --what <WHAT>"},
      {{"nope"}, "unrecognized subcommand 'nope'"},
      {{"group", "--where", "x"}, "a subcommand is required but one was not provided"},
      {{"--where", "x"}, "a subcommand is required but one was not provided"},
      {{"--", "run"}, "unexpected argument 'run' found"},
      {{"--where", "a", "run", "--name", "n", "--where", "b"}, "cannot be used more than once"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
      {{"--version"}, "unexpected argument '--version' found"},
      {{"-V"}, "unexpected argument '-V' found"},
  };
  // Every usage error must begin with "error: " and include a usage line for the program.
  for (const auto& c : cases) {
    const std::string text = usage_error(c.args);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("error: ")) << text;
    EXPECT_NE(text.find("Usage: prog"), std::string::npos) << text;
  }
  // The error's usage line is that of the command in question.
  EXPECT_NE(usage_error({"run"}).find("Usage: prog run [OPTIONS] --name <NAME> [EXTRA]"),
            std::string::npos);
}

// The positive half of the required_unless rule on --what.
TEST(Parse, RequiredUnlessIsSatisfiedByTheOtherOption) {
  auto r = parse({"group", "pick", "--all"});
  ASSERT_TRUE(std::holds_alternative<Matches>(r)) << std::get<ParseOutcome>(r).text;
  EXPECT_EQ(std::get<Matches>(r).subcommand()->subcommand()->get_bool("all"), true);
}

// The usage line in the outcome text shows whose help was produced. "help help" describes the help
// subcommand itself.
TEST(Parse, HelpRequestsAndEmptyCommands) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcomeKind kind;
    std::string usage;  // the usage line identifies whose help it is
  };
  const std::vector<Case> cases{
      {{}, ParseOutcomeKind::HelpForEmptyCommand, "Usage: prog [OPTIONS] <COMMAND>\n"},
      {{"group"}, ParseOutcomeKind::HelpForEmptyCommand, "Usage: prog group [OPTIONS] <COMMAND>\n"},
      {{"--where", "x", "group"},
       ParseOutcomeKind::HelpForEmptyCommand,
       "Usage: prog group [OPTIONS] <COMMAND>\n"},
      {{"-h"}, ParseOutcomeKind::Help, "Usage: prog [OPTIONS] <COMMAND>\n"},
      {{"help"}, ParseOutcomeKind::Help, "Usage: prog [OPTIONS] <COMMAND>\n"},
      {{"help", "group", "pick"}, ParseOutcomeKind::Help, "Usage: prog group pick [OPTIONS]\n"},
      {{"group", "help", "pick"}, ParseOutcomeKind::Help, "Usage: prog group pick [OPTIONS]\n"},
      {{"group", "help"}, ParseOutcomeKind::Help, "Usage: prog group [OPTIONS] <COMMAND>\n"},
      {{"help", "help"}, ParseOutcomeKind::Help, "Usage: prog help [OPTIONS] [COMMAND]...\n"},
      {{"run", "--help"},
       ParseOutcomeKind::Help,
       "Usage: prog run [OPTIONS] --name <NAME> [EXTRA]\n"},
      // Help wins over a missing required option, but only from where it stands.
      {{"run", "--name", "n", "-h", "--bogus"}, ParseOutcomeKind::Help, "Usage: prog run"},
      {{"run", "--bogus", "-h"}, ParseOutcomeKind::UsageError, "unexpected argument '--bogus'"},
      // As a value of an option that accepts hyphens, --help is just a value.
      {{"run", "--pass", "--help"}, ParseOutcomeKind::UsageError, "--name <NAME>"},
  };
  // Every row must end in an outcome, never in matches, and the kind must match the row.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseOutcome>(r)) << testing::PrintToString(c.args);
    const auto& o = std::get<ParseOutcome>(r);
    EXPECT_EQ(o.kind, c.kind) << testing::PrintToString(c.args) << "\n" << o.text;
    EXPECT_NE(o.text.find(c.usage), std::string::npos) << o.text;
  }
}

// Short entries share one help column padded to the widest entry. Notes such as [default: ...]
// follow the help text, and choices that have help hang indented beneath the option. "slow" has
// empty help, so it gets no line of its own.
TEST(Help, LayoutOfACommand) {
  // Short entries: help in a column of its own, notes after the help, value
  // help hanging under the option.
  const std::string want =
      "Run something\n"
      "\n"
      "Usage: prog run [OPTIONS] --name <NAME> [EXTRA]\n"
      "\n"
      "Arguments:\n"
      "  [EXTRA]\n"
      "\n"
      "Options:\n"
      "  --name <NAME>        The name \u2014 with a dash\n"
      "  --count <COUNT>      [default: 3]\n"
      "  --port <PORT>\n"
      "  --mode <MODE>        [default: slow] [possible values: fast, slow]\n"
      "                         - fast: Go fast \u00a71\n"
      "  --enabled <ENABLED>  [possible values: true, false]\n"
      "  --verbose\n"
      "  --tag <TAG>\n"
      "  --ids <IDS>...\n"
      "  --pass <PASS>\n"
      "  --left <LEFT>\n"
      "  --right <RIGHT>\n"
      "  -h, --help           Print help\n"
      "\n"
      "Global options:\n"
      "  --where <WHERE>\n";
  // render_help takes the path of commands from the root. The usage line is built from that path,
  // and the root's global options appear under their own heading.
  EXPECT_EQ(render_help({&tree(), &tree().subcommands[0]}), want);
}

// One entry too wide for the column switches every entry to stacked form: help on the next line
// indented ten spaces, with blank lines between entries, even for the short --short.
TEST(Help, WideEntriesAreStacked) {
  CommandDef c("c");
  c.arg(O::option("a-rather-long-option-name").help("Says something"))
      .arg(O::option("short"))
      .arg(O::option("level", K::U64).default_value("2").help("How much"));
  const std::string want =
      "Usage: c [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  --a-rather-long-option-name <A_RATHER_LONG_OPTION_NAME>\n"
      "          Says something\n"
      "\n"
      "  --short <SHORT>\n"
      "\n"
      "  --level <LEVEL>\n"
      "          How much\n"
      "          [default: 2]\n"
      "\n"
      "  -h, --help\n"
      "          Print help\n";
  EXPECT_EQ(render_help({&c}), want);
}

// The notes section comes last. A note of 121 characters breaks at its space, and the continuation
// is indented two spaces further than the note's first line.
TEST(Help, NotesComeLastAndHangUnderTheirFirstLine) {
  CommandDef c("c");
  c.arg(O::option("x"))
      .note("--x: one short note.")
      .note(std::string(60, 'a') + " " + std::string(60, 'b'));
  const std::string want =
      "Usage: c [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  --x <X>\n"
      "  -h, --help  Print help\n"
      "\n"
      "Notes:\n"
      "  --x: one short note.\n"
      "  " +
      std::string(60, 'a') + "\n    " + std::string(60, 'b') + "\n";
  EXPECT_EQ(render_help({&c}), want);
}

// The root lists its commands in definition order with "help" appended last. "group" has no about
// text, so its line holds only its name. Here --where shows under Options, not Global options.
TEST(Help, RootListsCommandsWithHelpLast) {
  const std::string text = render_help({&tree()});
  const std::string want =
      "Usage: prog [OPTIONS] <COMMAND>\n"
      "\n"
      "Commands:\n"
      "  run    Run something\n"
      "  group\n"
      "  help   Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  --where <WHERE>\n"
      "  -h, --help       Print help\n";
  EXPECT_EQ(text, want);
}

// Forty copies of the five-character "w—rd " make 200 columns of help, which must wrap under the
// long option without splitting the three-byte dash.
TEST(Help, LongHelpWrapsAtWordsAndKeepsMultibyteCharacters) {
  std::string long_help;
  for (int i = 0; i < 40; ++i) long_help += "w\u2014rd ";
  CommandDef c("c");
  c.arg(O::option("a-rather-long-option-name").help(long_help));
  const std::string text = render_help({&c});
  std::size_t lines_with_words = 0;
  std::size_t pos = 0;
  // Walks the output line by line; the rendered help ends with a newline, so each line has an end.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line(text.data() + pos, end - pos);
    std::size_t cols = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "w—rd" is 6
    // bytes but 4 columns.
    for (unsigned char ch : line) cols += (ch & 0xC0) != 0x80;
    EXPECT_LE(cols, 100u) << line;
    if (line.find("w\u2014rd") != std::string_view::npos) {
      ++lines_with_words;
      EXPECT_TRUE(line.starts_with("          w\u2014rd")) << line;  // stacked under the option
    }
    pos = end + 1;
  }
  // At least two lines holding words shows that the help really wrapped.
  EXPECT_GE(lines_with_words, 2u);
}

// The sample tree must pass, and each deliberately broken definition must fail with a message
// naming its mistake.
TEST(CheckDefinition, AcceptsTheSampleAndRejectsMistakes) {
  EXPECT_TRUE(check_definition(tree()).has_value()) << check_definition(tree()).error().message();

  struct Case {
    std::string name;
    CommandDef def;
    std::string says;
  };
  // Builds a fresh command "c" and lets each case's lambda add the faulty parts.
  auto with = [](auto build) {
    CommandDef c("c");
    build(c);
    return c;
  };
  const std::vector<Case> cases{
      {"bad default", with([](CommandDef& c) { c.arg(O::option("n", K::U16).default_value("x")); }),
       "default of 'n'"},
      {"duplicate long",
       with([](CommandDef& c) { c.arg(O::option("n")).arg(O::option("n").with_id("other")); }),
       "duplicate option '--n'"},
      {"unknown conflict", with([](CommandDef& c) { c.arg(O::option("n").conflicts_with("m")); }),
       "unknown id 'm'"},
      {"choices on text", with([](CommandDef& c) {
         // Possible values are given to an option of the default text kind, which check_definition
         // refuses.
         c.arg(O::option("n").possible_values({{"a", ""}}));
       }),
       "possible values"},
      {"help is taken", with([](CommandDef& c) { c.arg(O::flag("help")); }),
       "duplicate option '--help'"},
      {"global below root", with([](CommandDef& c) {
         // A global option on a subcommand is refused, since globals belong to the root.
         CommandDef s("s");
         s.arg(O::option("g").global());
         c.subcommand(std::move(s));
       }),
       "global option 'g' below the root"},
  };
  // ASSERT stops at the first broken definition that was wrongly accepted, before error() would be
  // read from a success.
  for (const auto& c : cases) {
    auto r = check_definition(c.def);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace radu::cli
