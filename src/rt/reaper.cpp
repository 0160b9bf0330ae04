/*
 * Collects ended children for the whole process and routes each status to whoever asked for that
 * pid. All bookkeeping lives in one State behind a mutex: per pid, whether it was registered, a
 * collected status and at most one suspended waiter. reap_children() drains waitpid and calls
 * deliver(). wait() initiates StartWait, which either completes at once or parks the waiter until
 * deliver() or a CancelWait takes it. Every wake-up is posted after the mutex is released, so no
 * completion handler runs under the lock or inline in its caller.
 */
#include "rt/reaper.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "rt/deadline.hpp"
#include "rt/wait_list.hpp"

namespace radu::rt {

namespace {

using boost::system::error_code;

// Unregistered statuses kept at most: with 1025 unclaimed pids the oldest is popped, and its
// status is erased unless that pid was registered since.
constexpr std::size_t kMaxUnclaimed = 1024;

// A suspended wait().
using AsyncWaiter = detail::SuspendedWait<ChildStatus>;

// Wakes `waiter` through its executor with `ec` and `status`.
void post_wake(AsyncWaiter waiter, error_code ec, ChildStatus status = {}) {
  detail::post_wake(std::move(waiter), ec, status);
}

}  // namespace

struct Reaper::State {
  struct Entry {
    bool registered = false;
    std::optional<ChildStatus> status;
    std::optional<AsyncWaiter> async_waiter;
  };

  std::mutex mutex;
  std::unordered_map<pid_t, Entry> entries;
  std::deque<pid_t> unclaimed;  // pids with statuses nobody registered, oldest first
  std::uint64_t next_id = 1;

  // Called with the mutex held; moves a waiter to wake after unlocking into
  // `wake`.
  void deliver(pid_t pid, ChildStatus status, std::optional<AsyncWaiter>& wake) {
    // A pid nobody registered: its status is kept for a later wait() and queued for eviction.
    auto it = entries.find(pid);
    if (it == entries.end()) {
      entries[pid].status = status;
      unclaimed.push_back(pid);
      while (unclaimed.size() > kMaxUnclaimed) {
        const pid_t old = unclaimed.front();
        unclaimed.pop_front();
        auto o = entries.find(old);
        if (o != entries.end() && !o->second.registered) entries.erase(o);
      }
      return;
    }
    Entry& e = it->second;
    // A parked waiter takes the status and the entry goes, so a second wait() for this pid waits
    // for a new child with that number.
    if (e.async_waiter) {
      detail::move_waiter(e.async_waiter, wake);
      entries.erase(it);
      return;
    }
    // Registered but not yet waited for: kept until wait() takes it.
    e.status = status;
  }

  // Creates the entry if missing; registered entries survive the unclaimed-queue eviction even
  // while their pid still sits in that queue.
  Entry& adopt(pid_t pid) {
    Entry& e = entries[pid];
    e.registered = true;
    return e;
  }
};

namespace {

// Cancels one async wait, identified by pid and id, if it is still pending.
struct CancelWait {
  std::weak_ptr<Reaper::State> state;
  pid_t pid;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto st = state.lock();
    if (!st) return;
    std::optional<AsyncWaiter> w;
    {
      std::lock_guard lock(st->mutex);
      auto it = st->entries.find(pid);
      // The id must match: a later wait() for the same pid may have parked a new waiter, and a
      // stale cancellation must not abort it.
      if (it != st->entries.end() && it->second.async_waiter && it->second.async_waiter->id == id)
        detail::move_waiter(it->second.async_waiter, w);
    }
    if (w) post_wake(std::move(*w), asio::error::operation_aborted);
  }
};

struct StartWait {
  std::shared_ptr<Reaper::State> st;
  template <class Handler>
  void operator()(Handler&& handler, pid_t pid) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    AsyncWaiter w{AsyncWaiter::Handler(std::forward<Handler>(handler)), std::move(executor), slot};
    std::optional<ChildStatus> ready;
    error_code ec;
    {
      std::lock_guard lock(st->mutex);
      // Registering here keeps an already collected status safe from eviction while it is handed
      // over.
      Reaper::State::Entry& e = st->adopt(pid);
      // A second waiter for the same pid is refused; the first stays parked.
      if (e.async_waiter) {
        ec = asio::error::already_started;
      } else if (e.status) {
        ready = e.status;
        // The status is consumed: the entry is erased, leaving no trace of the pid.
        st->entries.erase(pid);
      } else {
        w.id = st->next_id++;
        // Without a connected slot the wait can only end through deliver(), forget() or the
        // destructor.
        if (w.slot.is_connected()) w.slot.template emplace<CancelWait>(CancelWait{st, pid, w.id});
        e.async_waiter.emplace(std::move(w));
        // Parked: the handler now lives in the entry and nothing is posted yet.
        return;
      }
    }
    // Completed at once, but still through a post: never inline.
    w.slot = asio::cancellation_slot();
    post_wake(std::move(w), ec, ready.value_or(ChildStatus{}));
  }
};

}  // namespace

Reaper::Reaper() : state_(std::make_shared<State>()) {}

Reaper::~Reaper() {
  std::vector<AsyncWaiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [pid, e] : state_->entries)
      if (e.async_waiter) {
        waiters.push_back(std::move(*e.async_waiter));
        e.async_waiter.reset();
      }
  }
  for (auto& w : waiters) post_wake(std::move(w), asio::error::operation_aborted);
}

void Reaper::expect(pid_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->adopt(pid);
}

void Reaper::forget(pid_t pid) {
  std::optional<AsyncWaiter> w;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(pid);
    if (it == state_->entries.end()) return;
    detail::move_waiter(it->second.async_waiter, w);
    state_->entries.erase(it);
  }
  if (w) post_wake(std::move(*w), asio::error::operation_aborted);
}

// Loops until waitpid reports no ended child (0) or no children at all (ECHILD); EINTR is retried,
// and any other error is logged and ends this round.
std::size_t Reaper::reap_children() {
  std::size_t count = 0;
  for (;;) {
    int raw = 0;
    const pid_t pid = ::waitpid(-1, &raw, WNOHANG);
    if (pid == 0) break;  // children remain, none has ended
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) break;  // no children at all
      log::warn(log::target::runtime, "reaping failed", {{"error", Error::last_os().render()}});
      break;
    }
    const std::optional<ChildStatus> status = decode_wait_status(raw).final_status();
    if (!status) continue;  // stopped or continued: not reported without WUNTRACED, kept for safety
    ++count;
    std::optional<AsyncWaiter> w;
    {
      std::lock_guard lock(state_->mutex);
      // deliver() only moves the waiter out; the wake is posted after the lock is dropped.
      state_->deliver(pid, *status, w);
    }
    if (w) post_wake(std::move(*w), {}, *status);
  }
  return count;
}

asio::awaitable<Result<ChildStatus>> Reaper::wait(pid_t pid) {
  // as_tuple returns the error code as a value instead of throwing, so already_started can become
  // a readable failure.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto op = asio::async_initiate<decltype(token), void(error_code, ChildStatus)>(StartWait{state_},
                                                                                 token, pid);
  auto [ec, status] = co_await std::move(op);
  // Cancellation still surfaces as system_error(operation_aborted), with the pid left registered.
  throw_if_aborted(ec);
  if (ec == asio::error::already_started)
    co_return fail("process " + std::to_string(pid) + " is already being waited for");
  if (ec) co_return fail(Error(ec.message()));
  co_return status;
}

void restart_calls_after_sigchld() {
  // Asio installs its handler without SA_RESTART, so every SIGCHLD would
  // interrupt blocking calls on the pool threads with EINTR; and stopped
  // children need no wake-up. The handler and its mask stay Asio's.
  struct sigaction sa = {};
  if (::sigaction(SIGCHLD, nullptr, &sa) == 0) {
    sa.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
  }
}

// Waits on exactly this pid; waitpid failures other than EINTR (such as ECHILD when it is not our
// child) are returned as errors.
Result<ChildStatus> wait_for_child(pid_t pid) {
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // A non-final status (stopped or continued) loops back into waitpid.
    if (auto status = decode_wait_status(raw).final_status()) return *status;
  }
}

}  // namespace radu::rt
