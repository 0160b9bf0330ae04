// The archive-down round: lays the layers of a plan into the home, oldest
// first. For each layer the paths it lists as deleted are removed (beneath
// the home, never following a final symbolic link), then its chunks are
// fetched from the door in order with a bounded read-ahead, each checked
// against its SHA-256 name, decompressed as one zstd stream on the blocking
// pool and extracted: each member is checked before tar sees it, and tar,
// which the kernel confines to the home where it can, lays the files while
// the check lays directories and links and restores their owners, modes
// and times (sync/tar_members.hpp). After the last layer the home is
// walked and the archive index rewritten to name that layer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "rt/permits.hpp"
#include "sync/answer.hpp"
#include "sync/door_store.hpp"
#include "sync/plan.hpp"
#include "sync/store.hpp"
#include "sync/tar_members.hpp"

namespace radu::sync {

// Runs the round and answers its result object {"files","layer","layers",
// "ms"}, or the error that ends it ("layer <id>: …" for a failed layer),
// with `retry`'s pauses between the attempts of a chunk fetch.
// Asynchronous, on the task of the connection that asked for the round.
boost::asio::awaitable<Result<RoundAnswer>> archive_down(std::string home_dir,
                                                         std::string state_dir,
                                                         CheckedArchiveDown plan,
                                                         std::shared_ptr<DoorClient> client,
                                                         DoorRetryTiming retry = {});

// One chunk of a layer: its get through the client's store inside the door
// retry loop, then a check that its bytes hash to its name; a chunk whose
// bytes do not is refused like one the door refused ("rejected").
boost::asio::awaitable<StoreResult<std::string>> fetch_layer_chunk(
    std::shared_ptr<DoorClient> client, TransferSettings settings, std::string name,
    DoorRetryTiming retry);

// A bounded channel of chunk bytes from one coroutine to one blocking
// thread: send() waits (asynchronously) while `room` chunks are queued;
// receive() blocks until a chunk or the end. The sender ends the stream
// with close(); a receiver that goes away makes every later send fail.
class ChunkChannel {
 public:
  explicit ChunkChannel(std::size_t room) : space_(room) {}

  // Queues `bytes`, waiting for room; false when the receiver is gone.
  boost::asio::awaitable<bool> send(std::string bytes);
  // The end of the stream; chunks already queued are still received.
  void close();
  // The next chunk, or nullopt once the channel is closed and empty (or the
  // receiver was dropped). Blocks.
  std::optional<std::string> receive();
  // The receiver is gone: queued chunks are dropped, sends fail.
  void drop_receiver();

 private:
  struct Item {
    std::string bytes;
    rt::CountingLimit::Permits room;  // given back once the chunk is taken
  };
  rt::CountingLimit space_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// Reads the compressed stream from `channel` until it ends, decompresses it
// (several frames one after another are one stream) and writes the output
// to `tar_stdin` in writes of up to 128 KiB, through `check` when one
// is given. Closes `tar_stdin` in every case. Errors: the decompressor's
// error name, "incomplete frame", the write error, or the check's refusal.
// Blocks: run it on the blocking pool.
Status decompress_layer(ChunkChannel& channel, UniqueFd tar_stdin, MemberCheck* check = nullptr);

// Removes `relative` (a path inside `home`): a directory with everything
// inside it, anything else (a symbolic link too) unlinked; a path that does
// not exist is left alone. Links among the parent directories are followed
// only while they stay inside the home. Error: "cannot remove <full path>"
// with the cause. Blocks.
Status remove_deleted_path(const std::string& home, const std::string& relative);

}  // namespace radu::sync
