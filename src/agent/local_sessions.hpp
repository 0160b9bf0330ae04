// The local agent's own earlier sessions for a registered directory, asked of
// a temporary adapter.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/manager.hpp"

namespace radu::agent {

// `query` is the raw query text of the request (without the "?").
boost::asio::awaitable<ApiResult<nlohmann::json>> list_local_sessions(
    std::shared_ptr<SessionManager> manager, std::string query);

}  // namespace radu::agent
