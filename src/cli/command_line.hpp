// The command line of tandor-radu: the tree of commands and options as data,
// and parse_cli(), which parses the arguments against it and fills the Cli
// record (global options plus one Command).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/args.hpp"
#include "cli/records.hpp"

namespace radu::cli {

// The whole command tree, built once per process.
const CommandDef& command_tree();

// args[0] is the program name. A Cli when the arguments describe a command;
// otherwise help that was asked for (print as {"help": text}, status 0), help
// for a command given without its subcommand, or a usage error (both an error
// answer with status 1).
std::variant<Cli, ParseOutcome> parse_cli(const std::vector<std::string>& args);

// Fills a Cli from matches produced against command_tree(). Exposed so that
// the link between the tree and the records can be checked on its own; a
// value the records need but the matches lack is a usage error.
std::variant<Cli, ParseOutcome> cli_from_matches(const Matches& root);

}  // namespace radu::cli
