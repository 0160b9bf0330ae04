// The local agent's own earlier sessions for a registered directory, asked of
// a temporary adapter: `initialize` and `session/list` under one time bound,
// then the adapter and its process group are stopped, on every way out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/session/manager.hpp"
#include "rt/time.hpp"

namespace radu::agent {

// The form-decoded value of the first pair of `query` whose key is `name`
// (keys compared undecoded): "+" is a space, "%XX" a byte, a "%" with fewer
// than two characters after it stays itself. nullopt when no pair has that
// key, when a "%" is followed by two characters that are not hexadecimal
// digits, or when the decoded bytes are not UTF-8.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// `query` is the raw query text of the request (without the "?"). Answers
// {"data": [...], "next_cursor": ...}, or invalid_request_error for a missing
// or refused cwd, or api_error (502) when the agent could not be asked.
// The bound is the manager's listing deadline (AgentTiming).
boost::asio::awaitable<ApiResult<nlohmann::json>> list_local_sessions(
    std::shared_ptr<SessionManager> manager, std::string query);

// The same with another bound on the exchange (tests shorten it).
boost::asio::awaitable<ApiResult<nlohmann::json>> list_local_sessions(
    std::shared_ptr<SessionManager> manager, std::string query, rt::Duration bound);

}  // namespace radu::agent
