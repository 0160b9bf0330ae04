// The answer of one session API request, independent of the transport that
// carries it: a status, header fields, and a body that is either held whole
// or produced as a stream of frames. The HTTP/1.1 server writes a streamed
// body as chunks, or one whose length is known in advance (a large events
// page) with that length and the frames back to back; another transport
// writes the same frames its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/create.hpp"
#include "agent/session/page.hpp"

namespace radu::agent::http {

// Header fields in the order they are written, names in lower case.
using Fields = std::vector<std::pair<std::string, std::string>>;

// One frame of a streamed body, never empty. Its text does not change and
// may be shared by many bodies: an event's frame is written once, when the
// event is numbered, and every stream of the session writes that text.
using Frame = std::shared_ptr<const std::string>;

// A frame of `text` that no other body shares.
Frame owned_frame(std::string text);

// A body produced piece by piece. next() answers the next frame to write,
// waiting for it as long as it takes, or nullopt once the body has ended.
// Dropping the object drops whatever it follows (a subscription). next() is
// cancellable while it waits and loses nothing when cancelled.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::optional<Frame>> next() = 0;
  // What next() would answer without waiting: a frame, or the end (an empty
  // inner value); nullopt when it would have to wait. The default never
  // knows.
  virtual std::optional<std::optional<Frame>> ready() { return std::nullopt; }
  // Asks for a frame soon, for a transport that needs to write something
  // now: a body with keep-alive frames answers the waiting next() (or the
  // next one that would wait) with a keep-alive frame at once. The default
  // has none and does nothing.
  virtual void hurry() {}
};

struct Response {
  unsigned status = 200;
  Fields fields;
  std::string body;                    // the whole body, unless `stream` is set
  std::unique_ptr<BodyStream> stream;  // a body of frames, written as they come
  // The length of `stream`'s body when it is known before the body is
  // written: the answer then carries it as its content length, as a whole
  // body's answer does.
  std::optional<std::uint64_t> stream_length;
  // The session a creation made, which only this answer names: the
  // transport marks it delivered once the answer is written, and dropping
  // it otherwise ends the session.
  std::unique_ptr<CreatedSession> created;

  // The value of the first field `name` (lower case), if any.
  std::optional<std::string_view> field(std::string_view name) const;
};

// A status with an empty body and no content type.
Response empty_response(unsigned status);
// The compact JSON text of `body`, content-type application/json.
Response json_response(unsigned status, const nlohmann::json& body);
// The text of `page`, content-type application/json: the bytes json_response
// gives for the page's value. A small page is held whole; a larger one is
// a stream of pieces of its text, written from its events as the
// connection takes them, with its length known in advance.
Response page_response(unsigned status, std::shared_ptr<PageText> page);
// A plain-text body, content-type text/plain.
Response text_response(unsigned status, std::string text);
// The session API's error body for `type` and `message`, as JSON.
Response error_response(unsigned status, std::string_view type, std::string_view message);
// error_response with the kind's status and type text.
Response api_error_response(ApiError error);

}  // namespace radu::agent::http
