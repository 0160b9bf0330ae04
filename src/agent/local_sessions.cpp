#include "agent/local_sessions.hpp"

namespace radu::agent {

boost::asio::awaitable<ApiResult<nlohmann::json>> list_local_sessions(
    std::shared_ptr<SessionManager>, std::string) {
  co_return std::unexpected(
      ApiError::api("the local sessions listing is not available in this build"));
}

}  // namespace radu::agent
