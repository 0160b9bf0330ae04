/*
 * Gives the store's failures their text, keeps a round's first failure explanation and holds
 * chunks in memory. StoreError maps its kind to a message and a label, and explain() adds the
 * note. DoorClient guards its note with a mutex so that concurrent tasks can report failures.
 * MemoryStore keeps a map under its own mutex, and put and get first wait the configured delay.
 */
#include "sync/store.hpp"

namespace radu::sync {

namespace asio = boost::asio;

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::Denied: return "the door refused the round's token";
    case Kind::Missing: return "the door does not hold this chunk";
    case Kind::Refused: return "the door refused this chunk: " + detail_;
    case Kind::Unanswered: return "the door did not answer: " + detail_;
  }
  // Reached only for a kind outside the four listed.
  return detail_;
}

std::string StoreError::explain() const {
  if (note_.empty()) return message();
  return message() + " (" + note_ + ")";
}

std::string_view StoreError::label() const {
  switch (kind_) {
    case Kind::Denied: return "denied";
    case Kind::Missing: return "missing_chunk";
    case Kind::Refused: return "rejected";
    case Kind::Unanswered: return "failed";
  }
  return "failed";
}

void DoorClient::note_failure(const StoreError& error) {
  std::lock_guard lock(note_mutex_);
  // First noted wins: later failures from other tasks of the round are dropped.
  if (failure_note_.empty()) failure_note_ = error.explain();
}

std::string DoorClient::failure_note() const {
  std::lock_guard lock(note_mutex_);
  return failure_note_;
}

asio::awaitable<StoreResult<void>> MemoryStore::put(TransferSettings, std::string name,
                                                    std::string bytes) {
  // The delay is awaited before any lock is taken, so a slow store never blocks other tasks on the
  // mutex.
  if (delay_ > rt::Duration::zero()) co_await rt::sleep(delay_);
  insert(std::move(name), std::move(bytes));
  co_return StoreResult<void>();
}

asio::awaitable<StoreResult<std::string>> MemoryStore::get(TransferSettings, std::string name) {
  if (delay_ > rt::Duration::zero()) co_await rt::sleep(delay_);
  std::lock_guard lock(mutex_);
  auto it = chunks_.find(name);
  // A name never put, or never inserted, is a Missing error.
  if (it == chunks_.end()) co_return std::unexpected(StoreError::missing());
  co_return it->second;
}

void MemoryStore::insert(std::string name, std::string bytes) {
  std::lock_guard lock(mutex_);
  // Putting a name again replaces its bytes rather than failing.
  chunks_.insert_or_assign(std::move(name), std::move(bytes));
}

std::map<std::string, std::string> MemoryStore::contents() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test sees the map as it was at the call.
  return chunks_;
}

}  // namespace radu::sync
