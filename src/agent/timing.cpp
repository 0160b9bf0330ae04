/*
 * Builds the agent's timing record from production defaults, replaced in test-hook builds from
 * environment variables; replace_millis fills duration fields from a comma-separated millisecond
 * list.
 */
#include "agent/timing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace radu::agent {

void replace_millis(std::string_view list, std::initializer_list<rt::Duration*> fields) {
  for (rt::Duration* field : fields) {
    if (list.empty()) break;
    const std::size_t comma = list.find(',');
    const std::string_view piece = list.substr(0, comma);
    // The last piece has no comma and leaves the list empty; e.g. "5,,30" over three fields gives
    // 5 ms, the second unchanged, then 30 ms.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (auto ms = rt::parse_milliseconds(piece); ms && ms->count() > 0) *field = *ms;
  }
}

AgentTiming process_agent_timing() {
  AgentTiming timing;
#ifdef RADU_TEST_HOOKS
  if (auto ms = rt::env_milliseconds("TANDOR_RADU_TEST_AGENT_START_DEADLINE_MS"))
    timing.start.request_deadline = *ms;
  if (auto ms = rt::env_milliseconds("TANDOR_RADU_TEST_PROBE_DEADLINE_MS"))
    timing.probe.deadline = *ms;
  if (const char* value = std::getenv("TANDOR_RADU_TEST_PROBE_HOLD_FILE"); value && *value) {
    // The name is copied into the closure; each read polls every 10 ms until the hold file is
    // gone, then runs the normal probe.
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
