#include "app/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include "app/client.hpp"
#include "base/json_write.hpp"
#include "base/overload.hpp"
#include "cli/layout.hpp"
#include "cli/protocol.hpp"
#include "cli/version.hpp"
#include "daemon/server.hpp"

namespace radu::app {

namespace {

// The daemon's sync round until this build carries sync.
boost::asio::awaitable<nlohmann::json> sync_unavailable(cli::Direction, nlohmann::json) {
  co_return cli::error_value("sync is not available in this daemon");
}

Status run_agent_command(const cli::AgentCommand&, const std::optional<std::string>&) {
  return fail("the agent commands are not available in this build yet");
}

}  // namespace

Status run_command(const cli::Cli& command_line, const std::vector<std::string>& args) {
  auto layout = [&] { return cli::resolve_layout(command_line.state_dir, command_line.socket); };
  return std::visit(
      Overload{
          [&](const cli::command::Version&) -> Status {
            print_json_line(cli::version_answer());
            return {};
          },
          [&](const cli::command::Info&) -> Status {
            print_json_line(cli::info_answer(TRY(layout())));
            return {};
          },
          [&](const cli::command::Serve&) -> Status {
            return daemon::serve_command(TRY(layout()), args, sync_unavailable);
          },
          [&](const cli::command::ServeRadu&) -> Status {
            TRY(cli::resolve_strict_layout());
            return fail("serve-radu requires Linux sandbox isolation and subreaper");
          },
          [&](const cli::command::TaskCmd& task) -> Status {
            return run_task_client(TRY(layout()), task.task);
          },
          [&](const cli::command::Sync&) -> Status {
            TRY(layout());
            // Sync failures end with status 2.
            return std::unexpected(
                Error("sync is not available in this build yet").with_exit_status(2));
          },
          [&](const cli::command::Reexec&) -> Status { return run_reexec_client(TRY(layout())); },
          [&](const cli::command::Agent& agent) -> Status {
            return run_agent_command(agent.agent, command_line.state_dir);
          },
      },
      command_line.command);
}

}  // namespace radu::app
