/*
 * Streams bytes through zstd compression or decompression and hands each produced chunk to a sink
 * callback. The compressor resolves its calls once per process, from libzstd.so.1 when all seven
 * symbols load, else from the statically linked functions, and owns one context it frees on
 * destruction. A caller feeds input in any number of pieces and then calls finish to close the
 * frame. ZstdFrames decodes concatenated frames as one stream and lets finish report a frame cut
 * short.
 */
#include "sync/zstd_stream.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <utility>

namespace radu::sync {

// The compression calls, from the shared library when it loads with all of
// them, else from the static one.
struct ZstdCompressor::Api {
  ZSTD_CCtx* (*create_cctx)();
  std::size_t (*free_cctx)(ZSTD_CCtx*);
  std::size_t (*set_parameter)(ZSTD_CCtx*, ZSTD_cParameter, int);
  std::size_t (*compress_stream2)(ZSTD_CCtx*, ZSTD_outBuffer*, ZSTD_inBuffer*, ZSTD_EndDirective);
  unsigned (*is_error)(std::size_t);
  const char* (*error_name)(std::size_t);
  std::size_t (*out_size)();
};

namespace {

using Api = ZstdCompressor::Api;

const Api kStatic{ZSTD_createCCtx, ZSTD_freeCCtx,     ZSTD_CCtx_setParameter, ZSTD_compressStream2,
                  ZSTD_isError,    ZSTD_getErrorName, ZSTD_CStreamOutSize};

template <class F>
bool find(void* library, const char* name, F& out) {
  // out receives the lookup's result even when it is null; the return only reports whether it was
  // found.
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

const Api* load_shared() {
  // RTLD_NOW resolves every symbol at load; on success the library stays open for the process's
  // lifetime.
  void* library = ::dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static Api api;
  if (find(library, "ZSTD_createCCtx", api.create_cctx) &&
      find(library, "ZSTD_freeCCtx", api.free_cctx) &&
      find(library, "ZSTD_CCtx_setParameter", api.set_parameter) &&
      find(library, "ZSTD_compressStream2", api.compress_stream2) &&
      find(library, "ZSTD_isError", api.is_error) &&
      find(library, "ZSTD_getErrorName", api.error_name) &&
      find(library, "ZSTD_CStreamOutSize", api.out_size))
    return &api;
  ::dlclose(library);
  return nullptr;
}

const Api& compression_api() {
  // The choice between shared and static is made once, on first use, and kept for every later
  // compressor.
  static const Api* api = [] {
    const Api* shared = load_shared();
    return shared ? shared : &kStatic;
  }();
  return *api;
}

}  // namespace

ZstdCompressor::ZstdCompressor(const Api* api, ZSTD_CCtx* cctx, int workers)
    : api_(api), cctx_(cctx), workers_(workers), out_(api->out_size(), '\0') {}

ZstdCompressor::ZstdCompressor(ZstdCompressor&& other) noexcept
    : api_(other.api_),
      cctx_(std::exchange(other.cctx_, nullptr)),
      workers_(other.workers_),
      out_(std::move(other.out_)) {}

ZstdCompressor& ZstdCompressor::operator=(ZstdCompressor&& other) noexcept {
  // Swapping hands this object's old context to the moved-from one, which frees it when destroyed.
  std::swap(api_, other.api_);
  std::swap(cctx_, other.cctx_);
  std::swap(workers_, other.workers_);
  std::swap(out_, other.out_);
  return *this;
}

ZstdCompressor::~ZstdCompressor() {
  if (cctx_) api_->free_cctx(cctx_);
}

Result<ZstdCompressor> ZstdCompressor::create(int level, int workers) {
  const Api& api = compression_api();
  ZSTD_CCtx* cctx = api.create_cctx();
  if (cctx == nullptr) return fail("cannot create a zstd compression context");
  // Built before the parameters are set so that an early failure return still frees the context;
  // workers_ starts at 0 and is raised only if the library accepts the count.
  ZstdCompressor compressor(&api, cctx, 0);
  if (std::size_t rc = api.set_parameter(cctx, ZSTD_c_compressionLevel, level); api.is_error(rc))
    return fail(api.error_name(rc));
  // A library without worker threads refuses the parameter: one thread then.
  if (workers > 0 && !api.is_error(api.set_parameter(cctx, ZSTD_c_nbWorkers, workers)))
    compressor.workers_ = workers;
  return compressor;
}

Status ZstdCompressor::run(ZSTD_inBuffer& input, ZSTD_EndDirective end, const Sink& sink,
                           bool& done) {
  ZSTD_outBuffer output{out_.data(), out_.size(), 0};
  const std::size_t rc = api_->compress_stream2(cctx_, &output, &input, end);
  if (api_->is_error(rc)) return fail(api_->error_name(rc));
  if (output.pos > 0) TRY(sink(std::string_view(out_.data(), output.pos)));
  // A zero return means the library holds nothing more to flush.
  done = rc == 0;
  return {};
}

Status ZstdCompressor::feed(std::string_view input, const Sink& sink) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  bool done = false;
  while (in.pos < in.size) TRY(run(in, ZSTD_e_continue, sink, done));
  return {};
}

Status ZstdCompressor::finish(const Sink& sink) {
  ZSTD_inBuffer in{nullptr, 0, 0};
  // Each call can flush only one buffer's worth, so it repeats: for example, 300 KB pending with a
  // 128 KB buffer takes three calls.
  for (bool done = false; !done;) TRY(run(in, ZSTD_e_end, sink, done));
  return {};
}

// Decompression calls the linked library directly, without the shared-or-static table.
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
      // Resetting only when bytes remain keeps the last frame's state until more input arrives, so
      // consecutive frames decode as one stream.
      if (frame_ended_ && in.pos < in.size) {
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
        frame_ended_ = false;
      }
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
      if (out.pos > 0) TRY(sink(std::string_view(out_.data(), out.pos)));
      // A full buffer may leave decoded bytes in the context, so the loop calls again even with no
      // input left.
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
  // A stream that stops inside a frame, after its last bytes were fed, reads as incomplete.
  if (in_frame_) return fail("incomplete frame");
  return {};
}

}  // namespace radu::sync
