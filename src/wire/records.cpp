/*
 * Converts StderrMode and Direction to their wire names and back; every name that to_string
 * returns is one the matching parse function accepts, so a round trip keeps the value.
 */
#include "wire/records.hpp"

namespace radu::wire {

std::string_view to_string(StderrMode mode) {
  return mode == StderrMode::Merge ? "merge" : "separate";
}

std::string_view to_string(Direction dir) {
  switch (dir) {
    case Direction::Down: return "down";
    case Direction::ArchiveUp: return "archive-up";
    case Direction::ArchiveDown: return "archive-down";
  }
  // Only a value outside the three enumerators gets here, and it is named "down".
  return "down";
}

std::optional<StderrMode> parse_stderr_mode(std::string_view text) {
  if (text == "merge") return StderrMode::Merge;
  if (text == "separate") return StderrMode::Separate;
  return std::nullopt;
}

std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "down") return Direction::Down;
  if (text == "archive-up") return Direction::ArchiveUp;
  if (text == "archive-down") return Direction::ArchiveDown;
  return std::nullopt;
}

}  // namespace radu::wire
