#include "fakes/fake_door.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace radu::fakes {

namespace {

constexpr std::string_view kChunksPrefix = "/v1/chunks/";

bool is_chunk_name(std::string_view name) {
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

struct FakeDoor::State {
  explicit State(std::string token) : token(std::move(token)) {}
  const std::string token;

  mutable std::mutex mutex;
  std::map<std::string, std::string, std::less<>> chunks;
  std::deque<Reply> script;
  Hook hook;

  // The normal service for one request.
  Reply serve(const ReceivedRequest& request) {
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    // Task-log uploads (PUT /v1/logs/…) are to be routed here, beside the
    // chunks; until then they are answered 404 below like any unknown path.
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

FakeDoor::FakeDoor(Options options)
    : state_(std::make_shared<State>(std::move(options.token))),
      server_([state = state_](const ReceivedRequest& request) { return state->answer(request); },
              FakeHttpServer::Options{.tls = options.tls}) {}

FakeDoor::~FakeDoor() = default;

std::string FakeDoor::origin() const { return server_.origin(); }
std::uint16_t FakeDoor::port() const { return server_.port(); }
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

void FakeDoor::push_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

void FakeDoor::push_replies(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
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

Reply FakeDoor::normal_reply(const ReceivedRequest& request) { return state_->serve(request); }

std::vector<ReceivedRequest> FakeDoor::received() const { return server_.received(); }

std::size_t FakeDoor::connections() const { return server_.connections(); }

}  // namespace radu::fakes
