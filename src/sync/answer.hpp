// What a sync round answers: its result object or an error answer, and
// whether the round failed. The round of every direction gives one, and the
// round driver hands it to the daemon.
#pragma once

#include <nlohmann/json.hpp>

namespace radu::sync {

struct RoundAnswer {
  nlohmann::json value;
  bool failed = false;
};

}  // namespace radu::sync
