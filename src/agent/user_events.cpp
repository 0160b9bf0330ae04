#include "agent/user_events.hpp"

namespace radu::agent {

boost::asio::awaitable<ApiResult<std::vector<nlohmann::json>>> post_user_events(
    std::shared_ptr<SessionManager>, std::string, std::vector<nlohmann::json>) {
  co_return std::unexpected(ApiError::api("user events are not available in this build"));
}

}  // namespace radu::agent
