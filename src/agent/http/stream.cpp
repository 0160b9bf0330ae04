#include "agent/http/stream.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/route.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rt/cancel.hpp"

namespace radu::agent::http {

namespace {

namespace asio = boost::asio;

// Form decoding of one key or value: "+" is a space, then percent escapes,
// then lossy UTF-8.
std::string form_decode(std::string_view raw) {
  std::string spaced(raw);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return utf8::lossy(text::percent_decode(spaced));
}

class SseFrames final : public BodyStream {
 public:
  explicit SseFrames(EventStream stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<std::optional<Frame>> next() override {
    // EventStream::next() takes nothing out of the buffer while it waits, so
    // a cancelled wait leaves every event for the next call.
    std::optional<StreamItem> item = co_await stream_.next();
    co_return frame_of(std::move(item));
  }

  std::optional<std::optional<Frame>> ready() override {
    std::optional<StreamItem> item = stream_.try_next();
    if (!item && !stream_.ended()) return std::nullopt;
    return frame_of(std::move(item));
  }

 private:
  // The stream yields nothing after its error item, so the body ends there.
  static std::optional<Frame> frame_of(std::optional<StreamItem> item) {
    if (!item) return std::nullopt;
    if (!*item) return owned_frame(error_frame(item->error()));
    // The record's own frame, keeping the record alive while it is held.
    SharedEvent logged = std::move(**item);
    const std::string* text = &logged->frame;
    return Frame(std::move(logged), text);
  }

  EventStream stream_;
};

class KeepAlive final : public BodyStream {
 public:
  KeepAlive(std::unique_ptr<BodyStream> inner, rt::Duration interval)
      : inner_(std::move(inner)), interval_(interval) {}

  boost::asio::awaitable<std::optional<Frame>> next() override {
    if (ended_) co_return std::nullopt;
    if (auto now = inner_->ready()) co_return take(std::move(*now));
    if (hurried_) {
      hurried_ = false;
      co_return keep_alive_frame();
    }
    // The inner wait races the interval's timer, which hurry() also ends.
    // A frame that was already on its way when the timer won is handed
    // back instead of dropped.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, interval_);
    Waiting waiting(*this, timer);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, inner_->next(), asio::deferred), timer.async_wait(asio::deferred));
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, inner_error, frame, timer_error] = co_await std::move(wait);
    if (order[0] == 0) {
      if (inner_error) std::rethrow_exception(inner_error);
      co_return take(std::move(frame));
    }
    // The timer ended first: the interval passed, hurry() was called, or
    // this whole wait is being cancelled from outside.
    if (timer_error && !hurried_) rt::throw_aborted();
    hurried_ = false;
    if (!inner_error && frame) co_return take(std::move(frame));
    co_return keep_alive_frame();
  }

  std::optional<std::optional<Frame>> ready() override {
    if (ended_) return std::optional<Frame>();
    auto now = inner_->ready();
    if (now && !*now) ended_ = true;
    return now;
  }

  void hurry() override {
    hurried_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  // Marks the timer of the wait in progress, for hurry().
  struct Waiting {
    Waiting(KeepAlive& self, asio::steady_timer& timer) : self_(self) { self_.timer_ = &timer; }
    ~Waiting() { self_.timer_ = nullptr; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    KeepAlive& self_;
  };

  std::optional<Frame> take(std::optional<Frame> frame) {
    if (!frame) ended_ = true;
    return frame;
  }

  // One text for every keep-alive.
  static Frame keep_alive_frame() {
    static const Frame frame = owned_frame(std::string(kKeepAliveFrame));
    return frame;
  }

  std::unique_ptr<BodyStream> inner_;
  rt::Duration interval_;
  bool ended_ = false;
  bool hurried_ = false;
  asio::steady_timer* timer_ = nullptr;  // the timer of the wait in progress
};

}  // namespace

std::optional<std::string> decode_stream_id(std::string_view raw) {
  std::string id = text::percent_decode(raw);
  if (!utf8::valid(id)) return std::nullopt;
  return id;
}

std::expected<StreamQuery, std::string> parse_stream_query(std::string_view query) {
  StreamQuery parsed;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) != "after") continue;
    if (parsed.after)
      return std::unexpected(
          std::string("Failed to deserialize query string: duplicate field `after`"));
    parsed.after = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return parsed;
}

ApiResult<std::optional<std::uint64_t>> stream_cursor(
    const StreamQuery& query, std::optional<std::string_view> last_event_id) {
  if (query.after) return parse_after_cursor("after=" + *query.after, last_event_id);
  return parse_after_cursor("", last_event_id);
}

std::string error_frame(const ApiError& error) {
  std::string frame = "event: error\ndata: ";
  frame += json::dump(error_body(error.type(), error.message));
  frame += "\n\n";
  return frame;
}

std::unique_ptr<BodyStream> sse_event_frames(EventStream stream) {
  return std::make_unique<SseFrames>(std::move(stream));
}

std::unique_ptr<BodyStream> with_keep_alive(std::unique_ptr<BodyStream> inner,
                                            rt::Duration interval) {
  return std::make_unique<KeepAlive>(std::move(inner), interval);
}

boost::asio::awaitable<Response> events_stream_handler(const EndpointState& state,
                                                       std::string_view raw_id,
                                                       std::string_view query,
                                                       const Fields& fields) {
  std::optional<std::string> id = decode_stream_id(raw_id);
  if (!id) co_return text_response(400, "Invalid URL: Invalid UTF-8 in `id`");
  auto parsed = parse_stream_query(query);
  if (!parsed) co_return text_response(400, std::move(parsed.error()));
  auto cursor = stream_cursor(*parsed, last_event_id(fields));
  if (!cursor) co_return api_error_response(std::move(cursor.error()));
  // What the answer needs of `state` is taken before the lookup waits.
  const rt::Duration keep_alive = state.timing.keep_alive;
  auto session = co_await lookup_or_restore(state.manager, *id);
  if (!session) co_return api_error_response(std::move(session.error()));
  auto stream = open_event_stream(std::move(*session), *cursor);
  if (!stream) co_return api_error_response(std::move(stream.error()));
  Response response;
  response.status = 200;
  response.fields.emplace_back("content-type", "text/event-stream");
  response.fields.emplace_back("cache-control", "no-cache");
  response.stream = with_keep_alive(sse_event_frames(std::move(*stream)), keep_alive);
  co_return response;
}

}  // namespace radu::agent::http
