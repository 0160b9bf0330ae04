// The numbered events of one session and what follows from them: the
// retained events, the next sequence number, how far readers may see them,
// the status the status events set, the last activity, the cursor the
// platform acknowledged and whether the session has ended. One part of a
// session's state: every member is called with the session lock held.
//
// An appended event is not readable at once: a session that keeps a ledger
// lets its readers see a batch only once the ledger state that covers it is
// written (agent/ledger.hpp), so that a cursor handed out survives a crash
// of the process. Readers look at readable_end() and readable_status(),
// never at what was appended beyond them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace radu::agent {

// (sequence number, event): a reader's own copy of a numbered event; the
// event is a JSON object carrying `type`, `id`, `cursor` and
// `processed_at` besides its own fields.
using SequencedEvent = std::pair<std::uint64_t, nlohmann::json>;

// "id: <seq>\ndata: <event as compact JSON>\n\n", the server-sent event
// frame of a numbered event.
std::string event_frame(std::uint64_t seq, const nlohmann::json& event);

// One event as the log numbered and stamped it, kept as its frame's text
// alone: the text is what the streams and the tunnel send, and a value's
// tree takes several times its text and scatters across the heap. Readers
// that look into an event's fields read them from the text. Never changed
// afterwards: every reader (each event stream, the tunnel's pumps, a page of
// events) shares the one record instead of copying it.
struct LoggedEvent {
  LoggedEvent(std::uint64_t number, const nlohmann::json& value);

  std::uint64_t seq;
  std::string frame;  // event_frame(seq, event), sized to fit

  // The event's compact JSON text, inside `frame`.
  std::string_view json_text() const;
  // The event's value, read from its text.
  nlohmann::json value() const;
  // Whether the event's own member `key` is the text `expected` (members of
  // nested values do not count).
  bool has_text_field(std::string_view key, std::string_view expected) const;
  // The event's own member `key` when it is text; nullopt otherwise.
  std::optional<std::string> text_field(std::string_view key) const;
};
using SharedEvent = std::shared_ptr<const LoggedEvent>;

// The most the retained events of a session may take, counted as their
// frames' text. Far above what a session's real events come to (a message
// is seldom more than a few hundred KiB); the oldest events leave once the
// newest reach beyond it, as they do beyond the count limit, so an adapter
// that sends without end cannot grow the process without bound.
inline constexpr std::size_t kMaxRetainedEventBytes = std::size_t{256} << 20;

// The bytes the retained buffer counts for `event` (see
// kMaxRetainedEventBytes).
std::size_t retained_size(const LoggedEvent& event);

class EventLog {
 public:
  EventLog() : last_activity_(std::chrono::steady_clock::now()) {}

  // The newest events, oldest first, readable or not yet (readers take
  // the first readable_count() of them).
  const std::deque<SharedEvent>& retained() const { return retained_; }
  // The bytes the retained events take, as retained_size() counts them.
  std::size_t retained_bytes() const { return retained_bytes_; }
  std::uint64_t next_seq() const { return next_seq_; }
  // Events numbered below it are readable; at most next_seq().
  std::uint64_t readable_end() const { return readable_end_; }
  // How many of the retained events, from the oldest on, are readable.
  std::size_t readable_count() const;
  // "idle", "running" or "terminated", as the newest event appended set it.
  const std::string& status() const { return status_; }
  // The status as the readable events set it: what readers are shown.
  const std::string& readable_status() const { return readable_status_; }
  std::chrono::steady_clock::time_point last_activity() const { return last_activity_; }
  // The highest cursor the platform acknowledged.
  std::uint64_t acked_cursor() const { return acked_cursor_; }
  // Set once by end(), never cleared.
  bool ended() const { return ended_; }

  // Numbers the JSON object `event` with the next sequence number, takes the
  // status a status event sets, stamps it (its own "id" kept, else
  // "sevt_<seq>"; "processed_at"; "cursor" as text), writes its frame and
  // retains it, dropping the oldest events while more than `limit` are
  // retained or they take more than `byte_limit` (the newest one always
  // stays). Answers its number. The event is not readable yet.
  std::uint64_t append(nlohmann::json event, const std::string& processed_at, std::size_t limit,
                       std::size_t byte_limit = kMaxRetainedEventBytes);

  // Makes the events numbered below `end` (at most next_seq()) readable,
  // with the status they set; answers whether that made any more readable.
  bool make_readable(std::uint64_t end);

  // The sequence number the next event takes, with nothing appended yet: a
  // restored session numbers on from its ledgered next_seq.
  void number_from(std::uint64_t next_seq) {
    next_seq_ = next_seq;
    readable_end_ = next_seq;
  }
  // The status from the newest event appended on (readers see it once that
  // event is readable).
  void set_status(std::string status);
  void touch(std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now()) {
    last_activity_ = when;
  }
  // The acknowledged cursor becomes the larger of itself and `cursor`;
  // answers the result.
  std::uint64_t acknowledge(std::uint64_t cursor) {
    if (cursor > acked_cursor_) acked_cursor_ = cursor;
    return acked_cursor_;
  }
  void end() { ended_ = true; }
  // Drops the oldest retained event, as the limits do.
  void drop_oldest();

 private:
  std::deque<SharedEvent> retained_;
  std::size_t retained_bytes_ = 0;
  std::string status_ = "idle";
  std::string readable_status_ = "idle";
  // The statuses set by events that are not readable yet, as (the sequence
  // number of the event that set it, status), oldest first.
  std::deque<std::pair<std::uint64_t, std::string>> unreadable_statuses_;
  std::chrono::steady_clock::time_point last_activity_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t readable_end_ = 1;
  std::uint64_t acked_cursor_ = 0;
  bool ended_ = false;
};

}  // namespace radu::agent
