// The JSON-lines log: one object per line on standard error with the keys
// "timestamp" (UTC, six fractional digits, "Z"), "level", "fields" ("message"
// first, then the event's own fields) and "target". INFO and above only; no
// colour codes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace radu::log {

// The module paths printed as "target".
namespace target {
inline constexpr std::string_view runtime = "tandor_radu::runtime";
inline constexpr std::string_view ring = "tandor_radu::ring";
inline constexpr std::string_view login = "tandor_radu::login";
inline constexpr std::string_view ship = "tandor_radu::ship";
inline constexpr std::string_view agent = "tandor_radu::agent";
inline constexpr std::string_view agent_ledger = "tandor_radu::agent::ledger";
inline constexpr std::string_view agent_tunnel = "tandor_radu::agent::tunnel";
}  // namespace target

enum class Level { Debug, Info, Warn, Error };

using Fields = std::vector<std::pair<std::string, nlohmann::json>>;

// The line (without its newline) for one event at a given time.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, const Fields& fields);

// Writes one event if its level is INFO or above.
void write(Level level, std::string_view target, std::string_view message,
           const Fields& fields = {});

inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::Error, target, message, fields);
}

// Replaces where lines go (standard error by default); for tests. An empty
// function restores standard error.
void set_sink(std::function<void(std::string_view line)> sink);

}  // namespace radu::log
