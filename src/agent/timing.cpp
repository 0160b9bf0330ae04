#include "agent/timing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/text.hpp"

namespace radu::agent {

namespace {

// The environment variable `name` read by parse_millis; nullopt when unset.
[[maybe_unused]] std::optional<std::chrono::milliseconds> env_millis(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_millis(value);
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_millis(std::string_view text) {
  const auto ms = text::parse_decimal(text);
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

AgentTiming process_agent_timing() {
  AgentTiming timing;
#ifdef RADU_TEST_HOOKS
  if (auto ms = env_millis("TANDOR_RADU_TEST_AGENT_START_DEADLINE_MS"))
    timing.start.request_deadline = *ms;
  if (auto ms = env_millis("TANDOR_RADU_TEST_PROBE_DEADLINE_MS")) timing.probe.deadline = *ms;
  if (const char* value = std::getenv("TANDOR_RADU_TEST_PROBE_HOLD_FILE"); value && *value) {
    timing.probe.read = [name = std::string(value)](const std::string& dir) {
      const std::string hold = dir + "/" + name;
      while (::access(hold.c_str(), F_OK) == 0) ::usleep(10'000);
      probe_directory(dir);
    };
  }
#endif
  return timing;
}

}  // namespace radu::agent
