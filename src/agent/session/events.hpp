// The readers of a session's numbered events (appended by append_events,
// agent/session/session.hpp): shared_events_after hands out the retained
// records after a cursor (replay_after copies of their values); an
// EventStream follows a session from a cursor on, taking the records anew
// whenever the session's newest-cursor watch says that something new was
// appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/api_error.hpp"
#include "agent/session/event_log.hpp"
#include "agent/session/manager.hpp"
#include "rt/watch.hpp"

namespace radu::agent {

// Whether events right after `cursor` have left a retained buffer whose
// oldest event is `oldest` (the event after the cursor is older than it).
// Cursors come from outside and may be 2^64 - 1, so nothing is added to one.
constexpr bool cursor_is_gone(std::uint64_t cursor, std::uint64_t oldest) {
  return oldest > cursor && oldest - cursor > 1;
}

// Whether a reader at `cursor` has every event of a session whose next
// sequence number is `next_seq`: its newest event is next_seq - 1 (none
// when next_seq is 1, which every cursor has then).
constexpr bool delivered_all(std::uint64_t cursor, std::uint64_t next_seq) {
  return cursor >= next_seq - 1;
}

// The readable retained records after `cursor` (all of them without one),
// oldest first: shared, so only pointers are copied under the lock.
// gone_error when events after the cursor were already dropped. Takes the
// session lock itself.
ApiResult<std::vector<SharedEvent>> shared_events_after(Session& session,
                                                        std::optional<std::uint64_t> cursor);

// The same as copies of the events' values, read from their texts after
// the lock is given back.
ApiResult<std::vector<SequencedEvent>> replay_after(Session& session,
                                                    std::optional<std::uint64_t> cursor);

// What visit_events_after saw: how many events it visited and whether the
// session has ended with nothing after them left to come.
struct Visited {
  std::size_t count = 0;
  bool ended = false;
};

// Calls `visit` on the readable retained events after `cursor` in place,
// oldest first and at most `limit` of them, under the session lock (so `visit`
// must not take it): for readers that only write the events out and need
// no copies. gone_error as replay_after.
ApiResult<Visited> visit_events_after(Session& session, std::optional<std::uint64_t> cursor,
                                      std::size_t limit,
                                      const std::function<void(const LoggedEvent&)>& visit);

// What a stream yields: an event's shared record, or one error as its last
// item.
using StreamItem = ApiResult<SharedEvent>;

// Follows one session's events from a cursor on. Any number of streams may
// follow the same session. Keeps its session alive while it lives.
class EventStream {
 public:
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next item, waiting for an append when everything retained was
  // yielded; nullopt once the stream has ended: after its error item, or
  // when the session has ended and its last event was yielded. Cancellable
  // while it waits (throws system_error(operation_aborted)).
  boost::asio::awaitable<std::optional<StreamItem>> next();

  // The next item if one is there now, without waiting; nullopt when there
  // is none yet or the stream has ended (ended() tells which).
  std::optional<StreamItem> try_next();

  // Whether the stream yields nothing more.
  bool ended() const { return ended_; }

  // The sequence number of the last event yielded (or the subscription's
  // cursor before that).
  std::optional<std::uint64_t> cursor() const { return cursor_; }

  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  friend ApiResult<EventStream> open_event_stream(std::shared_ptr<Session> session,
                                                  std::optional<std::uint64_t> cursor);
  EventStream(std::shared_ptr<Session> session, rt::Watch<std::uint64_t>::Receiver receiver,
              std::optional<std::uint64_t> cursor);

  // Takes what is there now: an item, or nullopt with ended_ set when the
  // stream is over, or nullopt with ended_ clear when it must wait.
  std::optional<StreamItem> poll();

  std::shared_ptr<Session> session_;
  rt::Watch<std::uint64_t>::Receiver receiver_;
  std::optional<std::uint64_t> cursor_;
  // Taken from the session; those from pending_at_ on are not yielded yet.
  std::vector<SharedEvent> pending_;
  std::size_t pending_at_ = 0;
  bool ended_ = false;
};

// A stream on `session` after `cursor`: gone_error when the cursor is
// older than the retained buffer. The stream counts every publication made
// from here on as unseen.
ApiResult<EventStream> open_event_stream(std::shared_ptr<Session> session,
                                         std::optional<std::uint64_t> cursor);

// The session with `id` in the map (not_found_error when there is none;
// nothing is restored: see lookup_or_restore), then open_event_stream.
ApiResult<EventStream> subscribe_events(SessionManager& manager, const std::string& id,
                                        std::optional<std::uint64_t> cursor);

}  // namespace radu::agent
