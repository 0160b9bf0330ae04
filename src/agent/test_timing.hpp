// Durations that test builds read from their environment, so that tests of
// the binary can shorten a deadline without waiting it out.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace radu::agent {

// A whole number of milliseconds in decimal digits and nothing else.
inline std::optional<std::chrono::milliseconds> parse_millis(std::string_view text) {
  unsigned long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// The environment variable `name` read by parse_millis; nullopt when unset.
inline std::optional<std::chrono::milliseconds> env_millis(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_millis(value);
}

}  // namespace radu::agent
