// Attachments of user messages given by link: which links are accepted
// (https only), the resource address every document gets, and the fetch of
// the marked blocks of a message before it goes to the agent. Each fetch is
// one blocking job with an HTTP client of its own (no proxy for loopback
// links, the proxy variables otherwise, 60 s for the whole request, redirects
// to https only), so the agent only ever sees the content, never the link.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"

namespace radu::agent {

// The member content_block puts on a block whose content is still a link.
inline constexpr std::string_view kFetchMarker = "_tandor_fetch";

// The largest fetched body of an image block and of any other block.
inline constexpr std::uint64_t kImageFetchLimit = 5242880;
inline constexpr std::uint64_t kTextFetchLimit = 307200;

// The source's "url" when it is text beginning with exactly "https://";
// otherwise invalid_request_error "an attachment link must be https".
ApiResult<std::string> attachment_link(const nlohmann::json& source);

// "file:///" and the document name, trimmed of white space and of leading
// dots, with every byte but A-Z a-z 0-9 - . _ ~ written as %XX;
// "file:///attachment" when nothing is left.
std::string attachment_uri(std::string_view name);

// Whether the link's host is localhost (any case), an IPv4 address 127.x.y.z
// or the IPv6 loopback address; false for a link that does not parse or has
// no host. Names are never resolved.
bool is_loopback_url(std::string_view link);

// GETs `link` and answers at most `limit` body bytes, or the error text:
// "fetch failed: <client error>", "fetch answered <code> <reason>", "the
// attachment is larger than <limit> bytes". Blocks the calling thread; run it
// on the blocking pool.
std::expected<std::string, std::string> fetch_attachment(const std::string& link,
                                                         std::uint64_t limit);

// The blocks with every marked one fetched (one after another, on the
// blocking pool) and completed: an image gets "data" (Base64), any other
// block "resource"."text" (which must be UTF-8). The first failure ends the
// resolution with its text; the blocks after it are not fetched.
boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> resolve_attachments(
    std::vector<nlohmann::json> blocks);

}  // namespace radu::agent
