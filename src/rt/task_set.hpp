// A set of coroutine tasks owned by one coroutine: spawn() starts a task on
// the set's executor, next() answers the tasks' ends in the order in which
// they end, and destroying the set cancels every task still running (each
// unwinds at its current wait; blocking-pool work it handed off runs on
// unobserved). A task ends either with its value or with the exception that
// escaped it (a cancellation included), which the owner decides about.
#pragma once

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>

#include "rt/queue.hpp"

namespace radu::rt {

namespace asio = boost::asio;

template <class T>
class TaskSet {
 public:
  // How one task ended: its value, or the exception that escaped it.
  struct Ended {
    std::optional<T> value;
    std::exception_ptr error;
  };

  explicit TaskSet(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { cancel_all(); }

  // Starts `task`; it first runs when the scheduler gets to it. T must be
  // default-constructible (the spawn machinery makes one for a task that
  // threw).
  void spawn(asio::awaitable<T> task) {
    auto entry = state_->entries.emplace(state_->entries.end());
    ++state_->running;
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(), Done{state_, entry}));
  }

  // Tasks started and not yet reported by next().
  std::size_t pending() const { return state_->running + state_->ended.size(); }

  // The next task to end, in the order in which they end; nullopt when no
  // task is pending. One caller at a time; cancellation leaves the ends
  // queued.
  asio::awaitable<std::optional<Ended>> next() {
    if (pending() == 0) co_return std::nullopt;
    co_return co_await state_->ended.pop();
  }

  // Asks every task still running to stop (terminal cancellation).
  void cancel_all() {
    for (Entry& entry : state_->entries)
      if (!entry.done) entry.signal.emit(asio::cancellation_type::terminal);
  }

 private:
  struct Entry {
    asio::cancellation_signal signal;
    bool done = false;
  };
  struct State {
    // Kept until every task has ended (each completion holds the state), so
    // a signal outlives the task bound to it.
    std::list<Entry> entries;
    std::size_t running = 0;
    Queue<Ended> ended;
  };
  using EntryIt = typename std::list<Entry>::iterator;

  struct Done {
    std::shared_ptr<State> state;
    EntryIt entry;
    void operator()(std::exception_ptr error, T value) {
      entry->done = true;
      --state->running;
      Ended ended;
      if (error) ended.error = std::move(error);
      else ended.value.emplace(std::move(value));
      state->ended.push(std::move(ended));
    }
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace radu::rt
