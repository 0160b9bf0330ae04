// Events posted by the user to a session: messages, interrupts and tool
// confirmations. Answers one accepted id (or null) per posted event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/manager.hpp"

namespace radu::agent {

boost::asio::awaitable<ApiResult<std::vector<nlohmann::json>>> post_user_events(
    std::shared_ptr<SessionManager> manager, std::string id, std::vector<nlohmann::json> events);

}  // namespace radu::agent
