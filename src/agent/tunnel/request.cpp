#include "agent/tunnel/request.hpp"

#include <mutex>
#include <utility>

#include "agent/tunnel/frames.hpp"
#include "agent/tunnel/pump.hpp"

namespace radu::agent::tunnel {

namespace {

using nlohmann::json;

// Whether the session's pump is missing or has finished.
bool needs_pump(TunnelLink& link, const std::string& session) {
  std::lock_guard lock(link.pumps_mutex);
  auto it = link.pumps.find(session);
  return it == link.pumps.end() || it->second.is_finished();
}

}  // namespace

std::optional<PumpStart> pump_after(const RouteMatch& match, const RouteReply& reply) {
  if (!reply.session) return std::nullopt;
  if (reply.session->created) {
    if (!match.plain) return std::nullopt;
    return PumpStart{reply.session->id, false};
  }
  if (reply.status == 404) return std::nullopt;
  return PumpStart{reply.session->id, true};
}

boost::asio::awaitable<void> tunnel_request(std::shared_ptr<TunnelLink> link,
                                            radu::json::OwnedValue frame) {
  // The observer (a test hook) is shown the frame as a value.
  if (const auto& observe = link->observers.request_started)
    observe(frame.value.to_nlohmann(), link);
  std::optional<RequestFields> fields = read_request(frame.value);
  if (!fields) co_return;
  const RouteMatch match = match_route(fields->method, fields->path);
  // The body is a value inside the frame's text, which it takes over.
  RouteBody body;
  if (fields->body) body = RouteBody(radu::json::OwnedValue{std::move(frame.bytes), *fields->body});
  RouteRequest request{match, std::move(body), std::nullopt};
  RouteReply reply = co_await dispatch(link->manager, std::move(request));
  const std::optional<PumpStart> pump = pump_after(match, reply);
  std::string answer =
      frame_text(response_frame(std::move(fields->id), reply.status, std::move(reply.body)));
  if (!co_await link->outbound.send(std::move(answer))) co_return;
  if (!pump) co_return;
  if (pump->when_missing && !needs_pump(*link, pump->session)) co_return;
  start_pump(*link, pump->session, std::nullopt);
}

}  // namespace radu::agent::tunnel
