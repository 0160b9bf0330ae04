// Session creation: caps, permission mode and working directory checked, read
// access probed, the adapter started; answers the new session's view.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/session/manager.hpp"

namespace radu::agent {

boost::asio::awaitable<ApiResult<nlohmann::json>> create_session(
    std::shared_ptr<SessionManager> manager, std::optional<std::string> cwd,
    std::optional<std::string> permission_mode, std::optional<std::string> system,
    std::optional<std::string> resume);

}  // namespace radu::agent
