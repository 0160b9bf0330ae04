// The archive-up round: packs the home into one layer at the door. The home
// is walked, compared with the archive index when the plan's base is the
// layer the index names ("increment"; otherwise the layer is "full"), the
// selected paths are archived by tar, compressed as one zstd stream on the
// blocking pool, cut into pieces of exactly chunkBytes bytes (the last one
// shorter), and each piece is stored at the door under its SHA-256 while
// tar still runs. After the upload the index names the new layer. A path
// too long for tar (kTarPathMax) is left out of the layer and the index,
// with one warning in the log for each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "rt/queue.hpp"
#include "sync/answer.hpp"
#include "sync/door_store.hpp"
#include "sync/plan.hpp"
#include "sync/store.hpp"

namespace radu::sync {

// Runs the round and answers its result object {"base","bytes","chunks",
// "deleted","files","kind","layer","ms"}, or the error that ends it.
// With `retry`'s pauses between the attempts of a chunk upload.
// Asynchronous, on the task of the connection that asked for the round.
boost::asio::awaitable<Result<RoundAnswer>> archive_up(std::string home_dir, std::string state_dir,
                                                       CheckedArchiveUp plan,
                                                       std::shared_ptr<DoorClient> client,
                                                       DoorRetryTiming retry = {});

// One piece of the compressed layer and its name (the lowercase hex SHA-256
// of its bytes, taken by the compressor's thread).
struct Piece {
  std::string name;
  std::string bytes;
};

// A bounded channel of pieces from one blocking thread to one coroutine:
// send() blocks while `room` pieces wait to be received; the receiver pops
// from `queue` and calls received() for each piece. The sender ends with
// close(), which records its outcome; a receiver that goes away makes every
// later send fail.
class PieceChannel {
 public:
  explicit PieceChannel(std::size_t room) : room_(room) {}

  // Blocks while the channel is full; false when the receiver is gone.
  bool send(Piece piece);
  // The sender's last act: its outcome, then the end of the queue.
  void close(Status outcome);
  // The next piece, or nullopt once the sender closed and all are taken.
  boost::asio::awaitable<std::optional<Piece>> receive();
  // The receiver is gone: pieces still queued are dropped, senders fail.
  void drop_receiver();
  // The sender's outcome, once the channel is closed.
  std::optional<Status> outcome() const;

 private:
  const std::size_t room_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::size_t queued_ = 0;
  bool receiver_gone_ = false;
  std::optional<Status> outcome_;
  rt::Queue<Piece> queue_;
};

// Cuts a byte stream into pieces of exactly `chunk_bytes` and sends each
// full one on the channel. Blocks (the compressor's thread).
class PieceWriter {
 public:
  PieceWriter(std::shared_ptr<PieceChannel> channel, std::uint32_t chunk_bytes);
  // Takes all of `bytes`; "the uploader stopped" when the receiver is gone.
  Status cut_chunks(std::string_view bytes);
  // Sends the piece being filled when it holds any byte.
  Status flush_last_piece();

 private:
  Status send_piece();
  std::shared_ptr<PieceChannel> channel_;
  std::uint32_t chunk_bytes_;
  std::string piece_;
};

// What the uploads of one layer give the result: the piece names in
// stream order (a repeated piece repeats its name) and their total length.
struct UploadedLayer {
  std::vector<std::string> chunks;
  std::uint64_t bytes = 0;
};

// The receiving side of a layer: takes the channel's pieces in order,
// starts an upload for each name not seen before (at most
// `settings.concurrency` at once, each under `retry`), and once the channel
// is closed waits for the uploads and then checks the sender's outcome
// ("cannot compress the archive" with its cause). The first failed upload
// ends it with "chunk upload failed: <label>" (what the door answered is
// noted on the client, DoorClient::note_failure); uploads still running are
// then aborted. The channel's receiver is dropped on every way out.
boost::asio::awaitable<Result<UploadedLayer>> upload_pieces(std::shared_ptr<PieceChannel> channel,
                                                            std::shared_ptr<DoorClient> client,
                                                            TransferSettings settings,
                                                            DoorRetryTiming retry);

// Reads tar's archive from `tar_stdout` to its end, compresses it as one
// zstd frame (level 3, a worker per online processor when there are at
// least two) and cuts it into `writer`'s pieces. Closes `tar_stdout` in
// every case. Blocks: run it on the blocking pool.
Status compress_layer(UniqueFd tar_stdout, PieceWriter& writer);

}  // namespace radu::sync
