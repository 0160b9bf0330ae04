// The names of a task's files. Every task is a family of files
// "<id>.<suffix>" in the tasks directory; the daemon, the supervisor child,
// the ring delivery and the shipping worker meet only through them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace radu::task {

enum class File {
  Log,           // the task's output; its creation reserves the id
  Stderr,        // standard error kept apart from the log
  Request,       // the start request the supervisor child runs
  Ship,          // the shipping capability
  Pgid,          // the process group id as text
  Meta,          // the process that leads the task's group
  LaunchError,   // why the command could not be started
  Stop,          // asks the supervisor child to end the task
  Expired,       // "true\n" once a task was ended for its lifetime
  Exit,          // how the task ended
  RingLock,      // advisory lock of the ring delivery
  RingDone,      // the ring delivery's outcome
  ShipProgress,  // the shipping worker's cursors
  ShipFlight,    // the piece and final markers the shipping worker has sent unanswered
  ShipDone,      // the shipping worker's end
  ShipError,     // the shipping worker's messages, one a line
};

// The suffix of a file kind: "log", "launch-error", "ship-progress", …
std::string_view suffix(File file);

// The id of the file named `name` when it is a file of kind `file`,
// "<id>.<suffix>"; the id may be empty (".log"). nullopt for any other name.
std::optional<std::string_view> task_id_of(std::string_view name, File file);

// The tasks directory joined with "<id>.<suffix>".
std::string task_file_path(std::string_view tasks_dir, std::string_view id, File file);

}  // namespace radu::task
