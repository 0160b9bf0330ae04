// One upload of the log shipping to the door: a numbered piece of a stream
// ("output" or a declared file), or the final marker that closes a stream.
// The request is built from the task's checked capability, sent over the
// shipping client, and the door's answer is sorted into delivered, stream
// stopped or halted. What may pass later (408, 429, 5xx, no answer) is tried
// again with doubling pauses: without limit while the task runs, and after
// its end until the shipping window has closed. Every failure given up on is
// appended as one line to the task's <id>.ship-error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "task/ship.hpp"
#include "task/timing.hpp"

namespace radu::daemon {

enum class UploadOutcome {
  Delivered,
  StreamStopped,  // the stream gets nothing more from this worker
  Halted,         // all shipping of the task ends
};

// Where a piece belongs in its stream.
struct PiecePlace {
  std::uint64_t seq = 0;     // pieces are numbered from 0 per stream
  std::uint64_t offset = 0;  // of the piece's first byte in the source
};

struct ShipUpload {
  task::RawShipConfig capability;  // checked: url without trailing "/"
  task::ShipTiming timing;
  std::string tasks_dir;
  std::string id;
  std::string name;  // the stream name
  // A piece; absent: the stream's final marker.
  std::optional<PiecePlace> piece;
  std::string body;
  // The task's end (ms since the epoch) once the worker knows it.
  std::optional<std::uint64_t> end_ms;
};

// The settings of the shipping client: idle connections kept 90 s, the
// environment's proxy variables, no time-out of its own.
net::ClientSettings ship_client_settings();

// The request of an upload, the same on every attempt: PUT to
// <url>/v1/logs/<stream>/<name>/<seq or "final">, "Bearer <token>", the
// content type, and x-tandor-offset for a piece. Fails when the URL cannot
// be built or the token cannot travel as a header value.
Result<net::Request> ship_request(const ShipUpload& upload);

// Sends the upload until it is delivered or given up on. Never fails in any
// other way.
boost::asio::awaitable<UploadOutcome> ship_put_piece(std::shared_ptr<net::HttpClient> client,
                                                     ShipUpload upload);

// Appends `message` and "\n" to <id>.ship-error (created with mode 0600),
// never flushed; a failure is silently dropped.
void write_ship_error(const std::string& tasks_dir, std::string_view id, std::string_view message);

}  // namespace radu::daemon
