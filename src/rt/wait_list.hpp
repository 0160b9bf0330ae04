// Suspended waiters for the whole kit: one waiter (its completion handler,
// executor and cancellation slot) and its wake-up, posted through the
// waiter's own executor after its cancellation handler is detached, used by
// the queue, the counting limit and the reaper; and the waiter list of a
// channel (watch, one-shot, stop signal, broadcast): any number of suspended
// coroutines that a change of the channel wakes. A wake-up carries no value; the woken coroutine
// looks at the channel again under its mutex, so a wake-up that meets a cancellation in the same
// turn loses nothing. Wake-ups are posted through each waiter's own executor, never resumed inline,
// and a cancelled wait leaves the list at once.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "rt/cancel.hpp"

namespace radu::rt::detail {

namespace asio = boost::asio;

// One suspended wait, completed with an error code and `Args`. Only ever
// move-constructed: Boost 1.81's any_completion_handler move assignment
// recurses without end.
template <class... Args>
struct SuspendedWait {
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Args...)>;
  SuspendedWait(Handler h, asio::any_io_executor ex, asio::cancellation_slot s, std::uint64_t i = 0)
      : handler(std::move(h)), executor(std::move(ex)), slot(s), id(i) {}
  SuspendedWait(SuspendedWait&&) = default;
  SuspendedWait& operator=(SuspendedWait&&) = delete;
  Handler handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  std::uint64_t id;
};

// Runs on the waiter's executor: detaches the cancellation handler, then
// resumes the waiter. `Waiter` is a SuspendedWait or a shared pointer to
// one (or to a type derived from one).
template <class Waiter, class... Args>
struct WakeSuspended {
  Waiter waiter;
  boost::system::error_code ec;
  std::tuple<Args...> args;
  void operator()() {
    auto& w = deref(waiter);
    if (w.slot.is_connected()) w.slot.clear();
    std::apply([&](Args&... a) { std::move(w.handler)(ec, std::move(a)...); }, args);
  }
  template <class W>
  static W& deref(W& w) {
    return w;
  }
  template <class W>
  static W& deref(std::shared_ptr<W>& w) {
    return *w;
  }
};

// Wakes `waiter` with `ec` and `args`, posted through its executor.
template <class Waiter, class... Args>
void post_wake(Waiter waiter, boost::system::error_code ec, Args... args) {
  auto ex = WakeSuspended<Waiter, Args...>::deref(waiter).executor;
  asio::post(ex, WakeSuspended<Waiter, Args...>{std::move(waiter), ec, {std::move(args)...}});
}

// Moves the waiter, if any, from `from` into the empty `to`.
template <class Waiter>
void move_waiter(std::optional<Waiter>& from, std::optional<Waiter>& to) {
  if (from) {
    to.emplace(std::move(*from));
    from.reset();
  }
}

// Takes the waiter with `id` out of `waiters` (a list of shared pointers to
// waiters), or answers nullptr when it has already left. Called with the
// list's mutex held.
template <class List>
typename List::value_type take_waiter(List& waiters, std::uint64_t id) {
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if ((*it)->id == id) {
      typename List::value_type found = std::move(*it);
      waiters.erase(it);
      return found;
    }
  }
  return nullptr;
}

using ListWaiter = SuspendedWait<>;

using Waiters = std::list<std::shared_ptr<ListWaiter>>;

// The part of a channel's shared state that its waits need: the mutex that
// guards the whole state, and the suspended waiters.
struct WaitState {
  mutable std::mutex mutex;
  Waiters waiters;
  std::uint64_t next_id = 1;

  // With `mutex` held: takes every waiter out, to be woken by wake_all once
  // the mutex is released.
  Waiters take_waiters() {
    Waiters out;
    out.swap(waiters);
    return out;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex);
    return waiters.size();
  }
};

inline void post_list_wake(std::shared_ptr<ListWaiter> waiter, boost::system::error_code ec) {
  post_wake(std::move(waiter), ec);
}

// Wakes the waiters taken by take_waiters(); call without the mutex held.
inline void wake_all(Waiters waiters, boost::system::error_code ec = {}) {
  for (auto& w : waiters) post_list_wake(std::move(w), ec);
}

struct CancelListWait {
  std::weak_ptr<WaitState> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto st = state.lock();
    if (!st) return;
    std::shared_ptr<ListWaiter> found;
    {
      std::lock_guard lock(st->mutex);
      found = take_waiter(st->waiters, id);
    }
    if (found) post_list_wake(std::move(found), asio::error::operation_aborted);
  }
};

template <class Ready>
struct StartListWait {
  std::shared_ptr<WaitState> st;
  Ready ready;
  template <class H>
  void operator()(H&& handler) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    std::shared_ptr<ListWaiter> waiter;
    bool now = false;
    {
      std::lock_guard lock(st->mutex);
      waiter = std::make_shared<ListWaiter>(ListWaiter::Handler(std::forward<H>(handler)),
                                            std::move(executor), slot, st->next_id++);
      if (ready()) {
        now = true;  // changed between the caller's look and this wait
      } else {
        if (waiter->slot.is_connected())
          waiter->slot.template emplace<CancelListWait>(CancelListWait{st, waiter->id});
        st->waiters.push_back(waiter);
      }
    }
    if (now) {
      waiter->slot = asio::cancellation_slot();  // nothing installed to clear
      post_list_wake(std::move(waiter), {});
    }
  }
};

// An operation that completes once the channel wakes its waiters, or (posted)
// at once when `ready()` holds; `ready` runs with the mutex held. Cancellation
// completes it with operation_aborted, which co_await throws. The caller
// checks its cancellation state after resuming, since a wake-up and a
// cancellation may meet in one turn.
template <class Ready>
asio::awaitable<void> wait_for_wake(std::shared_ptr<WaitState> st, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      StartListWait<Ready>{std::move(st), std::move(ready)}, asio::use_awaitable);
}

}  // namespace radu::rt::detail
