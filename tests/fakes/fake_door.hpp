// A fake sync door on loopback: the door's chunk API served by a
// FakeHttpServer (plain or TLS), with an in-memory chunk store, a token, and
// per-request scripting for the faults a test wants the client to meet.
//
// Normal service:
//
//   PUT /v1/chunks/<name>   stores the body under <name>; 200 {"stored":true}
//   GET /v1/chunks/<name>   200 with the stored bytes, or 404
//
// <name> is 64 lowercase hexadecimal digits (the SHA-256 of the bytes; the
// fake stores what it is given without checking that). Both need the header
// "Authorization: Bearer <token>": a wrong or missing token is answered 401.
// Another method on a chunk path is answered 405, and every other path 404.
// A query string after the path is ignored.
//
// Task-log uploads, with the same token:
//
//   PUT /v1/logs/<instance>/<task>/<name>/<seq>    one piece of a stream; 200,
//       or 409 when that seq is held with other bytes (the same bytes again
//       are answered 200)
//   PUT /v1/logs/<instance>/<task>/<name>/final    the stream's final marker; 200
//
// Every log upload that reaches the normal service with the right token is
// recorded (log_uploads()), a refused one included; the held pieces give each
// stream's bytes (log_bytes()).
//
// Each request is answered by the first of:
//   1. the next reply of the script (push_reply / push_replies), in order,
//      whatever the request;
//   2. the hook, when it gives a reply;
//   3. the normal service.
// A scripted or hooked reply replaces the normal service: nothing is stored
// or looked up, except that a reply with the action ShortBody and an empty
// body is first filled with the normal service's status, headers and body
// (so `Reply::with(Reply::Action::ShortBody)` cuts a stored chunk short on a
// GET; on a PUT the chunk is then stored before the answer breaks off). Delay,
// Hang, Reset and ShortBody are the Reply's own actions. Every request,
// scripted or not, is recorded in `received()`.
//
// The hook runs on the server's thread and may call the door's methods,
// `normal_reply` included, e.g. to delay a normal answer:
//
//   door.set_hook([&door](const ReceivedRequest& r) -> std::optional<Reply> {
//     Reply reply = door.normal_reply(r);
//     reply.delay = std::chrono::milliseconds(300);
//     return reply;
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http.hpp"

namespace radu::fakes {

class FakeDoor {
 public:
  struct Options {
    bool tls = false;  // HTTPS with TestCa's server certificate
    std::string token = "fake-door-token";
  };
  using Hook = std::function<std::optional<Reply>(const ReceivedRequest&)>;

  FakeDoor();
  explicit FakeDoor(Options options);
  ~FakeDoor();
  FakeDoor(const FakeDoor&) = delete;
  FakeDoor& operator=(const FakeDoor&) = delete;

  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string origin() const;
  std::uint16_t port() const;
  // The token the door accepts after "Bearer ".
  const std::string& token() const;

  // The chunk store, as the door sees it.
  void put_chunk(std::string name, std::string bytes);
  std::optional<std::string> chunk(std::string_view name) const;
  std::size_t chunk_count() const;

  // One log upload as the normal service saw it.
  struct LogUpload {
    std::string stream;  // "<instance>/<task>"
    std::string name;
    std::optional<std::uint64_t> seq;   // absent: the final marker
    std::optional<std::string> offset;  // x-tandor-offset as sent
    std::optional<std::string> content_type;
    std::string body;
    unsigned status = 0;  // what the door answered
  };
  std::vector<LogUpload> log_uploads() const;
  // How many log uploads are recorded: cheap to poll, unlike log_uploads().
  std::size_t log_upload_count() const;
  // The held pieces of a stream from seq 0 on, joined, up to the first
  // missing seq.
  std::string log_bytes(std::string_view stream, std::string_view name) const;
  // How many pieces of the stream are held.
  std::size_t log_piece_count(std::string_view stream, std::string_view name) const;
  // Holds a piece as an earlier upload would have left it, without
  // recording an upload: a test's starting point.
  void hold_log_piece(std::string_view stream, std::string_view name, std::uint64_t seq,
                      std::string bytes);

  // Scripted replies, used by the next requests in order before anything
  // else answers them.
  void push_reply(Reply reply);
  void push_replies(std::vector<Reply> replies);
  std::size_t pending_replies() const;  // scripted replies not used yet

  // Asked for each request the script leaves unanswered; a nullopt leaves
  // it to the normal service. An empty hook removes the hook.
  void set_hook(Hook hook);

  // The normal service's answer to `request`, with its effect (a PUT
  // stores its chunk).
  Reply normal_reply(const ReceivedRequest& request);

  // Every request received so far, in order, scripted ones included.
  std::vector<ReceivedRequest> received() const;
  std::size_t connections() const;  // accepted so far

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpServer server_;  // after state_: stopped before the store goes
};

}  // namespace radu::fakes
