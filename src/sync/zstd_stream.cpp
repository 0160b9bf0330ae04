#include "sync/zstd_stream.hpp"

#include <algorithm>

namespace radu::sync {

ZstdFrames::ZstdFrames(ZSTD_DCtx* dctx) : dctx_(dctx), out_(ZSTD_DStreamOutSize(), '\0') {}

Result<ZstdFrames> ZstdFrames::create() {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return fail("cannot create a zstd decompression context");
  return ZstdFrames(dctx);
}

Status ZstdFrames::feed(std::string_view input, const Sink& sink) {
  const std::size_t block = ZSTD_DStreamInSize();
  while (!input.empty()) {
    const std::string_view piece = input.substr(0, std::min(block, input.size()));
    input.remove_prefix(piece.size());
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    // Keep calling while input remains or the output buffer came back full,
    // since a full buffer may leave decoded bytes inside the context.
    bool output_full = false;
    while (in.pos < in.size || output_full) {
      if (frame_ended_ && in.pos < in.size) {
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
        frame_ended_ = false;
      }
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
      if (out.pos > 0) TRY(sink(std::string_view(out_.data(), out.pos)));
      output_full = out.pos == out.size;
      if (rc == 0) {
        // The frame is decoded and wholly flushed.
        in_frame_ = false;
        frame_ended_ = true;
        output_full = false;
      } else {
        in_frame_ = true;
      }
    }
  }
  return {};
}

Status ZstdFrames::finish() const {
  if (in_frame_) return fail("incomplete frame");
  return {};
}

}  // namespace radu::sync
