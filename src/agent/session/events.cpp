#include "agent/session/events.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace radu::agent {

namespace {

// The "gone" error when events after `cursor` have already left the retained
// buffer; the caller holds the session lock.
std::optional<ApiError> cursor_too_old(const SessionState& state,
                                       std::optional<std::uint64_t> cursor) {
  const auto& retained = state.events.retained();
  if (!cursor || retained.empty()) return std::nullopt;
  const std::uint64_t oldest = retained.front()->seq;
  if (!cursor_is_gone(*cursor, oldest)) return std::nullopt;
  return ApiError::gone("cursor " + std::to_string(*cursor) +
                        " is older than the retained buffer (oldest is " + std::to_string(oldest) +
                        ")");
}

// Where the first readable retained event after `cursor` sits (the count
// of readable ones when there is none); the caller holds the session lock
// and has checked the cursor with cursor_too_old.
std::size_t first_after(const SessionState& state, std::optional<std::uint64_t> cursor) {
  const auto& retained = state.events.retained();
  const std::size_t readable = state.events.readable_count();
  if (readable == 0 || !cursor) return 0;
  const std::uint64_t oldest = retained.front()->seq;
  if (*cursor < oldest) return 0;
  // Sequence numbers in the buffer are consecutive, so the first one after
  // the cursor sits at a known offset (any cursor up to 2^64 - 1: the
  // difference cannot wrap, and one is added only below the count).
  const std::uint64_t offset = *cursor - oldest;
  return offset >= readable ? readable : static_cast<std::size_t>(offset) + 1;
}

}  // namespace

ApiResult<std::vector<SharedEvent>> shared_events_after(Session& session,
                                                        std::optional<std::uint64_t> cursor) {
  std::lock_guard guard(session.lock);
  const auto& retained = session.state.events.retained();
  if (auto gone = cursor_too_old(session.state, cursor)) return std::unexpected(std::move(*gone));
  const auto start = static_cast<std::ptrdiff_t>(first_after(session.state, cursor));
  const auto end = static_cast<std::ptrdiff_t>(session.state.events.readable_count());
  return std::vector<SharedEvent>(retained.begin() + start, retained.begin() + end);
}

ApiResult<std::vector<SequencedEvent>> replay_after(Session& session,
                                                    std::optional<std::uint64_t> cursor) {
  auto shared = shared_events_after(session, cursor);
  if (!shared) return std::unexpected(std::move(shared.error()));
  std::vector<SequencedEvent> copies;
  copies.reserve(shared->size());
  for (const SharedEvent& logged : *shared) copies.emplace_back(logged->seq, logged->value());
  return copies;
}

ApiResult<Visited> visit_events_after(Session& session, std::optional<std::uint64_t> cursor,
                                      std::size_t limit,
                                      const std::function<void(const LoggedEvent&)>& visit) {
  std::lock_guard guard(session.lock);
  const SessionState& state = session.state;
  if (auto gone = cursor_too_old(state, cursor)) return std::unexpected(std::move(*gone));
  Visited visited;
  const std::size_t start = first_after(state, cursor);
  const auto& retained = state.events.retained();
  const std::size_t end = start + std::min(limit, state.events.readable_count() - start);
  for (std::size_t at = start; at < end; ++at) visit(*retained[at]);
  visited.count = end - start;
  const std::uint64_t last = visited.count > 0 ? retained[end - 1]->seq : cursor.value_or(0);
  visited.ended = state.events.ended() && delivered_all(last, state.events.next_seq());
  return visited;
}

EventStream::EventStream(std::shared_ptr<Session> session,
                         rt::Watch<std::uint64_t>::Receiver receiver,
                         std::optional<std::uint64_t> cursor)
    : session_(std::move(session)), receiver_(std::move(receiver)), cursor_(cursor) {}

std::optional<StreamItem> EventStream::poll() {
  if (ended_) return std::nullopt;
  if (pending_at_ == pending_.size()) {
    auto taken = shared_events_after(*session_, cursor_);
    if (!taken) {
      ended_ = true;
      return StreamItem(std::unexpected(std::move(taken.error())));
    }
    pending_ = std::move(*taken);
    pending_at_ = 0;
  }
  if (pending_at_ < pending_.size()) {
    // Moved out, so the stream holds no record it has yielded.
    SharedEvent item = std::move(pending_[pending_at_++]);
    cursor_ = item->seq;
    return StreamItem(std::move(item));
  }
  bool over = false;
  {
    std::lock_guard guard(session_->lock);
    const EventLog& log = session_->state.events;
    over = log.ended() && delivered_all(cursor_.value_or(0), log.next_seq());
  }
  if (over) ended_ = true;
  return std::nullopt;
}

std::optional<StreamItem> EventStream::try_next() { return poll(); }

boost::asio::awaitable<std::optional<StreamItem>> EventStream::next() {
  for (;;) {
    if (auto item = poll()) co_return item;
    if (ended_) co_return std::nullopt;
    // A publication made since the last wait (also one made while this
    // stream was replaying) ends the wait at once.
    if (!co_await receiver_.changed()) {
      ended_ = true;
      co_return std::nullopt;
    }
  }
}

ApiResult<EventStream> open_event_stream(std::shared_ptr<Session> session,
                                         std::optional<std::uint64_t> cursor) {
  {
    // Only the window is checked here (without taking the retained records:
    // the stream takes them as it reads).
    std::lock_guard guard(session->lock);
    if (auto gone = cursor_too_old(session->state, cursor))
      return std::unexpected(std::move(*gone));
  }
  auto receiver = session->newest_cursor.subscribe();
  return EventStream(std::move(session), std::move(receiver), cursor);
}

ApiResult<EventStream> subscribe_events(SessionManager& manager, const std::string& id,
                                        std::optional<std::uint64_t> cursor) {
  auto session = session_lookup(manager, id);
  if (!session) return std::unexpected(session.error());
  return open_event_stream(std::move(*session), cursor);
}

}  // namespace radu::agent
