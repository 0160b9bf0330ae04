// What a sync round answers: its result object or an error answer, and
// whether the round failed. The round of every direction gives one, and the
// round driver hands it to the daemon.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace radu::sync {

struct RoundAnswer {
  RoundAnswer() = default;
  RoundAnswer(nlohmann::json answer, bool is_failure)
      : value(std::move(answer)), failed(is_failure) {}

  nlohmann::json value;
  bool failed = false;
  // For a failed round: what the door answered to the request whose failure
  // the answer names, and what was expected (StoreError::explain). Empty
  // when the door had no part in it. For the daemon's log, never answered.
  std::string door_answer;
};

}  // namespace radu::sync
