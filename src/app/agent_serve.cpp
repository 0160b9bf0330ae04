#include "app/agent.hpp"

#include "agent/http/endpoint.hpp"
#include "rt/runtime.hpp"

namespace radu::app {

// One scheduler thread (this one) with the blocking pool of the other
// commands; no home layout, no output redirection and no signal handling:
// the endpoint serves until the process ends.
Status run_agent_serve(const cli::AgentServe& options,
                       const std::optional<std::string>& state_dir) {
  auto runtime = TRY(rt::Runtime::create());
  return runtime.run(agent::http::serve_agent_endpoint(options, state_dir));
}

}  // namespace radu::app
