// The task that carries one "ma.request" of the platform: it builds the
// session API request from the frame, answers it through `dispatch` with an
// "ma.response" frame on the connection's outbound queue, and then makes
// sure that the session the call named (or created) has a pump.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/tunnel/link.hpp"

namespace radu::agent::tunnel {

// The request task for `frame`, holding its share of `link` until it ends;
// it first shows the frame to the request observer of the link's manager.
// A frame without "id" is dropped unanswered; a closed outbound queue drops
// the answer and starts no pump.
boost::asio::awaitable<void> tunnel_request(std::shared_ptr<TunnelLink> link, nlohmann::json frame);

// The id of the session this call created: set only for the method "post"
// (any letter case) on exactly "/v1/sessions" (trailing "/" ignored)
// answered 201 with a text "id" in the body.
std::optional<std::string> created_session_id(std::string_view method, std::string_view path,
                                              std::uint16_t status, const nlohmann::json& body);

// The session id a path names as the router reads it (query cut, leading
// and trailing "/" removed, cut at "/"): the third segment after "v1" and
// "sessions", when it is not empty.
std::optional<std::string> session_named_by(std::string_view path);

}  // namespace radu::agent::tunnel
