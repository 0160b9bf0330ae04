/*
 * Ships one piece of a task's log, or its final marker, as an HTTP PUT to a URL built from the
 * upload's capability. ship_request builds the request once, and ship_put_piece sends a fresh copy
 * of it on each attempt. sort_answer turns each result into either a final outcome or a retry.
 * Retries back off exponentially, and once the task has ended they stop when its shipping window
 * closes. Final refusals and an expired window append one line to the task's ship-error file.
 */
#include "daemon/log_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "rt/time.hpp"
#include "task/names.hpp"

namespace radu::daemon {

namespace {

// How one attempt ended.
struct Sorted {
  // Done carries an outcome. Retry leaves outcome at Delivered, which the caller does not read.
  enum class Kind { Done, Retry } kind = Kind::Done;
  UploadOutcome outcome = UploadOutcome::Delivered;
  // For a retry: the status, or absent when no answer came.
  std::optional<unsigned> status;
  std::string error;

  static Sorted done(UploadOutcome outcome) { return {Kind::Done, outcome, std::nullopt, {}}; }
  static Sorted retry(std::optional<unsigned> status, std::string error = {}) {
    return {Kind::Retry, UploadOutcome::Delivered, status, std::move(error)};
  }
};

// A request that could not be built is treated like a transport failure: it is retried with no
// status, and the error text is kept for the message written when the window closes.
Sorted sort_answer(const ShipUpload& upload, const Result<net::Request>& request,
                   const net::HttpResult<net::Response>* answer) {
  if (!request) return Sorted::retry(std::nullopt, request.error().message());
  if (!*answer) return Sorted::retry(std::nullopt, (*answer).error().error.message());
  const unsigned status = (*answer)->status;
  const std::string status_text = std::to_string(status);
  // Only 200 and 201 count as delivered.
  if (status == 200 || status == 201) return Sorted::done(UploadOutcome::Delivered);
  // 401 and 403 halt shipping as a whole; 409 stops only this stream.
  if (status == 401 || status == 403) {
    write_ship_error(
        upload.tasks_dir, upload.id,
        upload.name + ": the door refused the capability (" + status_text + "); shipping stopped");
    return Sorted::done(UploadOutcome::Halted);
  }
  if (status == 409) {
    write_ship_error(upload.tasks_dir, upload.id,
                     upload.name + ": the door holds this seq with different bytes");
    return Sorted::done(UploadOutcome::StreamStopped);
  }
  // 408, 429 and every 5xx answer are retried. Any other status, for example 404 or a 3xx, stops
  // the stream.
  if (status == 408 || status == 429 || status >= 500) return Sorted::retry(status);
  write_ship_error(upload.tasks_dir, upload.id, upload.name + ": the door answered " + status_text);
  return Sorted::done(UploadOutcome::StreamStopped);
}

}  // namespace

net::ClientSettings ship_client_settings() {
  net::ClientSettings settings;
  settings.pool_idle_timeout = std::chrono::seconds(90);
  return settings;
}

// For example, seq 3 goes to `<url>/v1/logs/<stream>/<name>/3`, and the final marker goes to
// `…/final` with a JSON content type. A piece also carries its byte offset in a header.
Result<net::Request> ship_request(const ShipUpload& upload) {
  const std::string last = upload.piece ? std::to_string(upload.piece->seq) : "final";
  net::Request request;
  request.method = "PUT";
  request.url = TRY(net::parse_url(upload.capability.url + "/v1/logs/" + upload.capability.stream +
                                   "/" + upload.name + "/" + last));
  std::string authorization = "Bearer " + upload.capability.token;
  // A token containing characters not allowed in a header value fails the build and is never sent.
  if (!text::is_header_value(authorization))
    return fail("the shipping token cannot travel in a header");
  request.headers.push_back({"Authorization", std::move(authorization)});
  if (upload.piece) {
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    request.headers.push_back({"x-tandor-offset", std::to_string(upload.piece->offset)});
  } else {
    request.headers.push_back({"Content-Type", "application/json"});
  }
  return request;
}

boost::asio::awaitable<UploadOutcome> ship_put_piece(std::shared_ptr<net::HttpClient> client,
                                                     ShipUpload upload) {
  const Result<net::Request> request = ship_request(upload);
  net::RequestLimits limits;
  limits.no_progress = upload.timing.no_progress;
  task::milliseconds pause = upload.timing.first_retry_pause;
  for (;;) {
    // Stays empty when the request failed to build, so sort_answer never dereferences a null
    // answer in that case.
    std::optional<net::HttpResult<net::Response>> answer;
    if (request) {
      net::Request attempt = *request;
      attempt.body = upload.body;  // a fresh copy for each attempt
      answer.emplace(co_await client->send(std::move(attempt), limits));
    }
    Sorted sorted = sort_answer(upload, request, answer ? &*answer : nullptr);
    if (sorted.kind == Sorted::Kind::Done) co_return sorted.outcome;

    // Retryable: after the task's end, only while the window is open.
    if (upload.end_ms) {
      const std::uint64_t now = upload.timing.clock->unix_time_ms();
      const std::uint64_t elapsed = now > *upload.end_ms ? now - *upload.end_ms : 0;
      if (elapsed >= static_cast<std::uint64_t>(upload.timing.window.count())) {
        write_ship_error(upload.tasks_dir, upload.id,
                         sorted.status ? upload.name + ": the door answered " +
                                             std::to_string(*sorted.status) +
                                             " until the shipping window closed"
                                       : upload.name +
                                             ": the door was unreachable until the shipping window "
                                             "closed (" +
                                             sorted.error + ")");
        co_return UploadOutcome::Halted;
      }
    }
    co_await rt::sleep(pause);
    // The pause doubles after each retry up to the cap, for example 1, 2, 4, 8, 8 s with a first
    // pause of 1 s and a cap of 8 s.
    pause = std::min(pause * 2, upload.timing.retry_pause_cap);
  }
}

// Appends one line per message to a file created with mode 0600. If the file cannot be opened, the
// message is dropped without an error.
void write_ship_error(const std::string& tasks_dir, std::string_view id, std::string_view message) {
  const std::string path = task::task_file_path(tasks_dir, id, task::File::ShipError);
  // Without following a final link or waiting on a FIFO that a task planted.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string line(message);
  line += '\n';
  (void)files::write_all(fd.get(), line);
}

}  // namespace radu::daemon
