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

void replace_millis(std::string_view list, std::initializer_list<rt::Duration*> fields) {
  for (rt::Duration* field : fields) {
    if (list.empty()) break;
    const std::size_t comma = list.find(',');
    const std::string_view piece = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (auto ms = parse_millis(piece); ms && ms->count() > 0) *field = *ms;
  }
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
