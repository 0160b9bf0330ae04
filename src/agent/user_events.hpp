// Events posted by the user to a session: messages, interrupts and tool
// confirmations. Answers one accepted id (or null) per posted event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/session/manager.hpp"

namespace radu::agent {

// The ACP content block for one content block of a user message: text as
// it is, an image with its Base64 data or marked with its link, a document
// as a text resource (its text inline, or marked with its link); a marked
// block is completed by resolve_attachments before it is sent. Refuses a
// block it cannot take with invalid_request_error.
ApiResult<nlohmann::json> content_block(const nlohmann::json& block);

// Handles `events` on the session `id` one after another, in order: the
// first that fails ends the call with its error (what the events before it
// did stays done); otherwise one accepted entry per event, its "id" or null.
boost::asio::awaitable<ApiResult<std::vector<nlohmann::json>>> post_user_events(
    std::shared_ptr<SessionManager> manager, std::string id, std::vector<nlohmann::json> events);

}  // namespace radu::agent
