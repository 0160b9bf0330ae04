#include "app/agent.hpp"

namespace radu::app {

Status run_agent_serve(const cli::AgentServe&, const std::optional<std::string>&) {
  return fail("agent serve is not available in this build yet");
}

}  // namespace radu::app
