// The program's identity: its version, the target triple it was built for,
// and the version answer that `version` prints and a re-exec checks.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace radu::wire {

inline constexpr const char* kProgramName = "tandor-radu";
inline constexpr const char* kVersion = RADU_VERSION;

// The four-part target triple of this build, e.g. "x86_64-unknown-linux-gnu".
std::string target_triple();
// {"handoff":1,"name":"tandor-radu","protocol":1,"target":…,"version":…}
nlohmann::json version_answer();

}  // namespace radu::wire
