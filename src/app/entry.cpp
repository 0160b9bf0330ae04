/*
 * Runs one command line to an exit status. Internal supervisor modes go straight to the
 * supervisor. Other arguments are UTF-8 checked, parsed and handed to run_command. A failure or a
 * thrown exception becomes a JSON error line and its exit status.
 */
#include "app/entry.hpp"

#include <csignal>
#include <exception>

#include "app/commands.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "cli/command_line.hpp"
#include "task/supervisor.hpp"

namespace radu::app {
namespace {

bool is_internal_mode(const std::vector<std::string>& args) {
  return args.size() >= 2 && (args[1] == "__worker" || args[1] == "__leader");
}

int answer_error(const Error& error) {
  // An Answered error's output was already printed by its command, so only its exit status is
  // returned.
  if (error.kind() == ErrorKind::Answered) return error.exit_status();
  print_json_line(nlohmann::json{{"error", error.render()}});
  return error.exit_status();
}

}  // namespace

Status run(const std::vector<std::string>& args) {
  // Internal modes return before the UTF-8 check, so their arguments are not validated here.
  if (is_internal_mode(args)) return task::internal_supervisor_entry(args);

  for (const auto& arg : args)
    if (!utf8::valid(arg)) return fail("invalid UTF-8 in a command-line argument");

  auto parsed = cli::parse_cli(args);
  if (auto* outcome = std::get_if<cli::ParseOutcome>(&parsed)) {
    if (outcome->kind == cli::ParseOutcomeKind::Help) {
      print_json_line(nlohmann::json{{"help", outcome->text}});
      return {};
    }
    return fail(outcome->text);
  }
  return run_command(std::get<cli::Cli>(parsed), args);
}

int radu_main(int argc, char** argv) {
  // A write to a closed pipe or socket fails with EPIPE instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  try {
    auto status = run(args);
    if (status) return 0;
    return answer_error(status.error());
  } catch (const std::exception& e) {
    return answer_error(Error(e.what()));
  } catch (...) {
    return answer_error(Error("unexpected failure"));
  }
}

}  // namespace radu::app
