#include "agent/session/event_log.hpp"

#include <algorithm>

#include "agent/session/event_shapes.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"

namespace radu::agent {

namespace {

constexpr std::string_view kFrameData = "\ndata: ";
constexpr std::string_view kFrameEnd = "\n\n";

void append_frame(std::string& out, std::uint64_t seq, const nlohmann::json& event) {
  out += "id: ";
  out += std::to_string(seq);
  out += kFrameData;
  json::append_dump(out, event);
  out += kFrameEnd;
}

// A scratch text larger than this is given back after use, so that one huge
// event does not keep its size on the thread for good.
constexpr std::size_t kKeptScratchCapacity = 1 << 20;

// The frame as a string of its own size: written into the thread's scratch
// text first, since a text grown by appending holds up to twice its size
// and the retained frames should not keep that slack.
std::string fitted_frame(std::uint64_t seq, const nlohmann::json& event) {
  thread_local std::string scratch;
  scratch.clear();
  append_frame(scratch, seq, event);
  std::string frame(scratch);
  if (scratch.capacity() > kKeptScratchCapacity) scratch = std::string();
  return frame;
}

}  // namespace

std::string event_frame(std::uint64_t seq, const nlohmann::json& event) {
  std::string frame;
  append_frame(frame, seq, event);
  return frame;
}

LoggedEvent::LoggedEvent(std::uint64_t number, const nlohmann::json& value)
    : seq(number), frame(fitted_frame(seq, value)) {}

std::string_view LoggedEvent::json_text() const {
  // The number before kFrameData holds no line break.
  const std::size_t begin = frame.find('\n') + kFrameData.size();
  return std::string_view(frame).substr(begin, frame.size() - begin - kFrameEnd.size());
}

namespace {

// The text the log wrote, as a value the reader can walk. It reads back
// whole: the log wrote it from a value, and the foreign parts of events
// came through the reader, nested no deeper there than in the event.
json::RawValue raw_text(std::string_view text) {
  auto raw = json::check(text);
  if (!raw) {
    log::error(log::target::agent, "a retained event does not read back",
               {{"error", raw.error().render()}});
    return json::RawValue();
  }
  return *raw;
}

}  // namespace

nlohmann::json LoggedEvent::value() const { return raw_text(json_text()).to_nlohmann(); }

bool LoggedEvent::has_text_field(std::string_view key, std::string_view expected) const {
  // The member as the log writes it, "<key>":"<text>": an event without
  // those bytes has no such member, which spares reading the text for
  // most events.
  std::string member;
  json::append_string(member, key);
  member += ':';
  json::append_string(member, expected);
  if (json_text().find(member) == std::string_view::npos) return false;
  return text_field(key) == expected;
}

std::optional<std::string> LoggedEvent::text_field(std::string_view key) const {
  auto member = raw_text(json_text()).find(key);
  if (!member || !member->is_string()) return std::nullopt;
  std::string text;
  member->string(text);
  return text;
}

std::size_t retained_size(const LoggedEvent& event) { return event.frame.size(); }

std::size_t EventLog::readable_count() const {
  // The events from readable_end_ on are the newest ones; those of them
  // that the limits dropped are not retained either.
  const std::uint64_t unreadable = next_seq_ - readable_end_;
  return unreadable >= retained_.size() ? 0
                                        : retained_.size() - static_cast<std::size_t>(unreadable);
}

std::uint64_t EventLog::append(nlohmann::json event, const std::string& processed_at,
                               std::size_t limit, std::size_t byte_limit) {
  const std::uint64_t seq = next_seq_++;
  if (const char* status = status_set_by(event)) {
    status_ = status;
    unreadable_statuses_.emplace_back(seq, status);
  }
  if (!event.contains("id")) event["id"] = "sevt_" + std::to_string(seq);
  event["processed_at"] = processed_at;
  event["cursor"] = std::to_string(seq);
  retained_.push_back(std::make_shared<const LoggedEvent>(seq, event));
  retained_bytes_ += retained_size(*retained_.back());
  while (retained_.size() > limit || (retained_bytes_ > byte_limit && retained_.size() > 1))
    drop_oldest();
  return seq;
}

void EventLog::drop_oldest() {
  retained_bytes_ -= retained_size(*retained_.front());
  retained_.pop_front();
}

bool EventLog::make_readable(std::uint64_t end) {
  end = std::min(end, next_seq_);
  if (end <= readable_end_) return false;
  readable_end_ = end;
  while (!unreadable_statuses_.empty() && unreadable_statuses_.front().first < end) {
    readable_status_ = std::move(unreadable_statuses_.front().second);
    unreadable_statuses_.pop_front();
  }
  return true;
}

void EventLog::set_status(std::string status) {
  status_ = status;
  // Nothing appended waits: readers see it at once.
  if (readable_end_ == next_seq_) {
    readable_status_ = std::move(status);
    return;
  }
  unreadable_statuses_.emplace_back(next_seq_ - 1, std::move(status));
}

}  // namespace radu::agent
