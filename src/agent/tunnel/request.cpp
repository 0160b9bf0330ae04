#include "agent/tunnel/request.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "agent/route.hpp"
#include "agent/tunnel/frames.hpp"
#include "agent/tunnel/pump.hpp"

namespace radu::agent::tunnel {

namespace {

using nlohmann::json;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether the session's pump is missing or has finished.
bool needs_pump(TunnelLink& link, const std::string& session) {
  std::lock_guard lock(link.pumps_mutex);
  auto it = link.pumps.find(session);
  return it == link.pumps.end() || it->second.is_finished();
}

}  // namespace

std::optional<std::string> created_session_id(std::string_view method, std::string_view path,
                                              std::uint16_t status, const json& body) {
  if (!equals_ignoring_case(method, "post") || status != 201) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path != "/v1/sessions") return std::nullopt;
  if (!body.is_object()) return std::nullopt;
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::string> session_named_by(std::string_view path) {
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos || segments.size() == 3) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.size() < 3 || segments[0] != "v1" || segments[1] != "sessions" ||
      segments[2].empty())
    return std::nullopt;
  return std::string(segments[2]);
}

boost::asio::awaitable<void> tunnel_request(std::shared_ptr<TunnelLink> link, json frame) {
  if (const RequestObserver& observe = link->manager->collaborators().request_started)
    observe(frame, link);
  std::optional<RequestFields> fields = read_request(frame);
  if (!fields) co_return;
  RouteRequest request{fields->body, fields->method, fields->path, std::nullopt};
  RouteReply reply = co_await dispatch(link->manager, std::move(request));
  const std::optional<std::string> created =
      created_session_id(fields->method, fields->path, reply.status, reply.body);
  const std::uint16_t status = reply.status;
  std::string answer =
      frame_text(response_frame(std::move(fields->id), status, std::move(reply.body)));
  if (!co_await link->outbound.send(std::move(answer))) co_return;

  if (created) {
    start_pump(*link, *created, std::nullopt);
    co_return;
  }
  if (status == 404) co_return;
  if (std::optional<std::string> named = session_named_by(fields->path)) {
    if (needs_pump(*link, *named)) start_pump(*link, *named, std::nullopt);
  }
}

}  // namespace radu::agent::tunnel
