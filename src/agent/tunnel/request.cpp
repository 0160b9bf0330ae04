#include "agent/tunnel/request.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "agent/session/page.hpp"
#include "agent/tunnel/frames.hpp"
#include "agent/tunnel/pump.hpp"

namespace radu::agent::tunnel {

namespace {

using nlohmann::json;

// An answer's page followed by the end of its frame.
class PageAnswerRest final : public MessageRest {
 public:
  PageAnswerRest(std::shared_ptr<PageText> page, std::string after)
      : page_(std::move(page)), after_(std::move(after)) {}

  std::uint64_t left() const override { return page_->left() + (after_.size() - after_at_); }

  void write(std::string& out, std::size_t limit) override {
    const std::size_t before = out.size();
    page_->write(out, limit);
    const std::size_t rest = std::min(limit - (out.size() - before), after_.size() - after_at_);
    out.append(after_, after_at_, rest);
    after_at_ += rest;
  }

 private:
  std::shared_ptr<PageText> page_;
  std::string after_;
  std::size_t after_at_ = 0;
};

// The "ma.response" frame of `reply`: its text, or for a large page its
// beginning and the rest to write as the connection takes it.
Outbound answer_frame(json id, RouteReply reply) {
  if (!reply.page)
    return Outbound(frame_text(response_frame(std::move(id), reply.status, std::move(reply.body))));
  ResponseFrameSides sides = response_frame_sides(id, reply.status);
  if (reply.page->left() + sides.before.size() + sides.after.size() <= kPagePiece) {
    std::string text = std::move(sides.before);
    text += std::move(*reply.page).whole();
    text += sides.after;
    return Outbound(std::move(text));
  }
  return Outbound(std::move(sides.before),
                  std::make_unique<PageAnswerRest>(std::move(reply.page), std::move(sides.after)));
}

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
  Outbound answer = answer_frame(std::move(fields->id), std::move(reply));
  if (!co_await link->outbound.send(std::move(answer))) co_return;
  if (!pump) co_return;
  if (pump->when_missing && !needs_pump(*link, pump->session)) co_return;
  start_pump(*link, pump->session, std::nullopt);
}

}  // namespace radu::agent::tunnel
