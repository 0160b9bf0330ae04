#include "app/commands.hpp"

#include "app/client.hpp"
#include "daemon/server.hpp"

namespace radu::app {

Status run_layout_command(const cli::Layout& layout, const cli::Command& command,
                          const std::vector<std::string>& args) {
  if (std::holds_alternative<cli::command::Serve>(command)) return daemon::serve_command(layout, args);
  if (std::holds_alternative<cli::command::ServeRadu>(command))
    return fail("serve-radu requires Linux sandbox isolation and subreaper");
  if (auto* task = std::get_if<cli::command::TaskCmd>(&command)) return run_task_client(layout, task->task);
  if (std::holds_alternative<cli::command::Reexec>(command)) return run_reexec_client(layout);
  // Sync failures end with status 2.
  return std::unexpected(Error("sync is not available in this build yet").with_exit_status(2));
}

Status run_agent_command(const cli::AgentCommand&, const std::optional<std::string>&) {
  return fail("the agent commands are not available in this build yet");
}

}  // namespace radu::app
