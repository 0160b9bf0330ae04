// The server-sent event stream of one session
// (/v1/sessions/{id}/events/stream): the decoding of its path segment and
// query, the cursor they and the last-event-id field give, the frames of the
// text/event-stream body, and the keep-alive frames written while the
// stream is idle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/events.hpp"
#include "agent/http/response.hpp"
#include "agent/http/front.hpp"
#include "rt/time.hpp"

namespace radu::agent::http {

// The stream path's {id}: percent-decoded; nullopt when the bytes are not
// UTF-8.
std::optional<std::string> decode_stream_id(std::string_view raw);

// The query of a stream request as form data: pieces split at "&" (empty
// ones skipped), key and value at the first "=", "+" read as a space,
// percent escapes decoded, bytes that are not UTF-8 replaced by U+FFFD. Only
// `after` is kept; a second `after` is refused with the plain-text message
// "Failed to deserialize query string: duplicate field `after`".
struct StreamQuery {
  std::optional<std::string> after;
};
std::expected<StreamQuery, std::string> parse_stream_query(std::string_view query);

// The cursor to follow from: the query's `after` when given (even empty or
// malformed), else the last-event-id value, else none.
ApiResult<std::optional<std::uint64_t>> stream_cursor(
    const StreamQuery& query, std::optional<std::string_view> last_event_id);

// "id: <cursor>\ndata: <event as compact JSON>\n\n": written by the event
// log, which keeps each retained event's frame.
using agent::event_frame;
// "event: error\ndata: <error body>\n\n"
std::string error_frame(const ApiError& error);
// A comment line alone.
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// The frames of a subscription: one event frame per event (the text its
// record holds, shared), an error frame and the end after an error item, the
// end when the subscription ends.
std::unique_ptr<BodyStream> sse_event_frames(EventStream stream);

// `inner` with a keep-alive frame written whenever `interval` passes without
// a frame; the count starts with the first wait and again after every frame.
// A frame of `inner` that arrives as the interval runs out is kept, never
// lost. hurry() makes the waiting next() (or the next one that would wait)
// answer a keep-alive frame at once.
std::unique_ptr<BodyStream> with_keep_alive(std::unique_ptr<BodyStream> inner,
                                            rt::Duration interval);

// A GET or HEAD on the stream path, after the bearer check: 200 with the
// event-stream headers and a body of frames, or the error answer. For HEAD
// the caller writes the head alone and drops the body with its subscription.
boost::asio::awaitable<Response> events_stream_handler(const EndpointState& state,
                                                       std::string_view raw_id,
                                                       std::string_view query,
                                                       const Fields& fields);

}  // namespace radu::agent::http
