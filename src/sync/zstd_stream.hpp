// Streaming zstd decompression of a byte stream that arrives in pieces and
// may hold several frames one after another: each piece is fed in blocks of
// the library's preferred input size, the decompressed bytes go to a sink as
// they come, and a frame that ends is followed by a fresh session for the
// next one. A stream that ends inside a frame is "incomplete frame".
#pragma once

#include <zstd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace radu::sync {

class ZstdFrames {
 public:
  // Receives each run of decompressed bytes; its failure ends the feed.
  using Sink = std::function<Status(std::string_view)>;

  // A fresh decompression context; fails when the library cannot make one.
  static Result<ZstdFrames> create();

  // Decompresses all of `input`, handing the output to `sink`. A
  // decompression error is reported by the library's error name.
  Status feed(std::string_view input, const Sink& sink);
  // The stream's end: "incomplete frame" when it ended inside a frame.
  Status finish() const;

 private:
  struct DctxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  explicit ZstdFrames(ZSTD_DCtx* dctx);

  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx_;
  std::string out_;
  bool in_frame_ = false;     // input was taken that has not ended its frame
  bool frame_ended_ = false;  // the last call ended a frame: reset before more input
};

}  // namespace radu::sync
