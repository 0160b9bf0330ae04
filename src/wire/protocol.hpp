// The daemon socket protocol: one JSON request line per connection.
//
// Routing looks at "op" only when the request is an object: the string
// "reexec" asks the daemon to re-execute itself (nothing else is read), the
// string "sync" is a sync round, and everything else (no "op", another value,
// or not an object at all) is read as a task request. Objects are read as a
// map would hold them: a repeated key keeps its last value, unknown keys are
// ignored.
//
// The client side writes the frames with a fixed key order.
//
// Every request is read from checked text (json::check), never through a
// whole tree: a frame costs its line and what its record keeps. route_line()
// is the one reading of a line; it keeps the ids of a status request and the
// plan of a sync request as text in the line until they are used.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/decode.hpp"
#include "base/error.hpp"
#include "base/json_read.hpp"
#include "wire/records.hpp"

namespace radu::wire {

// ---- Reading requests (daemon side) ---------------------------------------

// Wire forms of the enumerations: the name ("merge") or a one-key object with
// a null value ({"merge": null}).
Status read_value(const json::Value& v, StderrMode& out);
Status read_value(const json::Value& v, Direction& out);
Status read_value(const json::RawValue& v, StderrMode& out);
Status read_value(const json::RawValue& v, Direction& out);

struct ReexecFrame {
  bool operator==(const ReexecFrame&) const = default;
};

// A request the daemon cannot act on; `message` is the whole text of the
// error answer: "invalid request frame: <syntax error>" for a line that is
// not JSON, "invalid sync request: <msg>" for a bad sync request, the bare
// message for a bad task request.
struct Rejected {
  std::string message;
  bool operator==(const Rejected&) const = default;
};

// ---- Request lines as the daemon keeps them ----------------------------------

// The ids of a status request: a list of its own, or the text of the "id"
// array in the request line, which it keeps alive. From the line, each id is
// read when the cursor reaches it, so millions of ids cost the line's bytes
// and nothing more.
class StatusIds {
 public:
  StatusIds() = default;
  explicit StatusIds(std::vector<std::string> ids);
  // `array`: checked text of an array of strings inside `*line`.
  StatusIds(std::shared_ptr<const std::string> line, json::RawValue array, std::size_t count);

  std::size_t size() const { return count_; }

  // Reads the ids in order. Holds the line, so it may outlive the StatusIds.
  class Cursor {
   public:
    // The next id into `id`; false after the last.
    bool next(std::string& id);

   private:
    friend class StatusIds;
    Cursor(std::shared_ptr<const std::string> line, json::RawValue array,
           std::shared_ptr<const std::vector<std::string>> list);
    std::shared_ptr<const std::string> line_;
    json::RawValue::Elements elements_;
    std::shared_ptr<const std::vector<std::string>> list_;
    std::size_t index_ = 0;
  };
  Cursor cursor() const;
  std::vector<std::string> to_vector() const;

 private:
  std::shared_ptr<const std::string> line_;
  json::RawValue array_;
  std::shared_ptr<const std::vector<std::string>> list_;
  std::size_t count_ = 0;
};

// A sync request whose plan is still its text in the request line (kept
// alive here): a request refused with "sync_in_progress" never builds it.
struct PendingSync {
  Direction direction = Direction::Down;
  json::RawValue plan;
  std::optional<std::uint64_t> round_timeout_secs;
  std::shared_ptr<const std::string> line;

  std::size_t plan_bytes() const { return plan.text().size(); }
  // The request with its plan built.
  SyncRequest request() const;
};

// A request line as the daemon acts on it: a re-exec, a sync request (its
// plan still text), a task request (a status request as its StatusIds), or
// what refused it.
using Routed = std::variant<ReexecFrame, PendingSync, Task, StatusIds, Rejected>;

// Reads one request line (its newline may be included). A task request is
// tagged by "op": start | status | log | signal | list; a sync request's
// fields are "direction", "plan" (any value, null included) and
// "roundTimeoutSecs" (null or absent).
Routed route_line(std::string line);

// ---- Answers -----------------------------------------------------------------

// {"error": message}, the message whole.
nlohmann::json error_value(std::string_view message);

// Adds "stderr": "merge" | "separate".
void write_stderr_entry(nlohmann::ordered_json& obj, StderrMode mode);

// ---- Writing requests (client side) ---------------------------------------
// Each returns the compact JSON text of one frame without its newline.

// "op","id","command","cwd","max_lifetime_secs","stderr","ring_session",
// "ship_url","ship_token" (only when set),"ship_stream","ship_file".
// Absent strings are written as null; `cwd` is the canonical working
// directory and always written.
std::string start_frame(const task::Start& start, std::string_view cwd);
std::string status_frame(const task::Status& status);
std::string log_frame(const task::Log& log);
std::string signal_frame(const task::Signal& signal);
std::string list_frame();
// Any task request; `cwd` is used by start only.
std::string task_frame(const Task& task, std::string_view cwd);
// "op","direction","plan","roundTimeoutSecs" (only when set); the plan's
// object keys come out in ascending byte order.
std::string sync_frame(const SyncRequest& request);

// The whole re-exec request line, newline included.
// Request lines up to this size are checked and decoded where they arrive,
// and a sync plan of up to this size is read where its round starts; longer
// ones go to the blocking pool. The costliest shape, a list of short ids,
// takes about 80 µs at this size (a start line with its command, 8 µs): less
// than a trip through the pool, about 100 µs (measured on the release build).
inline constexpr std::size_t kInlineFrameBytes = 16 * 1024;

inline constexpr std::string_view kReexecLine = "{\"op\":\"reexec\"}\n";

}  // namespace radu::wire
