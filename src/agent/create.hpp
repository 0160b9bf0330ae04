// Session creation: caps, permission mode and working directory checked, read
// access probed, the adapter started; answers the new session's view. And
// the claim of a transport on a session it created until the client has
// its answer (CreatedSession).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/session/manager.hpp"

namespace radu::agent {

// A session a creation made, held by the transport until the answer that
// names it has reached its client. Only that client can learn the new
// session's id: dropped before delivered() (the request was reset, or the
// connection failed before the answer was written), the claim ends the
// session and clears it from the manager, so that its adapter stops and its
// place under the caps is free.
class CreatedSession {
 public:
  CreatedSession(std::shared_ptr<SessionManager> manager, std::string id)
      : manager_(std::move(manager)), id_(std::move(id)) {}
  ~CreatedSession();
  CreatedSession(const CreatedSession&) = delete;
  CreatedSession& operator=(const CreatedSession&) = delete;

  // The answer reached the client: the session stays.
  void delivered() { manager_.reset(); }

 private:
  std::shared_ptr<SessionManager> manager_;  // null once delivered
  std::string id_;
};

boost::asio::awaitable<ApiResult<nlohmann::json>> create_session(
    std::shared_ptr<SessionManager> manager, std::optional<std::string> cwd,
    std::optional<std::string> permission_mode, std::optional<std::string> system,
    std::optional<std::string> resume);

}  // namespace radu::agent
