/*
 * Defines commands and options with chained builders, checks a definition, parses an argument
 * vector against it, and renders help and usage errors. parse_args runs a Parser over the
 * arguments, with args[0] as the program name. The Parser walks down the subcommand tree, filling
 * one Matches per level, where each Matches owns the Matches of its chosen subcommand. It then
 * checks conflicts, required options and defaults level by level. The result is either the top
 * Matches or a ParseOutcome holding rendered help or an error message. check_definition is a
 * separate pass over the definition that enforces the rules the parser and the help layout rely
 * on.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "base/gcc_warnings.hpp"
#include "base/text.hpp"

namespace radu::cli {

namespace {

constexpr std::size_t kHelpWidth = 100;     // lines of help are wrapped to this many columns
constexpr std::size_t kStackedIndent = 10;  // help under an entry too wide for two columns
constexpr std::size_t kTwoColumnMax = 24;   // widest entry that still gets a column of its own

// Turns a long name such as "dry-run" into the id "dry_run".
std::string snake(std::string_view long_name) {
  std::string out(long_name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Option value names take this form: "dry-run" gives "DRY_RUN".
std::string upper_snake(std::string_view long_name) {
  std::string out = snake(long_name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An argument of two or more characters starting with '-' names an option; a
// lone "-" is an ordinary value (conventionally stdin).
bool looks_like_option(std::string_view a) { return a.size() >= 2 && a[0] == '-'; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string choice_list(const std::vector<PossibleValue>& choices) {
  std::vector<std::string> names;
  for (const auto& c : choices) names.push_back(c.name);
  return join(names, ", ");
}

// Bool options list these as their possible values. Their help is empty, so they add no value
// notes.
const std::vector<PossibleValue>& bool_choices() {
  static const std::vector<PossibleValue> v{{"true", ""}, {"false", ""}};
  return v;
}

// Maps each parse_decimal error to a message that quotes the accepted range, e.g. "0..=65535" for
// U16. BadDigit breaks out of the switch to the last message.
Result<Value> parse_unsigned(std::string_view text, std::uint64_t max) {
  const auto n = text::parse_decimal(text, {.max = max});
  if (n) return Value{*n};
  const std::string range = "0..=" + std::to_string(max);
  switch (n.error()) {
    case text::DecimalError::Empty: return fail("an empty value is not a number in " + range);
    case text::DecimalError::TooLarge:
    case text::DecimalError::TooSmall: return fail("the value is not in " + range);
    case text::DecimalError::BadDigit: break;
  }
  return fail("expected a whole number in " + range + " written with decimal digits only");
}

// Display width of UTF-8 text: one column per code point.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Breaks text into lines of at most `width` columns at spaces; a word wider
// than the line stays whole. Words are never cut, so multi-byte characters
// survive intact.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_cols = 0;
  std::size_t pos = 0;
  // The loop runs while pos <= size, so the last word is taken; pos = end + 1 then passes the size
  // and ends it. Runs of spaces yield empty words, which are dropped, so spacing collapses to
  // single spaces.
  while (pos <= text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    const std::size_t word_cols = columns(word);
    // With width 10, the line "abc" (3 columns) takes "defgh" because 3 + 1 + 5 = 9. A further
    // "ij" would need 12 columns, so it starts a new line. The !line.empty() test lets an
    // over-wide word start an empty line.
    if (!line.empty() && line_cols + 1 + word_cols > width) {
      lines.push_back(std::move(line));
      line.clear();
      line_cols = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++line_cols;
    }
    line += word;
    line_cols += word_cols;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// The implicit `help` subcommand of commands that have one.
const CommandDef& help_command() {
  // Built once on first use and shared. help_for pushes its address onto command paths, so it must
  // live as long as those paths do.
  static const CommandDef def = [] {
    CommandDef c("help");
    c.about("Print this message or the help of the given subcommand(s)");
    c.arg(OptionDef::positional("COMMAND").repeatable());
    return c;
  }();
  return def;
}

std::vector<const OptionDef*> globals_of(const CommandDef& root) {
  std::vector<const OptionDef*> out;
  // Only the root's options can be global. check_command rejects global options further down.
  for (const auto& o : root.options)
    if (o.is_global) out.push_back(&o);
  return out;
}

// ---- help layout ----------------------------------------------------------

struct Row {
  // The entry column: an option's display form, such as "--out <OUT>", or a subcommand name.
  std::string left;
  std::string text;                      // the help text
  std::string notes;                     // "[default: ..] [possible values: ..]"
  std::vector<std::string> value_notes;  // "name: help" of possible values that have help
};

Row option_row(const OptionDef& o) {
  // Notes list the default first, then the possible values. Only possible values that have help
  // get a line in value_notes.
  Row row{o.display(), o.help_text, {}, {}};
  auto annotate = [&](const std::string& note) {
    if (!row.notes.empty()) row.notes += ' ';
    row.notes += note;
  };
  if (o.default_text) annotate("[default: " + *o.default_text + "]");
  if (o.kind == ValueKind::Choice) annotate("[possible values: " + choice_list(o.choices) + "]");
  if (o.kind == ValueKind::Bool) annotate("[possible values: " + choice_list(bool_choices()) + "]");
  for (const auto& c : o.choices)
    if (!c.help.empty()) row.value_notes.push_back(c.name + ": " + c.help);
  return row;
}

void render_section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  out += '\n';
  out += title;
  out += ":\n";
  std::size_t widest = 0;
  for (const auto& r : rows) widest = std::max(widest, columns(r.left));
  // Help goes in a second column, two spaces after the widest entry, only when every entry fits in
  // kTwoColumnMax columns. Otherwise each entry stands alone and its help goes below it, indented
  // by kStackedIndent.
  const bool two_columns = widest <= kTwoColumnMax;
  const std::size_t indent = two_columns ? 2 + widest + 2 : kStackedIndent;
  // With a widest entry of 16 columns, indent is 2 + 16 + 2 = 20 and text wraps at 80. The wrap
  // width never drops below 40.
  const std::size_t width = kHelpWidth > indent + 40 ? kHelpWidth - indent : 40;
  const std::string pad(indent, ' ');
  bool previous_had_lines = false;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    // Two columns keep help and notes in one paragraph; stacked entries give
    // the notes a line of their own.
    std::vector<std::string> lines;
    if (two_columns) {
      // A space joins help and notes only when both are present.
      lines = wrap(r.text.empty() || r.notes.empty() ? r.text + r.notes : r.text + " " + r.notes,
                   width);
    } else {
      lines = wrap(r.text, width);
      for (auto& l : wrap(r.notes, width)) lines.push_back(std::move(l));
    }
    for (const auto& note : r.value_notes) {
      // A possible value's help hangs under its name.
      auto note_lines = wrap(note, width - 4);
      for (std::size_t i = 0; i < note_lines.size(); ++i)
        lines.push_back((i == 0 ? "  - " : "    ") + note_lines[i]);
    }
    // Stacked entries with text below them are set apart by a blank line.
    if (!two_columns && n > 0 && (previous_had_lines || !lines.empty())) out += '\n';
    // Remembers whether this row had text, so the next stacked row knows whether to put a blank
    // line before itself.
    previous_had_lines = !lines.empty();
    out += "  ";
    out += r.left;
    std::size_t i = 0;
    if (two_columns) {
      if (!lines.empty()) {
        // Pads the entry out to the help column: for indent 20 and a 6-column entry, 20 - 2 - 6 =
        // 12 spaces, so the text starts at column 20.
        out += std::string(indent - 2 - columns(r.left), ' ');
        out += lines[0];
        i = 1;
      }
    }
    out += '\n';
    for (; i < lines.size(); ++i) {
      out += pad;
      out += lines[i];
      out += '\n';
    }
  }
}

// ---- parsing --------------------------------------------------------------

class Parser {
 public:
  // Keeps references to root and args, so both must outlive the Parser. top_ is the root's Matches
  // and owns every deeper level.
  Parser(const CommandDef& root, const std::vector<std::string>& args)
      : root_(root), args_(args), top_(&root) {}

  std::variant<Matches, ParseOutcome> run() {
    // path_ and levels_ grow together: levels_[d] is the Matches filled for path_[d].
    path_ = {&root_};
    levels_ = {&top_};
    std::size_t level_start = 1;  // first argument after the current command's name
    std::size_t positional_index = 0;
    bool only_positionals = false;

    // Starts at 1 to skip the program name.
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      const CommandDef& def = *path_.back();
      // After "--", every argument, even "--help" or a subcommand name, is taken as a positional.
      if (!only_positionals && a == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && looks_like_option(a)) {
        // Help is answered as soon as it is seen, before later arguments are read. Because
        // finish_level runs only after this loop, missing required options never block help.
        if (a == "-h" || a == "--help")
          return ParseOutcome{ParseOutcomeKind::Help, render_help(path_)};
        if (auto err = take_option(i)) return *err;
        continue;
      }
      // Where a command has subcommands or a help subcommand, any non-option word must name a
      // subcommand. Options read before it stay with the parent level.
      if (!only_positionals && (!def.subcommands.empty() || def.has_help_subcommand)) {
        if (def.has_help_subcommand && a == "help") return help_for(i + 1);
        const CommandDef* sub = def.find_subcommand(a);
        if (!sub) return usage_error("unrecognized subcommand '" + a + "'");
        // The new level's Matches is owned by the parent's Matches. levels_ keeps a pointer to it,
        // and positional counting restarts for the subcommand.
        levels_.push_back(&levels_.back()->set_subcommand(sub));
        path_.push_back(sub);
        level_start = i + 1;
        positional_index = 0;
        continue;
      }
      if (auto err = take_positional(a, positional_index)) return *err;
    }

    const CommandDef& leaf = *path_.back();
    if (leaf.needs_subcommand) {
      // A bare command that only groups others answers with its help.
      if (level_start == args_.size())
        return ParseOutcome{ParseOutcomeKind::HelpForEmptyCommand, render_help(path_)};
      return usage_error("a subcommand is required but one was not provided");
    }
    // Levels are finished from the root down, and the first failing level's error is returned.
    for (std::size_t depth = 0; depth < path_.size(); ++depth)
      if (auto err = finish_level(depth)) return *err;
    return std::move(top_);
  }

 private:
  ParseOutcome usage_error(std::string_view message) const {
    return ParseOutcome{ParseOutcomeKind::UsageError, render_usage_error(path_, message)};
  }

  // Finds `--name` in the current command, or among the root's global options.
  std::pair<const OptionDef*, Matches*> lookup(std::string_view name) {
    // Options of the current command are searched first. A global option is recorded in top_, the
    // root's Matches, whatever the depth it was given at.
    if (const OptionDef* o = path_.back()->find_long(name)) return {o, levels_.back()};
    if (const OptionDef* o = root_.find_long(name); o && o->is_global) return {o, &top_};
    return {nullptr, nullptr};
  }

  std::optional<ParseOutcome> take_option(std::size_t& i) {
    const std::string& a = args_[i];
    // Only long options are defined. A single-dash word other than -h, such as "-v", is rejected
    // here.
    if (!a.starts_with("--")) return usage_error("unexpected argument '" + a + "' found");
    const std::size_t eq = a.find('=');
    // Splits at the first '=': "--out=a=b" gives the name "out" and the value "a=b".
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = a.substr(eq + 1);

    auto [opt, target] = lookup(name);
    if (!opt) return usage_error("unexpected argument '--" + name + "' found");
    // Defaults are only added in finish_level after the loop, so an existing entry here always
    // comes from an earlier use.
    if (target->contains(opt->id) && !opt->is_repeatable)
      return usage_error("the argument '" + opt->display() + "' cannot be used more than once");
    MatchedArg& slot = target->slot(opt->id);

    if (opt->kind == ValueKind::Flag) {
      if (inline_value)
        return usage_error("the argument '" + opt->display() + "' takes no value (got '" +
                           *inline_value + "')");
      // A flag stores one true per use, so a repeatable flag records how often it was given.
      slot.values.push_back(true);
      return std::nullopt;
    }

    std::vector<std::string> raw;
    if (inline_value) {
      raw.push_back(*inline_value);
    } else if (i + 1 < args_.size() &&
               (opt->allows_hyphen_values || !looks_like_option(args_[i + 1]))) {
      raw.push_back(args_[++i]);
    } else {
      return usage_error("a value is required for '" + opt->display() + "' but none was supplied");
    }
    // With many_values, the following arguments are taken as values until one looks like an
    // option. With hyphen values allowed, they are taken until "--", which is left for the main
    // loop to handle. A bare word that follows is therefore a value, not a positional.
    if (opt->takes_many_values)
      while (i + 1 < args_.size() &&
             (opt->allows_hyphen_values ? args_[i + 1] != "--" : !looks_like_option(args_[i + 1])))
        raw.push_back(args_[++i]);

    for (const auto& text : raw) {
      // Each raw text is converted by the option's kind. The first failure ends parsing with that
      // text quoted.
      auto v = parse_value(opt->kind, opt->choices, text);
      if (!v)
        return usage_error("invalid value '" + text + "' for '" + opt->display() +
                           "': " + v.error().message());
      slot.values.push_back(std::move(*v));
    }
    return std::nullopt;
  }

  std::optional<ParseOutcome> take_positional(const std::string& a, std::size_t& index) {
    std::vector<const OptionDef*> positionals;
    for (const auto& o : path_.back()->options)
      if (o.is_positional) positionals.push_back(&o);
    // Extra words after the last positional are errors.
    if (index >= positionals.size()) return usage_error("unexpected argument '" + a + "' found");
    const OptionDef& p = *positionals[index];
    // A repeatable positional keeps the index, so it takes every remaining word. check_command
    // keeps it last.
    if (!p.is_repeatable) ++index;
    auto v = parse_value(p.kind, p.choices, a);
    if (!v)
      return usage_error("invalid value '" + a + "' for '" + p.display() +
                         "': " + v.error().message());
    levels_.back()->slot(p.id).values.push_back(std::move(*v));
    return std::nullopt;
  }

  // `help [COMMAND]...`: the words after it name the command whose help to show.
  std::variant<Matches, ParseOutcome> help_for(std::size_t start) {
    // help_path ends at the help subcommand itself; it is used for "help --help" and for errors.
    // target starts at the current command and descends one level for each word that follows, so
    // "prog help remote add" shows the help of "remote add".
    CommandPath target = path_;
    target.push_back(&help_command());
    const CommandPath help_path = target;
    target.pop_back();
    for (std::size_t j = start; j < args_.size(); ++j) {
      const std::string& w = args_[j];
      if (w == "-h" || w == "--help")
        return ParseOutcome{ParseOutcomeKind::Help, render_help(help_path)};
      const CommandDef& s = *target.back();
      const CommandDef* next = nullptr;
      if (!looks_like_option(w)) {
        next = s.find_subcommand(w);
        // Lets "help help" show the help subcommand's own help.
        if (!next && s.has_help_subcommand && w == "help") next = &help_command();
      }
      if (!next) {
        const std::string msg = looks_like_option(w) ? "unexpected argument '" + w + "' found"
                                                     : "unrecognized subcommand '" + w + "'";
        return ParseOutcome{ParseOutcomeKind::UsageError, render_usage_error(help_path, msg)};
      }
      target.push_back(next);
    }
    // With no words after "help", target is still the current command, so that command's help is
    // shown.
    return ParseOutcome{ParseOutcomeKind::Help, render_help(target)};
  }

  // Conflicts, required options and defaults of one level of the path.
  std::optional<ParseOutcome> finish_level(std::size_t depth) {
    const CommandDef& def = *path_[depth];
    Matches& m = *levels_[depth];
    // The path down to this level, so errors show this level's usage.
    const CommandPath here(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(depth) + 1);
    auto error_here = [&](const std::string& message) {
      return ParseOutcome{ParseOutcomeKind::UsageError, render_usage_error(here, message)};
    };

    // given ignores defaults, so a default never causes a conflict. The first conflicting pair in
    // definition order is reported.
    for (const auto& o : def.options) {
      if (!m.given(o.id)) continue;
      for (const auto& other_id : o.conflicting) {
        if (!m.given(other_id)) continue;
        const OptionDef* other = def.find_id(other_id);
        return error_here("the argument '" + o.display() + "' cannot be used with '" +
                          (other ? other->display() : other_id) + "'");
      }
    }

    std::vector<std::string> missing;
    for (const auto& o : def.options) {
      if (m.given(o.id)) continue;
      bool needed = o.is_required;
      // A non-empty required_unless list takes the place of is_required: the option is needed
      // exactly when none of the listed ids was given.
      if (!o.required_unless_any.empty())
        needed = std::none_of(o.required_unless_any.begin(), o.required_unless_any.end(),
                              [&](const std::string& id) { return m.given(id); });
      if (needed) missing.push_back(o.display());
    }
    if (missing.size() == 1)
      return error_here("the following required argument was not provided: " + missing[0]);
    if (!missing.empty())
      return error_here("the following required arguments were not provided: " +
                        join(missing, ", "));

    // Fills only ids that have no entry. A flag that was never used gets false, so get_bool gives
    // an answer for every flag. from_default keeps given false for these entries.
    for (const auto& o : def.options) {
      if (m.contains(o.id)) continue;
      if (o.kind == ValueKind::Flag) {
        MatchedArg& slot = m.slot(o.id);
        slot.values.push_back(false);
        slot.from_default = true;
      } else if (o.default_text) {
        // A default that fails to parse is reported as a usage error at this level.
        auto v = parse_value(o.kind, o.choices, *o.default_text);
        if (!v)
          return error_here("invalid default value '" + *o.default_text + "' for '" + o.display() +
                            "': " + v.error().message());
        MatchedArg& slot = m.slot(o.id);
        slot.values.push_back(std::move(*v));
        slot.from_default = true;
      }
    }
    return std::nullopt;
  }

  // root_ and args_ are references. top_ owns the tree of Matches that levels_ points into.
  const CommandDef& root_;
  const std::vector<std::string>& args_;
  Matches top_;
  CommandPath path_;
  std::vector<Matches*> levels_;
};

// Checks one command, then each subcommand recursively. It returns the first failure, prefixed
// with the command's name.
Status check_command(const CommandDef& cmd, const CommandDef& root, bool is_root) {
  const std::string where = "command '" + cmd.name + "': ";
  std::set<std::string> ids;
  // "help" is reserved because the parser answers --help before looking up any option.
  std::set<std::string> longs{"help"};
  // Below the root, the root's global options join the sets, so a subcommand cannot reuse their
  // ids or long names, and lookup never finds two options for one name.
  if (!is_root)
    for (const OptionDef* g : globals_of(root)) {
      ids.insert(g->id);
      longs.insert(g->long_name);
    }
  bool seen_repeatable_positional = false;
  for (const auto& o : cmd.options) {
    if (o.id.empty()) return fail(where + "an option without an id");
    if (!ids.insert(o.id).second) return fail(where + "duplicate id '" + o.id + "'");
    if (o.is_positional) {
      if (!cmd.subcommands.empty())
        return fail(where + "positional '" + o.id + "' next to subcommands");
      // Only the last positional may be repeatable, because a repeatable positional takes every
      // remaining word.
      if (seen_repeatable_positional)
        return fail(where + "positional '" + o.id + "' after a repeatable one");
      seen_repeatable_positional = o.is_repeatable;
    } else {
      if (o.long_name.empty()) return fail(where + "option '" + o.id + "' without a long name");
      if (!longs.insert(o.long_name).second)
        return fail(where + "duplicate option '--" + o.long_name + "'");
    }
    if (o.is_global && !is_root) return fail(where + "global option '" + o.id + "' below the root");
    // A Choice must have possible values, and no other kind may have them.
    if ((o.kind == ValueKind::Choice) != !o.choices.empty())
      return fail(where + "'" + o.id +
                  "' has possible values without being a choice, or the reverse");
    // A flag's value comes only from being present or absent: true per use, false as the default.
    if (o.kind == ValueKind::Flag && (o.default_text || o.is_repeatable || o.takes_many_values))
      return fail(where + "flag '" + o.id + "' with a default or several values");
    if (o.default_text) {
      auto v = parse_value(o.kind, o.choices, *o.default_text);
      if (!v) return fail(where + "default of '" + o.id + "': " + v.error().message());
    }
  }
  for (const auto& o : cmd.options) {
    for (const auto& id : o.conflicting)
      if (!cmd.find_id(id))
        return fail(where + "'" + o.id + "' conflicts with unknown id '" + id + "'");
    for (const auto& id : o.required_unless_any)
      if (!cmd.find_id(id))
        return fail(where + "'" + o.id + "' is required unless unknown id '" + id + "'");
  }
  std::set<std::string> names;
  // A help subcommand reserves the name "help" among subcommand names.
  if (cmd.has_help_subcommand) names.insert("help");
  for (const auto& sub : cmd.subcommands) {
    if (!names.insert(sub.name).second)
      return fail(where + "duplicate subcommand '" + sub.name + "'");
    TRY(check_command(sub, root, false));
  }
  if (cmd.needs_subcommand && cmd.subcommands.empty())
    return fail(where + "needs a subcommand but has none");
  return {};
}

}  // namespace

// ---- OptionDef / CommandDef ---------------------------------------------

OptionDef OptionDef::option(std::string long_name, ValueKind kind) {
  // The id and value name come from the long name: "max-depth" gives the id "max_depth" and the
  // value name "MAX_DEPTH". Flags get no value name.
  OptionDef o;
  o.id = snake(long_name);
  if (kind != ValueKind::Flag) o.value_name = upper_snake(long_name);
  o.long_name = std::move(long_name);
  o.kind = kind;
  return o;
}

OptionDef OptionDef::flag(std::string long_name) {
  return option(std::move(long_name), ValueKind::Flag);
}

OptionDef OptionDef::positional(std::string value_name, ValueKind kind) {
  OptionDef o;
  // The id is the value name in lower case, e.g. "COMMAND" gives "command". The positional stays
  // optional until required() is called.
  o.id = text::ascii_lowered(value_name);
  o.value_name = std::move(value_name);
  o.kind = kind;
  o.is_positional = true;
  return o;
}

OptionDef& OptionDef::with_id(std::string v) {
  id = std::move(v);
  return *this;
}
OptionDef& OptionDef::with_value_name(std::string v) {
  value_name = std::move(v);
  return *this;
}
OptionDef& OptionDef::required() {
  is_required = true;
  return *this;
}
OptionDef& OptionDef::default_value(std::string v) {
  default_text = std::move(v);
  return *this;
}
OptionDef& OptionDef::repeatable() {
  is_repeatable = true;
  return *this;
}
OptionDef& OptionDef::many_values() {
  takes_many_values = true;
  return *this;
}
OptionDef& OptionDef::allow_hyphen_values() {
  allows_hyphen_values = true;
  return *this;
}
OptionDef& OptionDef::global() {
  is_global = true;
  return *this;
}
OptionDef& OptionDef::help(std::string v) {
  help_text = std::move(v);
  return *this;
}
OptionDef& OptionDef::possible_values(std::vector<PossibleValue> v) {
  choices = std::move(v);
  return *this;
}
OptionDef& OptionDef::conflicts_with(std::string other) {
  conflicting.push_back(std::move(other));
  return *this;
}
OptionDef& OptionDef::required_unless(std::string other) {
  required_unless_any.push_back(std::move(other));
  return *this;
}

// A required positional shows as <FILE> and an optional one as [FILE], with "..." when repeatable.
// An option shows as "--out <OUT>", and a flag as "--verbose".
std::string OptionDef::display() const {
  if (is_positional) {
    std::string s = is_required ? "<" + value_name + ">" : "[" + value_name + "]";
    if (is_repeatable) s += "...";
    return s;
  }
  std::string s = "--" + long_name;
  if (kind != ValueKind::Flag) s += " <" + value_name + ">";
  if (takes_many_values) s += "...";
  return s;
}

CommandDef& CommandDef::note(std::string paragraph) {
  note_paragraphs.push_back(std::move(paragraph));
  return *this;
}

CommandDef& CommandDef::about(std::string v) {
  about_text = std::move(v);
  return *this;
}
CommandDef& CommandDef::arg(OptionDef v) {
  options.push_back(std::move(v));
  return *this;
}
CommandDef& CommandDef::subcommand(CommandDef v) {
  subcommands.push_back(std::move(v));
  return *this;
}
CommandDef& CommandDef::subcommand_required() {
  needs_subcommand = true;
  return *this;
}
CommandDef& CommandDef::help_subcommand() {
  has_help_subcommand = true;
  return *this;
}

const OptionDef* CommandDef::find_long(std::string_view long_name) const {
  // Positionals are skipped, so a long name can only match a named option.
  for (const auto& o : options)
    if (!o.is_positional && o.long_name == long_name) return &o;
  return nullptr;
}

const OptionDef* CommandDef::find_id(std::string_view wanted) const {
  for (const auto& o : options)
    if (o.id == wanted) return &o;
  return nullptr;
}

const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  for (const auto& s : subcommands)
    if (s.name == wanted) return &s;
  return nullptr;
}

// ---- values -----------------------------------------------------------------

Result<Value> parse_value(ValueKind kind, const std::vector<PossibleValue>& choices,
                          std::string_view text) {
  // Text and Path keep the text as given. U16 is parsed with 65535 as its maximum, so the
  // narrowing cast cannot truncate. Flag and Bool accept only "true" and "false".
  switch (kind) {
    case ValueKind::Text:
    case ValueKind::Path: return Value{std::string(text)};
    case ValueKind::U64: return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
    case ValueKind::U16: {
      auto n = TRY(parse_unsigned(text, std::numeric_limits<std::uint16_t>::max()));
      return Value{static_cast<std::uint16_t>(std::get<std::uint64_t>(n))};
    }
    case ValueKind::Choice:
      for (const auto& c : choices)
        if (c.name == text) return Value{std::string(text)};
      return fail("expected one of: " + choice_list(choices));
    case ValueKind::Flag:
    case ValueKind::Bool:
      if (text == "true") return Value{true};
      if (text == "false") return Value{false};
      return fail("expected one of: " + choice_list(bool_choices()));
  }
  // Reached only when kind matches none of the cases above.
  return fail("unknown value kind");
}

// ---- Matches ----------------------------------------------------------------

const std::string& Matches::name() const {
  static const std::string none;
  return def_ ? def_->name : none;
}

bool Matches::given(std::string_view id) const {
  // An entry filled from a default counts as not given.
  const MatchedArg* a = get(id);
  return a && !a->from_default;
}

const MatchedArg* Matches::get(std::string_view id) const {
  auto it = args_.find(id);
  return it == args_.end() ? nullptr : &it->second;
}

namespace {
template <class T>
std::optional<T> first_of(const MatchedArg* a) {
  // Yields the first value only when it holds T. A value of another type gives nullopt, not an
  // error.
  if (!a || a->values.empty()) return std::nullopt;
  if (const T* v = std::get_if<T>(&a->values.front())) return *v;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> Matches::get_string(std::string_view id) const {
  return first_of<std::string>(get(id));
}

std::vector<std::string> Matches::get_strings(std::string_view id) const {
  std::vector<std::string> out;
  if (const MatchedArg* a = get(id))
    for (const auto& v : a->values)
      if (const auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
  return out;
}

std::optional<std::uint64_t> Matches::get_u64(std::string_view id) const {
  return first_of<std::uint64_t>(get(id));
}

std::optional<std::uint16_t> Matches::get_u16(std::string_view id) const {
  return first_of<std::uint16_t>(get(id));
}

std::optional<bool> Matches::get_bool(std::string_view id) const { return first_of<bool>(get(id)); }

// Copies the whole chain of subcommand Matches, so the copy shares nothing with other.
Matches::Matches(const Matches& other)
    : def_(other.def_),
      args_(other.args_),
      sub_(other.sub_ ? std::make_unique<Matches>(*other.sub_) : nullptr) {}

Matches& Matches::operator=(const Matches& other) {
  if (this != &other) *this = Matches(other);
  return *this;
}

Matches& Matches::set_subcommand(const CommandDef* def) {
  // Replaces any earlier subcommand's Matches. The returned reference stays valid as long as this
  // Matches keeps sub_, which is what the Parser's levels_ relies on.
  sub_ = std::make_unique<Matches>(def);
  return *sub_;
}

// ---- entry points -------------------------------------------------------------

std::variant<Matches, ParseOutcome> parse_args(const CommandDef& root,
                                               const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

RADU_FALSE_RESTRICT_WARNING_OFF
std::string render_usage(const CommandPath& path) {
  std::string s;
  for (const CommandDef* c : path) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  const CommandDef& cmd = *path.back();
  s += " [OPTIONS]";  // -h/--help at least
  // Required named options are shown before the positionals, e.g. "prog remote [OPTIONS] --url
  // <URL> <COMMAND>".
  for (const auto& o : cmd.options)
    if (!o.is_positional && o.is_required) s += " " + o.display();
  for (const auto& o : cmd.options)
    if (o.is_positional) s += " " + o.display();
  if (!cmd.subcommands.empty()) s += cmd.needs_subcommand ? " <COMMAND>" : " [COMMAND]";
  return s;
}
RADU_FALSE_RESTRICT_WARNING_ON

std::string render_help(const CommandPath& path) {
  const CommandDef& cmd = *path.back();
  std::string out;
  if (!cmd.about_text.empty()) {
    for (const auto& line : wrap(cmd.about_text, kHelpWidth)) out += line + "\n";
    out += '\n';
  }
  out += "Usage: " + render_usage(path) + "\n";

  std::vector<Row> commands;
  for (const auto& sub : cmd.subcommands) commands.push_back({sub.name, sub.about_text, {}, {}});
  // The help subcommand is listed after the defined subcommands.
  if (cmd.has_help_subcommand) commands.push_back({"help", help_command().about_text, {}, {}});
  render_section(out, "Commands", commands);

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& o : cmd.options)
    (o.is_positional ? positionals : options).push_back(option_row(o));
  // "-h, --help" is added last to every command's options.
  options.push_back({"-h, --help", "Print help", {}, {}});
  render_section(out, "Arguments", positionals);
  render_section(out, "Options", options);

  // Below the root, the root's global options are listed again in their own section.
  if (path.size() > 1) {
    std::vector<Row> globals;
    for (const OptionDef* g : globals_of(*path.front())) globals.push_back(option_row(*g));
    render_section(out, "Global options", globals);
  }
  if (!cmd.note_paragraphs.empty()) {
    out += "\nNotes:\n";
    // Each paragraph hangs under its first line.
    for (const auto& paragraph : cmd.note_paragraphs) {
      // Wraps 4 columns narrower because later lines are indented 4 spaces.
      const auto lines = wrap(paragraph, kHelpWidth - 4);
      for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i == 0 ? "  " : "    ") + lines[i] + "\n";
    }
  }
  return out;
}

std::string render_usage_error(const CommandPath& path, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: " + render_usage(path) + "\n\nFor more information, try '--help'.\n";
  return out;
}

// The root alone is checked with is_root true, so only the root may declare global options.
Status check_definition(const CommandDef& root) { return check_command(root, root, true); }

}  // namespace radu::cli
