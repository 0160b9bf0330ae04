#include "app/agent.hpp"

namespace radu::app {

Status run_agent_connect(const cli::AgentConnect&) {
  return fail("agent connect is not available in this build yet");
}

}  // namespace radu::app
