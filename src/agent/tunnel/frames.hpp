// The wire format of the platform tunnel: every frame `agent connect` sends
// (hello, ping, ma.response, ma.events, ma.live) built as a JSON value, and
// every text message the platform sends read into one InboundFrame. Frames
// are nlohmann::json objects, so their keys come out in ascending byte order
// when frame_text() writes them compactly. An "ma.events" frame, the bulk of
// the traffic, is written as text straight from the events instead, with the
// same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "base/json_read.hpp"

namespace radu::agent::tunnel {

// Close codes of the platform and what they mean.
inline constexpr std::uint16_t kCloseReplaced = 4000;  // another connection took the credential
inline constexpr std::uint16_t kCloseRevoked = 4001;   // the credential was revoked

// True for the HTTP statuses of a refused upgrade that mean the credential
// was revoked or the device is unknown (401, 403, 404).
bool upgrade_status_revokes(std::uint16_t status);

// ---- Outbound ----------------------------------------------------------------

// {"agent":{"program":"tandor-radu","version":…},"allow_bypass":…,
//  "bindings":[{"agent":…,"dir":…},…],"dirs":[…],"op":"hello"}; paths that
// are not UTF-8 are converted lossily.
nlohmann::json hello_frame(const AgentConfig& config);

// {"op":"ping"}
nlohmann::json ping_frame();

// {"body":…,"id":…,"op":"ma.response","status":…}; `id` is echoed unchanged.
nlohmann::json response_frame(nlohmann::json id, std::uint16_t status, nlohmann::json body);

// The text of that frame on either side of its body ({"body": and
// ,"id":…,"op":"ma.response","status":…}): a body's text between them
// gives the bytes frame_text(response_frame(…)) gives, without the body
// being built as a value.
struct ResponseFrameSides {
  std::string before;
  std::string after;
};
ResponseFrameSides response_frame_sides(const nlohmann::json& id, std::uint16_t status);

// The text of {"events":[{"cursor":"<n>","event":…},…],["events_lost":true,]
// "op":"ma.events","session":…}, built one event at a time: the bytes
// frame_text() gives for that frame, without the frame's value being built.
// Events are added in cursor order; "events_lost" is present only when
// finish() is told so.
class EventsFrameText {
 public:
  EventsFrameText();
  void add(std::uint64_t cursor, const nlohmann::json& event);
  // Adds `count` items already written, comma-separated, as EventItems
  // keeps them.
  void add_written(std::string_view items, std::size_t count);
  std::size_t count() const { return count_; }
  std::string finish(std::string_view session, bool events_lost) &&;

 private:
  std::string text_;
  std::size_t count_ = 0;
};

// Items of "ma.events" frames ({"cursor":"<n>","event":…}) written once, in
// cursor order, and taken from the front into frames later: for a reader
// that copies a session's retained events at one moment and sends them as
// the connection takes them, however far the buffer has moved on meanwhile.
class EventItems {
 public:
  // Adds the item of the event whose compact JSON text is `event_json` (as
  // its logged record holds it: the event is not written again).
  void add(std::uint64_t cursor, std::string_view event_json);
  // Items not taken yet.
  std::size_t size() const { return cursors_.size() - taken_; }
  bool empty() const { return size() == 0; }
  // The cursor of the next item to be taken; only when not empty.
  std::uint64_t front_cursor() const { return cursors_[taken_]; }
  // Moves up to `limit` items from the front into `frame`; the cursor of
  // the last one moved, nullopt when none was.
  std::optional<std::uint64_t> take_into(EventsFrameText& frame, std::size_t limit);
  // Forgets every item.
  void clear();

 private:
  std::string text_;               // every item, comma-separated
  std::vector<std::size_t> ends_;  // where each item's text ends in text_
  std::vector<std::uint64_t> cursors_;
  std::size_t taken_ = 0;  // items moved out so far
};

// The whole frame of (sequence number, event) pairs in cursor order.
std::string events_frame_text(std::string_view session,
                              std::span<const std::pair<std::uint64_t, nlohmann::json>> events,
                              bool events_lost);

// {"events":[<event>],"op":"ma.live","session":…}
nlohmann::json live_frame(std::string_view session, nlohmann::json event);

// The compact text of a frame, as sent in one WebSocket text message.
std::string frame_text(const nlohmann::json& frame);

// ---- Inbound -----------------------------------------------------------------

// A message that carries no frame to act on and is dropped without a log:
// text that is not JSON, or an "ma.ack" whose session or cursor is missing or
// invalid.
struct DroppedFrame {};
// A value that is not an object, has no text "op", or names an op the agent
// does not handle (its own ops included); logged at debug level. `op` is
// absent when there is no text op.
struct UnhandledFrame {
  std::optional<std::string> op;
};
struct ReadyFrame {};
struct PongFrame {};
// "ma.request": the whole frame as checked text (its bytes held), read
// further by read_request().
struct RequestFrame {
  json::OwnedValue frame;
};
// "ma.ack" with a text session and a valid cursor.
struct AckFrame {
  std::string session;
  std::uint64_t cursor = 0;
};
// "ma.replay": `session` absent when missing or not text; `after` absent when
// missing or not a cursor.
struct ReplayFrame {
  std::optional<std::string> session;
  std::optional<std::uint64_t> after;
};

using InboundFrame = std::variant<DroppedFrame, UnhandledFrame, ReadyFrame, PongFrame, RequestFrame,
                                  AckFrame, ReplayFrame>;

// Reads one inbound text message: checked once, its members taken from the
// checked text. A request frame keeps the text.
InboundFrame read_frame(std::string text);

// What a request task takes from an "ma.request" frame, each the last
// member of its name.
struct RequestFields {
  nlohmann::json id;                   // unchanged, null included
  std::string method;                  // "" when missing or not text
  std::string path;                    // "" when missing or not text
  std::optional<json::RawValue> body;  // absent when missing or null; a view into the frame
};
// nullopt when the frame is not an object or has no "id" (it gets no answer).
std::optional<RequestFields> read_request(const json::RawValue& frame);

// A cursor: text of decimal digits with one optional leading "+" (at least one
// digit, at most 18446744073709551615), or a non-negative JSON integer written
// without fraction or exponent. Anything else is nullopt.
std::optional<std::uint64_t> read_cursor(const json::RawValue& value);
std::optional<std::uint64_t> read_cursor_text(std::string_view text);

}  // namespace radu::agent::tunnel
