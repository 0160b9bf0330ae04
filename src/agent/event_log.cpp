/*
 * Appends events to a session's log. Each event gets the next sequence number as its cursor, an id
 * unless it brings one, and the processing time. Status events also set the log's status, and only
 * the newest `limit` events are kept.
 */
#include "agent/event_log.hpp"

namespace radu::agent {

namespace {

// The status a status event sets, or nullptr for other events.
const char* status_of(const nlohmann::json& event) {
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return nullptr;
  const std::string& text = type->get_ref<const std::string&>();
  if (text == "session.status_idle") return "idle";
  if (text == "session.status_running") return "running";
  if (text == "session.status_terminated") return "terminated";
  return nullptr;
}

}  // namespace

std::uint64_t EventLog::append(nlohmann::json event, const std::string& processed_at,
                               std::size_t limit) {
  // With next_seq_ at 7, the event gets cursor "7" and id "sevt_7" unless it brings one, the
  // counter moves to 8, and 7 is returned.
  const std::uint64_t seq = next_seq_++;
  if (const char* status = status_of(event)) status_ = status;
  if (!event.contains("id")) event["id"] = "sevt_" + std::to_string(seq);
  event["processed_at"] = processed_at;
  event["cursor"] = std::to_string(seq);
  retained_.emplace_back(seq, std::move(event));
  while (retained_.size() > limit) retained_.pop_front();
  return seq;
}

}  // namespace radu::agent
