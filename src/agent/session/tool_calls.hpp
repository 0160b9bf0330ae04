// What a session knows of its agent's tool calls, by tool call id, kept for
// the session's life. One part of a session's state: every member is called
// with the session lock held.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace radu::agent {

// What a session knows of one agent tool call.
struct ToolCallRecord {
  std::string name;      // empty until set
  nlohmann::json input;  // the tool's input, from `rawInput`
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::vector<nlohmann::json> locations;  // {"line","path"} or {"path"}
  std::vector<nlohmann::json> diffs;      // {"new_text","old_text","path","type":"diff"}
  bool announced = false;                 // its agent.tool_use event was made
};

class ToolCalls {
 public:
  // The record of `id`, made empty (input null) when there is none.
  ToolCallRecord& record(const std::string& id) { return records_[id]; }
  // Puts `record` in place of whatever `id` had; answers the stored record.
  ToolCallRecord& replace(const std::string& id, ToolCallRecord record) {
    return records_[id] = std::move(record);
  }
  // The record of `id`; throws std::out_of_range when there is none.
  const ToolCallRecord& at(const std::string& id) const { return records_.at(id); }
  // The record of `id`; nullptr when there is none.
  const ToolCallRecord* find(const std::string& id) const {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, ToolCallRecord> records_;
};

}  // namespace radu::agent
