// The chunk store that every sync round reaches chunks through: a put and a
// get of one chunk by its name (the lowercase hex SHA-256 of its bytes), each
// given the round's transfer settings and each one request. The failure of
// one request is a StoreError. A round's tasks share its DoorClient: the
// store and two counters of how the door answered.
//
// The in-memory store holds chunks in a map; the daemon uses it in place of
// the door only in the test build (see test_hooks.hpp), and tests use it
// directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rt/time.hpp"
#include "sync/plan.hpp"

namespace radu::sync {

class StoreError {
 public:
  enum class Kind {
    Denied,      // the door refused the round's token
    Missing,     // the door does not hold the chunk
    Refused,     // the door refused this chunk; detail says how
    Unanswered,  // the door did not answer: "timed out", "unreachable", "put" or "get"
  };

  static StoreError denied() { return StoreError(Kind::Denied, {}); }
  static StoreError missing() { return StoreError(Kind::Missing, {}); }
  static StoreError refused(std::string detail) {
    return StoreError(Kind::Refused, std::move(detail));
  }
  static StoreError unanswered(std::string detail) {
    return StoreError(Kind::Unanswered, std::move(detail));
  }

  // The same error with what the door answered and what an answer the
  // program accepts looks like, e.g. `put answered 200 OK with {}; expected
  // 200 or 201 with {"stored":true}`. It is no part of message() or label(),
  // which callers match; explain() adds it, for the daemon's log.
  StoreError with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::string& note() const { return note_; }
  // "the door refused the round's token", "the door does not hold this
  // chunk", "the door refused this chunk: <detail>", "the door did not
  // answer: <detail>".
  std::string message() const;
  // message(), then " (<note>)" when there is a note.
  std::string explain() const;
  // "denied", "missing_chunk", "rejected", "failed".
  std::string_view label() const;

  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::string note_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;
  // Stores `bytes` under `name`.
  virtual boost::asio::awaitable<StoreResult<void>> put(TransferSettings settings, std::string name,
                                                        std::string bytes) = 0;
  // The bytes stored under `name`, owned by the caller.
  virtual boost::asio::awaitable<StoreResult<std::string>> get(TransferSettings settings,
                                                               std::string name) = 0;
};

// What the tasks of one round share: the store, how often the door
// answered (`answered`: requests that succeeded) or was not reached
// (`unreachable`: attempts that timed out or found it unreachable), and what
// the door answered to the request whose failure the round reports.
struct DoorClient {
  explicit DoorClient(std::shared_ptr<ChunkStore> chunk_store) : store(std::move(chunk_store)) {}
  std::shared_ptr<ChunkStore> store;
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> unreachable{0};

  // Keeps the explanation (StoreError::explain) of a failure that a round
  // reports by its label or kind alone; the first one noted stays. The
  // round's answer never holds it: it is for the daemon's log.
  void note_failure(const StoreError& error);
  // The explanation noted first; empty when none was.
  std::string failure_note() const;

 private:
  mutable std::mutex note_mutex_;
  std::string failure_note_;
};

// Chunks kept in memory. Every put and get first waits `delay` (zero: not at
// all), which lets a test hold a round open at its first chunk.
class MemoryStore : public ChunkStore {
 public:
  explicit MemoryStore(rt::Duration delay = rt::Duration::zero()) : delay_(delay) {}

  boost::asio::awaitable<StoreResult<void>> put(TransferSettings settings, std::string name,
                                                std::string bytes) override;
  // StoreError::missing() for a name never put.
  boost::asio::awaitable<StoreResult<std::string>> get(TransferSettings settings,
                                                       std::string name) override;

  // Direct access for tests, without the delay.
  void insert(std::string name, std::string bytes);
  std::map<std::string, std::string> contents() const;

 private:
  rt::Duration delay_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> chunks_;
};

}  // namespace radu::sync
