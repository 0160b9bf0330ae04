// The shipping worker: for every task started with a shipping capability,
// one asynchronous task of the daemon copies the task's output ("output",
// its <id>.log) and its declared files to the door, piece by piece (at most
// 1 MiB each), while the task runs and once more after it has ended, then
// sends each stream's final marker. Its place is kept in <id>.ship-progress
// after every delivered piece, so a restarted or re-executed daemon resumes
// where the previous one stopped; its end is marked by <id>.ship-done.
// What a worker hands to the door before the answer is known (the piece in
// flight, the final markers) and the streams it gave up on are kept in
// <id>.ship-flight, so that a worker killed at any moment is followed by one
// that sends the same bytes again rather than different ones.
//
// spawn_ship_worker is called by the daemon's sweep for every task id; a
// process-wide registry keeps it to one worker per task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "task/records.hpp"
#include "task/ship.hpp"
#include "task/timing.hpp"

namespace radu::daemon {

// The place of one shipped stream.
struct Cursor {
  std::uint64_t seq = 0;     // the next piece's number = pieces delivered
  std::uint64_t offset = 0;  // bytes delivered
  bool operator==(const Cursor&) const = default;
};

// <id>.ship-progress: a cursor per stream name, names in ascending order.
struct Progress {
  std::map<std::string, Cursor> names;
  bool operator==(const Progress&) const = default;
};

// {"names":{"<name>":{"seq":…,"offset":…},…}} and "\n".
std::string encode_progress(const Progress& progress);
// Strict: an unknown or repeated key, a missing "names", "seq" or "offset",
// or a value that is not an unsigned integer gives nullopt.
std::optional<Progress> read_progress(std::string_view bytes);

// The largest piece.
inline constexpr std::uint64_t kMaxPieceBytes = 1048576;

// The piece last handed to the door, recorded before it is sent. While the
// stream's cursor still stands at its seq and offset its answer is unknown:
// the door may hold it. The next worker then sends exactly these bytes again
// under the same seq (the door takes a repeat of the same bytes) instead of
// a piece cut to the source's larger size, which the door would refuse.
struct PieceInFlight {
  std::string name;
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 1 to kMaxPieceBytes
  bool operator==(const PieceInFlight&) const = default;
};

// <id>.ship-flight, beside <id>.ship-progress: what a restarted worker must
// repeat or respect. A record of its own rather than keys added to the
// progress record, whose reader (in every daemon built so far) refuses a key
// it does not know and would then start every stream again at seq 0.
struct Flight {
  std::optional<PieceInFlight> piece;
  // The final markers, all recorded before the first is sent: the task's
  // exit code and, per stream, the place the stream was closed at (the
  // marker's "chunks" and "size"). A closed stream gets no more pieces, and
  // its marker goes again with the same bytes.
  struct Finals {
    std::optional<std::int32_t> exit_code;
    std::map<std::string, Cursor> streams;
    bool operator==(const Finals&) const = default;
  };
  std::optional<Finals> finals;
  // Streams that get nothing more (a refusal of the door, a source that
  // shrank or cannot be read), also after a restart.
  std::set<std::string> stopped;
  bool operator==(const Flight&) const = default;
};

// {"piece":{"name":…,"seq":…,"offset":…,"length":…} or null,
//  "finals":{"exitCode":…,"streams":{"<name>":{"chunks":…,"size":…},…}} or
//  null,"stopped":["<name>",…]} and "\n". Per stream it holds no more than
// the progress record does, so it stays within the same bound.
std::string encode_flight(const Flight& flight);
// Keys it does not know are skipped at every level, so that a later worker
// can add one without this reader dropping the record. A repeated key, a
// missing or mistyped field, or a piece length of 0 or above kMaxPieceBytes
// gives nullopt.
std::optional<Flight> read_flight(std::string_view bytes);

// The body of a stream's final marker: {"chunks":…,"exitCode":…,"size":…}.
std::string final_marker(const Cursor& closed_at, std::optional<std::int32_t> exit_code);

// "output", then the declared files' names in declaration order.
std::vector<std::string> ship_stream_names(const task::RawShipConfig& config);
// The path of the first declared file named `name`, else <tasks dir>/<id>.log.
std::string ship_source_path(const task::RawShipConfig& config, const std::string& tasks_dir,
                             std::string_view id, std::string_view name);

// What the workers of one daemon share: the tasks directory, the timing and
// the shipping client (made on the daemon's executor).
struct ShipContext {
  std::string tasks_dir;
  task::ShipTiming timing;
  std::shared_ptr<net::HttpClient> client;
};

// Whether a task is due for a worker by the entries found of it: it has
// <id>.ship, has neither <id>.ship-done nor <id>.launch-error, and has
// <id>.meta or <id>.exit (its supervisor child has reported it). Any entry
// counts, a link too.
bool ship_worker_due(const task::TaskEntries& task);

// Starts the task's worker on `executor` unless the task is not due (looked
// up entry by entry) or a worker of the task runs already. Answers whether
// it started one. Call on the scheduler thread.
bool spawn_ship_worker(const boost::asio::any_io_executor& executor,
                       std::shared_ptr<const ShipContext> context, const std::string& id);

// The sweep's shipping pass: starts a worker for every id that its scan
// found due (ship_worker_due), in order, unless one runs already, with the
// shared `context` (made on first use from `tasks_dir` and `timing`, with the
// shipping client on `executor`). Looks nothing up on the file system: a
// worker that finds the task done once it starts (its worker ended after the
// scan) ends at once. Call on the scheduler thread.
void start_ship_workers(const boost::asio::any_io_executor& executor,
                        std::shared_ptr<const ShipContext>& context, const std::string& tasks_dir,
                        const task::ShipTiming& timing, const std::vector<std::string>& due_ids);

// Whether a worker of the task runs in this process.
bool ship_worker_running(const std::string& tasks_dir, const std::string& id);

// The worker's body, without the registry: ships until every stream is
// complete, the task's shipping is halted or an error ends it; then writes
// <id>.ship-done and, after an error, logs the warning "log shipping failed"
// (target tandor_radu::ship, fields error and id). A task that has
// <id>.ship-done when the worker starts is left as it is. A piece recorded
// in flight is sent first, before any other stream's piece.
boost::asio::awaitable<void> ship_worker(std::shared_ptr<const ShipContext> context,
                                         std::string id);

}  // namespace radu::daemon
