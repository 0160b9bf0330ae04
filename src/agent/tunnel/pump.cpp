// A pump takes its happenings in a fixed order on every pass: what the live
// channel holds, then a due flush of the pending delta, then the events that
// are ready, all without waiting. Only when none of them has anything does
// it wait, and then for one wake-up: a live pair, a new publication of the
// session's newest cursor, or the flush instant. The live receive is the
// only receive in that wait, and it stores what it took in the pump before
// it completes, so losing the race to another wake-up drops nothing; the
// other two take nothing. After a wake-up the next pass looks at everything
// again in the fixed order. Every pass first yields the scheduler thread:
// each of its steps may complete without waiting, and no pump may keep the
// thread (and so every other task, signal and timer) to itself.
//
// The events that are ready come from the pump's copy: when it has sent
// everything it copied, it copies every event the session retains after
// that, written once as frame items under the session lock, and cuts the
// copy into frames of up to a hundred as the queue takes them. So a pump
// that waits for room while the buffer moves on still delivers all it
// copied; only the events that left the buffer before the next copy are
// lost, and the batch after them says so.
#include "agent/tunnel/pump.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/session/event_shapes.hpp"
#include "agent/session/event_log.hpp"
#include "agent/session/events.hpp"
#include "agent/tunnel/frames.hpp"
#include "base/log.hpp"
#include "rt/broadcast.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "rt/yield.hpp"

namespace radu::agent::tunnel {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using LiveReceiver = rt::Broadcast<LiveText>::Receiver;
using LiveItem = rt::Broadcast<LiveText>::Item;
using WakeReceiver = rt::Watch<std::uint64_t>::Receiver;

// Some(5) or None, as the log writes an optional cursor.
std::string optional_form(std::optional<std::uint64_t> cursor) {
  return cursor ? "Some(" + std::to_string(*cursor) + ")" : "None";
}

// ---- The wake-ups -----------------------------------------------------------------

// Takes the next live item into `slot`; it is there even when the wait that
// this belongs to has already been decided by another wake-up.
// Without a receiver there is no live text: this never wakes.
asio::awaitable<void> receive_live_into(LiveReceiver* receiver, std::optional<LiveItem>& slot) {
  if (receiver == nullptr) {
    co_await rt::sleep_until(Clock::time_point::max());
    co_return;
  }
  LiveItem item = co_await receiver->receive();
  slot.emplace(std::move(item));
}

// A publication of the newest cursor not seen yet. The stream being read
// keeps its session and so this watch alive; should it go all the same,
// this never wakes again.
//
// Written as plain statements on purpose (here and in receive_live_into):
// g++ 12 miscompiles a coroutine whose body is `if (!co_await a) co_await
// b;`, whose first resumption then jumps to an unreachable state (ud2).
asio::awaitable<void> cursor_published(WakeReceiver& wake) {
  const bool published = co_await wake.changed();
  if (published) co_return;
  co_await rt::sleep_until(Clock::time_point::max());
}

// ---- One pump ---------------------------------------------------------------------

enum class BatchEnd { None, Gone, End };

// What taking a copy of the retained events found.
enum class Copied { Some, Nothing, Ended, Gone };

// The events ready now, written as one "ma.events" frame.
struct Batch {
  std::string frame;
  std::size_t count = 0;
  std::uint64_t last = 0;      // the cursor of the last event
  bool holds_pending = false;  // the complete message of the pending delta is among them
  BatchEnd end = BatchEnd::None;
};

// What ends the reading of one event stream.
enum class StreamEnd { Stop, Resubscribe };

class Pump {
 public:
  Pump(std::shared_ptr<SessionManager> manager, rt::ChannelSender<Outbound> outbound,
       std::string session_id, std::optional<std::uint64_t> cursor)
      : manager_(std::move(manager)),
        outbound_(std::move(outbound)),
        id_(std::move(session_id)),
        cursor_(cursor) {}

  asio::awaitable<void> run() {
    // The live channel first, so that no text streaming in from here on is
    // missed; a session that cannot be found has no live text.
    if (auto found = session_lookup(*manager_, id_)) live_.emplace((*found)->live.subscribe());
    for (;;) {
      std::shared_ptr<Session> session = session_in_window();
      if (!session) co_return;
      if (co_await follow(session) == StreamEnd::Stop) co_return;
    }
  }

 private:
  void warn(const std::string& message) const {
    log::warn(log::target::agent_tunnel, message, {{"session", id_}});
  }

  // The session, its window checked and the cursor moved into it; null
  // (after the warning) when the session cannot be found.
  std::shared_ptr<Session> session_in_window() {
    auto found = session_lookup(*manager_, id_);
    if (!found) {
      warn("pump stops: " + found.error().message);
      return nullptr;
    }
    std::optional<std::uint64_t> oldest;
    {
      Session& session = **found;
      std::lock_guard guard(session.lock);
      const auto& retained = session.state.events.retained();
      if (!retained.empty()) oldest = retained.front()->seq;
    }
    std::optional<std::uint64_t> moved = cursor_;
    if (oldest) {
      if (cursor_ && cursor_is_gone(*cursor_, *oldest)) moved = *oldest - 1;
      else if (!cursor_ && *oldest > 1) moved = *oldest - 1;
    }
    if (moved != cursor_) {
      warn("cursor " + optional_form(cursor_) + " is gone; resuming from " + optional_form(moved));
      cursor_ = moved;
      events_lost_ = true;
    }
    // Everything copied was sent: the next copy starts at the cursor.
    copy_.clear();
    messages_.clear();
    copied_to_ = cursor_;
    return std::move(*found);
  }

  // Reads the session's events (and the live channel beside it) until they
  // end or the cursor falls out of the retained window.
  asio::awaitable<StreamEnd> follow(const std::shared_ptr<Session>& session) {
    using namespace asio::experimental::awaitable_operators;
    WakeReceiver wake = session->newest_cursor.subscribe();
    for (;;) {
      co_await rt::yield_now();
      // 1. Live.
      if (!live_item_ && live_) live_item_ = live_->try_receive();
      if (live_item_) {
        LiveItem item = std::move(*live_item_);
        live_item_.reset();
        if (!co_await on_live(std::move(item))) co_return StreamEnd::Stop;
        continue;
      }
      // 2. The flush timer.
      if (pending_ && Clock::now() >= pending_->started + kDeltaFlushDelay) {
        if (auto event = flush_message_delta(pending_, Clock::now()))
          if (!co_await send_live(std::move(*event))) co_return StreamEnd::Stop;
        continue;
      }
      // 3. Events.
      Batch batch = take_batch(*session);
      if (batch.count > 0 || batch.end != BatchEnd::None) {
        if (batch.count > 0) {
          const bool sent = co_await send_batch(batch);
          if (!sent) co_return StreamEnd::Stop;
        }
        switch (batch.end) {
          case BatchEnd::None: continue;
          case BatchEnd::Gone: co_return StreamEnd::Resubscribe;
          case BatchEnd::End: co_return StreamEnd::Stop;
        }
      }
      // 4. One wake-up.
      const Clock::time_point flush_at =
          pending_ ? pending_->started + kDeltaFlushDelay : Clock::time_point::max();
      // Each operand is a named awaitable moved into its operator, as
      // elsewhere in this code base, rather than a temporary made inside the
      // co_await expression.
      auto live_wait = receive_live_into(live_ ? &*live_ : nullptr, live_item_);
      auto cursor_wait = cursor_published(wake);
      auto flush_wait = rt::sleep_until(flush_at);
      auto live_or_cursor = std::move(live_wait) || std::move(cursor_wait);
      auto any = std::move(live_or_cursor) || std::move(flush_wait);
      // An abort reaching every wake-up fails them all; the task handle
      // takes the failure for the one cancellation it is.
      co_await std::move(any);
    }
  }

  // What is ready now, up to a batch, as one frame: the rest of the copy,
  // and once that is used up a new copy of what the session retains after
  // it. The batch ends early, with its outcome noted, when the session has
  // ended and everything was copied, or when events after the copy have
  // left the session's window.
  Batch take_batch(Session& session) {
    Batch batch;
    EventsFrameText text;
    while (text.count() < kPumpBatchLimit) {
      if (copy_.empty()) {
        const Copied copied = copy_after(session);
        if (copied == Copied::Gone) batch.end = BatchEnd::Gone;
        if (copied == Copied::Ended) batch.end = BatchEnd::End;
        if (copied != Copied::Some) break;
      }
      const std::uint64_t first = copy_.front_cursor();
      const std::uint64_t last = *copy_.take_into(text, kPumpBatchLimit - text.count());
      if (takes_pending_message(first, last)) batch.holds_pending = true;
      batch.last = last;
    }
    batch.count = text.count();
    if (batch.count > 0) batch.frame = std::move(text).finish(id_, events_lost_);
    return batch;
  }

  // Copies every event the session retains after the last one copied, as
  // frame items made from the text each record holds, and notes the
  // complete agent messages among them.
  Copied copy_after(Session& session) {
    auto visited = visit_events_after(session, copied_to_, std::numeric_limits<std::size_t>::max(),
                                      [&](const LoggedEvent& item) {
                                        copy_.add(item.seq, item.json_text());
                                        if (auto id = complete_message_id(item))
                                          messages_.emplace_back(item.seq, std::move(*id));
                                        copied_to_ = item.seq;
                                      });
    if (!visited) return Copied::Gone;
    if (visited->count > 0) return Copied::Some;
    return visited->ended ? Copied::Ended : Copied::Nothing;
  }

  // Whether the events first..last, taken from the copy, hold the complete
  // message of the pending delta; forgets the messages among them.
  bool takes_pending_message(std::uint64_t first, std::uint64_t last) {
    bool holds = false;
    while (!messages_.empty() && messages_.front().first <= last) {
      if (pending_ && messages_.front().first >= first &&
          messages_.front().second == pending_->message_id)
        holds = true;
      messages_.pop_front();
    }
    return holds;
  }

  // False once the connection has dropped the queue's receiving side.
  asio::awaitable<bool> send_live(json event) {
    co_return co_await outbound_.send(frame_text(live_frame(id_, std::move(event))));
  }

  asio::awaitable<bool> on_live(LiveItem item) {
    if (auto* text = std::get_if<LiveText>(&item)) {
      if (skipped_id_ && text->message_id == *skipped_id_) co_return true;
      streaming_id_ = text->message_id;
      const Clock::time_point now = Clock::now();
      std::vector<json> out;
      if (!pending_) {
        pending_ = PendingDelta{text->message_id, std::move(text->text), now};
      } else if (pending_->message_id == text->message_id) {
        pending_->text += text->text;
      } else {
        out.push_back(message_delta_event(pending_->message_id, pending_->text));
        pending_ = PendingDelta{text->message_id, std::move(text->text), now};
      }
      if (auto flushed = flush_message_delta(pending_, now)) out.push_back(std::move(*flushed));
      for (json& event : out)
        if (!co_await send_live(std::move(event))) co_return false;
    } else if (std::holds_alternative<rt::Lagged>(item)) {
      // The rest of this message reaches the platform only as its complete
      // agent.message event.
      pending_.reset();
      skipped_id_ = std::move(streaming_id_);
      streaming_id_.reset();
    } else {
      live_.reset();
    }
    co_return true;
  }

  // The message id of a complete agent.message event; nullopt for any other.
  static std::optional<std::string> complete_message_id(const LoggedEvent& event) {
    if (!event.has_text_field("type", kAgentMessage)) return std::nullopt;
    return event.text_field("message_id");
  }

  asio::awaitable<bool> send_batch(Batch& batch) {
    if (pending_) {
      PendingDelta delta = std::move(*pending_);
      pending_.reset();
      // A delta whose complete message is in the batch is stale: dropped.
      if (!batch.holds_pending) {
        const bool sent = co_await send_live(message_delta_event(delta.message_id, delta.text));
        if (!sent) co_return false;
      }
    }
    cursor_ = batch.last;
    if (!co_await outbound_.send(std::move(batch.frame))) co_return false;
    events_lost_ = false;
    co_return true;
  }

  const std::shared_ptr<SessionManager> manager_;
  rt::ChannelSender<Outbound> outbound_;
  const std::string id_;
  std::optional<std::uint64_t> cursor_;
  bool events_lost_ = false;
  // Copied from the session's buffer, not sent yet; the cursor of the last
  // event copied (the cursor when nothing was); the complete agent messages
  // among the copied events as (sequence number, message id).
  EventItems copy_;
  std::optional<std::uint64_t> copied_to_;
  std::deque<std::pair<std::uint64_t, std::string>> messages_;
  std::optional<LiveReceiver> live_;
  std::optional<LiveItem> live_item_;  // taken from the live channel, not handled yet
  std::optional<PendingDelta> pending_;
  std::optional<std::string> streaming_id_;
  std::optional<std::string> skipped_id_;
};

}  // namespace

std::optional<json> flush_message_delta(std::optional<PendingDelta>& pending,
                                        std::chrono::steady_clock::time_point now) {
  if (!pending) return std::nullopt;
  if (pending->text.size() < kDeltaFlushBytes && now < pending->started + kDeltaFlushDelay)
    return std::nullopt;
  json event = message_delta_event(pending->message_id, pending->text);
  pending.reset();
  return event;
}

asio::awaitable<void> tunnel_pump(std::shared_ptr<SessionManager> manager,
                                  rt::ChannelSender<Outbound> outbound, std::string session_id,
                                  std::optional<std::uint64_t> cursor) {
  Pump pump(std::move(manager), std::move(outbound), std::move(session_id), cursor);
  co_await pump.run();
}

void start_pump(TunnelLink& link, const std::string& session_id,
                std::optional<std::uint64_t> cursor) {
  rt::TaskHandle task = rt::TaskHandle::spawn(
      link.executor, tunnel_pump(link.manager, link.outbound, session_id, cursor), "pump failed");
  if (const auto& observe = link.observers.pump_started) observe(session_id, cursor, task);
  // The new pump is in place before the older one is asked to stop.
  rt::TaskHandle older;
  {
    std::lock_guard lock(link.pumps_mutex);
    auto [it, inserted] = link.pumps.try_emplace(session_id, task);
    if (!inserted) older = std::exchange(it->second, task);
  }
  older.abort();
}

}  // namespace radu::agent::tunnel
