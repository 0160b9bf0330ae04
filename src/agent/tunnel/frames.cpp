/*
 * Builds outbound frames either as nlohmann values, whose object keys come out sorted, or as text
 * written by hand in that same key order, and reads inbound text into the InboundFrame variant.
 * EventsFrameText accumulates one ma.events frame. EventItems writes items once and hands
 * contiguous slices of them to an EventsFrameText through add_written. read_frame checks the JSON
 * once and finds op, session, cursor and after in a single walk. Request frames keep the checked
 * text, so read_request can later take their fields from it as views.
 */
#include "agent/tunnel/frames.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "wire/version.hpp"

namespace radu::agent::tunnel {

bool upgrade_status_revokes(std::uint16_t status) {
  return status == 401 || status == 403 || status == 404;
}

nlohmann::json hello_frame(const AgentConfig& config) {
  nlohmann::json bindings = nlohmann::json::array();
  for (const Binding& b : config.bindings)
    bindings.push_back({{"agent", utf8::lossy(b.agent)}, {"dir", utf8::lossy(b.dir)}});
  nlohmann::json dirs = nlohmann::json::array();
  for (const std::string& dir : config.dirs) dirs.push_back(utf8::lossy(dir));
  return {
      {"agent", {{"program", wire::kProgramName}, {"version", wire::kVersion}}},
      {"allow_bypass", config.allow_bypass},
      {"bindings", std::move(bindings)},
      {"dirs", std::move(dirs)},
      {"op", "hello"},
  };
}

nlohmann::json ping_frame() { return {{"op", "ping"}}; }

nlohmann::json response_frame(nlohmann::json id, std::uint16_t status, nlohmann::json body) {
  // Assignment order does not matter here: the object keeps its keys sorted, which the
  // hand-written text of response_frame_sides must match byte for byte.
  nlohmann::json frame = nlohmann::json::object();
  frame["body"] = std::move(body);
  frame["id"] = std::move(id);
  frame["op"] = "ma.response";
  frame["status"] = status;
  return frame;
}

ResponseFrameSides response_frame_sides(const nlohmann::json& id, std::uint16_t status) {
  // The frame's keys in ascending byte order: "body" first, then the rest.
  ResponseFrameSides sides{"{\"body\":", ",\"id\":"};
  // The id goes through the same writer as whole frames; e.g. id 7 and status 200 give after =
  // ,"id":7,"op":"ma.response","status":200}.
  json::append_dump(sides.after, id);
  sides.after += ",\"op\":\"ma.response\",\"status\":";
  sides.after += std::to_string(status);
  sides.after += '}';
  return sides;
}

namespace {

// Appends the item {"cursor":"<cursor>","event":<event>}, the event given
// as its compact JSON text; its keys, like the frame's, come in ascending
// byte order, as the writer puts an object's keys.
void append_item(std::string& text, std::uint64_t cursor, std::string_view event_json) {
  text += "{\"cursor\":\"";
  text += std::to_string(cursor);
  text += "\",\"event\":";
  text += event_json;
  text += '}';
}

// An EventItems text larger than this is given back once it is used up, so
// that a reader that once copied a long backlog does not hold its memory.
constexpr std::size_t kKeptItemsCapacity = 1 << 20;

}  // namespace

EventsFrameText::EventsFrameText() : text_("{\"events\":[") {}

void EventsFrameText::add(std::uint64_t cursor, const nlohmann::json& event) {
  // The comma goes before every item but the first.
  if (count_ > 0) text_ += ',';
  append_item(text_, cursor, json::dump(event));
  ++count_;
}

void EventsFrameText::add_written(std::string_view items, std::size_t count) {
  // An empty slice returns before the comma, so no separator is left dangling.
  if (count == 0) return;
  if (count_ > 0) text_ += ',';
  text_ += items;
  count_ += count;
}

// Rvalue-qualified: finishing moves the text out, so the builder is spent afterwards.
std::string EventsFrameText::finish(std::string_view session, bool events_lost) && {
  text_ += ']';
  // "events_lost" sorts between "events" and "op", so it goes right after the array to keep
  // ascending key order.
  if (events_lost) text_ += ",\"events_lost\":true";
  text_ += ",\"op\":\"ma.events\",\"session\":";
  json::append_string(text_, session);
  text_ += '}';
  return std::move(text_);
}

void EventItems::add(std::uint64_t cursor, std::string_view event_json) {
  if (!ends_.empty()) text_ += ',';
  append_item(text_, cursor, event_json);
  // The recorded end excludes the comma that the next add writes; take_into relies on this to cut
  // slices without separators at either edge.
  ends_.push_back(text_.size());
  cursors_.push_back(cursor);
}

std::optional<std::uint64_t> EventItems::take_into(EventsFrameText& frame, std::size_t limit) {
  const std::size_t count = std::min(limit, size());
  if (count == 0) return std::nullopt;
  // Item i starts right after the comma that follows item i - 1.
  const std::size_t begin = taken_ == 0 ? 0 : ends_[taken_ - 1] + 1;
  const std::size_t last = taken_ + count - 1;
  frame.add_written(std::string_view(text_).substr(begin, ends_[last] - begin), count);
  taken_ += count;
  const std::uint64_t cursor = cursors_[last];
  // Only a full drain clears the buffers; after a partial take the taken prefix stays in text_
  // until the rest is taken.
  if (taken_ == cursors_.size()) clear();
  return cursor;
}

void EventItems::clear() {
  if (text_.capacity() > kKeptItemsCapacity) text_ = std::string();
  text_.clear();
  ends_.clear();
  cursors_.clear();
  taken_ = 0;
}

std::string events_frame_text(std::string_view session,
                              std::span<const std::pair<std::uint64_t, nlohmann::json>> events,
                              bool events_lost) {
  EventsFrameText text;
  for (const auto& [cursor, event] : events) text.add(cursor, event);
  return std::move(text).finish(session, events_lost);
}

nlohmann::json live_frame(std::string_view session, nlohmann::json event) {
  nlohmann::json frame = nlohmann::json::object();
  frame["events"] = nlohmann::json::array({std::move(event)});
  frame["op"] = "ma.live";
  frame["session"] = std::string(session);
  return frame;
}

std::string frame_text(const nlohmann::json& frame) { return json::dump(frame); }

std::optional<std::uint64_t> read_cursor_text(std::string_view text) {
  const auto value = text::parse_decimal(text, {.plus = true});
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::uint64_t> read_cursor(const json::RawValue& value) {
  // The reader keeps non-negative integers without fraction or exponent as
  // unsigned; negative ones, fractions, exponents and integers beyond 64
  // bits arrive as other number types.
  std::string scratch;
  if (value.is_string()) return read_cursor_text(value.unescaped(scratch));
  const json::Value scalar = value.shallow();
  if (scalar.kind() == json::Kind::Uint) return scalar.as_uint();
  return std::nullopt;
}

namespace {

// The members of an inbound frame that any op reads, each the last of its
// name, found in one walk.
enum FrameMember : std::size_t { kOp, kSession, kCursor, kAfter, kMemberCount };
using FrameMembers = std::array<std::optional<json::RawValue>, kMemberCount>;

FrameMembers frame_members(const json::RawValue& frame) {
  // find_each fills `found` by index of kKeys, so this order must match the FrameMember
  // enumerators.
  static constexpr std::string_view kKeys[kMemberCount] = {"op", "session", "cursor", "after"};
  FrameMembers found;
  frame.find_each(kKeys, found);
  return found;
}

std::optional<std::string> text_member(const std::optional<json::RawValue>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text;
  value->string(text);
  return text;
}

std::optional<std::uint64_t> cursor_member(const std::optional<json::RawValue>& value) {
  if (!value) return std::nullopt;
  return read_cursor(*value);
}

}  // namespace

InboundFrame read_frame(std::string text) {
  auto checked = json::check_owned(std::move(text));
  if (!checked) return DroppedFrame{};
  const json::RawValue& frame = checked->value;
  if (!frame.is_object()) return UnhandledFrame{};
  FrameMembers members = frame_members(frame);
  const std::optional<std::string> op = text_member(members[kOp]);
  if (!op) return UnhandledFrame{};
  // Op names compare exactly; any other op falls through to UnhandledFrame, which carries it for
  // the debug log.
  if (*op == "ready") return ReadyFrame{};
  if (*op == "pong") return PongFrame{};
  if (*op == "ma.request") return RequestFrame{std::move(*checked)};
  if (*op == "ma.ack") {
    auto session = text_member(members[kSession]);
    auto cursor = cursor_member(members[kCursor]);
    // An ack without both members is dropped, whereas a replay below is passed on even with either
    // missing.
    if (!session || !cursor) return DroppedFrame{};
    return AckFrame{std::move(*session), *cursor};
  }
  if (*op == "ma.replay")
    return ReplayFrame{text_member(members[kSession]), cursor_member(members[kAfter])};
  return UnhandledFrame{op};
}

std::optional<RequestFields> read_request(const json::RawValue& frame) {
  static constexpr std::string_view kKeys[] = {"id", "method", "path", "body"};
  std::optional<json::RawValue> found[std::size(kKeys)];
  frame.find_each(kKeys, found);
  const auto& [id, method, path, body] = found;
  // Without an id no answer can be addressed, so the request is ignored; missing method or path
  // become empty strings instead.
  if (!id) return std::nullopt;
  RequestFields fields;
  // The id is copied into an nlohmann value so response_frame can echo it whatever its JSON type.
  fields.id = id->to_nlohmann();
  fields.method = text_member(method).value_or("");
  fields.path = text_member(path).value_or("");
  // body stays a view into `frame`, so the RequestFrame holding the checked text must outlive
  // fields.body.
  if (body && !body->is_null()) fields.body = *body;
  return fields;
}

}  // namespace radu::agent::tunnel
