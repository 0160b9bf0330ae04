// The agent's permission requests that wait for the user's decision, by tool
// call id (ordered, so that answering all of them goes in a fixed order).
// One part of a session's state: every member is called with the session
// lock held.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace radu::agent {

// An agent permission request that waits for the user's decision.
struct PendingConfirmation {
  std::vector<nlohmann::json> options;  // as the agent offered them
  nlohmann::json request_id;            // the JSON-RPC id to answer
};

class Confirmations {
 public:
  using Map = std::map<std::string, PendingConfirmation>;

  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }
  bool contains(const std::string& tool_call_id) const { return pending_.contains(tool_call_id); }
  // The request waiting for `tool_call_id`; nullptr when none waits.
  PendingConfirmation* find(const std::string& tool_call_id) {
    auto it = pending_.find(tool_call_id);
    return it == pending_.end() ? nullptr : &it->second;
  }
  // The request of `tool_call_id`; throws std::out_of_range when none waits.
  const PendingConfirmation& at(const std::string& tool_call_id) const {
    return pending_.at(tool_call_id);
  }
  // Records `pending` for `tool_call_id`; answers the request it replaced.
  std::optional<PendingConfirmation> put(const std::string& tool_call_id,
                                         PendingConfirmation pending) {
    auto [slot, inserted] = pending_.try_emplace(tool_call_id);
    std::optional<PendingConfirmation> replaced;
    if (!inserted) replaced = std::move(slot->second);
    slot->second = std::move(pending);
    return replaced;
  }
  void erase(const std::string& tool_call_id) { pending_.erase(tool_call_id); }
  // Every waiting request, in the order of their ids.
  const Map& all() const { return pending_; }
  // Every waiting request, in the order of their ids, leaving none.
  Map take_all() { return std::exchange(pending_, Map()); }
  void clear() { pending_.clear(); }

 private:
  Map pending_;
};

}  // namespace radu::agent
