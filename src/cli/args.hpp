// A small declarative command-line parser. A command line is described as
// data: a tree of CommandDef, each holding OptionDef entries (long options
// and positionals). parse_args() walks the arguments against that tree and
// either yields the Matches (typed values per option id, one level per
// subcommand) or a ParseOutcome: help text that was asked for, help for a
// command that needs a subcommand and got nothing, or a usage error. Help and
// usage-error texts are rendered from the same tree; they are plain text,
// never coloured.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace radu::cli {

// What an option's value must look like.
enum class ValueKind {
  Flag,    // no value; present or not
  Text,    // any argument, unchanged
  Path,    // any argument, unchanged; names a file system path
  U64,     // decimal digits, 0..=18446744073709551615
  U16,     // decimal digits, 0..=65535
  Choice,  // exactly one of the possible values, case-sensitive
  Bool,    // "true" or "false"
};

struct PossibleValue {
  std::string name;
  std::string help;  // may be empty
};

// One option (`--name <VALUE>`) or positional (`[VALUE]`). Built with the
// chained setters below, e.g.
//   OptionDef::option("max-bytes", ValueKind::U64).default_value("65536")
struct OptionDef {
  std::string id;          // key in Matches; defaults to the long name with '-' -> '_'
  std::string long_name;   // without the leading "--"; empty for a positional
  std::string value_name;  // shown as <VALUE_NAME>; empty for a flag
  ValueKind kind = ValueKind::Text;
  bool is_required = false;
  std::optional<std::string> default_text;  // parsed like user input when absent
  bool is_repeatable = false;               // may be given more than once; values collect in order
  bool takes_many_values = false;           // one occurrence takes every following value
  bool allows_hyphen_values = false;        // a value may begin with '-'
  bool is_global = false;                   // root only: accepted at any depth
  bool is_positional = false;
  std::string help_text;
  std::vector<PossibleValue> choices;
  std::vector<std::string> conflicting;          // ids that may not appear together with this
  std::vector<std::string> required_unless_any;  // required unless one of these ids is given

  // `--long-name <LONG_NAME>` of the given kind (a flag has no value name).
  static OptionDef option(std::string long_name, ValueKind kind = ValueKind::Text);
  static OptionDef flag(std::string long_name);
  // A positional `[VALUE_NAME]`, id = value name in lower case.
  static OptionDef positional(std::string value_name, ValueKind kind = ValueKind::Text);

  OptionDef& with_id(std::string v);
  OptionDef& with_value_name(std::string v);
  OptionDef& required();
  OptionDef& default_value(std::string v);
  OptionDef& repeatable();
  OptionDef& many_values();
  OptionDef& allow_hyphen_values();
  OptionDef& global();
  OptionDef& help(std::string v);
  OptionDef& possible_values(std::vector<PossibleValue> v);
  OptionDef& conflicts_with(std::string id);
  OptionDef& required_unless(std::string id);

  // "--id <ID>", "--id <ID>...", "--json", "[SHIP_TOKEN]".
  std::string display() const;
};

// A command: its options, its subcommands, and how help presents it.
struct CommandDef {
  std::string name;
  std::string about_text;
  // Paragraphs shown last in the command's help, under "Notes:": what its
  // options mean for this command beyond their own help, and what it prints.
  std::vector<std::string> note_paragraphs;
  std::vector<OptionDef> options;
  std::vector<CommandDef> subcommands;
  bool needs_subcommand = false;
  bool has_help_subcommand = false;  // a trailing `help [COMMAND]...` subcommand

  explicit CommandDef(std::string n) : name(std::move(n)) {}

  CommandDef& about(std::string v);
  CommandDef& note(std::string paragraph);
  CommandDef& arg(OptionDef v);
  CommandDef& subcommand(CommandDef v);
  CommandDef& subcommand_required();
  CommandDef& help_subcommand();

  const OptionDef* find_long(std::string_view long_name) const;
  const OptionDef* find_id(std::string_view id) const;
  const CommandDef* find_subcommand(std::string_view name) const;
};

// A parsed value: Text/Path/Choice -> string, U64 -> uint64, U16 -> uint16,
// Flag/Bool -> bool.
using Value = std::variant<std::string, std::uint64_t, std::uint16_t, bool>;

// Checks `text` against a kind; the error message says what is wrong with it
// (without naming the option).
Result<Value> parse_value(ValueKind kind, const std::vector<PossibleValue>& choices,
                          std::string_view text);

struct MatchedArg {
  std::vector<Value> values;
  bool from_default = false;
};

// The values of one command level. Options that were neither given nor
// defaulted are absent. A flag that was not given holds false. Global options
// live in the root level whatever depth they were given at.
class Matches {
 public:
  Matches() = default;
  explicit Matches(const CommandDef* def) : def_(def) {}
  // Copies are deep: a copy owns its own subcommand levels.
  Matches(const Matches& other);
  Matches& operator=(const Matches& other);
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;
  ~Matches() = default;

  const CommandDef* def() const { return def_; }
  // The command's name; empty for matches that belong to no command.
  const std::string& name() const;

  bool contains(std::string_view id) const { return args_.find(id) != args_.end(); }
  // True when the user gave the option (not filled from a default).
  bool given(std::string_view id) const;
  const MatchedArg* get(std::string_view id) const;

  // Typed accessors: nullopt when absent or when the value is of another type.
  std::optional<std::string> get_string(std::string_view id) const;
  std::vector<std::string> get_strings(std::string_view id) const;
  std::optional<std::uint64_t> get_u64(std::string_view id) const;
  std::optional<std::uint16_t> get_u16(std::string_view id) const;
  std::optional<bool> get_bool(std::string_view id) const;

  const Matches* subcommand() const { return sub_.get(); }
  Matches* subcommand() { return sub_.get(); }

  // Building blocks for the parser (and for matches assembled by hand).
  MatchedArg& slot(const std::string& id) { return args_[id]; }
  Matches& set_subcommand(const CommandDef* def);

 private:
  const CommandDef* def_ = nullptr;
  std::map<std::string, MatchedArg, std::less<>> args_;
  std::unique_ptr<Matches> sub_;
};

enum class ParseOutcomeKind {
  Help,                 // help was asked for; text is that help
  HelpForEmptyCommand,  // a command that needs a subcommand was given nothing; text is its help
  UsageError,           // text is the rendered error
};

struct ParseOutcome {
  ParseOutcomeKind kind;
  std::string text;
};

// The chain of commands from the root down to the one in question.
using CommandPath = std::vector<const CommandDef*>;

// Parses args (args[0] is the program name and is ignored) against root.
std::variant<Matches, ParseOutcome> parse_args(const CommandDef& root,
                                               const std::vector<std::string>& args);

std::string render_help(const CommandPath& path);
std::string render_usage(const CommandPath& path);  // "tandor-radu task log [OPTIONS] --id <ID>"
// "error: <message>", then the usage line and a pointer to --help.
std::string render_usage_error(const CommandPath& path, std::string_view message);

// Consistency of a tree: ids and long names unique per command (globals
// included), referenced ids exist, defaults parse under their kind, choices
// only on Choice options, globals only at the root.
Status check_definition(const CommandDef& root);

}  // namespace radu::cli
