// Compression with worker threads, read back through the frame reader.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sync/zstd_stream.hpp"

namespace radu::sync {
namespace {

// Compresses at level 3 with `workers` threads, feeding the input in slices of `piece` bytes and
// sending every produced byte to one string through the same sink. `got_workers` reports what the
// compressor actually runs with, which may differ from what was asked.
std::string compress(const std::string& input, int workers, std::size_t piece, int& got_workers) {
  auto compressor = ZstdCompressor::create(3, workers);
  EXPECT_TRUE(compressor);
  got_workers = compressor->workers();
  std::string out;
  const ZstdCompressor::Sink append = [&out](std::string_view bytes) {
    out.append(bytes);
    return Status{};
  };
  // substr clamps the final slice, so an input that is not a multiple of `piece` still ends with a
  // shorter last slice. With empty input the loop body never runs and only finish writes.
  for (std::size_t at = 0; at < input.size(); at += piece)
    EXPECT_TRUE(compressor->feed(std::string_view(input).substr(at, piece), append));
  EXPECT_TRUE(compressor->finish(append));
  return out;
}

std::string decompress(const std::string& frames) {
  auto reader = ZstdFrames::create();
  EXPECT_TRUE(reader);
  std::string out;
  EXPECT_TRUE(reader->feed(frames, [&out](std::string_view bytes) {
    out.append(bytes);
    return Status{};
  }));
  EXPECT_TRUE(reader->finish());
  return out;
}

TEST(ZstdCompressor, RoundTripsWithAndWithoutWorkers) {
  // Random bytes and text, larger than one worker's job, in odd pieces.
  std::string input;
  std::mt19937_64 random(7);
  // (24 << 20) / 8 = 3,145,728 rounds of 8 random bytes give 24 MiB that hardly compresses; every
  // 64th round also adds a repeated text line, so both kinds of data cross the workers' job
  // boundaries.
  for (int i = 0; i < (24 << 20) / 8; ++i) {
    const std::uint64_t v = random();
    input.append(reinterpret_cast<const char*>(&v), 8);
    if (i % 64 == 0) input += "the same line of text again and again\n";
  }
  for (int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    int got = -1;
    const std::string frames = compress(input, workers, 100'003, got);
    // The shared library carries worker threads on this system.
    EXPECT_EQ(got, workers);
    // Comparing with == rather than EXPECT_EQ keeps gtest from printing two 24 MiB strings on a
    // mismatch.
    EXPECT_TRUE(decompress(frames) == input);
  }
}

TEST(ZstdCompressor, AnEmptyStreamIsOneEmptyFrame) {
  int got = -1;
  // Even with no input, finish must emit a frame, and it decodes back to the empty string.
  const std::string frames = compress("", 2, 1, got);
  EXPECT_FALSE(frames.empty());
  EXPECT_EQ(decompress(frames), "");
}

}  // namespace
}  // namespace radu::sync
