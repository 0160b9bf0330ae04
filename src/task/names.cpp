/*
 * Maps each task file kind to its suffix, and builds or parses the "<id>.<suffix>" names that the
 * kinds give inside the tasks directory.
 */
#include "task/names.hpp"

#include "base/path.hpp"

namespace radu::task {

std::string_view suffix(File file) {
  switch (file) {
    case File::Log: return "log";
    case File::Stderr: return "stderr";
    case File::Request: return "request";
    case File::Ship: return "ship";
    case File::Pgid: return "pgid";
    case File::Meta: return "meta";
    case File::LaunchError: return "launch-error";
    case File::Stop: return "stop";
    case File::Expired: return "expired";
    case File::Exit: return "exit";
    case File::RingLock: return "ring-lock";
    case File::RingDone: return "ring-done";
    case File::ShipProgress: return "ship-progress";
    case File::ShipFlight: return "ship-flight";
    case File::ShipDone: return "ship-done";
    case File::ShipError: return "ship-error";
  }
  // A File value outside the listed enumerators falls through the switch and gets an empty suffix.
  return "";
}

std::optional<std::string_view> task_id_of(std::string_view name, File file) {
  const std::string_view kind = suffix(file);
  // The name must be longer than the suffix to leave room for the dot, so ".log" passes with an
  // empty id while "log" does not.
  if (name.size() <= kind.size() || !name.ends_with(kind)) return std::nullopt;
  // For "a1.log", 6 - 3 - 1 gives 2, where the dot stands, and the id is "a1".
  const std::size_t dot = name.size() - kind.size() - 1;
  if (name[dot] != '.') return std::nullopt;
  return name.substr(0, dot);
}

std::string task_file_path(std::string_view tasks_dir, std::string_view id, File file) {
  std::string name(id);
  name += '.';
  name += suffix(file);
  return path::join(tasks_dir, name);
}

}  // namespace radu::task
