/*
 * Serves the fake door's chunk and task-log API from an in-memory State that the FakeHttpServer's
 * handler shares. Each request reaches State::answer on the server's thread. That method takes the
 * next scripted reply, or else the hook's reply, or else the normal service: serve for chunks and
 * serve_log for log pieces. One mutex in State guards the chunk map, the script, the hook, the
 * recorded uploads and the held pieces, so the test thread's accessors and the server thread see
 * one store. The token is fixed at construction and read without the lock.
 */
#include "fakes/fake_door.hpp"

#include <deque>
#include <map>
#include <tuple>
#include <mutex>
#include <utility>

#include "base/text.hpp"

namespace radu::fakes {

namespace {

constexpr std::string_view kChunksPrefix = "/v1/chunks/";
constexpr std::string_view kLogsPrefix = "/v1/logs/";

// "<instance>/<task>/<name>/<seq or final>": four non-empty segments.
std::optional<std::vector<std::string>> log_segments(std::string_view rest) {
  std::vector<std::string> parts;
  // Splits at each slash and fails at the first empty segment, so a leading, trailing or doubled
  // slash is refused; e.g. "i/t/out/3" gives {"i","t","out","3"}, while "i/t/out/3/" fails on its
  // empty last part.
  for (;;) {
    const std::size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (parts.back().empty()) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Three or five segments also fail here, which serve_log answers 404.
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

// At most 19 digits, so that any such text fits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  const auto value = text::parse_decimal(text);
  // Any 19-digit decimal stays below 10^19, under the uint64 maximum of about 1.8·10^19; a longer
  // text, leading zeros included, is refused.
  if (!value || text.size() > 19) return std::nullopt;
  return *value;
}

bool is_chunk_name(std::string_view name) {
  // Exactly 64 characters from 0-9 and a-f; uppercase hex fails, so such a path is answered 404.
  if (name.size() != 64) return false;
  for (const char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Reply json_reply(unsigned status, std::string body) {
  Reply reply = Reply::answer(status, std::move(body));
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

Reply error_reply(unsigned status, std::string_view message) {
  return json_reply(status, "{\"error\":\"" + std::string(message) + "\"}");
}

}  // namespace

// Held by a shared_ptr that the server's handler also captures, so the handler's State stays valid
// as long as the server can call it.
struct FakeDoor::State {
  explicit State(std::string token) : token(std::move(token)) {}
  const std::string token;

  // Guards every field below; mutable so that the const accessors can lock it.
  mutable std::mutex mutex;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> chunks;
  std::deque<Reply> script;
  Hook hook;
  std::vector<LogUpload> log_uploads;
  // Held pieces by stream, name and seq.
  std::map<std::tuple<std::string, std::string, std::uint64_t>, std::string> log_pieces;

  // The checks run in order: path shape 404, method 405, token 401, seq 404. An upload is recorded
  // only when it passes all of them, so a 401 or a malformed seq leaves log_uploads untouched.
  Reply serve_log(const ReceivedRequest& request, std::string_view rest) {
    const auto parts = log_segments(rest);
    if (!parts) return error_reply(404, "not found");
    if (request.method != "PUT") {
      Reply reply = error_reply(405, "method not allowed");
      reply.headers.emplace_back("Allow", "PUT");
      return reply;
    }
    if (request.header("Authorization") != "Bearer " + token)
      return error_reply(401, "unauthorized");
    LogUpload upload;
    upload.stream = (*parts)[0] + "/" + (*parts)[1];
    upload.name = (*parts)[2];
    upload.offset = request.header("x-tandor-offset");
    upload.content_type = request.header("Content-Type");
    upload.body = request.body;
    // A last segment other than "final" must parse as a seq; "final" gives an upload with no seq,
    // which is recorded but never held.
    if ((*parts)[3] != "final") {
      upload.seq = decimal((*parts)[3]);
      if (!upload.seq) return error_reply(404, "not found");
    }
    std::lock_guard lock(mutex);
    upload.status = 200;
    // The first upload of a seq holds its bytes. A repeat with equal bytes is answered 200, and
    // one with other bytes is answered 409. Neither replaces the held piece.
    if (upload.seq) {
      const auto key = std::tuple(upload.stream, upload.name, *upload.seq);
      const auto held = log_pieces.find(key);
      if (held == log_pieces.end()) log_pieces.emplace(key, request.body);
      else if (held->second != request.body) upload.status = 409;
    }
    // Copied out because upload is moved into the record on the next line.
    const unsigned status = upload.status;
    log_uploads.push_back(std::move(upload));
    return status == 200 ? json_reply(200, "{}") : error_reply(409, "seq held with other bytes");
  }

  // The normal service for one request.
  Reply serve(const ReceivedRequest& request) {
    std::string_view path = request.target;
    // Everything from the first '?' on is dropped, so "/v1/chunks/<name>?x=1" matches as
    // "/v1/chunks/<name>".
    path = path.substr(0, path.find('?'));
    if (path.starts_with(kLogsPrefix)) return serve_log(request, path.substr(kLogsPrefix.size()));
    if (!path.starts_with(kChunksPrefix) || !is_chunk_name(path.substr(kChunksPrefix.size())))
      return error_reply(404, "not found");
    const std::string_view name = path.substr(kChunksPrefix.size());
    if (request.method != "PUT" && request.method != "GET") {
      Reply reply = error_reply(405, "method not allowed");
      reply.headers.emplace_back("Allow", "GET, PUT");
      return reply;
    }
    if (request.header("Authorization") != "Bearer " + token)
      return error_reply(401, "unauthorized");

    std::lock_guard lock(mutex);
    if (request.method == "PUT") {
      // A PUT replaces any bytes already stored under the name.
      chunks.insert_or_assign(std::string(name), request.body);
      return json_reply(200, "{\"stored\":true}");
    }
    const auto found = chunks.find(name);
    if (found == chunks.end()) return error_reply(404, "no such chunk");
    Reply reply = Reply::answer(200, found->second);
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    return reply;
  }

  // Script, then hook, then normal service; see the header.
  Reply answer(const ReceivedRequest& request) {
    std::optional<Reply> chosen;
    Hook current_hook;
    {
      // A scripted reply is consumed here, and the hook is copied only when the script is empty,
      // both under one lock, so a set_hook during this request does not change it.
      std::lock_guard lock(mutex);
      if (!script.empty()) {
        chosen = std::move(script.front());
        script.pop_front();
      } else {
        current_hook = hook;
      }
    }
    // The hook runs without the lock: it may call back into the door.
    if (!chosen && current_hook) chosen = current_hook(request);
    if (!chosen) return serve(request);
    // An empty ShortBody reply is filled from the normal service, which also takes effect, so a
    // PUT stores its chunk before the server cuts the answer; action, delay and close stay as
    // scripted.
    if (chosen->action == Reply::Action::ShortBody && chosen->body.empty()) {
      Reply normal = serve(request);
      chosen->status = normal.status;
      chosen->headers = std::move(normal.headers);
      chosen->body = std::move(normal.body);
    }
    return std::move(*chosen);
  }
};

FakeDoor::FakeDoor() : FakeDoor(Options{}) {}

// The handler captures a copy of state_, and server_ is declared after state_, so the server and
// its thread are stopped before this object's reference to State goes.
FakeDoor::FakeDoor(Options options)
    : state_(std::make_shared<State>(std::move(options.token))),
      server_([state = state_](const ReceivedRequest& request) { return state->answer(request); },
              FakeHttpServer::Options{.tls = options.tls}) {}

FakeDoor::~FakeDoor() = default;

std::string FakeDoor::origin() const { return server_.origin(); }
std::uint16_t FakeDoor::port() const { return server_.port(); }
// token is const and set once, so it is read without the lock.
const std::string& FakeDoor::token() const { return state_->token; }

void FakeDoor::put_chunk(std::string name, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->chunks.insert_or_assign(std::move(name), std::move(bytes));
}

std::optional<std::string> FakeDoor::chunk(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->chunks.find(name);
  if (found == state_->chunks.end()) return std::nullopt;
  return found->second;
}

std::size_t FakeDoor::chunk_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->chunks.size();
}

std::vector<FakeDoor::LogUpload> FakeDoor::log_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->log_uploads;
}

std::size_t FakeDoor::log_upload_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->log_uploads.size();
}

std::string FakeDoor::log_bytes(std::string_view stream, std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  std::string bytes;
  // Joins pieces from seq 0 upward and stops at the first missing seq; with pieces 0, 1 and 3 held
  // it returns the bytes of 0 then 1.
  for (std::uint64_t seq = 0;; ++seq) {
    const auto held =
        state_->log_pieces.find(std::tuple(std::string(stream), std::string(name), seq));
    if (held == state_->log_pieces.end()) return bytes;
    bytes += held->second;
  }
}

std::size_t FakeDoor::log_piece_count(std::string_view stream, std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  // Counts held pieces past any gap too: with 0, 1 and 3 held it gives 3 where log_bytes stops
  // after 1.
  for (const auto& [key, bytes] : state_->log_pieces)
    if (std::get<0>(key) == stream && std::get<1>(key) == name) ++count;
  return count;
}

void FakeDoor::hold_log_piece(std::string_view stream, std::string_view name, std::uint64_t seq,
                              std::string bytes) {
  std::lock_guard lock(state_->mutex);
  // Overwrites a piece already held at that seq; a later upload of the seq with other bytes is
  // then answered 409.
  state_->log_pieces.insert_or_assign(std::tuple(std::string(stream), std::string(name), seq),
                                      std::move(bytes));
}

void FakeDoor::push_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void FakeDoor::push_replies(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  // All replies go in under one lock, so a request arriving meanwhile sees none or all of them.
  for (auto& reply : replies) state_->script.push_back(std::move(reply));
}

std::size_t FakeDoor::pending_replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->script.size();
}

void FakeDoor::set_hook(Hook hook) {
  std::lock_guard lock(state_->mutex);
  state_->hook = std::move(hook);
}

// Calls serve directly, skipping script and hook; a hook can call it because answer has released
// the mutex before running the hook.
Reply FakeDoor::normal_reply(const ReceivedRequest& request) { return state_->serve(request); }

std::vector<ReceivedRequest> FakeDoor::received() const { return server_.received(); }

std::size_t FakeDoor::connections() const { return server_.connections(); }

}  // namespace radu::fakes
