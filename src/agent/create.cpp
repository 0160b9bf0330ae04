#include "agent/create.hpp"

namespace radu::agent {

boost::asio::awaitable<ApiResult<nlohmann::json>> create_session(std::shared_ptr<SessionManager>,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>,
                                                                 std::optional<std::string>) {
  co_return std::unexpected(ApiError::api("session creation is not available in this build"));
}

}  // namespace radu::agent
