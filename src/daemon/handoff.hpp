// Re-exec hand-off: replacing the running daemon with the executable now
// installed at its path, in the same process. The old image checks the new
// one (`version --json` within the version-check limit), waits for requests
// in flight (up to the quiet-wait limit), and executes it with TANDOR_RADU_HANDOFF naming the
// listening socket, the two kept descriptors and the asking client's connection. The new image
// adopts them and answers the client.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "daemon/state.hpp"

namespace radu::daemon {

inline constexpr const char* kHandoffVariable = "TANDOR_RADU_HANDOFF";

// The descriptors a daemon hands to its successor.
struct HandoffFds {
  int listen = -1;
  int state = -1;
  int socket = -1;
};

struct HandoffValue {
  int pid = 0;
  HandoffFds fds;
  int client = -1;
  std::string from;
};

std::string format_handoff(const HandoffValue& value);
Result<HandoffValue> parse_handoff(std::string_view text);

// What the old image needs to hand off.
struct HandoffContext {
  HandoffFds fds;
  std::string executable;         // the daemon's own path, as at start-up
  std::vector<std::string> argv;  // the process's arguments, as at start-up
  std::shared_ptr<DaemonState> state;
  // Takes the other re-exec connections that wait for the loop.
  std::function<std::vector<UniqueFd>()> take_waiting;
};

// Checks the executable at `executable` with `version --json` within the
// timing's version-check limit; answers its version answer.
boost::asio::awaitable<Result<nlohmann::json>> check_new_image(std::string executable,
                                                               rt::Reaper& reaper,
                                                               const task::Timing& timing);

// Runs the hand-off for one client. Returns only when it failed, after the
// client has been answered with the error; on success the process has become
// the new image.
boost::asio::awaitable<void> perform_handoff(UniqueFd client, const HandoffContext& context);

// The adopting side. When TANDOR_RADU_HANDOFF is set: parses and checks it,
// takes over the listening socket and the kept descriptors (close-on-exec set
// again), removes the variable, and answers the waiting client. Answers
// nullopt when the variable is unset.
struct Adopted {
  UniqueFd listen;
  UniqueFd state;
  UniqueFd socket;
};
Result<std::optional<Adopted>> adopt_handoff();

}  // namespace radu::daemon
