// Streaming zstd: compression at a level with worker threads, and
// decompression of a byte stream that arrives in pieces and may hold several
// frames one after another: each piece is fed in blocks of the library's
// preferred input size, the decompressed bytes go to a sink as they come, and
// a frame that ends is followed by a fresh session for the next one. A stream
// that ends inside a frame is "incomplete frame".
#pragma once

#include <zstd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace radu::sync {

// Compresses one stream into one frame. Debian's static zstd archive has no
// worker threads, and linking the shared library would add its loading to
// every start of this program; so the shared library is loaded on the first
// compression, and only when that fails does the static one compress on the
// calling thread alone.
class ZstdCompressor {
 public:
  using Sink = std::function<Status(std::string_view)>;
  // The library's compression calls (defined where they are loaded).
  struct Api;

  // A context at `level` with `workers` worker threads (0: none).
  static Result<ZstdCompressor> create(int level, int workers);
  ZstdCompressor(ZstdCompressor&&) noexcept;
  ZstdCompressor& operator=(ZstdCompressor&&) noexcept;
  ~ZstdCompressor();

  // Compresses `input`, handing what comes out to `sink`.
  Status feed(std::string_view input, const Sink& sink);
  // Ends the frame, handing the rest to `sink`.
  Status finish(const Sink& sink);
  // How many worker threads the context got (0 when the library has none).
  int workers() const { return workers_; }

 private:
  ZstdCompressor(const Api* api, ZSTD_CCtx* cctx, int workers);
  Status run(ZSTD_inBuffer& input, ZSTD_EndDirective end, const Sink& sink, bool& done);

  const Api* api_ = nullptr;
  ZSTD_CCtx* cctx_ = nullptr;
  int workers_ = 0;
  std::string out_;
};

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
